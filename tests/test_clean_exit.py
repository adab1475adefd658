"""The host exits cleanly whatever its daemon threads are doing in the module.

Each pattern runs in many child processes at once; every one must exit with status 0 and
print no fatal error. The children reach a stub server in this process.
"""

from __future__ import annotations

import contextlib
import os
import subprocess
import sys
import tempfile
import textwrap
import threading

import pytest

from stub_server import (Drop, Stall, json_answer, self_signed_certificate, server_tls_context,
                         unused_port)
from stub_server import stub  # noqa: F401 (fixture)

RUNS = 20

CHILD_PRELUDE = """
import _thread, sys, threading, time, types
import Keltra

Keltra.g_softPara.url = sys.argv[1]
Keltra.g_softPara.cryptoType = 1


def heartbeats(count):
    for _ in range(count):
        Keltra.kt_heart_beat()


def held_lock():
    lock = _thread.allocate_lock()
    lock.acquire()
    return lock


class SlowToDie:
    # Bound now: module globals may be gone by the time it runs. A timed wait on a held
    # lock, not time.sleep: on Windows the finalizing thread's sleep fails at once, the
    # Ctrl-C event it waits on being closed before modules are cleared.
    def __del__(self, wait=held_lock().acquire):
        wait(True, 0.6)


# Finalization takes a while, without the lock: held by a module of its own, which
# finalization clears (the threads' frames keep __main__ alive).
sys.modules["slow_to_die"] = holder = types.ModuleType("slow_to_die")
holder.keep = SlowToDie()
"""

# Each pattern: how the main program ends, after the prelude.
PATTERNS = {
    # One call whose reply arrives while the interpreter finalizes.
    "one-call": """
threading.Thread(target=heartbeats, args=(1,), daemon=True).start()
time.sleep(0.05)
""",
    # Four threads keep calling while the main program ends.
    "threads-looping": """
for _ in range(4):
    threading.Thread(target=heartbeats, args=(10_000,), daemon=True).start()
time.sleep(0.3)
""",
    # The finalizing thread itself calls: it must get its answer, not be parked.
    "call-while-finalizing": """
import os

class CallsWhenCollected:
    def __del__(self, post=getattr(Keltra, "__kt_post"), write=os.write):
        flag, _ = post({"Api": "HeartBeat"})
        write(2, b"flag=%r" % flag)

holder.calls = CallsWhenCollected()
""",
}


def late_echo(seconds, connection="close"):
    def answer(record):
        threading.Event().wait(seconds)
        return json_answer({"Status": record.json()["Status"]}, connection=connection)
    return answer


def child_environment(**variables: str):
    environment = dict(os.environ)
    for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                 "ALL_PROXY"):
        environment.pop(name, None)
    environment["NO_PROXY"] = environment["no_proxy"] = "127.0.0.1"
    return {**environment, **variables}


def run_children(pattern: str, url: str, **variables: str) -> list[tuple[int, str]]:
    """(exit status, the end of stderr) of each child, with these environment variables
    set. Their output goes to files, so a child that logs a lot never waits for a full
    pipe."""
    script = CHILD_PRELUDE + textwrap.dedent(PATTERNS[pattern])
    environment = child_environment(**variables)
    with contextlib.ExitStack() as stack:
        outputs = [stack.enter_context(tempfile.TemporaryFile()) for _ in range(RUNS)]
        children = [subprocess.Popen([sys.executable, "-c", script, url], env=environment,
                                     stdout=subprocess.DEVNULL, stderr=output)
                    for output in outputs]
        statuses = [child.wait(timeout=60) for child in children]
        tails = []
        for output in outputs:
            output.seek(0)
            tails.append(output.read().decode(errors="replace")[-600:])
    return list(zip(statuses, tails))


def assert_all_clean(finished):
    failures = [(status, tail) for status, tail in finished
                if status != 0 or "Fatal" in tail or "FATAL" in tail]
    assert failures == []


@pytest.mark.parametrize("connection", ["close", "keep"])
@pytest.mark.parametrize("pattern, delay", [("one-call", 0.3), ("threads-looping", 0.05)])
def test_exit_with_calls_waiting(stub, pattern, delay, connection):
    server = stub([late_echo(delay, connection)])
    assert_all_clean(run_children(pattern, server.url))
    assert server.requests  # the calls did reach the server


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    return self_signed_certificate(tmp_path_factory.mktemp("tls"))


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_exit_while_a_call_waits_for_a_server_that_never_answers(stub, request, scheme):
    # Each child's call is still in its exchange, inside libcurl or parked with its channel
    # leased, when the interpreter finalizes and the process exits.
    tls, variables = None, {}
    if scheme == "https":
        certificate = request.getfixturevalue("certificate")
        tls = server_tls_context(*certificate)
        variables["REQUESTS_CA_BUNDLE"] = str(certificate[0])
    server = stub([Stall()], tls=tls)
    assert_all_clean(run_children("one-call", server.url, **variables))
    assert server.requests  # the calls did reach the server


def test_the_finalizing_thread_still_calls(stub):
    server = stub([late_echo(0.05)])
    finished = run_children("call-while-finalizing", server.url)
    assert_all_clean(finished)
    assert all(tail.endswith("flag=True") for _, tail in finished)


def test_exit_while_failed_attempts_are_logged():
    # Nothing listens: every attempt fails at once and is logged through the host's
    # logger, so the threads are in Python code of the module's when the main one ends.
    url = f"http://127.0.0.1:{unused_port()}/Api"
    assert_all_clean(run_children("threads-looping", url))


def test_exit_while_replies_are_dropped(stub):
    server = stub([Drop(reset=True)])
    assert_all_clean(run_children("threads-looping", server.url))
