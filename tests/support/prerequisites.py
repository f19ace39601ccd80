"""What a Python test needs from the machine (root, a peer program, the engine under test):
where it is missing the test is skipped and says what is missing; in CI (CI=true) the machine is
meant to have everything, so there the test fails instead. A skip must never read as a pass there.

Only for prerequisites: a failing call of the code under test is a failure, never a skip."""

import functools
import os
import unittest


def in_ci():
    return os.environ.get("CI") == "true"


def check(condition, what):
    """Returns when `condition` holds; else skips (raises SkipTest) or, in CI, fails (raises
    AssertionError). Works in a test, in setUpClass and in setUpModule."""
    if condition:
        return
    if in_ci():
        raise AssertionError(f"missing in CI (CI=true): {what}")
    raise unittest.SkipTest(f"missing: {what}")


def require(condition, what):
    """Decorates a test method or a TestCase class that needs `what`."""
    def decorate(item):
        if condition:
            return item
        if isinstance(item, type):
            def set_up_class(cls):
                check(condition, what)
            item.setUpClass = classmethod(set_up_class)
            return item

        @functools.wraps(item)
        def test(*args, **kwargs):
            check(condition, what)
        return test
    return decorate
