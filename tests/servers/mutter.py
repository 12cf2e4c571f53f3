"""GNOME's compositor, headless, with the viewer on it the two ways a GNOME
desktop runs it: natively on Wayland (GLFW 3.4, or Debian 12's Wayland build
of GLFW 3.3) and through the compositor's XWayland.

Each compositor runs in a D-Bus session of its own (dbus-run-session), with a
runtime directory and Wayland socket of its own under a temporary folder and
its output in a log file, and is ended through the process group it was
started in. The native one logs the Wayland protocol it speaks
(WAYLAND_DEBUG): without GNOME's shell there is no window list to ask for, so
that log is where the tests read what the compositor was told and what it
sent. Natively, keys come from the compositor's remote-desktop keyboard
(mutter_keyboard.py); through XWayland from XTest, and window requests are
EWMH messages (wmctrl).

The objects the fixtures give stand where scene.ViewerRun takes an X server
(their env() is the viewer's environment), and drive that window the way the
compositor's user would: window(), press(), release(), maximise(), close().
"""

import contextlib
import re
import subprocess
from pathlib import Path

import pytest

import scene
import wayland
from conftest import BUILD, client_env
from xvfb import ensure_x_socket_dir

# Debian's mutter package, unpacked privately by make test: installing it
# would pull in a web engine (through zenity, for dialogs that a headless
# compositor never shows). Its library, libmutter, is installed.
MUTTER = BUILD / "mutter/usr/bin/mutter"
MONITOR = (1024, 768)
KEYBOARD = Path(__file__).resolve().parent.parent / "clients" / "mutter_keyboard.py"
START_TIMEOUT = 30.0
EVENT_TIMEOUT = 10.0
DISPLAY_CONFIG = "org.gnome.Mutter.DisplayConfig"
DISPLAY_CONFIG_PATH = "/org/gnome/Mutter/DisplayConfig"
TEMPORARY = 1  # ApplyMonitorsConfig's method: applied until the compositor ends, not saved

# The compositor offers no server-side decorations to Wayland clients, so
# the client draws its own around the framebuffer, taking their share of any
# size the compositor sets: GLFW 3.3 4-pixel borders and a 24-pixel bar on
# top, libdecor (GLFW 3.4) a title bar.
DECORATIONS_AT_MOST = 64


