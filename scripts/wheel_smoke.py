"""Checks an installed Keltra from outside the build: it is the installed copy,
its metadata and entry point match pyproject.toml, and one session against the
stand-in service succeeds. With --linked-in, also that libcurl and OpenSSL
are inside the module: no shared libcurl, libssl or libcrypto is loaded.

Run it with the environment's python; the repository (for the service and
pyproject.toml) is found from this file. Exits 1 on the first failure.
"""

from __future__ import annotations

import sys

# The interpreter's own ssl and hashlib load the system OpenSSL: with
# --linked-in they stay out, before any import can pull them in, so that any
# shared OpenSSL in the process would be one the module loaded.
if "--linked-in" in sys.argv[1:]:
    for _name in ("ssl", "_ssl", "_hashlib"):
        sys.modules[_name] = None  # type: ignore[assignment]

import argparse
import contextlib
import importlib.metadata
import os
import pathlib
import secrets
import sysconfig
import tomllib
from collections.abc import Iterator

REPOSITORY = pathlib.Path(__file__).resolve().parent.parent
MODE = 3
# Shared libcurl and OpenSSL by any file name: the system's, or copies a
# repaired wheel carries (libssl-1a2b3c4d.so.3).
TRANSPORT_LIBRARIES = tuple(f"{name}{end}" for name in ("libcurl", "libssl", "libcrypto")
                            for end in (".", "-"))


class Failure(Exception):
    pass


def check(condition: bool, message: str) -> None:
    if not condition:
        raise Failure(message)


def check_installed_copy(keltra) -> None:
    location = pathlib.Path(keltra.__file__).resolve()
    site = pathlib.Path(sysconfig.get_paths()["platlib"]).resolve()
    check(location.parent == site, f"Keltra was imported from {location}, not from {site}")


def check_metadata(project: dict) -> None:
    installed = importlib.metadata.version("keltra")
    check(installed == project["version"],
          f"installed version {installed!r}, pyproject.toml says {project['version']!r}")
    points = importlib.metadata.entry_points(group="console_scripts", name="keltra-main")
    check(len(points) == 1, f"keltra-main entry points: {list(points)}")
    (point,) = points
    check(point.value == project["scripts"]["keltra-main"], f"keltra-main runs {point.value!r}")
    check(callable(point.load()), "keltra-main does not load a callable")
    scripts = pathlib.Path(sysconfig.get_path("scripts"))
    check(any((scripts / name).is_file() for name in ("keltra-main", "keltra-main.exe")),
          f"no keltra-main launcher in {scripts}")


@contextlib.contextmanager
def running_service() -> Iterator[str]:
    """The stand-in service in a child process, so that its own crypto stays out
    of this one; on Windows, whose select() takes no pipes, in this process."""
    if os.name == "posix":
        from service import service_process

        with service_process(MODE) as url:
            yield url
    else:
        from service import load_settings, start_service

        with start_service(load_settings(port=0, mode=MODE)) as running:
            yield running.url


def check_session(keltra) -> None:
    from service import replies

    public_key = (REPOSITORY / "service" / "keys" / "dev_public.pem").read_text(encoding="ascii")
    user, password = f"smoke_{secrets.token_hex(4)}", secrets.token_urlsafe(12)
    keltra.g_soft.version = "1.0.0"
    with running_service() as url:
        started = keltra.初始化({"AppWeb": url, "CryptoType": MODE, "CryptoKeyPublic": public_key})
        check(started == (True, "ok"), f"初始化 gave {started!r}")
        registered = keltra.kt_register(user, password)
        check(registered == (True, "注册成功"), f"kt_register gave {registered!r}")
        refused = keltra.kt_user_login(user, password + "x")
        check(refused == (False, replies.WRONG_CREDENTIALS.message),
              f"kt_user_login with a wrong password gave {refused!r}")
        flag, reply = keltra.kt_user_login(user, password)
        check(flag is True and reply["Msg"] == "登录成功" and reply["Data"]["User"] == user,
              f"kt_user_login gave {(flag, reply)!r}")
        beat = keltra.kt_heart_beat()
        check(beat == (True, 1), f"kt_heart_beat gave {beat!r}")


def check_linked_in() -> None:
    """After a session, the files mapped into the process hold the module and no
    libcurl or OpenSSL library."""
    with open("/proc/self/maps", encoding="utf-8") as maps:
        mapped = {pathlib.Path(line.split(maxsplit=5)[5].strip())
                  for line in maps if len(line.split(maxsplit=5)) == 6}
    check(any(path.name.startswith("Keltra.") for path in mapped), "the module is not mapped")
    loaded = sorted(str(path) for path in mapped if path.name.startswith(TRANSPORT_LIBRARIES))
    check(not loaded, f"shared libraries loaded beside the module: {loaded}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--linked-in", action="store_true",
                        help="also check that no shared libcurl or OpenSSL is loaded")
    args = parser.parse_args(argv)
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        os.environ.pop(name, None)
    os.environ["no_proxy"] = os.environ["NO_PROXY"] = "127.0.0.1,localhost"
    sys.path.insert(0, str(REPOSITORY))  # the service; Keltra must still come from site-packages

    project = tomllib.loads((REPOSITORY / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    try:
        import Keltra

        check_installed_copy(Keltra)
        check_metadata(project)
        check_session(Keltra)
        if args.linked_in:
            check_linked_in()
    except Failure as failure:
        print(f"wheel_smoke: FAIL {failure}", file=sys.stderr)
        return 1
    print(f"wheel_smoke: ok (Keltra {project['version']} from {pathlib.Path(Keltra.__file__).parent})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
