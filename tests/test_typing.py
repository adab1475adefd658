"""Keltra's type information: the stub against the built module (stubtest), its
documentation (every name, the module's own texts first, what pyright shows on hover),
the host mistakes that mypy and pyright must reject, which tests of a result's flag
narrow its value in each checker as the README says, and the typed host example, checked
by both in strict mode and run against the stand-in service."""

from __future__ import annotations

import ast
import inspect
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import sysconfig
import threading
import types
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

from service import load_settings, replies, start_service
from service.store import Contact
from stub_server import UNDER_WINE, direct_loopback

__all__ = ["direct_loopback"]  # fixture used by name
pytestmark = pytest.mark.usefixtures("direct_loopback")

REPO = Path(__file__).resolve().parent.parent
STUB = REPO / "src" / "Keltra.pyi"
PY_TYPED = REPO / "src" / "py.typed"
README = REPO / "README.md"
ALLOWLIST = REPO / "tests" / "stubtest-allowlist.txt"
EXAMPLE = REPO / "examples" / "typed_host.py"
ACCOUNT = ("alice", "first-Pass1")


@pytest.fixture(scope="module")
def mypy_directory(tmp_path_factory):
    """Where mypy runs: it writes its cache into the working directory, never the repository."""
    return tmp_path_factory.mktemp("mypy")


@pytest.fixture(scope="module")
def pyright_config(tmp_path_factory) -> Path:
    """pyright's configuration: strict mode, as for a host that wants every check."""
    config = tmp_path_factory.mktemp("pyright") / "pyrightconfig.json"
    config.write_text(json.dumps({"typeCheckingMode": "strict"}), encoding="utf-8")
    return config


