"""Where one heartbeat's client CPU goes: `perf record` over a loop of Keltra heartbeats against
the stand-in service on 127.0.0.1, reported by library (DSO) and by the module's own and the
interpreter's top symbols.

    .venv/bin/python bench/profile_heartbeat.py --mode 1 --calls 20000

Needs Linux `perf` (Debian's linux-perf) with permission to sample this process.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [BENCH, os.path.dirname(BENCH)]  # bench/ and the repository, for service/

import startup_sequence  # noqa: E402  (bench/ on the path first)

from service.process import service_process  # noqa: E402


def loop(url: str, mode: int, calls: int) -> None:
    import Keltra

    startup_sequence.keltra_config(url, mode)
    for _ in range(calls):
        ok, value = Keltra.kt_heart_beat()
        if not ok:
            raise RuntimeError(f"heartbeat not confirmed: {value!r}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", type=int, choices=(1, 2, 3), default=1)
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--percent-limit", type=float, default=0.8)
    parser.add_argument("--loop-url", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.loop_url:
        loop(args.loop_url, args.mode, args.calls)
        return 0
    with service_process(args.mode) as url, tempfile.TemporaryDirectory() as directory:
        data = os.path.join(directory, "perf.data")
        subprocess.run(["perf", "record", "-q", "-F", "4999", "-o", data, "--", sys.executable,
                        __file__, "--mode", str(args.mode), "--calls", str(args.calls),
                        "--loop-url", url], check=True)
        for sort in ("dso", "dso,symbol"):
            report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--sort", sort,
                                     "--percent-limit", str(args.percent_limit)], capture_output=True, text=True,
                                    check=True).stdout
            print("\n".join(line.rstrip(" -") for line in report.splitlines()
                            if line and not line.startswith("#")))
            print()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
