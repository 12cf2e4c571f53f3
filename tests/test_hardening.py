"""The built program carries the hardening a distribution ships desktop
programs with, as read from the binary itself with binutils' readelf."""

import os
import re
import subprocess
from functools import lru_cache

import pytest

from conftest import BUILD, REPO

pytestmark = pytest.mark.skipif(os.environ.get("VARNEL_SANITIZED") == "1",
                                reason="the sanitizers' build leaves fortification out by design")


@lru_cache(maxsize=None)
def readelf(binary, *options):
    return subprocess.run(["readelf", "--wide", *options, str(binary)], check=True, capture_output=True,
                          text=True, timeout=120).stdout


def dynamic_flags(binary):
    """Every flag named in DT_FLAGS and DT_FLAGS_1."""
    flags = set()
    for line in readelf(binary, "--dynamic").splitlines():
        if "(FLAGS)" in line or "(FLAGS_1)" in line:
            flags.update(line.split(")", 1)[1].replace("Flags:", "").split())
    return flags


def segments(binary):
    """Program header type -> its flags column (R, RW, R E ...)."""
    found = {}
    for line in readelf(binary, "--program-headers").splitlines():
        fields = line.split()
        if fields and fields[0].isupper() and fields[0].isidentifier() and len(fields) >= 8:
            found[fields[0]] = " ".join(fields[6:-1])
    return found


def imported_symbols(binary):
    return {fields[7].split("@")[0] for fields in (line.split() for line in readelf(binary, "--dyn-syms").splitlines())
            if len(fields) >= 8 and fields[6] == "UND"}


def recorded_command_lines(binary):
    """The compiler's switches for each unit, as -frecord-gcc-switches keeps them."""
    text = readelf(binary, "--string-dump=.GCC.command.line")
    return [match.group(1) for match in re.finditer(r"^\s*\[\s*[0-9a-f]+\]\s+(.*)$", text, re.MULTILINE)]


def compile_units(binary):
    """(unit name, .debug_macro offset or None) for every compilation unit."""
    units, current = [], None
    for line in readelf(binary, "--debug-dump=info").splitlines():
        if "DW_TAG_compile_unit" in line:
            current = {"name": None, "macros": None}
            units.append(current)
        elif re.match(r"\s*<1>", line):
            current = None
        elif current is not None:
            name = re.search(r"DW_AT_name\s*:.*?([^\s:][^:]*)$", line)
            macros = re.search(r"DW_AT_macros\s*:\s*(?:\([^)]*\)\s*)?(0x[0-9a-f]+|\d+)\s*$", line)
            if name and current["name"] is None:
                current["name"] = name.group(1).strip()
            if macros:
                current["macros"] = int(macros.group(1), 0)
    return [(unit["name"], unit["macros"]) for unit in units]


def macro_units(binary):
    """.debug_macro offset -> (definitions, imported offsets) of that unit."""
    units, current = {}, None
    for line in readelf(binary, "--debug-dump=macro").splitlines():
        start = re.match(r"\s*Offset:\s+(0x[0-9a-f]+|\d+)\s*$", line)
        if start:
            current = units.setdefault(int(start.group(1), 0), ([], []))
            continue
        if current is None:
            continue
        imported = re.search(r"DW_MACRO_import\s*-\s*offset\s*:\s*(0x[0-9a-f]+|\d+)", line)
        definition = re.search(r"DW_MACRO_(define|undef)\w*\s*-\s*lineno\s*:\s*\d+\s+macro\s*:\s*(.*)$", line)
        if imported:
            current[1].append(int(imported.group(1), 0))
        elif definition:
            current[0].append((definition.group(1), definition.group(2).strip()))
    return units


def macros_of(binary, source):
    """Every #define and #undef the unit built from `source` saw, the command
    line's among them, following the units it imports."""
    offsets = [macros for name, macros in compile_units(binary) if name and name.endswith(source)]
    assert offsets, f"no compilation unit for {source} in {binary}"
    assert offsets[0] is not None, f"{source}'s unit has no macro information: was it built with -g3?"
    units, seen, found, pending = macro_units(binary), set(), [], [offsets[0]]
    while pending:
        offset = pending.pop()
        if offset in seen or offset not in units:
            continue
        seen.add(offset)
        definitions, imports = units[offset]
        found += definitions
        pending += imports
    return found


def check_pie(binary):
    kind = re.search(r"^\s*Type:\s*(.*)$", readelf(binary, "--file-header"), re.MULTILINE)
    assert kind and kind.group(1).startswith("DYN"), f"not position-independent: type {kind and kind.group(1)}"
    assert "PIE" in dynamic_flags(binary), f"FLAGS_1 lacks PIE: {sorted(dynamic_flags(binary))}"


def check_full_relro(binary):
    assert "GNU_RELRO" in segments(binary), f"no GNU_RELRO segment: {sorted(segments(binary))}"
    flags = dynamic_flags(binary)
    assert {"BIND_NOW", "NOW"} & flags, f"relocations are resolved lazily: dynamic flags {sorted(flags)}"


def check_stack_protector(binary):
    assert "__stack_chk_fail" in imported_symbols(binary), "__stack_chk_fail is not imported"
    lines = recorded_command_lines(binary)
    assert lines, "no .GCC.command.line: was it built with -frecord-gcc-switches?"
    unprotected = [line for line in lines if "-fstack-protector-strong" not in line.split()]
    assert not unprotected, f"units built without -fstack-protector-strong: {unprotected}"


def check_fortify(binary):
    # An #undef or a second level later would leave a different one in force.
    seen = [f"{kind} {macro}" for kind, macro in macros_of(binary, "src/main.cpp")
            if macro.split()[0] == "_FORTIFY_SOURCE"]
    assert seen == ["define _FORTIFY_SOURCE 2"], f"main.cpp's unit saw {seen or 'no _FORTIFY_SOURCE'}"


def check_stack_not_executable(binary):
    flags = segments(binary).get("GNU_STACK")
    assert flags is not None and "E" not in flags.replace(" ", ""), f"stack segment flags: {flags}"


def check_no_build_paths(binary):
    """Where the tree was checked out and built leaves no trace in the
    binary, its debug info included: rebuilt elsewhere, it is the same."""
    contents = binary.read_bytes()
    for tree in {REPO, BUILD}:
        assert str(tree).encode() not in contents, f"{binary} names {tree}"


@pytest.mark.parametrize("check", [check_pie, check_full_relro, check_stack_protector, check_fortify,
                                   check_stack_not_executable, check_no_build_paths],
                         ids=["PIE", "full RELRO", "stack protector", "_FORTIFY_SOURCE=2",
                              "non-executable stack", "no build paths"])
def test_binary_is_hardened(viewer, check):
    check(viewer)
