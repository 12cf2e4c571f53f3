"""KDE's compositor, KWin, headless on a virtual output, with the viewer on it
the two ways a Plasma desktop runs it: natively on Wayland and through
KWin's XWayland.

Each compositor runs in a D-Bus session of its own (dbus-run-session), with a
runtime directory, Wayland socket and settings of its own under a temporary
folder (KWin saves its output layout among its settings and takes it again
at its next start), its output in a log file, and is ended through the
process group it was started in. Its XWayland listens on sockets made here
for a display number reserved here, the way a session's launcher gives them
to it.

The tests drive the window as KWin's user would, through KWin itself: KWin
scripts (JavaScript the compositor runs, loaded over D-Bus) maximise, resize,
minimise and close it and say what KWin knows of it, and keys come from
KWin's fake input protocol (fake_input_keyboard.c), which KWin takes as it
takes a keyboard of its own, key bindings and all. Through XWayland keys for
the viewer come from XTest, which KWin 6.7 takes into its seat too, from an
X client its user has allowed (XTEST_ALLOWED). The native compositor logs
the Wayland protocol it speaks (WAYLAND_DEBUG), where the tests see a
configure or a key sent to the viewer, before they let it go on.

The client objects the fixtures give stand where scene.ViewerRun takes an X
server (their env() is the viewer's environment).
"""

import atexit
import contextlib
import functools
import itertools
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
from pathlib import Path

import pytest

import scene
import wayland
from conftest import SHIMS
from wayland import ID, Window
from xvfb import X_SOCKET_DIR, ensure_x_socket_dir, private_runtime_dir, stop_group

KWIN = Path("/usr/bin/kwin_wayland")
MONITOR = (1024, 768)  # logical pixels, at any scale
KEYBOARD = SHIMS / "fake_input_keyboard"
START_TIMEOUT = 30.0
EVENT_TIMEOUT = 10.0
SERVICE = "org.kde.KWin"
SCRIPTING = "org.kde.kwin.Scripting"
# X displays from here on are the ones tried for XWayland: well clear of the
# few a desktop session takes.
FIRST_DISPLAY = 64
DISPLAYS_TRIED = 256

# XTest through the XWayland of KWin 6.7 reaches KWin as emulated input (see
# wayland.XWaylandClient), which KWin takes from an X client only once its
# user has allowed it, in a dialog it opens for the purpose; until then the
# keys wait. These settings are what the dialog saves when its user allows
# xdotool, the tests' X client for keys, for good. KWin 6.3 and 5.27 are
# handed no XTest by their Xwayland and read no such setting.
XTEST_ALLOWED = """\
[Xwayland]
XwaylandEisNoPromptApps=xdotool
"""

# Put before every script: the viewer's window among KWin's windows, by the
# process id of the client (_NET_WM_PID through XWayland). KWin 6 lists its
# windows with windowList(), 5.27 with clientList().
PRELUDE = """
function viewerWindow(pid) {
    var windows = workspace.windowList ? workspace.windowList() : workspace.clientList();
    for (var i = 0; i < windows.length; ++i)
        if (windows[i].pid === pid)
            return windows[i];
    return null;
}
function rectangle(r) {
    return [r.x, r.y, r.width, r.height];
}
function describe(w) {
    return w && {caption: w.caption, resourceClass: String(w.resourceClass), frame: rectangle(w.frameGeometry),
                 buffer: rectangle(w.bufferGeometry), minimized: w.minimized, active: w.active};
}
"""


