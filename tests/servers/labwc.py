"""labwc, a stacking wlroots compositor in openbox's manner, headless: one
output of OUTPUT pixels (wlroots' headless default), software rendering,
its configuration as it comes (a private, empty configuration directory:
Alt+F4 closes the active window), with the viewer on it natively and
through its XWayland.

Like sway it runs in a runtime directory of its own and says it is ready by
a command it starts (-s), which writes out the environment labwc gives its
clients: the Wayland socket wlroots named there and the X display of its
XWayland. Unlike sway it runs as whoever starts it, root included, so its
XWayland takes that user's X clients. wlroots looks for its XWayland's
display among :0 to :32 only (free_display_left).

labwc has no input devices (WLR_LIBINPUT_NO_DEVICES): keys come from the
tests' virtual keyboard (tests/clients/virtual_keyboard.c), on its seat from
before the viewer's window, with the US keymap or another, and through
XWayland the viewer's keys from XTest. Maximise, full screen and close are
asked for the way task bars ask wlroots compositors, through wlr foreign
toplevel management (wayland.toplevel_request). Natively labwc logs the
Wayland protocol it speaks (WAYLAND_DEBUG), where the tests see the
window, a configure or a key sent to the viewer.
"""

import contextlib
import shutil
import socket
import subprocess
from pathlib import Path

import pytest

import scene
import wayland
from conftest import SHIMS
from xvfb import X_SOCKET_DIR, ensure_x_socket_dir

OUTPUT = (1280, 720)
START_TIMEOUT = 30.0
EVENT_TIMEOUT = 10.0
KEYBOARD = SHIMS / "virtual_keyboard"
# labwc's title bar, which a maximised window stays below.
TITLE_BAR_AT_MOST = 40
# The X displays wlroots tries for its XWayland.
XWAYLAND_DISPLAYS = range(0, 33)

# Run by labwc once it is up, with the environment it gives its clients,
# which it writes out, last, renamed into place: the sign that all is ready.
READY = """\
env > "$XDG_RUNTIME_DIR/env.partial" && mv "$XDG_RUNTIME_DIR/env.partial" "$XDG_RUNTIME_DIR/env"
"""


def offered():
    """Whether this release's archive has labwc at all: Debian 12's has none."""
    return subprocess.run(["apt-cache", "show", "labwc"], capture_output=True).returncode == 0


def display_free(number):
    """Whether X display `number` is free the way wlroots judges it: no
    lock file, and its abstract socket (which every root and container on
    the machine shares) not bound."""
    if Path(f"/tmp/.X{number}-lock").exists():
        return False
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.bind(f"\0{X_SOCKET_DIR}/X{number}")
        return True
    except OSError:
        return False
    finally:
        probe.close()


def free_display_left():
    """A display left for labwc's XWayland: any X server of the tests' own
    picks one above these (kwin.py's) or the first free one (Xvfb's
    -displayfd), so only a machine with some thirty X servers of its own
    leaves none."""
    assert any(display_free(number) for number in XWAYLAND_DISPLAYS), \
        f"no X display free from :{XWAYLAND_DISPLAYS[0]} to :{XWAYLAND_DISPLAYS[-1]}, where labwc's XWayland " \
        "takes its display: end some X servers"


