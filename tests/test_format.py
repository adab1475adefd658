"""The C++ sources keep the repository's .clang-format style."""

from __future__ import annotations

import pathlib
import shutil
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
CLANG_FORMAT = shutil.which("clang-format", path=str(pathlib.Path(sys.executable).parent))
# Where the project's C++ lives; build output and environments are elsewhere.
SOURCE_FOLDERS = ("src", "tests/cpp", "fuzz", "bench")


def cpp_sources() -> list[str]:
    return sorted(path.relative_to(REPO).as_posix() for folder in SOURCE_FOLDERS
                  for pattern in ("*.cpp", "*.hpp") for path in (REPO / folder).rglob(pattern))


@pytest.mark.skipif(CLANG_FORMAT is None or not (REPO / ".clang-format").is_file(),
                    reason="needs the test extra's clang-format and the source tree")
def test_cpp_sources_are_formatted():
    listed = cpp_sources()
    assert "src/module/module.cpp" in listed
    checked = subprocess.run([CLANG_FORMAT, "--dry-run", "--Werror", *listed], cwd=REPO,
                             capture_output=True, text=True)
    assert checked.returncode == 0, checked.stderr[-4000:]