def kwin_version(program):
    """(major, minor) of the compositor, from what it says of itself."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "XDG_RUNTIME_DIR": private_runtime_dir()}
    done = subprocess.run([str(program), "--version"], env=env, capture_output=True, text=True, timeout=30)
    found = re.search(r"kwin (\d+)\.(\d+)", done.stdout)
    assert found, f"{program} --version said {done.stdout!r} {done.stderr!r}"
    return int(found.group(1)), int(found.group(2))


@functools.lru_cache(maxsize=None)
def runnable():
    """The packaged compositor and its version, or where this machine cannot
    start it, a copy of it, made once for all the tests. Debian 12's carries
    a file capability (cap_sys_resource) that a container's bounding set may
    lack, and then the kernel refuses to run it at all; a copy has no
    capabilities, and KWin runs without them."""
    try:
        return KWIN, kwin_version(KWIN)
    except PermissionError:
        directory = tempfile.mkdtemp(prefix="varnel-kwin-")
        atexit.register(shutil.rmtree, directory, True)
        copy = Path(directory) / KWIN.name
        shutil.copyfile(KWIN, copy)
        copy.chmod(0o755)
        return copy, kwin_version(copy)


class XDisplay:
    """An X display number reserved the way X servers reserve one: its lock
    file, made only where there is none, naming a live process (this one),
    and its two listening sockets, the file /tmp/.X11-unix/XN and the
    abstract one of the same name, bound here, which the compositor hands
    to its XWayland. A number any of whose parts someone else holds is
    passed over."""

    def __init__(self):
        ensure_x_socket_dir()
        for number in range(FIRST_DISPLAY, FIRST_DISPLAY + DISPLAYS_TRIED):
            self.lock = Path(f"/tmp/.X{number}-lock")
            self.path = Path(X_SOCKET_DIR) / f"X{number}"
            self.sockets = []
            try:
                fd = os.open(self.lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
            except FileExistsError:
                continue
            with os.fdopen(fd, "w") as file:
                file.write(f"{os.getpid():10d}\n")
            try:
                for address in (str(self.path), f"\0{self.path}"):
                    listening = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    try:
                        listening.bind(address)
                    except OSError:
                        listening.close()
                        raise
                    self.sockets.append(listening)
                    listening.listen()
                    listening.set_inheritable(True)
            except OSError:
                self.release()
                continue
            self.name = f":{number}"
            return
        raise AssertionError(f"no free X display from :{FIRST_DISPLAY} to :{FIRST_DISPLAY + DISPLAYS_TRIED - 1}")

    def fds(self):
        return [listening.fileno() for listening in self.sockets]

    def release(self):
        """Gives up what was reserved: only what was made here."""
        for listening in self.sockets:
            listening.close()
        # A socket file left behind would keep the number from the next
        # server, and from any other user's for good.
        if self.sockets:
            self.path.unlink(missing_ok=True)
        self.sockets = []
        self.lock.unlink(missing_ok=True)


class KWin(wayland.LoggingCompositor):
    """One headless compositor with one virtual output of MONITOR logical
    pixels at `scale` (1 or 2), natively only or with an XWayland."""

    def __init__(self, directory, *, xwayland, scale=1):
        self._make_directory(directory, "kwin.log")
        self.scale = scale
        self.program, self.version = runnable()
        self._scripts = itertools.count()
        self._keyboard = None
        self.x_display = None

        env = self.bare_env()
        # Settings, caches and saved state of this compositor's own, new each
        # time: never the user's, and nothing left from an earlier run.
        for variable in ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"):
            path = self.directory / variable.lower()
            path.mkdir()
            env[variable] = str(path)
        env.update(# What scripts print reaches the log.
                   QT_LOGGING_RULES="kwin_scripting.debug=true",
                   # Fake input is offered to any client, not only to those
                   # whose desktop files KWin trusts.
                   KWIN_WAYLAND_NO_PERMISSION_CHECKS="1")
        command = [str(self.program), "--virtual", "--width", str(MONITOR[0]), "--height", str(MONITOR[1]),
                   "--socket", self.socket]
        if scale != 1:
            # Both take --scale, and make the output MONITOR times `scale`
            # pixels; KWin 6 then takes the scale from its saved output
            # settings, which a new compositor has none of (it works one out
            # from the output's size), so they are saved beforehand.
            command += ["--scale", str(scale)]
            if self.version >= (6, 0):
                self._save_output_settings(Path(env["XDG_CONFIG_HOME"]))
        pass_fds = ()
        if xwayland:
            self.x_display = XDisplay()
            command += ["--xwayland", "--xwayland-display", self.x_display.name]
            for fd in self.x_display.fds():
                command += ["--xwayland-fd", str(fd)]
            pass_fds = self.x_display.fds()
            (Path(env["XDG_CONFIG_HOME"]) / "kwinrc").write_text(XTEST_ALLOWED)
        else:
            env["WAYLAND_DEBUG"] = "server"
        try:
            self._start(command, env, pass_fds)
        except BaseException:
            if self.x_display is not None:
                self.x_display.release()
            raise
        try:
            self.wait(lambda: (self.runtime / self.socket).exists(), "Wayland socket", START_TIMEOUT)
            self.wait(self.bus_file.exists, "session bus", START_TIMEOUT)
            # KWin takes its name on the bus and registers its scripting
            # object there a little after it starts listening on its socket.
            self.wait(self._scripting_ready, "scripting on the session bus", START_TIMEOUT)
            if xwayland:
                self.wait_for_x_window_manager(self.x_display.name, START_TIMEOUT)
        except BaseException:
            self.stop()
            raise

    def _save_output_settings(self, config):
        """KWin 6's saved settings for its one virtual output: its mode in
        pixels and its scale."""
        pixels = [side * self.scale for side in MONITOR]
        settings = [
            {"name": "outputs", "data": [{"connectorName": "Virtual-0", "scale": self.scale,
                                          "mode": {"width": pixels[0], "height": pixels[1], "refreshRate": 60000}}]},
            {"name": "setups", "data": [{"lidClosed": False, "outputs": [
                {"enabled": True, "outputIndex": 0, "position": {"x": 0, "y": 0}, "priority": 0}]}]},
        ]
        (config / "kwinoutputconfig.json").write_text(json.dumps(settings, indent=4))

    def wait(self, check, what, timeout=EVENT_TIMEOUT):
        return scene.wait_for(check, f"{what} from KWin", timeout, self.process, self.log)

    # --- the session bus and scripts ------------------------------------

    def call(self, path, interface, method, args=None):
        from gi.repository import Gio

        return self.bus().call_sync(SERVICE, path, interface, method, args, None, Gio.DBusCallFlags.NONE,
                                    int(EVENT_TIMEOUT * 1000), None).unpack()

    def _scripting_ready(self):
        from gi.repository import GLib

        try:
            description, = self.call("/Scripting", "org.freedesktop.DBus.Introspectable", "Introspect")
        except GLib.Error:
            return False  # no one has the name yet
        return f'"{SCRIPTING}"' in description

    def script(self, body, **values):
        """Runs `body`, the body of a JavaScript function, in the compositor,
        with each of `values` a variable of its, and gives back what the
        function returns (through JSON). The script says it, with a mark of
        its own, on the compositor's output, which is the log here."""
        from gi.repository import GLib

        name = f"varnel-{next(self._scripts)}"
        assigned = "".join(f"var {key} = {json.dumps(value)};\n" for key, value in values.items())
        source = (f"{PRELUDE}\n(function () {{\n    var said;\n"
                  f"    try {{ said = {{value: (function () {{\n{assigned}{body}\n}})()}}; }}\n"
                  f"    catch (error) {{ said = {{error: String(error)}}; }}\n"
                  f"    print({json.dumps(name)} + ' ' + JSON.stringify(said));\n"
                  f"}})();\n")
        path = self.directory / f"{name}.js"
        path.write_text(source)
        mark = self.log_mark()
        number, = self.call("/Scripting", SCRIPTING, "loadScript", GLib.Variant("(ss)", (str(path), name)))
        assert number >= 0, f"KWin would not load {path}"
        # The script's object: /Scripting/ScriptN since KWin 6, /N before.
        self.call(f"/Scripting/Script{number}" if self.version >= (6, 0) else f"/{number}", "org.kde.kwin.Script",
                  "run")
        try:
            said = self.wait(lambda: re.search(rf"^js: {re.escape(name)} (.*)$", self.log_since(mark), re.M),
                             f"the answer of {path.name}")
        finally:
            self.call("/Scripting", SCRIPTING, "unloadScript", GLib.Variant("(s)", (name,)))
        answer = json.loads(said.group(1))
        assert "error" not in answer, f"{path.name} failed in KWin: {answer['error']}"
        return answer.get("value")

    def viewer_window(self, process, timeout=EVENT_TIMEOUT):
        """What KWin knows of the window of a client process, once it has one."""
        def found():
            assert process.poll() is None, f"the viewer ended with {process.returncode} before its window appeared"
            return self.script("return describe(viewerWindow(pid));", pid=process.pid)
        return self.wait(found, "the viewer's window", timeout)

    def act(self, process, action, **values):
        """Runs `action`, a script statement on `w`, the viewer's window."""
        answer = self.script("var w = viewerWindow(pid);\nif (!w) return 'no window';\n" + action
                             + "\nreturn describe(w);", pid=process.pid, **values)
        assert answer != "no window", f"KWin has no window of process {process.pid}"
        return answer

    # --- clients -----------------------------------------------------------

    def keyboard(self):
        """The fake input keyboard, one for the compositor's whole life. It
        must be there before the viewer's window is: it brings the seat a
        pointer too, and the Wayland build of GLFW 3.3 crashes when its
        window's seat gains one."""
        if self._keyboard is None:
            if not KEYBOARD.is_file():
                pytest.fail(f"{KEYBOARD} is missing: configure with -DVARNEL_BUILD_TESTS=ON")
            env = dict(self.bare_env(), WAYLAND_DISPLAY=self.socket)
            self._keyboard = scene.KeyboardProcess([str(KEYBOARD)], env, START_TIMEOUT)
        return self._keyboard

    def stop(self):
        if self._keyboard is not None:
            self._keyboard.close()
        self._close_bus()
        # The group holds the session's bus, KWin and its XWayland, which
        # outlive dbus-run-session a little as they shut down.
        stop_group(self.process)
        if self.x_display is not None:
            self.x_display.release()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


