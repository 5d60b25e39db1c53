"""Waiting in the pytest suites for what a test needs to have happened, instead of sleeping
for a time that is long enough on one machine and too short on a slower one."""

import time

import pytest

PAUSE_S = 0.02


def wait_for(condition, what, seconds=10.0):
    """Calls `condition` until it returns something true, and returns that; fails the test,
    naming `what` it waited for, when `seconds` pass first."""
    deadline = time.monotonic() + seconds
    while True:
        outcome = condition()
        if outcome:
            return outcome
        if time.monotonic() >= deadline:
            pytest.fail(f"waited {seconds:g} s for {what}")
        time.sleep(PAUSE_S)
