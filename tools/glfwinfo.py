#!/usr/bin/python3
"""Which window systems a GLFW library can open windows on, and which
version of GLFW it is, asked of the library itself.

GLFW 3.4 builds hold several platforms and say which with
glfwPlatformSupported; a GLFW 3.3 build holds one, and exports the native
access functions of that one only (glfwGetX11Display, glfwGetWaylandDisplay).

    glfwinfo.py [--library PATH] [--supports PLATFORM | --version]

prints the platforms, or with --supports exits 0 when PLATFORM (x11,
wayland) is among them and 1 when it is not, or with --version prints the
library's version (3.4.0). The library is the one a program linked against
libglfw.so.3 loads in the same environment, unless --library names one.
"""

import argparse
import ctypes
import sys

LIBRARY = "libglfw.so.3"
# glfw3.h's platform constants (GLFW 3.4).
PLATFORM_CONSTANTS = {"wayland": 0x00060003, "x11": 0x00060004}
NATIVE_DISPLAY_FUNCTIONS = {"wayland": "glfwGetWaylandDisplay", "x11": "glfwGetX11Display"}


def platforms(library=LIBRARY):
    """The platforms, of x11 and wayland, that the library can use; empty
    when there is no such library."""
    try:
        glfw = ctypes.CDLL(str(library))
    except OSError:
        return frozenset()
    if hasattr(glfw, "glfwPlatformSupported"):
        supported = glfw.glfwPlatformSupported
        supported.argtypes, supported.restype = [ctypes.c_int], ctypes.c_int
        return frozenset(name for name, constant in PLATFORM_CONSTANTS.items() if supported(constant))
    return frozenset(name for name, function in NATIVE_DISPLAY_FUNCTIONS.items() if hasattr(glfw, function))


def version(library=LIBRARY):
    """(major, minor, revision) of the library."""
    glfw = ctypes.CDLL(str(library))
    parts = [ctypes.c_int() for _ in range(3)]
    glfw.glfwGetVersion(*(ctypes.byref(part) for part in parts))
    return tuple(part.value for part in parts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--library", default=LIBRARY)
    asked = parser.add_mutually_exclusive_group()
    asked.add_argument("--supports", choices=sorted(PLATFORM_CONSTANTS))
    asked.add_argument("--version", action="store_true")
    options = parser.parse_args()
    if options.version:
        print(".".join(map(str, version(options.library))))
        return 0
    found = platforms(options.library)
    if options.supports:
        return 0 if options.supports in found else 1
    print(" ".join(sorted(found)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
