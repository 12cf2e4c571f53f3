"""The machine the build under test was made for, and how its programs run here.

Usually that is this machine. A build for another architecture (make
test-arch, docs/architectures.md) runs here under qemu's user-mode
emulation, and its build tree says how in target.json, which its cross build
writes: the emulator's command line, and the root of that architecture's
libraries and programs ("/" where they are installed beside this machine's
own, else a tree unpacked for it) with the directory of its libraries there,
and the processor. Nothing here assumes this machine's byte
order for the build's: that is read from the build's own program.
"""

import json
import os
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("VARNEL_BUILD_DIR", REPO / "build")).resolve()
VIEWER = BUILD / "varnel-engine"

_description = BUILD / "target.json"
_target = json.loads(_description.read_text()) if _description.is_file() else {}
EMULATOR = list(_target.get("emulator", []))
ROOT = Path(_target.get("root", "/"))
# Where the architecture's libraries are in ROOT.
LIBRARIES = ROOT / "usr/lib" / _target.get("multiarch", "")
# The machine's name as the emulator's has it (aarch64, s390x).
PROCESSOR = _target.get("processor")
EMULATED = bool(EMULATOR)

ELF_MAGIC = b"\x7fELF"
# EI_DATA, the sixth byte of an ELF file.
ELF_BYTE_ORDERS = {1: "little", 2: "big"}


def byte_order(program=VIEWER):
    """"little" or "big": the byte order of the machine a program was built
    for, as its ELF header says."""
    with open(program, "rb") as file:
        ident = file.read(6)
    assert ident[:4] == ELF_MAGIC, f"{program} is not an ELF file"
    return ELF_BYTE_ORDERS[ident[5]]


def foreign_byte_order():
    """Whether the build's programs use the other byte order than this machine."""
    return byte_order() != sys.byteorder


def command(argv, env):
    """The command line and environment that run `argv`, a program of the
    build's architecture with its arguments, in the environment `env`: as
    they are, or under the emulator. The emulator is a program of this
    machine, whose dynamic loader would try to preload the libraries meant
    for the emulated one and complain; they are handed to the emulated
    program instead."""
    if not EMULATED:
        return [str(word) for word in argv], env
    env = dict(env)
    preload = env.pop("LD_PRELOAD", None)
    words = [*EMULATOR]
    if preload:
        # qemu reads a list of settings here, split at commas.
        assert "," not in preload, f"a preloaded library's path holds a comma: {preload}"
        words += ["-E", f"LD_PRELOAD={preload}"]
    return [*words, *map(str, argv)], env
