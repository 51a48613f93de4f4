"""run_suite.py, CTest's runner of these suites: a suite in which nothing
but skips happened is Skipped (its own status), whatever the interpreter's
unittest would say; one that tested something passes or fails as usual."""

import os
import sys
import unittest

from support import ENV, FIXTURES, run

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_suite.py")
SUITES = os.path.join(FIXTURES, "suites")


class SuiteRunner(unittest.TestCase):
    def test_status_tells_skipped_from_passed_and_failed(self):
        # pattern, status
        cases = [
            ("test_all_subtests_skipped.py", 77),
            ("test_module_skipped.py", 77),
            ("test_nothing_matches.py", 77),
            ("test_one_subtest_ran.py", 0),
            ("test_expected_failure.py", 0),
            ("test_subtest_fails.py", 1),
            ("test_*.py", 1),
            ("test_*skipped.py", 77),
        ]
        for pattern, status in cases:
            with self.subTest(pattern):
                result = run([sys.executable, "-I", "-B", RUNNER, SUITES, pattern], env=ENV)
                self.assertEqual(result.returncode, status, result.stderr)
                if status == 77:
                    self.assertIn("every test was skipped", result.stderr)


if __name__ == "__main__":
    unittest.main()