def run_python(arguments: list[str], cwd: Path = REPO,
               environment: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    # UTF-8 through the pipes: Windows would write them in its ANSI code page, which has
    # no Chinese.
    environment = {**(os.environ if environment is None else environment), "PYTHONUTF8": "1"}
    return subprocess.run([sys.executable, *arguments], cwd=cwd, env=environment,
                          capture_output=True, encoding="utf-8", timeout=300)


def report(finished: subprocess.CompletedProcess) -> str:
    return f"exit {finished.returncode}\nstdout:\n{finished.stdout}\nstderr:\n{finished.stderr}"


def tool_environment() -> dict[str, str]:
    """The environment for pyright and its node: without the sanitizer runtimes that the
    sanitized run preloads, whose leak check would report node's own allocations."""
    return {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}


def skip_pyright_under_wine() -> None:
    if UNDER_WINE:
        pytest.skip("pyright runs on its own Node.js, whose V8 cannot reserve its memory under "
                    "Wine 8 (\"Fatal process out of memory: SegmentedTable::InitializeTable\")")


def run_pyright(arguments: list[str], cwd: Path,
                environment: dict[str, str] | None = None) -> tuple[dict, str]:
    """pyright's JSON result, and the whole run for a failure message."""
    skip_pyright_under_wine()
    finished = subprocess.run([sys.executable, "-m", "pyright", "--outputjson", *arguments],
                              cwd=cwd, env=environment or tool_environment(),
                              capture_output=True, text=True, timeout=300)
    try:
        return json.loads(finished.stdout), report(finished)
    except json.JSONDecodeError:
        pytest.fail(f"pyright gave no JSON result\n{report(finished)}")


# Each checker's errors in strict mode, as the lines of each file (by file stem), with
# the run itself for a failure message.
Errors = dict[str, set[int]]


def mypy_errors(paths: list[Path], mypy_directory: Path, pyright_config: Path) -> tuple[Errors, str]:
    finished = run_python(["-m", "mypy", "--strict", "--no-error-summary", *map(str, paths)],
                          mypy_directory)
    errors: Errors = {}
    for match in re.finditer(r"^(?:.*[/\\])?(\w+)\.py:(\d+): error:", finished.stdout,
                             re.MULTILINE):
        errors.setdefault(match.group(1), set()).add(int(match.group(2)))
    return errors, report(finished)


def pyright_errors(paths: list[Path], mypy_directory: Path,
                   pyright_config: Path) -> tuple[Errors, str]:
    result, run = run_pyright(["-p", str(pyright_config), "--pythonpath", sys.executable,
                               *map(str, paths)], pyright_config.parent)
    errors: Errors = {}
    for diagnostic in result["generalDiagnostics"]:
        if diagnostic["severity"] == "error":
            line = diagnostic["range"]["start"]["line"] + 1
            errors.setdefault(Path(diagnostic["file"]).stem, set()).add(line)
    return errors, run


CHECKERS: dict[str, Callable[[list[Path], Path, Path], tuple[Errors, str]]] = {
    "mypy": mypy_errors, "pyright": pyright_errors}


# --- the stub and the module ---------------------------------------------------------------------

def test_installed_stubs_are_the_source_stub():
    site_packages = Path(sysconfig.get_paths()["platlib"])
    # Beside the module, and the stub-only package that mypy reads, whose py.typed says
    # nothing ("partial" would send checkers to the module for what the stub lacks).
    installed = {site_packages / "Keltra.pyi": STUB,
                 site_packages / "Keltra-stubs/__init__.pyi": STUB,
                 site_packages / "Keltra-stubs/py.typed": PY_TYPED}
    for path, source in installed.items():
        assert path.is_file(), f"{path.name} is not installed: run scripts/bootstrap"
        assert path.read_bytes() == source.read_bytes(), f"{path} is out of date"
    assert PY_TYPED.read_bytes() == b""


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


# --- documentation -------------------------------------------------------------------------------

def is_public(name: str) -> bool:
    return not name.startswith("_") or name.startswith("__")


def documented(body: list[ast.stmt], prefix: str = "") -> Iterator[tuple[str, str | None]]:
    """(qualified name, docstring or None) of each name a stub body binds: classes,
    functions, property getters and setters (NAME.setter), annotated or assigned names
    (their docstring is the string literal after them) and re-exported imports."""
    for index, node in enumerate(body):
        following = body[index + 1] if index + 1 < len(body) else None
        literal = (following.value.value if isinstance(following, ast.Expr)
                   and isinstance(following.value, ast.Constant)
                   and isinstance(following.value.value, str) else None)
        if isinstance(node, ast.ClassDef):
            yield prefix + node.name, ast.get_docstring(node, clean=False)
            yield from documented(node.body, f"{prefix}{node.name}.")
        elif isinstance(node, ast.FunctionDef):
            setter = any(ast.unparse(decorator).endswith(".setter")
                         for decorator in node.decorator_list)
            yield prefix + node.name + (".setter" if setter else ""), ast.get_docstring(
                node, clean=False)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            yield prefix + node.target.id, literal
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                if isinstance(target, ast.Name):
                    yield prefix + target.id, literal
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            # A stub exports an imported name only as "import X as X".
            for alias in node.names:
                if alias.asname == alias.name:
                    yield prefix + alias.name, None


@pytest.fixture(scope="module")
def stub_docstrings() -> dict[str, str | None]:
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    return {name: doc for name, doc in documented(tree.body)
            if all(is_public(part) for part in name.split("."))}


def test_stub_documents_every_name(stub_docstrings):
    assert ast.get_docstring(ast.parse(STUB.read_text(encoding="utf-8")))
    assert stub_docstrings, "the stub binds no public name"
    missing = sorted(name for name, doc in stub_docstrings.items() if not (doc or "").strip())
    assert not missing, f"names without a docstring: {missing}"


def module_texts(module: types.ModuleType) -> Iterator[tuple[str, str]]:
    """(qualified name, __doc__) of each function, class, method and descriptor of the
    module that carries a documentation text of its own."""
    module.g_softPara.pubKey = module.PUBLIC  # the key type is reachable only this way
    classes = {name: value for name, value in vars(module).items()
               if isinstance(value, type) and value.__module__ == module.__name__}
    classes["RsaPublicKey"] = type(module.g_softPara.pubKey)
    for name, value in vars(module).items():
        if isinstance(value, types.BuiltinFunctionType) and value.__doc__:
            yield name, value.__doc__
    own = (types.MethodDescriptorType, types.GetSetDescriptorType, types.MemberDescriptorType,
           types.ClassMethodDescriptorType, property)
    for class_name, cls in classes.items():
        if cls.__doc__:
            yield class_name, cls.__doc__
        for name, member in vars(cls).items():
            if isinstance(member, own) and member.__doc__:
                yield f"{class_name}.{name}", member.__doc__


def test_stub_docstrings_start_with_the_module_texts(kt, stub_docstrings):
    texts = dict(module_texts(kt))
    assert texts, "the module carries no documentation text"
    wrong = {}
    for name, text in texts.items():
        doc = inspect.cleandoc(stub_docstrings.get(name) or "")
        head = inspect.cleandoc(text)
        # The module's text as its own paragraph; after a text in Chinese, an English one.
        rest = doc[len(head):].strip() if doc == head or doc.startswith(head + "\n\n") else None
        if rest is None or (not head.isascii() and not rest):
            wrong[name] = doc
    assert not wrong, f"docstrings that do not start with the module's text: {wrong}"


def test_pyright_finds_the_stub_fully_typed_and_documented(tmp_path):
    skip_pyright_under_wine()
    # --verifytypes judges inline types only and stops at a stub-only package, so it
    # judges the stub laid out as a typed package, alone in an environment of its own.
    environment = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(environment)],
                   check=True, timeout=120, env=tool_environment())
    python = environment / "bin" / "python"
    site_packages = subprocess.run(
        [str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
        check=True, capture_output=True, text=True, timeout=60).stdout.strip()
    package = Path(site_packages) / "Keltra"
    package.mkdir()
    shutil.copyfile(STUB, package / "__init__.pyi")
    shutil.copyfile(PY_TYPED, package / "py.typed")
    # pyright takes the environment from the python first on PATH; loguru is not in it.
    path = f"{environment / 'bin'}{os.pathsep}{os.environ.get('PATH', '')}"
    result, run = run_pyright(["--verifytypes", "Keltra", "--ignoreexternal"], tmp_path,
                              {**tool_environment(), "PATH": path})
    completeness = result["typeCompleteness"]
    assert Path(completeness["packageRootDirectory"]) == package, run
    assert result["generalDiagnostics"] == [], run
    assert completeness["completenessScore"] == 1, run
    assert completeness["exportedSymbolCounts"]["withKnownType"] > 0, run
    for count in ["missingFunctionDocStringCount", "missingClassDocStringCount",
                  "missingDefaultParamCount"]:
        assert completeness[count] == 0, f"{count}\n{run}"


class LanguageServer:
    """pyright's language server over stdio, for a workspace in `root` that uses this
    interpreter's environment, as an editor opens a host's project."""

    def __init__(self, root: Path) -> None:
        skip_pyright_under_wine()
        self._process = subprocess.Popen(
            [sys.executable, "-m", "pyright.langserver", "--stdio"], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=tool_environment())
        self._watchdog = threading.Timer(120, self._process.kill)  # a server that hangs
        self._watchdog.start()
        self._next_id = 0
        self.request("initialize", {
            "processId": os.getpid(), "rootUri": root.as_uri(),
            "workspaceFolders": [{"uri": root.as_uri(), "name": root.name}],
            "capabilities": {"workspace": {"configuration": True},
                             "textDocument": {"hover": {"contentFormat": ["plaintext"]}}}})
        self._send({"method": "initialized", "params": {}})

    def close(self) -> None:
        self._watchdog.cancel()
        self._process.kill()
        self._process.wait()
        for stream in (self._process.stdin, self._process.stdout):
            if stream is not None:
                stream.close()

    def _send(self, message: dict) -> None:
        body = json.dumps({"jsonrpc": "2.0", **message}).encode()
        assert self._process.stdin is not None
        self._process.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self._process.stdin.flush()

    def _receive(self) -> dict:
        assert self._process.stdout is not None
        length = None
        while (line := self._process.stdout.readline()) not in (b"\r\n", b""):
            name, _, value = line.decode("ascii").partition(":")
            if name.lower() == "content-length":
                length = int(value)
        assert length is not None, "the language server stopped"
        return json.loads(self._process.stdout.read(length))

    def request(self, method: str, params: dict):
        self._next_id += 1
        self._send({"id": self._next_id, "method": method, "params": params})
        while True:
            message = self._receive()
            if "method" in message and "id" in message:  # the server asks: answer
                items = message.get("params", {}).get("items", [])
                answer = ([{"pythonPath": sys.executable} for _ in items]
                          if message["method"] == "workspace/configuration" else None)
                self._send({"id": message["id"], "result": answer})
            elif message.get("id") == self._next_id:
                assert "error" not in message, message
                return message["result"]

    def open(self, path: Path, text: str) -> None:
        self._send({"method": "textDocument/didOpen", "params": {"textDocument": {
            "uri": path.as_uri(), "languageId": "python", "version": 1, "text": text}}})

    def hover(self, path: Path, line: int, character: int) -> str:
        result = self.request("textDocument/hover", {
            "textDocument": {"uri": path.as_uri()},
            "position": {"line": line, "character": character}})
        return result["contents"]["value"] if result else ""


# What a host's editor hovers over, one name of each kind, and the stub name it shows.
HOVERED = {
    "Keltra.kt_init": "kt_init",  # a function whose module text comes first
    "Keltra.初始化": "初始化",
    "Keltra.softPara": "softPara",
    "Keltra.aes_util.aes_cbc_decrypt": "AESUtil.aes_cbc_decrypt",
    "Keltra.g_softPara.key": "softPara.key",
    "Keltra.g_softPara.url": "softPara.url",
    "Keltra.g_user.loginToken": "user.loginToken",
    "Keltra.rsa_api_list": "rsa_api_list",
    "Keltra.logger": "logger",
}


def test_editor_hover_shows_the_documentation(tmp_path, stub_docstrings):
    host = tmp_path / "host.py"
    text = "import Keltra\n\n" + "".join(f"{expression}\n" for expression in HOVERED)
    host.write_text(text, encoding="utf-8")
    server = LanguageServer(tmp_path)
    try:
        server.open(host, text)
        # The last character of each expression (positions count UTF-16 units).
        shown = {expression: server.hover(host, line, len(expression.encode("utf-16-le")) // 2 - 1)
                 for line, expression in enumerate(text.splitlines()) if expression in HOVERED}
    finally:
        server.close()
    missing = {expression: hover for expression, hover in shown.items()
               if inspect.cleandoc(stub_docstrings[HOVERED[expression]] or "-") not in hover}
    assert shown.keys() == HOVERED.keys() and not missing, f"hovers without their text: {missing}"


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


@pytest.mark.parametrize("checker", CHECKERS)
def test_stub_rejects_host_mistakes(checker, tmp_path, mypy_directory, pyright_config):
    for name, statement in MISTAKES.items():
        (tmp_path / f"{name}.py").write_text(f"import Keltra\n\n{statement}\n", encoding="utf-8")
    errors, run = CHECKERS[checker]([tmp_path], mypy_directory, pyright_config)
    # Each mistake is on line 3; an error on line 1, the import, means the stub was not found.
    missed = {name: errors.get(name) for name in MISTAKES if errors.get(name) != {3}}
    assert not missed, f"mistake: lines with errors {missed}\n{run}"


# --- narrowing: which tests of the flag narrow the value -----------------------------------------

# Each test of the flag that the README's table names, on a login result: the value
# narrowed is a reply dict after a true flag and the message text after a false one.
NARROWING = {
    "`match result:` with `case (True, reply):` and `case (False, message):`": """
match result:
    case (True, reply):
        assert_type(reply, dict[str, Any])
    case (False, message):
        assert_type(message, str)
""",
    "`if result[0] is True:` and its `else:`": """
if result[0] is True:
    assert_type(result[1], dict[str, Any])
else:
    assert_type(result[1], str)
""",
    "`if result[0] is False:` and its `else:`": """
if result[0] is False:
    assert_type(result[1], str)
else:
    assert_type(result[1], dict[str, Any])
""",
    "`if result[0]:` and its `else:`": """
if result[0]:
    assert_type(result[1], dict[str, Any])
else:
    assert_type(result[1], str)
""",
    "`ok, value = result` then `if ok:` and its `else:`": """
ok, value = result
if ok:
    assert_type(value, dict[str, Any])
else:
    assert_type(value, str)
""",
}
NARROWING_HEAD = """from typing import Any, assert_type

import Keltra

result = Keltra.kt_user_login("alice", "pass-1")
"""


def readme_narrowing_table() -> dict[str, dict[str, bool]]:
    """The README's table: for each test of the flag, whether each checker narrows."""
    text = README.read_text(encoding="utf-8")
    section = text.split("\n## Type checking\n", 1)[1].split("\n## ", 1)[0]
    rows = [[cell.strip() for cell in line.strip().strip("|").split("|")]
            for line in section.splitlines() if line.startswith("|")]
    assert rows and rows[0] == ["test of the flag", "mypy", "pyright"], rows
    table = {}
    for form, *verdicts in rows[2:]:
        assert set(verdicts) <= {"narrows", "does not narrow"}, (form, verdicts)
        table[form] = dict(zip(["mypy", "pyright"], (v == "narrows" for v in verdicts)))
    return table


def test_readme_says_which_tests_of_the_flag_narrow(tmp_path, mypy_directory, pyright_config):
    claimed = readme_narrowing_table()
    assert set(claimed) == set(NARROWING), "the README's table and the cases here differ"
    files = {}
    for index, form in enumerate(NARROWING):
        files[form] = tmp_path / f"narrowing_{index}.py"
        files[form].write_text(NARROWING_HEAD + NARROWING[form], encoding="utf-8")
    found: dict[str, dict[str, bool]] = {form: {} for form in NARROWING}
    for checker, check in CHECKERS.items():
        errors, run = check([tmp_path], mypy_directory, pyright_config)
        for form, path in files.items():
            lines = errors.get(path.stem, set())
            asserted = {number for number, line in enumerate(
                path.read_text(encoding="utf-8").splitlines(), start=1) if "assert_type(" in line}
            # A form that does not narrow fails its assert_type lines, and only those.
            assert lines <= asserted, f"{checker}: {form}: errors on lines {lines}\n{run}"
            found[form][checker] = not lines
    assert found == claimed


# --- the typed host example ----------------------------------------------------------------------

@pytest.mark.parametrize("checker", CHECKERS)
def test_example_passes_the_strict_checker(checker, mypy_directory, pyright_config):
    errors, run = CHECKERS[checker]([EXAMPLE], mypy_directory, pyright_config)
    assert errors == {}, run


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
