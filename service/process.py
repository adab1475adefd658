"""The stand-in service as a child process, for callers that must not share its
interpreter lock (benchmarks, threaded loads)."""

from __future__ import annotations

import contextlib
import os
import pathlib
import select
import subprocess
import sys
from collections.abc import Iterator

REPOSITORY = pathlib.Path(__file__).resolve().parent.parent


@contextlib.contextmanager
def service_process(mode: int, start_timeout: float = 30, *,
                    tls: tuple[str | os.PathLike[str], str | os.PathLike[str]] | None = None,
                    close_connections: bool = False) -> Iterator[str]:
    """Runs `python -m service` on a free loopback port in `mode`; yields its URL.

    `tls` is a (certificate, key) pair of PEM files to serve HTTPS with; with
    `close_connections` every reply closes its connection."""
    command = [sys.executable, "-m", "service", "--port", "0", "--mode", str(mode)]
    if tls is not None:
        certificate, key = tls
        # Absolute: the child runs in the repository, not in the caller's directory.
        command += ["--tls-cert", os.path.abspath(certificate),
                    "--tls-key", os.path.abspath(key)]
    if close_connections:
        command.append("--close-connections")
    process = subprocess.Popen(command, cwd=REPOSITORY, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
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
