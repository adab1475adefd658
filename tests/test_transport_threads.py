"""__kt_post waits for the network without the interpreter lock, and Ctrl-C ends the wait.

The server side observes the client while the call is waiting, so what is checked is an
outcome (other threads ran, one request arrived), never a duration.
"""

from __future__ import annotations

import os
import signal
import sys
import threading

import pytest

from stub_server import json_answer, point_at
from stub_server import direct_loopback, error_log, short_timeouts, stub  # noqa: F401 (fixtures)

pytestmark = pytest.mark.usefixtures("direct_loopback", "short_timeouts")


def echo(record):
    return json_answer({"Status": record.json()["Status"]})


class Counter:
    """Counts in a loop of Python code until told to stop."""

    def __init__(self) -> None:
        self.value = 0
        self.stop = threading.Event()

    def run(self) -> None:
        while not self.stop.is_set():
            self.value += 1


@pytest.mark.parametrize("caller", ["main-thread", "other-thread"])
def test_other_threads_run_while_a_call_waits(kt, stub, error_log, caller):
    counter = Counter()
    in_call = threading.Event()
    samples = []

    def slow_answer(record):
        # The call cannot return before this answer, so both samples fall inside it.
        samples.append((in_call.is_set(), counter.value))
        threading.Event().wait(0.2)
        samples.append((in_call.is_set(), counter.value))
        return echo(record)

    server = stub([slow_answer])
    point_at(kt.g_softPara, server.url)
    results = []

    def call():
        in_call.set()
        results.append(kt.__kt_post({"Api": "HeartBeat"}))
        in_call.clear()

    if caller == "main-thread":
        counting = threading.Thread(target=counter.run, daemon=True)
        counting.start()
        try:
            call()
        finally:
            counter.stop.set()
            counting.join(timeout=10)
    else:
        def call_then_stop_counting():
            try:
                call()
            finally:
                counter.stop.set()

        calling = threading.Thread(target=call_then_stop_counting, daemon=True)
        calling.start()
        counter.run()  # this (the main) thread counts while the other one waits
        calling.join(timeout=10)

    assert len(results) == 1 and results[0][0] is True
    (inside_before, before), (inside_after, after) = samples
    assert inside_before and inside_after and after > before
    assert error_log.records == []


def press_ctrl_c():
    """Ctrl-C as the system delivers it to a console program. On Windows the console runs
    the C runtime's SIGINT handler in a thread of its own, as raise_signal does here; there
    os.kill(pid, SIGINT) would end the process instead."""
    if sys.platform == "win32":
        signal.raise_signal(signal.SIGINT)
    else:
        os.kill(os.getpid(), signal.SIGINT)


@pytest.fixture
def observed_sigint():
    """Ctrl-C as Python handles it by default, noting whether the stub had answered by then."""
    answered, handled, seen = threading.Event(), threading.Event(), []

    def on_sigint(signum, frame):
        seen.append(answered.is_set())
        handled.set()
        signal.default_int_handler(signum, frame)  # raises KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, on_sigint)
    yield answered, handled, seen
    signal.signal(signal.SIGINT, previous)


def test_ctrl_c_ends_the_wait_without_another_attempt(kt, stub, error_log, observed_sigint):
    answered, handled, seen = observed_sigint

    def interrupt_then_answer(record):
        press_ctrl_c()  # the request arrived: the caller is waiting
        handled.wait(5)  # generous: an interrupt seen during the wait comes much sooner
        answered.set()
        return echo(record)

    server = stub([interrupt_then_answer, echo])
    point_at(kt.g_softPara, server.url)
    with pytest.raises(KeyboardInterrupt):
        kt.__kt_post({"Api": "HeartBeat"})
    assert seen == [False]  # handled while waiting, not once a reply had come
    assert len(server.requests) == 1 and error_log.records == []
    # The module is usable again after the interrupt.
    assert kt.__kt_post({"Api": "HeartBeat"})[0] is True
    assert len(server.requests) == 2