class Labwc(wayland.LoggingCompositor):
    """One headless compositor, natively only or with its XWayland too."""

    def __init__(self, directory, *, xwayland):
        self._make_directory(directory, "labwc.log")
        self._keyboard = None
        ensure_x_socket_dir()
        free_display_left()
        env = self.bare_env()
        for variable in ("HOME", "XDG_CONFIG_HOME"):
            path = self.directory / variable.lower()
            path.mkdir()
            env[variable] = str(path)
        env.update(WLR_BACKENDS="headless", WLR_RENDERER="pixman", WLR_LIBINPUT_NO_DEVICES="1",
                   WLR_HEADLESS_OUTPUTS="1")
        if not xwayland:
            env["WAYLAND_DEBUG"] = "server"
        ready = self.directory / "ready.sh"
        ready.write_text(READY)
        self._start(["labwc", "-s", f"sh {ready}"], env)
        try:
            told = self.wait((self.runtime / "env").exists, "the environment of its clients", START_TIMEOUT)
            told = dict(line.split("=", 1) for line in (self.runtime / "env").read_text().splitlines() if "=" in line)
            self.socket = told["WAYLAND_DISPLAY"]
            self.x_display = told.get("DISPLAY")
            if xwayland:
                assert self.x_display, "labwc started no XWayland"
                # labwc starts its XWayland for the first X client: this one.
                self.wait_for_x_window_manager(self.x_display, START_TIMEOUT)
                wayland.take_first_xtest(self.x_display)
        except BaseException:
            self.stop()
            raise

    def wait(self, check, what, timeout=EVENT_TIMEOUT):
        return scene.wait_for(check, f"{what} from labwc", timeout, self.process, self.log)

    def keyboard(self):
        """The virtual keyboard on labwc's seat, with the US keymap, for the
        compositor's whole life. It is there before any window of the
        viewer's: it gives the seat its keyboard, and a window whose seat
        gains one later has its keys already down, which GLFW does not count
        as pressed."""
        if self._keyboard is None:
            self._keyboard = self.another_keyboard()
        return self._keyboard

    def another_keyboard(self, keymap=None):
        """A virtual keyboard on labwc's seat, with the US keymap or the one in
        the file `keymap`; labwc hands a window the keymap of whichever
        keyboard typed last."""
        if not KEYBOARD.is_file():
            pytest.fail(f"{KEYBOARD} is missing: configure with -DVARNEL_BUILD_TESTS=ON")
        env = dict(self.bare_env(), WAYLAND_DISPLAY=self.socket)
        return scene.KeyboardProcess([str(KEYBOARD), *([str(keymap)] if keymap else [])], env, START_TIMEOUT)

    def request(self, request):
        """A task bar's request for the viewer's window (see wayland.toplevel_request)."""
        wayland.toplevel_request(self.runtime / self.socket, scene.TITLE, request)

    def stop(self):
        if self._keyboard is not None:
            self._keyboard.close()
        self._end()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class LabwcRequests:
    """What a task bar asks labwc for, of either kind of window; `_request`
    does one and returns what the next frame's size is found by."""

    changes = wayland.MAXIMISE_AND_FULL_SCREEN

    def maximise(self, run):
        def check(size):
            # The output's width, and its height less labwc's title bar.
            assert size[0] == OUTPUT[0] and OUTPUT[1] - TITLE_BAR_AT_MOST <= size[1] < OUTPUT[1], \
                f"maximised to {size} on a {OUTPUT} output"
        return self._request(run, "maximise", "maximised", check)

    def full_screen(self, run):
        def check(size):
            assert size == OUTPUT, f"full screen in {size}"
        return self._request(run, "full screen", "full-screen", check)

    @staticmethod
    def _restored(size):
        assert size == (scene.WIDTH, scene.HEIGHT), f"restored to {size}"

    def unmaximise(self, run):
        return self._request(run, "unmaximise", "restored", self._restored)

    def leave_full_screen(self, run):
        return self._request(run, "leave full screen", "restored", self._restored)


class Native(LabwcRequests, wayland.NativeClient):
    """The viewer on labwc's Wayland socket, with a GLFW that has Wayland.
    labwc draws the title bar itself (xdg-decoration), so the viewer shows
    all of any size labwc gives it."""

    closings = ("close request", "Alt+F4")

    def __init__(self, labwc, glfw_wayland):
        super().__init__(labwc, glfw_wayland)
        self.labwc = labwc

    def window(self, run):
        return self.labwc.wait_in_log(self._mark, wayland.toplevel_in_log, "the viewer's window mapped", run.process)

    def close_by(self, run, closing):
        if closing == "Alt+F4":
            self.chord(run, "Alt_L", "F4")
        else:
            self.labwc.request("close")

    @contextlib.contextmanager
    def keymap(self, path):
        """Keys typed, for as long as the block runs, on a keyboard of their
        own with the keymap in the file at `path`; a viewer started in the
        block gets that keymap."""
        usual = self.keyboard
        self.keyboard = self.labwc.another_keyboard(path)
        try:
            yield
        finally:
            self.keyboard.close()
            self.keyboard = usual

    def _request(self, run, request, what, check):
        def shows_all(size, logical):
            assert logical == size, f"the window shows {logical} of the {size} labwc gave it"
            check(size)
        return self.configured(run, lambda: self.labwc.request(request), what, shows_all)


class XWayland(LabwcRequests, wayland.XWaylandClient):
    """The viewer on labwc's XWayland. labwc's key bindings take keys from
    its own seat only, so Alt+F4 comes from the virtual keyboard, and the
    viewer's keys from XTest."""

    closings = ("close request", "Alt+F4")

    def __init__(self, labwc):
        super().__init__(labwc.x_display)
        self.labwc = labwc
        self.keyboard = labwc.keyboard()

    def close_by(self, run, closing):
        if closing == "Alt+F4":
            self._focused(run)
            wayland.play(self.keyboard, "Alt_L", "F4")
        else:
            self.labwc.request("close")

    def _request(self, run, request, what, check):
        return self.resized(run, lambda: self.labwc.request(request), what, check)


@contextlib.contextmanager
def client(kind, directory, glfw_wayland):
    if shutil.which("labwc") is None:
        if offered():
            pytest.fail("labwc is missing: make test installs it")
        pytest.skip("this Debian release has no labwc (Debian 12 has none)")
    with wayland.viewer_side(Labwc(directory, xwayland=kind == "xwayland"), kind, Native, XWayland,
                             glfw_wayland) as desktop:
        yield desktop


@pytest.fixture(scope="module")
def labwc_native(tmp_path_factory, glfw_wayland):
    with client("native", tmp_path_factory.mktemp("labwc-native"), glfw_wayland) as desktop:
        yield desktop


@pytest.fixture(scope="module")
def labwc_xwayland(tmp_path_factory, glfw_wayland):
    with client("xwayland", tmp_path_factory.mktemp("labwc-xwayland"), glfw_wayland) as desktop:
        yield desktop
