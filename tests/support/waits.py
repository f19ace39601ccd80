"""Waiting in a Python test: poll for the condition with a generous bound, never sleep for a
time that has to be long enough."""

import time


def poll(condition, timeout, every=0.1, what="the condition"):
    """Calls condition() until it returns something true and returns that; raises TimeoutError
    naming `what` when it has not within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} never held within {timeout} s")
        time.sleep(every)