class Mutter(wayland.LoggingCompositor):
    """One headless compositor with one virtual monitor of `monitor` pixels.
    `experimental` names experimental features of mutter's to turn on
    (scale-monitor-framebuffer offers fractional scales)."""

    def __init__(self, directory, *, xwayland, monitor=MONITOR, experimental=()):
        self._make_directory(directory, "mutter.log")
        self.monitor = tuple(monitor)
        plugin, = MUTTER.parents[1].glob("lib/*/mutter-*/plugins/libdefault.so")
        command = [str(MUTTER), "--headless", "--wayland", "--virtual-monitor", "x".join(map(str, monitor)),
                   "--wayland-display", self.socket, f"--mutter-plugin={plugin}"]
        env = self.bare_env()
        # Settings at their defaults (Super+Up maximises, Alt+F4 closes)
        # whatever the user running the tests has chosen for their desktop:
        # a settings file of this compositor's own, holding only what is set
        # here.
        config = self.directory / "config"
        settings = config / "glib-2.0/settings/keyfile"
        settings.parent.mkdir(parents=True)
        features = ", ".join(f"'{feature}'" for feature in experimental)
        settings.write_text(f"[org/gnome/mutter]\nexperimental-features=[{features}]\n" if experimental else "")
        env.update(XDG_CONFIG_HOME=str(config), GSETTINGS_BACKEND="keyfile")
        if xwayland:
            ensure_x_socket_dir()
        else:
            command.append("--no-x11")
            env["WAYLAND_DEBUG"] = "server"
        self._start(command, env)
        self.display = self.authority = None
        self._keyboard = None
        try:
            self.wait(lambda: (self.runtime / self.socket).exists(), "Wayland socket", START_TIMEOUT)
            if xwayland:
                self.display = self.wait(lambda: re.search(r"Using public X11 display (:\d+)", self.log_since(0)),
                                         "XWayland display", START_TIMEOUT).group(1)
                self.authority = str(self.wait(lambda: next(self.runtime.glob(".mutter-Xwaylandauth.*"), None),
                                               "XWayland authority file"))
        except BaseException:
            self.stop()
            raise

    def wait(self, check, what, timeout=EVENT_TIMEOUT):
        return scene.wait_for(check, f"{what} from mutter", timeout, self.process, self.log)

    def x11_env(self, **extra):
        return client_env({"DISPLAY": self.display, "XAUTHORITY": self.authority}, **extra)

    def _display_config(self, method, args=None):
        from gi.repository import Gio

        return self.bus().call_sync(DISPLAY_CONFIG, DISPLAY_CONFIG_PATH, DISPLAY_CONFIG, method, args, None,
                             Gio.DBusCallFlags.NONE, int(EVENT_TIMEOUT * 1000), None).unpack()

    def _current_mode(self):
        """The monitor's connector and its current mode, once the compositor
        answers on the bus (it claims its names there some time after it
        starts listening on its Wayland socket)."""
        state = self.wait(lambda: self._try(lambda: self._display_config("GetCurrentState")),
                          "display configuration on the session bus")
        serial, monitors, _, _ = state
        (connector, *_), modes, _ = monitors[0]
        return serial, connector, next(mode for mode in modes if mode[6].get("is-current"))

    def offered_scales(self):
        """The scales the compositor offers the monitor in its current mode,
        as GNOME's settings list them: which ones depends on the monitor's
        size and on the compositor's version and settings."""
        _, _, mode = self._current_mode()
        return list(mode[5])

    def set_scale(self, wanted):
        """Gives the monitor the scale it offers nearest to `wanted` (mutter
        lists its fractional scales as values near the round ones, 1.2488 for
        1.25, and takes only those), the way GNOME's settings do, through
        org.gnome.Mutter.DisplayConfig. Returns the scale set, once the
        compositor reports it."""
        from gi.repository import GLib

        serial, connector, mode = self._current_mode()
        scale = min(mode[5], key=lambda offered: abs(offered - wanted))
        assert abs(scale - wanted) < 0.01, f"the monitor offers no scale near {wanted}: {mode[5]}"
        self._display_config("ApplyMonitorsConfig", GLib.Variant(
            "(uua(iiduba(ssa{sv}))a{sv})", (serial, TEMPORARY, [(0, 0, scale, 0, True, [(connector, mode[0], {})])],
                                            {})))
        self.wait(lambda: self._display_config("GetCurrentState")[2][0][2] == scale, f"scale {scale}")
        return scale

    @staticmethod
    def _try(call):
        from gi.repository import GLib

        try:
            return call()
        except GLib.Error:
            return None

    def keyboard(self):
        """The remote-desktop keyboard: one for the compositor's whole life."""
        if self._keyboard is None:
            env = dict(self.bare_env(), DBUS_SESSION_BUS_ADDRESS=self.bus_file.read_text().strip())
            self._keyboard = scene.KeyboardProcess(["/usr/bin/python3", str(KEYBOARD)], env, START_TIMEOUT)
        return self._keyboard

    def stop(self):
        if self._keyboard is not None:
            self._keyboard.close()
        self._close_bus()
        # The group holds the session's bus, mutter and its Xwayland.
        self._end()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Native(wayland.NativeClient):
    """The viewer on the compositor's Wayland socket, with a GLFW that has
    Wayland. The compositor closes it with its key binding, Alt+F4, and
    maximises it with another, Super+Up."""

    closings = ("Alt+F4",)
    changes = ("maximise",)

    def __init__(self, mutter, glfw_wayland):
        super().__init__(mutter, glfw_wayland)
        self.mutter = mutter

    def window(self, run):
        return self.mutter.wait_in_log(self._mark, wayland.toplevel_in_log, "the viewer's window mapped", run.process)

    def maximise(self, run):
        """The compositor's own key binding. Returns a function that, once
        the next frame is shown, gives the size it must have: what the
        compositor gave the window but for the title bar and borders that
        GLFW (3.3) or libdecor (GLFW 3.4) draws around it."""
        def check(size, logical):
            assert size == self.mutter.monitor, f"maximised to {size}, not to the monitor's {self.mutter.monitor}"
            assert all(0 <= given - shown <= DECORATIONS_AT_MOST for given, shown in zip(size, logical)), \
                f"the window shows {logical} of the {size} it was given"
        return self.configured(run, lambda: self.chord(run, "Super_L", "Up"), "maximised", check)

    def close(self, run):
        self.chord(run, "Alt_L", "F4")

    def close_by(self, run, closing):
        self.close(run)

    def shown(self, run):
        """A function that gives, once the viewer has ended, the window (title
        and logical size) and the framebuffer size with which the compositor
        showed its last frame. Asked while the viewer waits between frames:
        what it shows reaches the compositor only some frames later (GLFW 3.5
        shows no frame while the compositor is slow to ask for one)."""
        mark = self._mark

        def last():
            found = wayland.shown_in_log(self.mutter.log_since(mark))
            assert found, "the viewer's window was never shown"
            return found
        return last


