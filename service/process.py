"""The stand-in service as a child process, for callers that must not share its
interpreter lock (benchmarks, threaded loads)."""

from __future__ import annotations

import contextlib
import os
import pathlib
import queue
import subprocess
import sys
import threading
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
        # Read by a thread: Windows cannot wait on a pipe with select.
        first_line: queue.Queue[str] = queue.Queue()
        reader = threading.Thread(target=lambda: first_line.put(process.stdout.readline()),
                                  daemon=True)
        reader.start()
        try:
            line = first_line.get(timeout=start_timeout)
        except queue.Empty:
            line = ""
        if not line.startswith("listening on "):
            process.kill()
            reader.join()  # the child's end of the pipe is closed now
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
