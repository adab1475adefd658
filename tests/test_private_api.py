"""The built module uses the interpreter's public C API only: of the private `_Py` names, just
those that 3.11's public macros expand to, and the two that 3.11 has no public form of."""

from __future__ import annotations

import pathlib
import shutil
import struct
import subprocess
import sys

import pytest

import Keltra

# What the public macros expand to: reference counting (Py_DECREF), the singletons (Py_None,
# Py_True, Py_False, Py_NotImplemented) and Py_BuildValue under PY_SSIZE_T_CLEAN.
PUBLIC_MACRO_EXPANSIONS = {"_Py_Dealloc", "_Py_NoneStruct", "_Py_TrueStruct", "_Py_FalseStruct",
                           "_Py_NotImplementedStruct", "_Py_BuildValue_SizeT"}
# Py_IsFinalizing and a public PyTraceback_Add first came in later versions.
NO_PUBLIC_FORM_IN_311 = {"_Py_IsFinalizing", "_PyTraceback_Add"}


def undefined_symbols(path: str) -> set[str]:
    listed = subprocess.run(["nm", "-D", "--undefined-only", path], capture_output=True,
                            text=True, check=True).stdout
    return {line.split()[-1].split("@")[0] for line in listed.splitlines() if line.strip()}


def pe_imports(path: str) -> dict[str, set[str]]:
    """The names a PE32+ image imports, by DLL (lower case), read from its import directory
    as the Windows loader reads it; an import by ordinal is "#<ordinal>"."""
    data = pathlib.Path(path).read_bytes()
    (header,) = struct.unpack_from("<I", data, 0x3C)
    assert data[header:header + 4] == b"PE\0\0", "not a PE image"
    _, section_count, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, header + 4)
    optional = header + 24
    assert struct.unpack_from("<H", data, optional) == (0x20B,), "not PE32+"
    (import_rva,) = struct.unpack_from("<I", data, optional + 120)  # data directory 1
    sections = [struct.unpack_from("<8xIIII", data, optional + optional_size + 40 * k)
                for k in range(section_count)]

    def offset(rva: int) -> int:
        for virtual_size, address, raw_size, raw_offset in sections:
            if address <= rva < address + max(virtual_size, raw_size):
                return rva - address + raw_offset
        raise ValueError(f"RVA {rva:#x} is in no section")

    def text(rva: int) -> str:
        start = offset(rva)
        return data[start:data.index(b"\0", start)].decode("ascii")

    imports: dict[str, set[str]] = {}
    descriptor = offset(import_rva)
    while (fields := struct.unpack_from("<IIIII", data, descriptor)) != (0,) * 5:
        lookup, _, _, name, bound = fields
        names = imports.setdefault(text(name).lower(), set())
        thunk = offset(lookup or bound)
        while (entry := struct.unpack_from("<Q", data, thunk)[0]) != 0:
            # An ordinal, or the address of a 2-byte hint and the name.
            names.add(f"#{entry & 0xFFFF}" if entry >> 63 else text((entry & 0x7FFFFFFF) + 2))
            thunk += 8
        descriptor += 20
    return imports


def interpreter_symbols(path: str) -> set[str]:
    if sys.platform == "win32":
        return pe_imports(path)[f"python{sys.version_info[0]}{sys.version_info[1]}.dll"]
    return undefined_symbols(path)


@pytest.mark.skipif(sys.platform != "win32" and shutil.which("nm") is None,
                    reason="reads the ELF dynamic symbol table with binutils' nm")
def test_no_private_interpreter_symbol_beyond_the_allowed_ones():
    symbols = interpreter_symbols(Keltra.__file__)
    assert "PyModuleDef_Init" in symbols  # the listing is the module's
    private = {name for name in symbols if name.startswith("_Py")}
    assert private - PUBLIC_MACRO_EXPANSIONS - NO_PUBLIC_FORM_IN_311 == set()
