"""Weston, Wayland's reference compositor, the way kiosks and embedded
systems run it: its desktop shell as it comes (no weston.ini), one output of
OUTPUT pixels, software rendering; with the viewer on it natively and
through its XWayland.

Weston's headless back end has no input devices and so offers no seat at
all (see Weston's `seat`). For keys, weston runs on its X11 back end
instead, as one window on a private Xvfb of the output's size: it takes
that X server's keyboard and pointer for its seat, so XTest keys on the
Xvfb reach weston as a keyboard's would, key bindings and all
(Super+Shift+M maximises, Super+Shift+F goes full screen), and weston hands
them to the window it has focused. Nothing is shown anywhere: the Xvfb is
as headless as the rest.

Each compositor runs in a D-Bus session of its own with a runtime directory
and Wayland socket of its own, its output in a log file, and is ended
through its process group. Natively it logs the Wayland protocol it speaks
(WAYLAND_DEBUG), where the tests see the window, a configure or a key sent
to the viewer. Its XWayland is started on demand, on a display weston picks
and names in its log.
"""

import re
import subprocess

import pytest
from Xlib import X, XK
from Xlib.ext import xtest

import scene
import wayland
import xwin
from conftest import XServer, client_env
from xvfb import ensure_x_socket_dir

OUTPUT = (1280, 720)
START_TIMEOUT = 30.0
EVENT_TIMEOUT = 10.0
# The desktop shell's panel along the top of the output, which a maximised
# window stays below.
PANEL_AT_MOST = 40
# What GLFW 3.3 (borders and a bar) or libdecor (a title bar) draws around
# the framebuffer natively, where weston draws nothing.
DECORATIONS_AT_MOST = 64
# Weston's desktop shell's own key bindings, its binding modifier being Super.
MAXIMISE = ("Super_L", "Shift_L", "m")
FULL_SCREEN = ("Super_L", "Shift_L", "f")


def weston_version():
    done = subprocess.run(["weston", "--version"], capture_output=True, text=True, timeout=30)
    found = re.search(r"weston (\d+)\.(\d+)", done.stdout + done.stderr)
    assert found, f"weston --version said {done.stdout!r} {done.stderr!r}"
    return int(found.group(1)), int(found.group(2))


class SeatKeyboard:
    """The keyboard of weston's seat: the Xvfb's own, typed on through XTest.
    Each key is in weston's connection once send returns; the X server has
    the focus on weston's window, whatever the pointer does."""

    def __init__(self, display, window):
        self.dpy = xwin.connect(display)
        self.dpy.set_input_focus(window, X.RevertToParent, X.CurrentTime)
        self.dpy.sync()

    def send(self, action, key):
        code = self.dpy.keysym_to_keycode(XK.string_to_keysym(key))
        xtest.fake_input(self.dpy, X.KeyPress if action == "press" else X.KeyRelease, code)
        self.dpy.sync()

    def close(self):
        self.dpy.close()


class Weston(wayland.LoggingCompositor):
    """One compositor: with a seat (the X11 back end on an Xvfb of its own)
    or without (the headless back end), natively only or with an XWayland."""

    def __init__(self, directory, *, xwayland, seat=True):
        self._make_directory(directory, "weston.log")
        self.version = weston_version()
        self.xvfb = XServer(*OUTPUT) if seat else None
        self._keyboard = None
        self.x_display = None
        env = self.bare_env()
        # No weston.ini of the user's, or anyone's: weston as it comes.
        env["XDG_CONFIG_HOME"] = str(self.directory / "config")
        # Before 12 weston named back ends by their module and took pixman by a switch of its own.
        old = self.version < (12, 0)
        command = ["weston", "--no-config", f"--socket={self.socket}",
                   f"--width={OUTPUT[0]}", f"--height={OUTPUT[1]}",
                   "--use-pixman" if old else "--renderer=pixman",
                   # The shell would blank and lock the output after five idle minutes.
                   "--idle-time=0"]
        if seat:
            env["DISPLAY"] = self.xvfb.display
            command.append("--backend=x11-backend.so" if old else "--backend=x11")
        else:
            command.append("--backend=headless-backend.so" if old else "--backend=headless")
        if xwayland:
            ensure_x_socket_dir()
            command.append("--xwayland")
        if not xwayland or not seat:
            # Without a seat the viewer may open its window natively or
            # through XWayland: the log tells which.
            env["WAYLAND_DEBUG"] = "server"
        try:
            self._start(command, env)
            self.wait(lambda: (self.runtime / self.socket).exists(), "Wayland socket", START_TIMEOUT)
            if xwayland:
                self.x_display = self.wait(lambda: re.search(r"xserver listening on display (:\d+)",
                                                             self.log_since(0)),
                                           "XWayland display", START_TIMEOUT).group(1)
                # Weston starts its XWayland for the first X client: this one.
                self.wait_for_x_window_manager(self.x_display, START_TIMEOUT)
            if seat:
                self._keyboard = SeatKeyboard(self.xvfb.display, self._output_window())
        except BaseException:
            self.stop()
            raise

    def _output_window(self):
        """Weston's one window on the Xvfb: its output."""
        dpy = xwin.connect(self.xvfb.display)
        try:
            def shown():
                windows = dpy.screen().root.query_tree().children
                return [window.id for window in windows if window.get_attributes().map_state == X.IsViewable]
            return dpy.create_resource_object("window", self.wait(shown, "weston's output window")[0])
        finally:
            dpy.close()

    def wait(self, check, what, timeout=EVENT_TIMEOUT):
        return scene.wait_for(check, f"{what} from weston", timeout, self.process, self.log)

    def keyboard(self):
        """The seat's keyboard; None headless, where there is no seat."""
        return self._keyboard

    def x11_env(self, **extra):
        return client_env({"DISPLAY": self.x_display}, **extra)

    def stop(self):
        if self._keyboard is not None:
            self._keyboard.close()
        if getattr(self, "process", None) is not None:
            self._end()
        if self.xvfb is not None:
            self.xvfb.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def fits(size, logical, share):
    """Whether a window given `size` shows `logical` of it, the rest being
    at most `share` on each side, for what the viewer draws around it."""
    return all(0 <= given - shown <= share for given, shown in zip(size, logical))


