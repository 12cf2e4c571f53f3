"""Shared fixtures: the built program, its test shims and a private X server.

Every test runs the real binary on a real X server (Xvfb) with Mesa's real
OpenGL driver; nothing here fakes the window system or the GL.
"""

import json
import os
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

import target
from target import BUILD, REPO, VIEWER

# The display servers' fixture modules, and the tools they share with the run
# and benchmark scripts.
sys.path.insert(0, str(REPO / "tests" / "servers"))
sys.path.insert(0, str(REPO / "tools"))
from glfwinfo import platforms  # noqa: E402
from xvfb import Xvfb, session_env  # noqa: E402

SHIMS = BUILD / "tests"

# What runs against a build for another architecture, under emulation (make
# test-arch): the test files whose tests need only an X server and the
# build's own programs, shims and GL tracer, each with what of it does not
# run there and why: a test, by its name; the cases of a test parameter, by
# its value; or the whole file, by the processor. docs/architectures.md says
# why the other files do not run there.
EMULATED = {
    "test_lifecycle.py": {
        "test_compositor_without_a_seat": "it runs on a Wayland compositor, weston",
    },
    "test_pixels.py": {
        "zink": "Mesa's zink would need the target's Vulkan loader and software Vulkan driver",
    },
    "test_keys.py": {},
    "test_calls.py": {
        "s390x": "s390x's apitrace tracer, emulated, writes traces that no apitrace reads back whole",
    },
}


def pytest_ignore_collect(collection_path, config):
    if target.EMULATED and collection_path.suffix == ".py" and collection_path.name.startswith("test_"):
        return collection_path.name not in EMULATED
    return None


def pytest_collection_modifyitems(config, items):
    if not target.EMULATED:
        return
    kept, left = [], []
    for item in items:
        parameters = getattr(item, "callspec", None)
        values = {value for value in (parameters.params.values() if parameters else ()) if isinstance(value, str)}
        names = {item.originalname, target.PROCESSOR, *values}
        (left if names & EMULATED.get(item.path.name, {}).keys() else kept).append(item)
    if left:
        config.hook.pytest_deselected(items=left)
        items[:] = kept


# Mesa's software rasteriser, whatever GPU drivers a machine may also have.
SOFTWARE_GL = {"LIBGL_ALWAYS_SOFTWARE": "1", "GALLIUM_DRIVER": "llvmpipe"}


def client_env(server, **extra):
    """The environment a client runs with on the display server that `server`
    names ({"DISPLAY": ...}, or WAYLAND_DISPLAY and its runtime directory),
    whatever session or servers the tests themselves were started under."""
    env = {k: v for k, v in session_env(server).items() if k != "LD_PRELOAD"}
    env.update(SOFTWARE_GL)
    env.update({k: str(v) for k, v in extra.items()})
    # Under make test-sanitize every client also preloads the library that
    # keeps unloaded libraries mapped for LeakSanitizer (see tests/CMakeLists.txt).
    also = os.environ.get("VARNEL_SANITIZER_PRELOAD")
    if also:
        env["LD_PRELOAD"] = ":".join(filter(None, [env.get("LD_PRELOAD"), also]))
    return env


# The build's architecture's keymap compiler, under the emulator.
TARGET_KEYMAP_COMPILER = [*target.EMULATOR, str(target.ROOT / "usr/bin/xkbcomp")]


def target_x_server(argv, env):
    """The command line and environment of the build's architecture's own
    Xvfb, under the emulator. The X server answers a GL client of the other
    byte order BadRequest when it asks for a core context (its byte-swapping
    GLX dispatch lacks glXCreateContextAttribsARB), so such a build needs a
    server of its own byte order. Its keymap compiler must be its own
    architecture's too (see tests/shims/emulatedkeymap.c)."""
    env = dict(env, LD_PRELOAD=str(SHIMS / "libemulatedkeymap.so"),
               VARNEL_KEYMAP_COMPILER=shlex.join(TARGET_KEYMAP_COMPILER))
    return target.command([target.ROOT / "usr/bin/Xvfb", *argv[1:]], env)


