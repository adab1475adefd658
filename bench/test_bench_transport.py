"""The benchmark's own helpers: the service process it starts, the memory and socket readings.

Run with the suite (pytest collects bench/ too), or: .venv/bin/python -m pytest bench
"""

from __future__ import annotations

import mmap
import os
import socket
import subprocess
import sys

import pytest

import bench_transport
from pure_python_client import Client
from service import service_process
from tls_fixture import tls_material  # noqa: F401 (a fixture)


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_service_process_serves_in_its_mode_and_stops_at_the_end(tls_material, tls):
    server_pair = tls_material.server_pair if tls else None
    verify = str(tls_material.ca_bundle) if tls else True
    with service_process(3, tls=server_pair) as url:
        assert url.startswith("https://" if tls else "http://")
        assert Client(verify=verify).init(url, 3, bench_transport.Keltra.PUBLIC) == (True, "ok")
        assert Client(verify=verify).init(url, 1)[0] is False  # mode 3 really is on
    with pytest.raises(OSError):
        Client(verify=verify).init(url, 1)


# A path test alone is not enough: under Wine, /proc is the Linux one, on drive Z:.
@pytest.mark.skipif(sys.platform == "win32" or not os.path.exists("/proc/self/statm"),
                    reason="resident memory is read from /proc/self/statm (POSIX)")
def test_rss_growth_sees_memory_that_stays_allocated():
    kept = []
    # Fresh anonymous mappings, written through: a long-lived process (the whole suite)
    # cannot serve them from heap memory it freed earlier.
    block = 1024 * 1024

    def keep_a_block():
        mapping = mmap.mmap(-1, block)
        mapping.write(b"x" * block)
        kept.append(mapping)

    growth = bench_transport.rss_growth(keep_a_block, 2, 16)
    assert growth >= 16 * block * 0.9


@pytest.mark.skipif(sys.platform == "win32" or not os.path.isdir("/proc/self/fd"),
                    reason="the process's descriptors are read from /proc/self/fd (POSIX)")
def test_open_sockets_counts_the_sockets_and_nothing_else(tmp_path):
    before = bench_transport.open_sockets()
    left, right = socket.socketpair()
    with left, right, socket.socket(), open(tmp_path / "file", "w"):
        assert bench_transport.open_sockets() == before + 3
    assert bench_transport.open_sockets() == before


def test_rounds_alternate_and_each_candidate_keeps_its_best():
    order = []

    def candidate(name, figures):
        remaining = iter(figures)

        def measure(calls):
            order.append((name, calls))
            return next(remaining)
        return measure

    candidates = {"a": candidate("a", [3.0, 1.0, 2.0]), "b": candidate("b", [1.0, 2.0, 3.0])}

    best = bench_transport.best_of_rounds(candidates, {"a": 5, "b": 7}, 3)

    assert order == [("a", 5), ("b", 7)] * 3
    assert best == {"a": 1.0, "b": 1.0}


@pytest.mark.skipif(not hasattr(os, "sched_getaffinity"),
                    reason="CPU affinity through os.sched_setaffinity, which Linux alone has")
@pytest.mark.skipif(hasattr(os, "sched_getaffinity") and len(os.sched_getaffinity(0)) < 2,
                    reason="needs two CPUs to tell apart")
def test_a_process_started_while_running_on_cpus_keeps_them_and_the_caller_gets_its_own_back():
    own = os.sched_getaffinity(0)
    chosen = {max(own)}
    with bench_transport.running_on(chosen):
        child = subprocess.run([sys.executable, "-c", "import os; print(os.sched_getaffinity(0))"],
                               capture_output=True, text=True, check=True)
    assert child.stdout.strip() == str(chosen)
    assert os.sched_getaffinity(0) == own