class Native(wayland.NativeClient):
    """The viewer on weston's Wayland socket, with a GLFW that has Wayland.
    Weston offers no close request for a Wayland window, by key or
    otherwise: only the viewer's own Escape, or its title bar, closes it.
    Weston leaves a window's size to the window when it ends maximised or
    full screen (its configure gives 0 x 0), and GLFW then keeps the size
    it had."""

    closings = ()
    changes = wayland.MAXIMISE_AND_FULL_SCREEN

    def __init__(self, weston, glfw_wayland):
        super().__init__(weston, glfw_wayland)
        self.weston = weston

    def window(self, run):
        return self.weston.wait_in_log(self._mark, wayland.toplevel_in_log, "the viewer's window mapped",
                                       run.process)

    def _binding(self, run, keys, what, check):
        return self.configured(run, lambda: self.chord(run, *keys), what, check)

    def maximise(self, run):
        def check(size, logical):
            # The area below weston's panel, less the viewer's decorations.
            assert size[0] == OUTPUT[0] and OUTPUT[1] - PANEL_AT_MOST <= size[1] < OUTPUT[1], \
                f"maximised to {size} on a {OUTPUT} output"
            assert fits(size, logical, DECORATIONS_AT_MOST), f"the window shows {logical} of the {size} it was given"
        return self._binding(run, MAXIMISE, "maximised", check)

    def full_screen(self, run):
        def check(size, logical):
            assert size == OUTPUT, f"full screen, the window was given {size}"
            assert fits(size, logical, DECORATIONS_AT_MOST), f"the window shows {logical} of the {size} it was given"
        return self._binding(run, FULL_SCREEN, "full-screen", check)

    def _restored(self, size, logical):
        assert size == (0, 0), f"restored, weston gave the window {size}"

    def unmaximise(self, run):
        return self._binding(run, MAXIMISE, "restored", self._restored)

    def leave_full_screen(self, run):
        return self._binding(run, FULL_SCREEN, "restored", self._restored)


class XWayland(wayland.XWaylandClient):
    """The viewer on weston's XWayland. Weston's window manager frames the
    window, and its title bar's close button sends WM_DELETE_WINDOW, as the
    tests do; it keeps no _NET_CLIENT_LIST, so what finds windows by it
    (wmctrl -c) finds nothing. Its title bar's maximise button asks for the change of
    EWMH state that a client's request asks for; weston's own key bindings
    maximise an X window but do not restore it."""

    closings = ("WM_DELETE_WINDOW",)
    changes = wayland.MAXIMISE_AND_FULL_SCREEN
    # Weston's window manager goes on with a new window (its frame, its
    # properties) over its first frames, and the viewer reads a key that
    # comes behind those events a poll later: keys go down from here on.
    settled = 6

    def __init__(self, weston):
        super().__init__(weston.x_display)
        self.weston = weston
        self.keyboard = weston.keyboard()

    def _type(self, run, press, keys):
        """Keys typed on weston's seat, which weston hands to its XWayland as
        a Wayland client of its own, and XWayland to the X window it has
        focused, as a weston user's keys go."""
        for key in keys:
            self.keyboard.send("press" if press else "release", key)

    def close_by(self, run, closing):
        self.x_window(run, xwin.request_close)

    def _state(self, run, action, what, check, *states):
        def ask():
            def send(dpy, window):
                xwin.change_state(dpy, window, action, *states)
                dpy.sync()
            self.x_window(run, send)
        return self.resized(run, ask, what, check)

    def maximise(self, run):
        def check(size):
            assert size[0] <= OUTPUT[0] and OUTPUT[1] - PANEL_AT_MOST - DECORATIONS_AT_MOST <= size[1] < OUTPUT[1], \
                f"maximised to {size} on a {OUTPUT} output"
        return self._state(run, xwin.STATE_ADD, "maximised", check, "MAXIMIZED_VERT", "MAXIMIZED_HORZ")

    def full_screen(self, run):
        def check(size):
            assert size == OUTPUT, f"full screen, the X window is {size}"
        return self._state(run, xwin.STATE_ADD, "full-screen", check, "FULLSCREEN")

    @staticmethod
    def _restored(size):
        assert size == (scene.WIDTH, scene.HEIGHT), f"restored, the X window is {size}"

    def unmaximise(self, run):
        return self._state(run, xwin.STATE_REMOVE, "restored", self._restored, "MAXIMIZED_VERT", "MAXIMIZED_HORZ")

    def leave_full_screen(self, run):
        return self._state(run, xwin.STATE_REMOVE, "restored", self._restored, "FULLSCREEN")


def client(kind, directory, glfw_wayland):
    return wayland.viewer_side(Weston(directory, xwayland=kind == "xwayland"), kind, Native, XWayland, glfw_wayland)


@pytest.fixture(scope="module")
def weston_native(tmp_path_factory, glfw_wayland):
    with client("native", tmp_path_factory.mktemp("weston-native"), glfw_wayland) as desktop:
        yield desktop


@pytest.fixture(scope="module")
def weston_xwayland(tmp_path_factory, glfw_wayland):
    with client("xwayland", tmp_path_factory.mktemp("weston-xwayland"), glfw_wayland) as desktop:
        yield desktop
