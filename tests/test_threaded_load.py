"""Eight host threads share one module in mode 3 against the stand-in service, run as a
separate process so its Python work does not share this interpreter's lock, while another
thread keeps rebinding g_softPara and rsa_api_list to equal fresh objects. No crash, no
deadlock, every result of its operation's documented shape, and calls really in flight at
the same moment.

KELTRA_LOAD_CALLS sets the calls per thread (1000 by default; fewer for a quick run).
"""

from __future__ import annotations

import dataclasses
import os
import random
import sys
import threading
import time
import traceback
from typing import Any, Callable

import pytest

from conftest import SERVICE_PUBLIC_PEM
from service import load_settings, replies, service_process
from stub_server import direct_loopback  # noqa: F401 (fixture)

pytestmark = pytest.mark.usefixtures("direct_loopback")

SETTINGS = load_settings()
THREADS = 8
CALLS_PER_THREAD = int(os.environ.get("KELTRA_LOAD_CALLS", "1000"))
REBIND_EVERY = 0.05
# Generous: a deadlock shows as a thread still alive long after the work could have ended.
JOIN_TIMEOUT = 60 + CALLS_PER_THREAD * 0.12


@pytest.fixture
def service_url():
    """The stand-in service in mode 3 as a child process on a free port; its URL."""
    with service_process(3) as url:
        yield url


def account(thread: int) -> tuple[str, str]:
    return f"load-user-{thread}", f"load-Pass-{thread}"


def heartbeat_state(result: Any) -> bool:
    return result in ((True, 0), (True, 1)) and type(result[1]) is int


def version_reply(result: Any) -> bool:
    flag, reply = result
    return flag is True and reply["Data"]["Version"] == SETTINGS.latest_version and (
        reply["Data"]["History"] == SETTINGS.history())


def download_reply(result: Any) -> bool:
    return result["Data"] == {"Version": SETTINGS.latest_version, "Url": SETTINGS.download_url,
                              "Sha256": SETTINGS.download_sha256}


def logged_in(user: str) -> Callable[[Any], bool]:
    def check(result: Any) -> bool:
        flag, reply = result
        return flag is True and reply["Msg"] == "登录成功" and reply["Data"]["User"] == user
    return check


def logged_out(result: Any) -> bool:
    # The threads share one session: another thread may have logged it out already.
    return result in ((True, "已退出登录"), (False, replies.NOT_LOGGED_IN.message))


@dataclasses.dataclass
class Call:
    thread: int
    operation: str
    start: float
    end: float
    result: Any = None
    error: str | None = None
    well_formed: bool = False


def operations(kt, thread: int) -> dict[str, tuple[int, Callable[[], Any], Callable[[Any], bool]]]:
    """name: (weight, call, is its result of the documented shape)."""
    user, password = account(thread)
    return {
        "heartbeat": (4, kt.kt_heart_beat, heartbeat_state),
        "login state": (3, kt.kt_login_state, lambda result: type(result) is bool),
        "announcement": (3, kt.公告, lambda result: result == SETTINGS.announcement),
        "version check": (2, kt.取最新版本检测, version_reply),
        "download address": (2, kt.最新下载地址, download_reply),
        "login": (1, lambda: kt.kt_user_login(user, password), logged_in(user)),
        "logout": (1, kt.用户退出登录, logged_out),
    }


def run_thread(kt, thread: int, calls: list[Call], start_together: threading.Barrier) -> None:
    table = operations(kt, thread)
    names = list(table)
    rng = random.Random(7000 + thread)
    chosen = rng.choices(names, [table[name][0] for name in names], k=CALLS_PER_THREAD)
    start_together.wait()
    for name in chosen:
        _, call, check = table[name]
        record = Call(thread, name, time.perf_counter(), 0.0)
        try:
            record.result = call()
        except BaseException:  # noqa: BLE001 (reported by the test, never lost in a thread)
            record.error = traceback.format_exc()
        record.end = time.perf_counter()
        if record.error is None:
            try:
                record.well_formed = check(record.result)
            except Exception:  # noqa: BLE001 (a result the check cannot even read)
                record.well_formed = False
        calls.append(record)


