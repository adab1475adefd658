"""The README's examples, run as a reader would run them.

Every ```python block runs, in order, in one namespace per "## " section, with a freshly
started Keltra module and fresh stand-in services on free loopback ports. The README's
placeholder addresses are replaced by those services:

    http://127.0.0.1:8787  the service in mode 3     http://127.0.0.1:8788  mode 2
    http://127.0.0.1:8789  the service in mode 1     http://127.0.0.1:8786  nothing listens

A ```text block right after a python block is the output the block must print (doctest's
"..." matches anything); a block without one must assert. A block marked ```python no-run
is shown only. The environment is restored after each section.
"""

from __future__ import annotations

import ast
import contextlib
import dataclasses
import doctest
import io
import os
import pathlib
import re
import socket
import sys

import pytest

from conftest import ROOT, new_module
from service import load_settings, start_service
from stub_server import direct_loopback, short_timeouts  # noqa: F401 (fixtures)

README = ROOT / "README.md"
PLACEHOLDER_URL = re.compile(r"http://127\.0\.0\.1:(\d+)")
PLACEHOLDER_MODES = {8787: 3, 8788: 2, 8789: 1}
PORT_WITHOUT_SERVICE = 8786
NO_RUN = "no-run"


@dataclasses.dataclass(frozen=True)
class Block:
    section: str
    info: str
    code: str
    line: int  # of the opening fence, 1-based


@dataclasses.dataclass(frozen=True)
class Example:
    section: str
    code: str
    line: int
    expected_output: str | None


def fenced_blocks(path: pathlib.Path) -> list[tuple[Block, int]]:
    """Each fenced block with the index of the line after its closing fence."""
    lines = path.read_text(encoding="utf-8").splitlines()
    blocks, section, index = [], "", 0
    while index < len(lines):
        line = lines[index]
        if line.startswith("## "):
            section = line[3:].strip()
        if line.startswith("```"):
            info, start = line[3:].strip(), index
            index += 1
            while index < len(lines) and lines[index].rstrip() != "```":
                index += 1
            if index == len(lines):
                raise AssertionError(f"README.md:{start + 1}: fence never closed")
            code = "\n".join(lines[start + 1:index]) + "\n"
            blocks.append((Block(section, info, code, start + 1), index + 1))
        index += 1
    return blocks


def readme_examples(path: pathlib.Path = README) -> list[Example]:
    blocks = fenced_blocks(path)
    lines = path.read_text(encoding="utf-8").splitlines()
    examples = []
    for position, (block, after) in enumerate(blocks):
        words = block.info.split()
        if not words or words[0] != "python":
            continue
        unknown = set(words[1:]) - {NO_RUN}
        assert not unknown, f"README.md:{block.line}: unknown marks {sorted(unknown)}"
        if NO_RUN in words:
            continue
        expected = None
        following = blocks[position + 1][0] if position + 1 < len(blocks) else None
        if (following is not None and following.info == "text"
                and all(not text.strip() for text in lines[after:following.line - 1])):
            expected = following.code
        examples.append(Example(block.section, block.code, block.line, expected))
    return examples


EXAMPLES = readme_examples()
SECTIONS = list(dict.fromkeys(example.section for example in EXAMPLES))


def asserts_something(code: str) -> bool:
    return any(isinstance(node, ast.Assert) for node in ast.walk(ast.parse(code)))


def test_every_example_checks_something():
    assert EXAMPLES, "README.md has no python examples"
    unchecked = [f"README.md:{example.line}" for example in EXAMPLES
                 if example.expected_output is None and not asserts_something(example.code)]
    assert not unchecked, f"examples that neither assert nor show their output: {unchecked}"


@pytest.fixture
def placeholder_hosts():
    """README port -> "127.0.0.1:P" of a fresh service in that port's mode, or of a port
    that refuses connections (bound, never listening, so no one else can take it)."""
    with contextlib.ExitStack() as stack:
        hosts = {}
        for port, mode in PLACEHOLDER_MODES.items():
            running = stack.enter_context(start_service(load_settings(port=0, mode=mode)))
            hosts[port] = f"127.0.0.1:{running.port}"
        refusing = stack.enter_context(socket.socket(socket.AF_INET, socket.SOCK_STREAM))
        refusing.bind(("127.0.0.1", 0))
        hosts[PORT_WITHOUT_SERVICE] = f"127.0.0.1:{refusing.getsockname()[1]}"
        yield hosts


@pytest.fixture
def fresh_keltra(monkeypatch):
    """`import Keltra` in an example gets a newly started module, unconfigured."""
    monkeypatch.setitem(sys.modules, "Keltra", new_module())


@pytest.fixture
def restored_environment():
    """Examples may set proxy or CA variables; none of that outlives the section."""
    saved = dict(os.environ)
    yield
    os.environ.clear()
    os.environ.update(saved)


def with_test_services(example: Example, hosts: dict[int, str]) -> str:
    def replace(match: re.Match) -> str:
        port = int(match.group(1))
        assert port in hosts, (f"README.md:{example.line}: 127.0.0.1:{port} is not one of "
                               f"the placeholder ports {sorted(hosts)}")
        return f"http://{hosts[port]}"
    return PLACEHOLDER_URL.sub(replace, example.code)


def run_example(example: Example, namespace: dict, hosts: dict[int, str]) -> None:
    code = compile(with_test_services(example, hosts), f"README.md:{example.line}", "exec")
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(code, namespace)
    if example.expected_output is None:
        return
    checker = doctest.OutputChecker()
    if not checker.check_output(example.expected_output, printed.getvalue(), doctest.ELLIPSIS):
        shown = doctest.Example(example.code, example.expected_output)
        pytest.fail(f"README.md:{example.line}: the example printed other than its text block\n"
                    + checker.output_difference(shown, printed.getvalue(), doctest.ELLIPSIS),
                    pytrace=False)


@pytest.mark.usefixtures("direct_loopback", "short_timeouts", "restored_environment",
                         "fresh_keltra")
@pytest.mark.parametrize("section", SECTIONS)
def test_section_examples_run_as_shown(section, placeholder_hosts):
    namespace = {"__name__": "readme_example"}
    for example in EXAMPLES:
        if example.section == section:
            run_example(example, namespace, placeholder_hosts)