class XServer(Xvfb):
    """The private X server the tests' clients run on: this machine's Xvfb,
    or for a build of the other byte order, that build's architecture's.
    `keymap_compiler` loads a keymap into it (xkbcomp): the build's
    architecture's for a server of that architecture, which takes a keymap
    from a client of the other byte order for a request of the wrong length
    (BadLength)."""

    def __init__(self, *args, **keys):
        self.keymap_compiler = ["xkbcomp"]
        if target.EMULATED and target.foreign_byte_order():
            # Emulated, it takes a while to start.
            keys.setdefault("launch", target_x_server)
            keys.setdefault("timeout", 120)
            self.keymap_compiler = TARGET_KEYMAP_COMPILER
        super().__init__(*args, **keys)

    def env(self, **extra):
        """The environment a client of this server runs with."""
        return client_env({"DISPLAY": self.display}, **extra)


@pytest.fixture(scope="session")
def viewer():
    if not VIEWER.is_file():
        pytest.fail(f"{VIEWER} is missing: build first (make test does)")
    return VIEWER


@pytest.fixture(scope="session")
def shim():
    """Path of a test shim library built by the test build, by its short name."""

    def path(name):
        library = SHIMS / f"lib{name}.so"
        if not library.is_file():
            pytest.fail(f"{library} is missing: configure with -DVARNEL_BUILD_TESTS=ON")
        return library

    return path


# The window systems of the GLFW the viewer loads when nothing else is said:
# GLFW 3.4 has both; of Debian 12's two builds of GLFW 3.3, the installed one
# has X11 only.
INSTALLED_GLFW = platforms()


@pytest.fixture(scope="session")
def glfw_wayland():
    """What the viewer's environment needs for a GLFW that opens windows on
    Wayland: nothing where the installed one can; else Debian's Wayland build
    of GLFW 3.3, unpacked privately by make test, on LD_LIBRARY_PATH."""
    if "wayland" in INSTALLED_GLFW:
        return {}
    found = sorted((BUILD / "glfw-wayland").glob("usr/lib/*/libglfw.so.3"))
    if not found:
        pytest.fail(f"no libglfw.so.3 under {BUILD / 'glfw-wayland'}: make test unpacks libglfw3-wayland there")
    libraries = ":".join(filter(None, [str(found[0].parent), os.environ.get("LD_LIBRARY_PATH")]))
    return {"LD_LIBRARY_PATH": libraries}


@pytest.fixture(scope="session")
def wayland_glfw_version(glfw_wayland):
    """(major, minor, revision) of the GLFW the viewer opens its window with
    natively on Wayland, asked of the library that it loads there."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **glfw_wayland}
    said = subprocess.run([sys.executable, str(REPO / "tools" / "glfwinfo.py"), "--version"], env=env,
                          capture_output=True, text=True, check=True, timeout=30).stdout
    return tuple(int(part) for part in said.split("."))


@pytest.fixture(scope="session")
def lavapipe(tmp_path_factory):
    """The environment in which Mesa's zink finds Debian's software Vulkan
    driver, unpacked privately by make test with the Vulkan loader."""
    loaders = sorted((BUILD / "vulkan/loader").glob("usr/lib/*/libvulkan.so.1"))
    # Named lvp_icd.<architecture>.json up to Mesa 24, lvp_icd.json since.
    manifests = sorted((BUILD / "vulkan/drivers").glob("usr/share/vulkan/icd.d/lvp_icd*.json"))
    if not loaders or not manifests:
        pytest.fail(f"no Vulkan loader or lavapipe under {BUILD / 'vulkan'}: make test unpacks them there")
    # The driver's manifest names the library where an install would put it
    # (Mesa 22), or by its file name alone, for the loader to look up (Mesa 25).
    manifest = json.loads(manifests[0].read_text())
    named = Path(manifest["ICD"]["library_path"])
    unpacked = (BUILD / "vulkan/drivers" / named.relative_to("/") if named.is_absolute()
                else next((BUILD / "vulkan/drivers").glob(f"usr/lib/*/{named}")))
    manifest["ICD"]["library_path"] = str(unpacked)
    private = tmp_path_factory.mktemp("vulkan") / manifests[0].name
    private.write_text(json.dumps(manifest))
    return {"LD_LIBRARY_PATH": loaders[0].parent, "VK_ICD_FILENAMES": private}


@pytest.fixture(scope="session")
def xserver():
    server = XServer()
    yield server
    server.stop()
