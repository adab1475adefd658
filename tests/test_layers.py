"""scripts/check-layers keeps the source tree's layers: includes point only down the table,
and the pure core holds no Python."""

from __future__ import annotations

import pathlib
import shutil
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
CHECK = REPO / "scripts" / "check-layers"


def check(src: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(CHECK), str(src)], capture_output=True, text=True)


def test_the_source_tree_keeps_its_layers():
    finished = check(REPO / "src")
    assert (finished.returncode, finished.stderr) == (0, "")


@pytest.mark.parametrize("planted_in, include, complaint", [
    ("crypto/md5.cpp", "module/startup.hpp", "crypto/ may not include module/startup.hpp"),
    ("operations/transport_call.cpp", "transport/attempts.hpp",
     "operations/ may not include transport/attempts.hpp"),
    ("bindings/crypto/aes_util.cpp", "transport/envelope.hpp",
     "bindings/ may not include transport/envelope.hpp"),
    ("state/global.cpp", "operations/transport_call.hpp",
     "state/ may not include operations/transport_call.hpp"),
    ("http/url_check.cpp", "py/python.hpp", "the pure core includes Python"),
    ("base/bytes.cpp", "Python.h", "the pure core includes Python"),
])
def test_a_planted_include_against_the_layers_fails(tmp_path, planted_in, include, complaint):
    src = tmp_path / "src"
    shutil.copytree(REPO / "src", src)
    target = src / planted_in
    target.write_text(f'#include "{include}"\n' + target.read_text(encoding="utf-8"),
                      encoding="utf-8")
    finished = check(src)
    assert finished.returncode == 1
    assert f"{planted_in}: {complaint}" in finished.stderr
