"""A frozen host application: PyInstaller 6 freezes tests/frozen_host.py, one-folder and
one-file, with the CA bundle it ships placed as the README's recipe says, and the frozen
program runs a whole session over HTTPS against the stand-in service, whose certificate
only that CA vouches for."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from service import load_settings, start_service
from service.store import Contact
from service.tls_material import URL_HOST, TlsMaterial, make_tls_material, self_signed_certificate
from stub_server import UNDER_WINE, direct_loopback

__all__ = ["direct_loopback"]  # fixture used by name
pytestmark = pytest.mark.usefixtures("direct_loopback")
not_sanitized = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="a frozen program would carry the sanitized module without the sanitizer "
           "runtimes it needs preloaded")

REPO = Path(__file__).resolve().parent.parent
HOST = REPO / "tests" / "frozen_host.py"
README = REPO / "README.md"
ACCOUNT = ("alice", "first-Pass1")
CA_VARIABLES = ["REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_FILE"]
FORMS = {"one-folder": "--onedir", "one-file": "--onefile"}


@pytest.fixture(scope="module")
def tls_material(tmp_path_factory) -> TlsMaterial:
    if shutil.which("openssl") is None:
        pytest.skip("the openssl command line tool is needed to make TLS material")
    return make_tls_material(tmp_path_factory.mktemp("tls"))


# Under Wine 8 a one-file program, which unpacks itself and starts itself again as a
# child, hangs; one-folder programs run there.
@pytest.fixture(scope="module", params=[
    pytest.param(form, marks=pytest.mark.skipif(
        UNDER_WINE and form == "one-file", reason="a one-file frozen program hangs under Wine 8"))
    for form in FORMS])
def frozen_host(request, tmp_path_factory, tls_material) -> Path:
    """The frozen program, its shipped bundle holding the test CA alone."""
    work = tmp_path_factory.mktemp(f"freeze-{request.param}")
    bundle = work / "cacert.pem"
    shutil.copyfile(tls_material.ca_bundle, bundle)
    finished = subprocess.run(
        [sys.executable, "-m", "PyInstaller", FORMS[request.param], "--noconfirm",
         "--log-level", "WARN", "--name", "frozen_host", "--add-data", f"{bundle}:certs",
         "--distpath", str(work / "dist"), "--workpath", str(work / "build"),
         "--specpath", str(work), str(HOST)],
        cwd=work, env={**os.environ, "PYINSTALLER_CONFIG_DIR": str(work / "config")},
        capture_output=True, text=True, timeout=300)
    assert finished.returncode == 0, finished.stderr
    executable = "frozen_host.exe" if sys.platform == "win32" else "frozen_host"
    if request.param == "one-folder":
        program = work / "dist" / "frozen_host" / executable
        assert (program.parent / "_internal" / "certs" / "cacert.pem").is_file()
    else:
        program = work / "dist" / executable
    assert program.is_file()
    return program


@pytest.fixture
def no_ca_variables(monkeypatch):
    """Nothing from the test's own environment tells the program which CA to trust."""
    for name in CA_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("KELTRA_CONNECT_TIMEOUT_MS", "5000")
    monkeypatch.setenv("KELTRA_TOTAL_TIMEOUT_MS", "10000")


def https_service(certificate: Path, key: Path):
    # localhost on Windows, whose Schannel matches DNS names only.
    settings = load_settings(port=0, mode=3, host=URL_HOST, tls_cert=str(certificate),
                             tls_key=str(key))
    return start_service(settings)


def run(program: Path, url: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(program), url, *ACCOUNT], capture_output=True, encoding="utf-8",
                          timeout=120)


@pytest.mark.slow
@not_sanitized
def test_frozen_host_runs_a_whole_session_over_https(frozen_host, tls_material, no_ca_variables):
    with https_service(*tls_material.server_pair) as running:
        assert running.url.startswith(f"https://{URL_HOST}:")
        assert running.service.accounts.create(*ACCOUNT, Contact())
        finished = run(frozen_host, running.url)
        assert finished.returncode == 0, finished.stderr
        assert finished.stdout.splitlines() == [
            "session: True", "login: 登录成功", "heartbeat: 1", "logout: True 已退出登录"]
        assert finished.stderr == ""
        assert [record.api for record in running.received] == [
            "GetToken", "UserLogin", "HeartBeat", "LogOut"]
        session = running.service.sessions.peek(running.received[-1].header("Token"))
        assert session is not None and running.service.sessions.user_of(session) is None


@pytest.mark.slow
@not_sanitized
@pytest.mark.skipif(UNDER_WINE, reason="Wine's Schannel does not refuse this server; the "
                    "module's own TLS tests skip the same check under Wine")
def test_frozen_host_refuses_a_service_its_bundle_does_not_vouch_for(frozen_host, tmp_path,
                                                                     no_ca_variables):
    with https_service(*self_signed_certificate(tmp_path)) as running:
        finished = run(frozen_host, running.url)
        assert finished.returncode == 1, finished.stderr
        assert finished.stdout.splitlines() == ["session: False"]
        assert len(running.received) == 0
    # One record per attempt, each ending in the verification failure: the shipped
    # bundle was read (a missing one fails as "error setting certificate file").
    records = finished.stderr.split("Traceback (most recent call last):")[1:]
    assert len(records) == 3, finished.stderr
    assert all("SSL certificate problem" in record for record in records), finished.stderr


def test_readme_recipe_is_the_one_the_frozen_host_runs():
    text = README.read_text(encoding="utf-8")
    section = text.split("\n## Frozen applications\n", 1)[1].split("\n## ", 1)[0]
    recipe = re.search(r"```python no-run\n(.*?)```", section, re.DOTALL)
    assert recipe is not None, "no recipe in the README's Frozen applications section"
    # Its imports among the host's, the code after them as it stands in the host.
    imports, code = re.fullmatch(r"((?:import \w+\n)*)\n*(.*)", recipe.group(1), re.DOTALL).groups()
    host = HOST.read_text(encoding="utf-8")
    assert set(imports.splitlines()) <= set(host.splitlines())
    assert code and code in host
