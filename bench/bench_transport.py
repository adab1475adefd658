"""Client CPU per heartbeat: Keltra against the pure-Python client and the libcurl floor.

Run: .venv/bin/python bench/bench_transport.py   (builds the floor with bench/build_floor)

The stand-in service runs in its own process, one per mode, so only the client's CPU is
counted. Exits non-zero when a target is missed, after printing every figure.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys

import Keltra

BENCH_DIR = pathlib.Path(__file__).resolve().parent
ROOT = BENCH_DIR.parent
FLOOR = ROOT / "build" / "bench" / "curl_floor"
sys.path[:0] = [str(BENCH_DIR), str(ROOT)]
import pure_python_client  # noqa: E402
from measure import cpu_per_call, report  # noqa: E402

from service import service_process  # noqa: E402

MIB = 1024 * 1024
MEMORY_GROWTH_LIMIT = 2 * MIB


def confirmed(call):
    """`call` wrapped so that a refused or unconfirmed reply stops the benchmark."""
    def checked():
        ok, value = call()
        if not ok:
            raise RuntimeError(f"heartbeat not confirmed: {value!r}")
    return checked


def start_keltra(url, mode):
    config = {"AppWeb": url, "CryptoType": mode}
    if mode == 3:
        config["CryptoKeyPublic"] = Keltra.PUBLIC
    result = Keltra.初始化(config)
    if result != (True, "ok"):
        raise RuntimeError(f"Keltra start-up failed in mode {mode}: {result!r}")
    return confirmed(Keltra.kt_heart_beat)


def start_pure_python(url, mode):
    client = pure_python_client.Client()
    result = client.init(url, mode, Keltra.PUBLIC)
    if result != (True, "ok"):
        raise RuntimeError(f"pure-Python start-up failed in mode {mode}: {result!r}")
    return client


def heartbeat_body(client):
    """The exact JSON text of one heartbeat in the client's mode, valid for its token."""
    body, _ = client.seal(client.request_object({"Api": "HeartBeat"}))
    return json.dumps(body)


def build_floor():
    sources = [BENCH_DIR / "curl_floor.cpp", BENCH_DIR / "build_floor"]
    if FLOOR.exists() and all(FLOOR.stat().st_mtime >= s.stat().st_mtime for s in sources):
        return
    subprocess.run([str(BENCH_DIR / "build_floor")], check=True)


def floor_per_call(url, token, body, calls):
    """One run of the floor: CPU seconds per call, as it reports them."""
    finished = subprocess.run(
        [str(FLOOR), "--url", url, "--token", token, "--calls", str(calls), "--body", body],
        capture_output=True, text=True)
    if finished.returncode != 0:
        raise RuntimeError(f"curl_floor failed: {finished.stderr.strip()}")
    label, figure = finished.stdout.split()
    if label != "cpu_us_per_call":
        raise RuntimeError(f"unexpected curl_floor output: {finished.stdout!r}")
    return float(figure) / 1e6


def resident_bytes():
    """Current resident set size (not the peak that ru_maxrss gives)."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def rss_growth(call, warm_up_calls, calls):
    for _ in range(warm_up_calls):
        call()
    before = resident_bytes()
    for _ in range(calls):
        call()
    return resident_bytes() - before


def arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=3000, help="calls per repeat")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--memory-calls", type=int, default=20000)
    parser.add_argument("--memory-warm-up", type=int, default=500)
    return parser.parse_args(argv)


def measure_all(urls, calls, repeats):
    """Best CPU per call of every candidate, in rounds that take each candidate once, so
    load from elsewhere on the machine falls on all of them alike."""
    clients = {mode: start_pure_python(urls[mode], mode) for mode in (1, 3)}
    candidates = {}
    for mode in (1, 3):
        client = clients[mode]
        candidates[f"Keltra, mode {mode}"] = (
            lambda mode=mode: cpu_per_call(start_keltra(urls[mode], mode), calls, 1))
        candidates[f"pure Python, mode {mode}"] = (
            lambda client=client: cpu_per_call(confirmed(client.heart_beat), calls, 1))
        candidates[f"libcurl floor, mode-{mode} body"] = (
            lambda mode=mode, client=client: floor_per_call(
                urls[mode], client.token, heartbeat_body(client), calls))
    rows = dict.fromkeys(candidates, float("inf"))
    for _ in range(repeats):
        for name, measure in candidates.items():
            rows[name] = min(rows[name], measure())
    return rows


def main(argv=None):
    args = arguments(argv)
    build_floor()
    with service_process(1) as plain_url, service_process(3) as keyed_url:
        urls = {1: plain_url, 3: keyed_url}
        rows = measure_all(urls, args.calls, args.repeats)
        growth = rss_growth(start_keltra(keyed_url, 3), args.memory_warm_up, args.memory_calls)

    floor = rows["libcurl floor, mode-1 body"]
    failed = report(
        "transport: client CPU per heartbeat call",
        rows,
        [
            ("Keltra mode 1 / floor (mode 1)", rows["Keltra, mode 1"] / floor, 1.2),
            ("Keltra mode 3 / floor (mode 1)", rows["Keltra, mode 3"] / floor, 1.3),
        ],
    )
    print("  for information (expected near 0.2 or below):")
    for mode in (1, 3):
        ratio = rows[f"Keltra, mode {mode}"] / rows[f"pure Python, mode {mode}"]
        print(f"  {f'Keltra / pure Python, mode {mode}':<44} {ratio:10.3f}")
    memory_ok = growth < MEMORY_GROWTH_LIMIT
    print(f"memory: RSS growth over {args.memory_calls} Keltra mode-3 heartbeats "
          f"(after {args.memory_warm_up} warm-up calls): {growth / MIB:.3f} MiB "
          f"(target < {MEMORY_GROWTH_LIMIT / MIB:g} MiB) {'ok' if memory_ok else 'MISSED'}")
    return 1 if failed or not memory_ok else 0


if __name__ == "__main__":
    sys.exit(main())
