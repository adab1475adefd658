"""The C++ sources keep the repository's .clang-format style."""

from __future__ import annotations

import pathlib
import shutil
import struct
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
CLANG_FORMAT = shutil.which("clang-format", path=str(pathlib.Path(sys.executable).parent))
GIT = shutil.which("git")


def git_directory(repository: pathlib.Path) -> pathlib.Path:
    dot_git = repository / ".git"
    if dot_git.is_file():  # a linked worktree's: "gitdir: <its directory>"
        return repository / dot_git.read_text().removeprefix("gitdir:").strip()
    return dot_git


def indexed_paths(repository: pathlib.Path) -> list[str]:
    """The paths of git's index, read from the file itself (formats 2 and 3): what `git
    ls-files` lists, also where no git program runs (the Windows interpreter on a Linux
    clone)."""
    data = (git_directory(repository) / "index").read_bytes()
    signature, version, count = struct.unpack_from(">4sII", data)
    assert signature == b"DIRC" and version in (2, 3), f"index format {version} is not read here"
    paths, offset = [], 12
    for _ in range(count):
        # Times, device, inode, mode, ids, size and object name, then the flags: 62 bytes,
        # 64 with format 3's extended flags. The path ends with 1 to 8 NULs, to a multiple of 8.
        (flags,) = struct.unpack_from(">H", data, offset + 60)
        start = offset + (64 if flags & 0x4000 else 62)
        end = data.index(b"\0", start)
        paths.append(data[start:end].decode())
        offset += (end - offset + 8) // 8 * 8
    return list(dict.fromkeys(paths))  # a conflicted path has an entry per side


@pytest.mark.skipif(CLANG_FORMAT is None or not (git_directory(REPO) / "index").is_file(),
                    reason="needs the test extra's clang-format and a git checkout")
def test_cpp_sources_are_formatted():
    listed = [path for path in indexed_paths(REPO) if path.endswith((".cpp", ".hpp"))]
    assert listed
    if GIT is not None:  # the index as read here is what git itself lists
        assert listed == subprocess.run([GIT, "ls-files", "*.cpp", "*.hpp"], cwd=REPO,
                                        capture_output=True, text=True, check=True).stdout.split()
    checked = subprocess.run([CLANG_FORMAT, "--dry-run", "--Werror", *listed], cwd=REPO,
                             capture_output=True, text=True)
    assert checked.returncode == 0, checked.stderr[-4000:]