TOPLEVEL_CONFIGURE = re.compile(rf"-> xdg_toplevel{ID}\d+\.configure\((\d+), (\d+),")
SURFACE_CONFIGURE = re.compile(rf"-> xdg_surface{ID}\d+\.configure\((\d+)\)")


def configure_in_log(text):
    """The size of the first xdg_toplevel configure in this stretch of the
    protocol log that gives one (0 x 0 leaves the size to the client), and
    the serial of the xdg_surface configure that ends it."""
    for sized in TOPLEVEL_CONFIGURE.finditer(text):
        size = (int(sized.group(1)), int(sized.group(2)))
        if size != (0, 0):
            end = SURFACE_CONFIGURE.search(text, sized.end())
            return end and (size, end.group(1))
    return None


# The sizes KWin's resizes leave the viewer, as a resize with the mouse would.
RESIZES = {"taller": (500, 700), "wider": (1000, 400)}


class KWinActions:
    """What KWin does to the viewer's window as its title bar's buttons and
    its key bindings do: close it (its close button, and Alt+F4), resize
    it, maximise it, minimise it and show it again. A subclass gives
    alt_f4, resize and maximise."""

    closings = ("close request", "Alt+F4")
    changes = (*RESIZES, "maximise")

    def close(self, run):
        self.kwin.act(run.process, "w.closeWindow();")

    def close_by(self, run, closing):
        if closing == "Alt+F4":
            self.alt_f4(run)
        else:
            self.close(run)

    def minimise(self, run):
        """Returns what KWin then knows of the window."""
        return self.kwin.act(run.process, "w.minimized = true;")

    def unminimise(self, run):
        return self.kwin.act(run.process, "w.minimized = false;")

    def hide(self, run):
        """Minimised, once KWin has mapped it. Left minimised with a GLFW whose
        swap waits (3.3, 3.4), the native viewer answers no pings: KWin
        5.27 ends it itself, with SIGTERM, about 2 s after a close request;
        KWin 6 marks it as not responding. Shown again within a second, it
        closes normally."""
        self.window(run)
        self.minimise(run)

    def show(self, run):
        self.unminimise(run)

    def taller(self, run):
        return self.resize(run, *RESIZES["taller"])

    def wider(self, run):
        return self.resize(run, *RESIZES["wider"])


