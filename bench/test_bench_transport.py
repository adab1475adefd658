"""The benchmark's own helpers: the service process it starts and the memory reading.

Run: .venv/bin/python -m pytest bench
"""

from __future__ import annotations

import pytest

import bench_transport
from pure_python_client import Client


def test_running_service_serves_in_its_mode_and_stops_at_the_end():
    with bench_transport.running_service(3) as url:
        assert Client().init(url, 3, bench_transport.Keltra.PUBLIC) == (True, "ok")
        assert Client().init(url, 1)[0] is False  # mode 3 really is on
    with pytest.raises(OSError):
        Client().init(url, 1)


def test_rss_growth_sees_memory_that_stays_allocated():
    kept = []
    growth = bench_transport.rss_growth(lambda: kept.append(bytearray(b"x" * 65536)), 10, 64)
    assert growth >= 64 * 65536 * 0.9
