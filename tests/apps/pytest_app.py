"""pytest as a host of plugins (pluggy): pytest-mock found through its
pytest11 entry point, assertion rewriting of a test module written at run
time, and a plugin object of the driver's own."""
import os
import sys
import tempfile

import pytest

TESTS = '''
import os

def add(a, b):
    return a + b

def test_add():
    assert add(1, 2) == 3

def test_rewritten():
    assert add(1, 2) == 4

def test_mocker(mocker):
    mocker.patch("os.getcwd", return_value="/mocked")
    assert os.getcwd() == "/mocked"

def test_skipped():
    import pytest
    pytest.skip("not today")
'''


class Report:
    def __init__(self):
        self.outcomes = []

    def pytest_runtest_logreport(self, report):
        if report.when == "call" or report.outcome == "skipped":
            self.outcomes.append((report.nodeid, report.outcome))


with tempfile.TemporaryDirectory() as folder:
    with open(os.path.join(folder, "test_sample.py"), "w") as f:
        f.write(TESTS)
    os.chdir(folder)
    report = Report()
    status = pytest.main(["-qq", "-p", "no:cacheprovider", "--tb=short", "-rN", "--color=no",
                          "test_sample.py"], plugins=[report])
    os.chdir("/")
for outcome in report.outcomes:
    print(*outcome)
sys.exit(int(status))
