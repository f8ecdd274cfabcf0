"""Waiting for an event by polling for it."""

import time


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls predicate() until it gives a true value and returns that value; fails after timeout
    seconds. The interval only paces the polling: the test goes on at the event itself."""
    deadline = time.monotonic() + timeout
    while True:
        got = predicate()
        if got:
            return got
        if time.monotonic() > deadline:
            what = what() if callable(what) else what
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)
