"""Packs a cross-built Windows module into a wheel: the files CMake installed
(the module, keltra_main.py, the stubs) and the dist-info that the project's
own build backend writes for it, with the WHEEL tag set and a RECORD of
sha256 digests, as pip checks them.

Usage: python assemble_wheel.py STAGE_DIR DIST_INFO_DIR TAG OUT_DIR
Prints the wheel's path.
"""

from __future__ import annotations

import base64
import hashlib
import pathlib
import sys
import zipfile

# A fixed date, so that the same files always give the same wheel.
STAMP = (2020, 1, 1, 0, 0, 0)


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return f"{name},sha256={digest},{len(data)}"


def wheel_text(original: str, tag: str) -> str:
    lines = [line for line in original.splitlines() if line.strip() and not line.startswith("Tag:")]
    return "\n".join(lines + [f"Tag: {tag}"]) + "\n"


def assemble(stage: pathlib.Path, dist_info: pathlib.Path, tag: str, out_dir: pathlib.Path) -> pathlib.Path:
    name, version = dist_info.name.removesuffix(".dist-info").split("-")
    files: dict[str, bytes] = {}
    for path in sorted(stage.rglob("*")):
        if path.is_file():
            files[path.relative_to(stage).as_posix()] = path.read_bytes()
    for path in sorted(dist_info.rglob("*")):
        relative = path.relative_to(dist_info).as_posix()
        if path.is_file() and relative not in {"RECORD", "WHEEL"}:
            files[f"{dist_info.name}/{relative}"] = path.read_bytes()
    files[f"{dist_info.name}/WHEEL"] = wheel_text((dist_info / "WHEEL").read_text(encoding="utf-8"),
                                                  tag).encode("utf-8")
    record_name = f"{dist_info.name}/RECORD"
    record = "\n".join([record_line(n, d) for n, d in files.items()] + [f"{record_name},,"]) + "\n"
    files[record_name] = record.encode("utf-8")

    out_dir.mkdir(parents=True, exist_ok=True)
    wheel = out_dir / f"{name}-{version}-{tag}.whl"
    with zipfile.ZipFile(wheel, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        for file_name, data in files.items():
            info = zipfile.ZipInfo(file_name, date_time=STAMP)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, data)
    return wheel


def main(argv: list[str]) -> int:
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    stage, dist_info, tag, out_dir = argv[1:]
    print(assemble(pathlib.Path(stage), pathlib.Path(dist_info), tag, pathlib.Path(out_dir)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
