"""The C++ sources keep the repository's .clang-format style."""

from __future__ import annotations

import pathlib
import shutil
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
CLANG_FORMAT = shutil.which("clang-format", path=str(pathlib.Path(sys.executable).parent))


@pytest.mark.skipif(CLANG_FORMAT is None or not (REPO / ".git").exists(),
                    reason="needs the test extra's clang-format and a git checkout")
def test_cpp_sources_are_formatted():
    listed = subprocess.run(["git", "ls-files", "*.cpp", "*.hpp"], cwd=REPO, capture_output=True,
                            text=True, check=True).stdout.split()
    assert listed
    checked = subprocess.run([CLANG_FORMAT, "--dry-run", "--Werror", *listed], cwd=REPO,
                             capture_output=True, text=True)
    assert checked.returncode == 0, checked.stderr[-4000:]
