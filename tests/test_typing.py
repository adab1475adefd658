"""Keltra's type information: the stub against the built module (stubtest), the host
mistakes it must make mypy reject, and the typed host example, checked by mypy --strict
and run against the stand-in service."""

from __future__ import annotations

import ast
import inspect
import os
import re
import socket
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from service import load_settings, replies, start_service
from service.store import Contact
from stub_server import direct_loopback

__all__ = ["direct_loopback"]  # fixture used by name
pytestmark = pytest.mark.usefixtures("direct_loopback")

REPO = Path(__file__).resolve().parent.parent
STUB = REPO / "src" / "Keltra.pyi"
ALLOWLIST = REPO / "tests" / "stubtest-allowlist.txt"
EXAMPLE = REPO / "examples" / "typed_host.py"
ACCOUNT = ("alice", "first-Pass1")


@pytest.fixture(scope="module")
def mypy_directory(tmp_path_factory):
    """Where mypy runs: it writes its cache into the working directory, never the repository."""
    return tmp_path_factory.mktemp("mypy")


def run_python(arguments: list[str], cwd: Path = REPO,
               environment: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    # UTF-8 through the pipes: Windows would write them in its ANSI code page, which has
    # no Chinese.
    environment = {**(os.environ if environment is None else environment), "PYTHONUTF8": "1"}
    return subprocess.run([sys.executable, *arguments], cwd=cwd, env=environment,
                          capture_output=True, encoding="utf-8", timeout=300)


def report(finished: subprocess.CompletedProcess) -> str:
    return f"exit {finished.returncode}\nstdout:\n{finished.stdout}\nstderr:\n{finished.stderr}"


# --- the stub and the module ---------------------------------------------------------------------

def test_installed_stubs_are_the_source_stub():
    site_packages = Path(sysconfig.get_paths()["platlib"])
    # Beside the module, and the stub-only package that mypy reads.
    for installed in [site_packages / "Keltra.pyi", site_packages / "Keltra-stubs/__init__.pyi"]:
        assert installed.is_file(), f"{installed.name} is not installed: run scripts/bootstrap"
        assert installed.read_bytes() == STUB.read_bytes(), f"{installed} is out of date"


def test_stubtest_finds_no_difference(mypy_directory):
    finished = run_python(["-m", "mypy.stubtest", "Keltra", "--allowlist", str(ALLOWLIST)],
                          mypy_directory)
    assert finished.returncode == 0, report(finished)


def stub_members(class_name: str) -> dict[str, str]:
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    found = [node for node in tree.body
             if isinstance(node, ast.ClassDef) and node.name == class_name]
    assert len(found) == 1, f"the stub has no class {class_name}"
    members = {}
    for node in found[0].body:
        if isinstance(node, ast.FunctionDef):
            decorators = {ast.unparse(decorator) for decorator in node.decorator_list}
            members[node.name] = "property" if "property" in decorators else "method"
    return members


def test_stub_key_class_has_the_members_of_the_key_type(kt):
    # Not a module global, so stubtest cannot reach it: compare its members here.
    kt.g_softPara.pubKey = kt.PUBLIC
    key_type = type(kt.g_softPara.pubKey)
    assert key_type.__name__ == "RsaPublicKey"
    runtime = {name: "property" if inspect.isdatadescriptor(member) else "method"
               for name, member in vars(key_type).items() if not name.startswith("_")}
    assert stub_members("RsaPublicKey") == runtime


# --- host code that the stub must reject ---------------------------------------------------------

MISTAKES = {
    "login_value_used_before_the_flag": 'Keltra.kt_user_login("u", "p")[1]["Msg"]',
    "version_reply_used_before_the_flag": 'Keltra.取最新版本检测()[1]["Data"]',
    "download_reply_may_be_a_failure_text": 'Keltra.最新下载地址()["Data"]',
    "announcement_is_text": 'Keltra.公告()["AppGongGao"]',
    "crypto_mode_as_text": 'Keltra.初始化({"AppWeb": "x", "CryptoType": "3"})',
    "unknown_crypto_mode": "Keltra.g_softPara.cryptoType = 4",
    "misspelled_config_key": 'Keltra.初始化({"AppWeb": "x", "CryptoType": 2, "CryptoKeyAES": ""})',
    "keyword_not_accepted": 'Keltra.kt_register(user="u", PassWord="p")',
    "key_object_before_a_key_is_set": "Keltra.g_softPara.pubKey.export_key()",
    "heartbeat_takes_no_arguments": "Keltra.kt_heart_beat(1)",
}


def test_stub_rejects_host_mistakes(tmp_path, mypy_directory):
    for name, statement in MISTAKES.items():
        (tmp_path / f"{name}.py").write_text(f"import Keltra\n\n{statement}\n", encoding="utf-8")
    finished = run_python(["-m", "mypy", "--strict", "--no-error-summary", str(tmp_path)],
                          mypy_directory)
    errors: dict[str, set[int]] = {}
    for match in re.finditer(r"^(?:.*[/\\])?(\w+)\.py:(\d+): error:", finished.stdout,
                             re.MULTILINE):
        errors.setdefault(match.group(1), set()).add(int(match.group(2)))
    # Each mistake is on line 3; an error on line 1, the import, means the stub was not found.
    missed = {name: errors.get(name) for name in MISTAKES if errors.get(name) != {3}}
    assert not missed, f"mistake: lines with errors {missed}\n{report(finished)}"


# --- the typed host example ----------------------------------------------------------------------

def test_example_passes_strict_mypy(mypy_directory):
    finished = run_python(["-m", "mypy", "--strict", str(EXAMPLE)], mypy_directory)
    assert finished.returncode == 0, report(finished)


@pytest.fixture
def service_with_account():
    """The stand-in service in its default mode, 3, with one account."""
    with start_service(load_settings(port=0, mode=3)) as running:
        assert running.service.accounts.create(*ACCOUNT, Contact())
        yield running


def run_example(url: str, password: str) -> subprocess.CompletedProcess:
    return run_python([str(EXAMPLE), url, "--user", ACCOUNT[0]],
                      environment={**os.environ, "KELTRA_PASSWORD": password})


def test_example_runs_a_whole_session(service_with_account):
    running = service_with_account
    finished = run_example(running.url, ACCOUNT[1])
    assert finished.returncode == 0, report(finished)
    assert [record.api for record in running.received] == [
        "GetToken", "UserLogin", "HeartBeat", "GetAppGongGao", "LogOut", "IsLogin"]
    assert f"announcement: {running.settings.announcement}" in finished.stdout.splitlines()
    session = running.service.sessions.peek(running.received[-1].header("Token"))
    assert session is not None and running.service.sessions.user_of(session) is None


def test_example_reports_a_refused_login(service_with_account):
    running = service_with_account
    finished = run_example(running.url, "not-" + ACCOUNT[1])
    assert finished.returncode == 1, report(finished)
    assert finished.stderr.splitlines()[-1] == (
        f"typed_host: login refused: {replies.WRONG_CREDENTIALS.message}")
    assert [record.api for record in running.received] == ["GetToken", "UserLogin"]


def test_example_reports_a_service_it_cannot_reach(monkeypatch):
    monkeypatch.setenv("KELTRA_CONNECT_TIMEOUT_MS", "2000")
    with socket.socket() as probe:  # a loopback port that nothing listens on
        probe.bind(("127.0.0.1", 0))
        url = f"http://127.0.0.1:{probe.getsockname()[1]}/Api?AppId=10003"
    finished = run_example(url, ACCOUNT[1])
    assert finished.returncode == 1, report(finished)
    assert finished.stderr.splitlines()[-1] == f"typed_host: no session with {url}"