class XWayland(wayland.XWaylandClient):
    """The viewer on the compositor's XWayland, GLFW on X11, with window
    requests as a pager's (EWMH, through wmctrl)."""

    closings = ("_NET_CLOSE_WINDOW",)
    changes = ("maximise",)

    def __init__(self, mutter):
        super().__init__(mutter.display)
        self.mutter = mutter

    def env(self, **extra):
        return self.mutter.x11_env(**extra)

    def _wmctrl(self, *request):
        subprocess.run(["wmctrl", "-i", *request], env=self.env(), check=True, timeout=10)

    def maximise(self, run):
        """An EWMH request. Returns a function giving the size the compositor
        gave the window, which the viewer's next frame must have."""
        return self.resized(run, lambda: self._wmctrl("-r", run.window(), "-b", "add,maximized_vert,maximized_horz"),
                            "maximised", lambda size: None)

    def close(self, run):
        self._wmctrl("-c", run.window())

    def close_by(self, run, closing):
        self.close(run)

    def shown(self, run):
        """A function that gives the window and its framebuffer size as they
        are now, while the viewer waits between frames: X11 clients draw at
        scale 1 on this compositor, which scales their windows up on a scaled
        monitor, and GLFW asks the X server for the window's size each
        frame."""
        window = self.window(run)
        return lambda: (window, (window.width, window.height))


@pytest.fixture(scope="module")
def mutter_native(tmp_path_factory, glfw_wayland):
    with Mutter(tmp_path_factory.mktemp("mutter-native"), xwayland=False) as mutter:
        yield Native(mutter, glfw_wayland)


@pytest.fixture(scope="module")
def mutter_xwayland(tmp_path_factory):
    with xwayland_client(Mutter(tmp_path_factory.mktemp("mutter-xwayland"), xwayland=True)) as desktop:
        yield desktop


# A monitor that takes scale 2: one of 1024 x 768 takes scale 1 only.
SCALED_MONITOR = (2048, 1536)
# GNOME's experimental setting that lays monitors out in logical pixels and
# so offers fractional scales.
FRACTIONAL_SCALING = "scale-monitor-framebuffer"


@contextlib.contextmanager
def client(kind, directory, glfw_wayland, **options):
    """The viewer's side of a compositor started for it: natively or through
    its XWayland."""
    mutter = Mutter(directory, xwayland=kind == "xwayland", **options)
    if kind == "native":
        with mutter:
            yield Native(mutter, glfw_wayland)
    else:
        with xwayland_client(mutter) as x11:
            yield x11


@pytest.fixture(scope="module", params=["native", "xwayland"])
def mutter_scalable(request, tmp_path_factory, glfw_wayland):
    """GNOME as it comes, on a monitor that takes scale 2."""
    with client(request.param, tmp_path_factory.mktemp(f"mutter-{request.param}-scalable"), glfw_wayland,
                monitor=SCALED_MONITOR) as desktop:
        yield desktop


@pytest.fixture(scope="module", params=["native", "xwayland"])
def mutter_fractional(request, tmp_path_factory, glfw_wayland):
    """GNOME with fractional scaling turned on."""
    with client(request.param, tmp_path_factory.mktemp(f"mutter-{request.param}-fractional"), glfw_wayland,
                monitor=SCALED_MONITOR, experimental=[FRACTIONAL_SCALING]) as desktop:
        yield desktop


@contextlib.contextmanager
def xwayland_client(mutter):
    """The XWayland client of a compositor that has just started, once its
    window manager manages the X screen."""
    with mutter, pytest.MonkeyPatch.context() as patch:
        # The tests' own X connections (python3-xlib) take the cookie from here.
        patch.setenv("XAUTHORITY", mutter.authority)
        mutter.wait_for_x_window_manager(mutter.display, START_TIMEOUT)
        # A held key stays one press (see scene.without_autorepeat).
        with scene.without_autorepeat(mutter.display):
            yield XWayland(mutter)
