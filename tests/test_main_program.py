"""The module run as the main program (in process and through the keltra-main console
script), an ordinary import that must not run it, the demo's host application, and the demo
script end to end.

The example configuration names 127.0.0.1:8787, so every test here needs that port: each is
skipped when something else holds it.
"""

from __future__ import annotations

import ast
import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest
from loguru import logger

from conftest import new_module
from service import load_settings, start_service
from stub_server import NO_REPLY, PROXY_VARIABLES, direct_loopback

__all__ = ["direct_loopback"]  # fixture used by name
pytestmark = pytest.mark.usefixtures("direct_loopback")

REPO = Path(__file__).resolve().parent.parent
EXAMPLE_PORT = 8787


def example_port_free() -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as the service binds
        try:
            probe.bind(("127.0.0.1", EXAMPLE_PORT))
        except OSError:
            return False
    return True


def require_example_port() -> None:
    if not example_port_free():
        pytest.skip(f"127.0.0.1:{EXAMPLE_PORT} is taken by another program")


@pytest.fixture
def example_service():
    """The stand-in service where the example configuration points: mode 3, port 8787."""
    require_example_port()
    try:
        running = start_service(load_settings(port=EXAMPLE_PORT, mode=3))
    except OSError as error:
        pytest.skip(f"127.0.0.1:{EXAMPLE_PORT} could not be bound: {error}")
    with running:
        yield running


@pytest.fixture
def error_records():
    """Every ERROR record of the host's logger during the test."""
    records: list[str] = []
    sink = logger.add(lambda message: records.append(str(message)), level="ERROR")
    yield records
    logger.remove(sink)


def subprocess_environment() -> dict[str, str]:
    environment = {name: value for name, value in os.environ.items()
                   if name not in PROXY_VARIABLES}
    environment["NO_PROXY"] = environment["no_proxy"] = "127.0.0.1,localhost"
    return environment


def test_import_does_not_run_the_main_program(example_service, capsys):
    module = new_module()
    assert len(example_service.received) == 0
    assert (module.g_softPara.url, module.g_softPara.cryptoType) == ("", "")
    assert module.g_softPara.headers["Token"] == ""
    assert capsys.readouterr().out == ""


def test_main_program_starts_a_session_and_prints_the_heartbeat(example_service, capsys):
    module = new_module("__main__")
    assert capsys.readouterr().out == "(True, 0)\n"  # 0: nobody logged in
    get_token, heart_beat = example_service.received
    assert (get_token.api, heart_beat.api) == ("GetToken", "HeartBeat")
    assert get_token.mode_seen == heart_beat.mode_seen == 3
    token = module.g_softPara.headers["Token"]
    assert example_service.service.sessions.peek(token) is not None
    assert heart_beat.header("Token") == token


def test_main_program_without_a_service_prints_the_failure(capsys, error_records):
    require_example_port()
    new_module("__main__")
    lines = capsys.readouterr().out.splitlines(keepends=True)
    assert len(lines) == 1 and lines[0].endswith(")\n")
    flag, text = ast.literal_eval(lines[0])
    assert flag is False and text.startswith(NO_REPLY) and len(text) > len(NO_REPLY)
    assert len(error_records) == 6  # three attempts for the token, three for the heartbeat


def test_console_script_prints_one_heartbeat_line(example_service, tmp_path):
    # pip's launcher on Windows is an executable of that name.
    name = "keltra-main.exe" if sys.platform == "win32" else "keltra-main"
    script = Path(sys.executable).with_name(name)
    assert script.is_file(), f"{name} is not installed next to the interpreter"
    finished = subprocess.run([str(script)], cwd=tmp_path, env=subprocess_environment(),
                              capture_output=True, text=True, timeout=120)
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout == "(True, 0)\n"
    assert [record.api for record in example_service.received] == ["GetToken", "HeartBeat"]


def test_host_application_goes_through_a_whole_session(example_service):
    # What the demo runs after the console script, here under this interpreter.
    finished = subprocess.run([sys.executable, str(REPO / "examples" / "host_app.py")],
                              cwd=REPO, env={**subprocess_environment(), "PYTHONUTF8": "1"},
                              capture_output=True, encoding="utf-8", timeout=120)
    report = f"stdout:\n{finished.stdout}\nstderr:\n{finished.stderr}"
    assert finished.returncode == 0, report
    steps = finished.stdout.splitlines()
    assert steps[-1] == "all steps succeeded", report
    assert len(steps) == 12 and all(step.startswith("ok ") for step in steps[:-1]), report
    assert [record.api for record in example_service.received] == [
        "GetToken", "NewUserInfo", "UserLogin", "HeartBeat", "IsLogin", "GetAppGongGao",
        "GetAppVersion", "GetAppUpDataJson", "OldPassWordSetPassWord", "LogOut", "IsLogin"]


@pytest.mark.skipif(sys.platform == "win32",
                    reason="scripts/demo is a bash script that runs the checkout's POSIX .venv")
def test_demo_runs_a_whole_session():
    require_example_port()
    finished = subprocess.run([str(REPO / "scripts" / "demo")], cwd=REPO,
                              env=subprocess_environment(), capture_output=True, text=True,
                              timeout=300)
    report = f"stdout:\n{finished.stdout}\nstderr:\n{finished.stderr}"
    assert finished.returncode == 0, report
    assert "(True, " in finished.stdout, report
    assert "all steps succeeded" in finished.stdout, report
