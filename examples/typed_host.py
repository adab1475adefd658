"""A typed host: one user session against the service at the URL given on the
command line: log in, send a heartbeat, read the announcement, log out.
`mypy --strict` checks it against Keltra's stub.

    python examples/typed_host.py URL --user NAME [--public-key PEM_FILE]

The service runs in crypto mode 3; its public key defaults to the stand-in
service's development key (Keltra.PUBLIC). The password is read from the
environment variable KELTRA_PASSWORD, or asked for. Exits with status 1, and
the reason on standard error, when a step fails.
"""

from __future__ import annotations

import argparse
import getpass
import os
import sys
from pathlib import Path

import Keltra

APP_VERSION = "1.0.0"


class StepFailed(Exception):
    """A step that the service refused, or that never reached it."""


def start_session(url: str, public_key: str) -> None:
    config: Keltra.AppConfig = {"AppWeb": url, "CryptoType": 3, "CryptoKeyPublic": public_key}
    started, _ = Keltra.初始化(config)
    if not started:
        # The pair carries no reason; each failed attempt has been logged.
        raise StepFailed(f"no session with {url}")
    print("session started")


def log_in(user: str, password: str) -> None:
    match Keltra.kt_user_login(user, password):
        case (True, reply):
            print(f"logged in as {user}: {reply['Msg']}")
        case (False, message):
            raise StepFailed(f"login refused: {message}")


def heart_beat() -> None:
    match Keltra.kt_heart_beat():
        case (True, state):
            print(f"heartbeat state: {state}")
        case (False, message):
            raise StepFailed(f"heartbeat refused: {message}")


def log_out() -> None:
    logged_out, message = Keltra.用户退出登录()
    if not logged_out:
        raise StepFailed(f"logout refused: {message}")
    print(f"logged out: {message}")


def run_session(url: str, user: str, password: str, public_key: str) -> None:
    Keltra.g_soft.version = APP_VERSION
    start_session(url, public_key)
    log_in(user, password)
    try:
        heart_beat()
        # A refusal comes back in the same place as the text: nothing to narrow.
        print(f"announcement: {Keltra.公告()}")
    finally:
        log_out()
    if Keltra.kt_login_state():
        raise StepFailed("the service still reports the session as logged in")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="One user session against a Keltra service.")
    parser.add_argument("url", help="the endpoint, e.g. http://127.0.0.1:8787/Api?AppId=10003")
    parser.add_argument("--user", required=True)
    parser.add_argument("--public-key", type=Path, help="the service's public key (PEM file)")
    arguments = parser.parse_args(argv)
    key_file: Path | None = arguments.public_key
    public_key = key_file.read_text(encoding="ascii") if key_file else Keltra.PUBLIC
    password = os.environ.get("KELTRA_PASSWORD") or getpass.getpass(f"{arguments.user}: password? ")
    try:
        run_session(arguments.url, arguments.user, password, public_key)
    except StepFailed as failure:
        print(f"typed_host: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