def rebind_until(kt, stop: threading.Event, moments: list[float], errors: list[str]) -> None:
    """Every REBIND_EVERY seconds: a fresh softPara configured as the current one, and a new
    equal rsa_api_list."""
    try:
        while not stop.wait(REBIND_EVERY):
            current = kt.g_softPara
            fresh = kt.softPara()
            fresh.url = current.url
            fresh.cryptoType = current.cryptoType
            fresh.key = current._key
            fresh.pubKey = current.pubKeyStr
            fresh.cryptoKeyAes = current.cryptoKeyAes
            fresh.headers = dict(current.headers)
            kt.g_softPara = fresh
            kt.rsa_api_list = list(kt.rsa_api_list)
            moments.append(time.perf_counter())
    except BaseException:  # noqa: BLE001 (reported by the test, never lost in a thread)
        errors.append(traceback.format_exc())


def most_in_flight(calls: list[Call]) -> int:
    # Ends sort before starts at the same instant, so touching calls do not count as overlap.
    events = sorted([(call.start, 1) for call in calls] + [(call.end, -1) for call in calls])
    in_flight = most = 0
    for _, step in events:
        in_flight += step
        most = max(most, in_flight)
    return most


def test_threads_share_the_module_while_its_globals_are_rebound(kt, service_url, capsys):
    assert kt.初始化({"AppWeb": service_url, "CryptoType": 3,
                    "CryptoKeyPublic": SERVICE_PUBLIC_PEM}) == (True, "ok")
    token = kt.g_softPara.headers["Token"]
    for thread in range(THREADS):
        assert kt.kt_register(*account(thread)) == (True, "注册成功")

    per_thread: list[list[Call]] = [[] for _ in range(THREADS)]
    start_together = threading.Barrier(THREADS + 1)
    workers = [threading.Thread(target=run_thread, args=(kt, thread, per_thread[thread],
                                                         start_together),
                                name=f"load-{thread}", daemon=True)
               for thread in range(THREADS)]
    stop_rebinding, rebinds, rebind_errors = threading.Event(), [], []
    rebinder = threading.Thread(target=rebind_until,
                                args=(kt, stop_rebinding, rebinds, rebind_errors),
                                name="rebinder", daemon=True)
    for worker in workers:
        worker.start()
    rebinder.start()
    began = time.perf_counter()
    start_together.wait()
    deadline = time.monotonic() + JOIN_TIMEOUT
    for worker in workers:
        worker.join(timeout=max(0.0, deadline - time.monotonic()))
    stop_rebinding.set()
    rebinder.join(timeout=10)
    elapsed = time.perf_counter() - began

    stuck = [worker.name for worker in workers if worker.is_alive()]
    if stuck or rebinder.is_alive():
        frames = sys._current_frames()
        stacks = {thread.name: "".join(traceback.format_stack(frames[thread.ident]))
                  for thread in [*workers, rebinder] if thread.is_alive()}
        pytest.fail(f"still running after {JOIN_TIMEOUT:.0f} s (a deadlock?): {stacks}")

    assert rebind_errors == []
    calls = [call for thread_calls in per_thread for call in thread_calls]
    assert len(calls) == THREADS * CALLS_PER_THREAD
    failures = [call for call in calls if not call.well_formed]
    assert not failures, f"{len(failures)} of {len(calls)} calls: " + "\n".join(
        f"{call.operation} in thread {call.thread}: {call.error or repr(call.result)}"
        for call in failures[:5])
    overlap = most_in_flight(calls)
    first_start, last_end = min(c.start for c in calls), max(c.end for c in calls)
    rebinds_during_load = sum(first_start < moment < last_end for moment in rebinds)
    with capsys.disabled():
        print(f"\n{THREADS} threads x {CALLS_PER_THREAD} calls in {elapsed:.1f} s; at most "
              f"{overlap} in flight at once; {rebinds_during_load} rebinds during the load")
    assert overlap >= 2
    assert rebinds_during_load >= 1
    # The session survived: the same token, still accepted.
    assert kt.g_softPara.headers["Token"] == token
    assert heartbeat_state(kt.kt_heart_beat())