class Native(KWinActions, wayland.NativeClient):
    """The viewer on the compositor's Wayland socket: the installed GLFW where
    it has Wayland (3.4), else Debian's Wayland build of GLFW 3.3."""

    def __init__(self, kwin, glfw_wayland):
        super().__init__(kwin, glfw_wayland)
        self.kwin = kwin
        # Natively the viewer draws at the output's scale.
        self.scale = kwin.scale

    def window(self, run):
        """The title KWin shows and the size of the window's surface, in
        logical pixels, once KWin has mapped it."""
        found = self.kwin.viewer_window(run.process)
        _, _, width, height = found["buffer"]
        return Window(found["caption"], width, height)

    def alt_f4(self, run):
        """KWin's own key binding for closing the active window."""
        self.chord(run, "Alt_L", "F4")

    def _configured(self, run, mark, what):
        """Waits for the configure KWin sends the viewer after `mark` and for
        it to reach the viewer's socket. Returns the size it gives and a
        function that, once the next frame is shown, gives the size that
        frame must have: that size at the output's scale."""
        size, serial = self.kwin.wait_in_log(mark, configure_in_log, f"the {what} size sent to the viewer",
                                             run.process)
        self.kwin.delivered()

        def pixels():
            acked = re.search(rf"xdg_surface{ID}\d+\.ack_configure\({serial}\)", self.kwin.log_since(mark))
            assert acked, f"the viewer never took the {what} size {size}"
            return tuple(side * self.kwin.scale for side in size)
        return size, pixels

    def maximise(self, run):
        """KWin's maximise, as its title bar's button does it. Returns a
        function that, once the next frame is shown, gives the size it must
        have."""
        mark = self.kwin.log_mark()
        self.kwin.act(run.process, "w.setMaximize(true, true);")
        size, pixels = self._configured(run, mark, "maximised")
        # Maximised, the window has the output's width and its height but for
        # KWin's title bar.
        assert size[0] == MONITOR[0] and MONITOR[1] - TITLE_BAR_AT_MOST <= size[1] < MONITOR[1], \
            f"maximised to {size} on a {MONITOR} output"
        return pixels

    def resize(self, run, width, height):
        """KWin gives the window a frame that leaves `width` x `height` for
        the viewer, as a resize with the mouse would."""
        before = self.window(run)
        mark = self.kwin.log_mark()
        self.kwin.act(run.process, RESIZE, width=width, height=height, client=[before.width, before.height])
        size, pixels = self._configured(run, mark, "new")
        assert size == (width, height), f"KWin gave the viewer {size} for a resize to {(width, height)}"
        return pixels



