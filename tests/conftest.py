"""Shared fixtures: the built program, its test shims, a private X server and
one managed by a window manager.

Every test runs the real binary on a real X server (Xvfb) with Mesa's real
OpenGL driver; nothing here fakes the window system or the GL.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
# The display servers' fixture modules, and the tools they share with the run
# and benchmark scripts.
sys.path.insert(0, str(REPO / "tests" / "servers"))
sys.path.insert(0, str(REPO / "tools"))
from glfwinfo import platforms  # noqa: E402
from xvfb import Xvfb, session_env  # noqa: E402
from openbox import Openbox  # noqa: E402

BUILD = Path(os.environ.get("VARNEL_BUILD_DIR", REPO / "build")).resolve()
VIEWER = BUILD / "varnel-engine"
SHIMS = BUILD / "tests"

# A wide screen, so that a maximised or full-screen window's aspect is not the 4:3 of its start.
DESKTOP_SIZE = (1280, 720)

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


class XServer(Xvfb):
    """The private X server the tests' clients run on."""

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


@pytest.fixture(scope="module")
def desktop(tmp_path_factory):
    """An X server of its own with openbox managing it, for one test module."""
    server = XServer(*DESKTOP_SIZE)
    try:
        manager = Openbox(server, tmp_path_factory.mktemp("openbox"))
    except BaseException:
        server.stop()
        raise
    yield manager
    manager.stop()
    server.stop()
