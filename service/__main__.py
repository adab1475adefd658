"""python -m service: serve until SIGINT or SIGTERM."""

from __future__ import annotations

import argparse
import signal
import sys
import threading

from .server import start_service
from .settings import load_settings


def _arguments(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="python -m service",
                                     description="Keltra development back-end service")
    parser.add_argument("--settings", metavar="FILE", help="settings JSON (default: the package's)")
    parser.add_argument("--host")
    parser.add_argument("--port", type=int)
    parser.add_argument("--mode", type=int, choices=(1, 2, 3))
    parser.add_argument("--database", metavar="PATH", help="SQLite file for the accounts")
    parser.add_argument("--shared-key", metavar="TEXT")
    parser.add_argument("--super-password", metavar="TEXT")
    parser.add_argument("--tls-cert", metavar="PATH",
                        help="serve HTTPS with this PEM certificate (needs --tls-key)")
    parser.add_argument("--tls-key", metavar="PATH", help="the certificate's PEM private key")
    parser.add_argument("--close-connections", action="store_true", default=None,
                        help='answer "Connection: close" and close after every reply')
    parser.add_argument("--allow-remote", action="store_true",
                        help="allow a host other than loopback")
    return parser.parse_args(argv)


def main(argv: list[str] | None = None) -> int:
    args = _arguments(argv)
    overrides = {name: value for name, value in (
        ("host", args.host), ("port", args.port), ("mode", args.mode),
        ("database", args.database), ("shared_key", args.shared_key),
        ("super_password", args.super_password), ("tls_cert", args.tls_cert),
        ("tls_key", args.tls_key), ("close_connections", args.close_connections))
        if value is not None}
    stop_requested = threading.Event()
    for signal_number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signal_number, lambda *_: stop_requested.set())
    try:
        running = start_service(load_settings(args.settings, **overrides),
                                allow_remote=args.allow_remote)
    except (OSError, ValueError) as error:
        print(f"service: {error}", file=sys.stderr)
        return 2
    print(f"listening on {running.url}", flush=True)
    try:
        while not stop_requested.wait(0.5):
            pass
    finally:
        running.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
