"""Runs Python unittest modules for CTest: exit 0 when every case passed, 1 when any failed,
77 when none failed but some were skipped, so that CTest shows a skip as a skip (SKIP_RETURN_CODE)
and never as a pass, and a failure is never hidden by a skip beside it."""
import os
import sys
import unittest

SKIPPED = 77


def main(modules):
    # Modules are named relative to the working directory, as with "python3 -m unittest".
    sys.path.insert(0, os.getcwd())
    suite = unittest.defaultTestLoader.loadTestsFromNames(modules)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun == 0:
        print("no test cases ran", file=sys.stderr)
        return 1
    if result.skipped:
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