# A frame, where the window's is now, that leaves the viewer `width` x
# `height`: KWin's decorations take the frame's size less `client`, the
# viewer's size now (in logical pixels: an X window's size is that at
# scale 1 only).
RESIZE = """
var frame = w.frameGeometry;
w.frameGeometry = {x: frame.x, y: frame.y, width: width + frame.width - client[0],
                   height: height + frame.height - client[1]};
"""
# Breeze's title bar, and its borders, where the window has them.
TITLE_BAR_AT_MOST = 64


class XWayland(KWinActions, wayland.XWaylandClient):
    """The viewer on the compositor's XWayland, with GLFW's X11 platform,
    which draws in the X server's pixels whatever KWin's scale."""

    def __init__(self, kwin):
        super().__init__(kwin.x_display.name)
        self.kwin = kwin
        # KWin's key bindings take keys from KWin's own seat only, which
        # XTest's reach only where Xwayland passes them on to KWin (see
        # wayland.XWaylandClient).
        self.keyboard = kwin.keyboard()

    def window(self, run):
        """The title and size of the X window, once KWin has mapped it."""
        self.kwin.viewer_window(run.process)
        return super().window(run)

    def alt_f4(self, run):
        self._focused(run)
        wayland.play(self.keyboard, "Alt_L", "F4")

    def _resized(self, run, changed, what):
        """Waits until the X server has the X window at its new size: KWin
        resizes it over a connection of its own, and until the server has
        done so the viewer would read the old size. Returns a function
        giving that size, which the next frame must have."""
        def now():
            size = self.size(run)
            return size if changed(size) else None
        after = scene.wait_for(now, f"the {what} X window", EVENT_TIMEOUT, run.process)
        return lambda: after

    def maximise(self, run):
        before = self.size(run)
        self.kwin.act(run.process, "w.setMaximize(true, true);")
        return self._resized(run, lambda now: now != before, "maximised")

    def resize(self, run, width, height):
        self.kwin.act(run.process, RESIZE, width=width, height=height, client=self.size(run))
        return self._resized(run, lambda now: now == (width, height), f"{width} x {height}")

    def framebuffer(self, run, logical):
        """An X11 client draws in the X server's pixels, whatever KWin's
        scale: the X window's size."""
        return self.size(run)


@contextlib.contextmanager
def client(kind, directory, glfw_wayland, scale=1):
    """A compositor started for the viewer, and the viewer's side of it:
    natively or through its XWayland."""
    with KWin(directory, xwayland=kind == "xwayland", scale=scale) as kwin:
        if kind == "native":
            yield Native(kwin, glfw_wayland)
        else:
            # A held key stays one press (see scene.without_autorepeat).
            with scene.without_autorepeat(kwin.x_display.name):
                yield XWayland(kwin)


@pytest.fixture(scope="module")
def kwin_native(tmp_path_factory, glfw_wayland):
    with client("native", tmp_path_factory.mktemp("kwin-native"), glfw_wayland) as desktop:
        yield desktop


@pytest.fixture(scope="module")
def kwin_xwayland(tmp_path_factory, glfw_wayland):
    with client("xwayland", tmp_path_factory.mktemp("kwin-xwayland"), glfw_wayland) as desktop:
        yield desktop


@pytest.fixture(scope="module")
def kwin_native_scale_2(tmp_path_factory, glfw_wayland):
    with client("native", tmp_path_factory.mktemp("kwin-native-scale-2"), glfw_wayland, scale=2) as desktop:
        yield desktop


@pytest.fixture(scope="module")
def kwin_xwayland_scale_2(tmp_path_factory, glfw_wayland):
    with client("xwayland", tmp_path_factory.mktemp("kwin-xwayland-scale-2"), glfw_wayland, scale=2) as desktop:
        yield desktop
