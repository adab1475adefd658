"""The stand-in service as a child process, for callers that must not share its
interpreter lock (benchmarks, threaded loads)."""

from __future__ import annotations

import contextlib
import pathlib
import select
import subprocess
import sys
from collections.abc import Iterator

REPOSITORY = pathlib.Path(__file__).resolve().parent.parent


@contextlib.contextmanager
def service_process(mode: int, start_timeout: float = 30) -> Iterator[str]:
    """Runs `python -m service` on a free loopback port in `mode`; yields its URL."""
    process = subprocess.Popen(
        [sys.executable, "-m", "service", "--port", "0", "--mode", str(mode)],
        cwd=REPOSITORY, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([process.stdout], [], [], start_timeout)
        line = process.stdout.readline() if ready else ""
        if not line.startswith("listening on "):
            process.kill()
            raise RuntimeError(f"the service did not start: {line!r} {process.stderr.read()!r}")
        yield line.removeprefix("listening on ").strip()
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)
        process.stdout.close()
        process.stderr.close()
