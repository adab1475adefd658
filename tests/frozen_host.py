"""A small host application to freeze: it trusts the CA bundle it ships (certs/cacert.pem,
placed as the README's frozen-application recipe says), then runs one user session
against the service at the URL on its command line: 初始化, login, heartbeat, logout.

    frozen_host URL USER PASSWORD

Prints one line per step; exits with status 1 at the first step that fails. It imports
nothing but Keltra: what the module itself imports (json, traceback, loguru) the freezer
has to find on its own.
"""

import os
import sys

import Keltra


def bundled_ca_file() -> str:
    """The CA bundle the application ships, wherever the freezer put it."""
    # PyInstaller 6: sys._MEIPASS is the _internal folder of a one-folder app and the
    # unpacked temporary folder of a one-file app; --add-data puts the file there.
    # Nuitka standalone, and a run from source: the folder of this file.
    base = getattr(sys, "_MEIPASS", os.path.dirname(os.path.abspath(__file__)))
    return os.path.join(base, "certs", "cacert.pem")


# Read at each call: set it before the first one.
os.environ["REQUESTS_CA_BUNDLE"] = bundled_ca_file()


def main(argv: list[str]) -> int:
    # The service's messages are Chinese; a Windows pipe's code page has no such letters.
    sys.stdout.reconfigure(encoding="utf-8")
    url, user, password = argv
    started, _ = Keltra.初始化({"AppWeb": url, "CryptoType": 3, "CryptoKeyPublic": Keltra.PUBLIC})
    print(f"session: {started}")
    if not started:
        return 1
    match Keltra.kt_user_login(user, password):
        case (True, reply):
            print(f"login: {reply['Msg']}")
        case (False, message):
            print(f"login refused: {message}")
            return 1
    match Keltra.kt_heart_beat():
        case (True, state):
            print(f"heartbeat: {state}")
        case (False, message):
            print(f"heartbeat refused: {message}")
            return 1
    logged_out, message = Keltra.用户退出登录()
    print(f"logout: {logged_out} {message}")
    return 0 if logged_out else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
