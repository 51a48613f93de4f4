"""Runs one of the packager's test suites for CTest, as `python -m unittest
discover -v` would, and tells CTest apart a suite that tested nothing:

    run_suite.py DIRECTORY PATTERN

Exit status 0 when the suite passed and at least one test (or subtest)
ran, 1 when anything failed, SKIPPED when nothing ran because everything
was skipped (or there was nothing to run), which CTest's SKIP_RETURN_CODE
reports as Skipped. unittest itself says OK for an all-skipped suite up to
3.11 and fails it from 3.12 on; neither is what happened."""

import sys
import unittest

SKIPPED = 77


class Result(unittest.TextTestResult):
    """Remembers which tests did something other than skip."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.exercised = set()   # tests that failed, erred, or ran a subtest
        self.succeeded = set()   # tests reported a success as a whole

    def addSuccess(self, test):
        super().addSuccess(test)
        self.succeeded.add(test.id())

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.exercised.add(test.id())

    def addError(self, test, err):
        super().addError(test, err)
        self.exercised.add(test.id())

    def addExpectedFailure(self, test, err):
        super().addExpectedFailure(test, err)
        self.exercised.add(test.id())

    def addUnexpectedSuccess(self, test):
        super().addUnexpectedSuccess(test)
        self.exercised.add(test.id())

    def addSubTest(self, test, subtest, outcome):
        super().addSubTest(test, subtest, outcome)
        self.exercised.add(test.id())


def exit_status(result):
    if not result.wasSuccessful():
        return 1
    # A test whose every subtest was skipped may still be reported a
    # success as a whole: it counts only through a subtest that ran.
    skipped_within = {test.test_case.id() for test, _ in result.skipped if hasattr(test, "test_case")}
    ran = result.exercised | (result.succeeded - skipped_within)
    return 0 if ran else SKIPPED


def main(argv):
    if len(argv) != 2:
        print("usage: run_suite.py DIRECTORY PATTERN", file=sys.stderr)
        return 2
    directory, pattern = argv
    suite = unittest.defaultTestLoader.discover(directory, pattern=pattern, top_level_dir=directory)
    result = unittest.TextTestRunner(verbosity=2, resultclass=Result).run(suite)
    status = exit_status(result)
    if status == SKIPPED:
        print("every test was skipped", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
