"""The X window managers of Debian's desktops, one row each, and one of them
at a time on a private X server of its own.

Each row says what a session of that desktop runs: the Debian package and the
command, what it needs beside it, its own key binding for closing the
focused window, whether it tiles windows rather than stacking them, and what
it offers to do with a window (_NET_WM_ALLOWED_ACTIONS). A window manager
runs with its defaults, never a user's settings: its home, configuration,
cache, data and runtime directories are private to the run, and its
GSettings are kept in a file there. It runs in a D-Bus session of its own,
as in a desktop session (dbus-run-session: the bus starts the services it
asks for, Xfce's settings store, KDE's key-binding daemon, the accessibility
bus), all in one process group, which is ended by its id. It is ready once it
has taken the screen over (it owns the ICCCM manager selection WM_S0 and
names itself through _NET_SUPPORTING_WM_CHECK) and whatever else its row
waits for.
"""

import configparser
import random
import re
import shlex
import shutil
import subprocess
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

import pytest
from Xlib import X, XK
from Xlib.ext import xtest
from Xlib.protocol import event

import xwin
from conftest import BUILD, SOFTWARE_GL
from xvfb import session_env, stop_group

START_TIMEOUT = 30.0
# Where make test unpacks the window managers whose packages are not installed.
UNPACKED = BUILD / "window-managers"
# What a stacking window manager offers to do with the viewer's window: what
# its size hints allow (a fixed-size window could be neither resized nor
# maximised), and closing it.
STACKING_ACTIONS = frozenset({"RESIZE", "MAXIMIZE_HORZ", "MAXIMIZE_VERT", "FULLSCREEN", "MINIMIZE", "CLOSE"})
AUTOSTART = Path("/etc/xdg/autostart")


@dataclass(frozen=True)
class WindowManager:
    name: str
    package: str
    # As the session starts it; a word may be a function that gives it when
    # the session starts (a file of an unpacked package's).
    command: tuple
    close_keys: str  # its own binding, as xdotool names the keys
    tiles: bool = False
    minimises: bool = True
    offers: frozenset = STACKING_ACTIONS
    # Depends on zenity, which pulls in a web engine on Debian 12 for
    # dialogs that a headless session never shows: make test installs the
    # package's other dependencies and unpacks the package itself.
    unpacked: bool = False
    # Writes the settings the window manager needs into its private
    # configuration directory.
    configure: Optional[Callable[[Path], None]] = None
    # XDG autostart entries of its desktop's session that the session
    # starts before it, where the release has them.
    autostart: tuple = ()
    # What else it must have done before the tests go on, given the session
    # and a connection to its X server.
    ready: Optional[Callable[["Session", object], bool]] = field(default=None, compare=False)
    # A round trip through the manager, given a connection to its X server:
    # once it returns, the server has carried out every request the manager
    # made before. A tiling manager needs one: it lays a new window out in
    # several requests, which a client reading them may find half done.
    synchronise: Optional[Callable[[object], None]] = field(default=None, compare=False)

    def argv(self):
        program, *arguments = self.command
        if self.unpacked:
            program = str(UNPACKED / self.package / "usr/bin" / program)
        if shutil.which(program) is None:
            pytest.fail(f"{program} is missing: make test {'unpacks' if self.unpacked else 'installs'} "
                        f"the package {self.package}")
        return [program, *(word() if callable(word) else word for word in arguments)]


def unpacked_file(package, pattern):
    """The one file of an unpacked package's that matches `pattern`."""
    tree = UNPACKED / package
    found = sorted(tree.glob(pattern))
    if len(found) != 1:
        pytest.fail(f"{pattern} matches {found or 'nothing'} in {tree}, where make test unpacks {package}")
    return found[0]


def i3_configuration(config):
    """i3 with the configuration Debian ships, as a user has it once its
    first-start wizard has copied it: without one of the user's own, the
    wizard opens over the first window and takes the keyboard."""
    (config / "i3").mkdir()
    shutil.copyfile("/etc/i3/config", config / "i3/config")


def i3_bar_docked(session, dpy):
    """Whether i3's bar has taken its edge of the screen (it reserves it with
    _NET_WM_STRUT_PARTIAL a little after i3 starts): until then a window is
    tiled over the whole screen, and shrinks when the bar comes."""
    return xwin.work_area(dpy)[3] < dpy.screen().height_in_pixels


def i3_synchronise(dpy, timeout=START_TIMEOUT):
    """i3's sync protocol: i3 answers an I3_SYNC client message sent to the
    root window by sending it back to the window it names, after every
    request of its own made before it."""
    root = dpy.screen().root
    window = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
    sync = dpy.intern_atom("I3_SYNC")
    token = random.getrandbits(31)
    root.send_event(event.ClientMessage(window=root, client_type=sync, data=(32, [window.id, token, 0, 0, 0])),
                    event_mask=X.SubstructureRedirectMask)
    dpy.flush()

    def answered(received):
        return (received.type == X.ClientMessage and received.window.id == window.id
                and received.client_type == sync and received.data[1][1] == token)

    try:
        xwin.wait_for_event(dpy, answered, "i3's answer to I3_SYNC", timeout)
    finally:
        window.destroy()
        dpy.flush()


def kwin_close_bound(session, dpy):
    """Whether KDE's key-binding daemon holds KWin's binding for closing a
    window: KWin hands its bindings to the daemon over the bus after it has
    taken the screen, and the daemon grabs the keys as it takes each."""
    from gi.repository import Gio, GLib

    try:
        names, = session.bus().call_sync("org.kde.kglobalaccel", "/component/kwin", "org.kde.kglobalaccel.Component",
                                         "shortcutNames", None, None, Gio.DBusCallFlags.NONE, 2000, None).unpack()
    except GLib.Error:
        return False  # the daemon or KWin's bindings not there yet
    return "Window Close" in names


def muffin_plugin():
    """Where the unpacked muffin's plugin is, as its option says it
    (--mutter-plugin up to muffin 6.4, --muffin-plugin since)."""
    program = UNPACKED / "muffin/usr/bin/muffin"
    usage = subprocess.run([str(program), "--help"], capture_output=True, text=True, timeout=30).stdout
    option = re.search(r"--mu\w+-plugin", usage)
    assert option, f"{program} --help names no plugin option:\n{usage}"
    return f"{option.group(0)}={unpacked_file('muffin', 'usr/lib/*/muffin/plugins/libdefault.so')}"


WINDOW_MANAGERS = [
    # LXDE's
    WindowManager("openbox", "openbox", ("openbox", "--sm-disable"), "alt+F4"),
    # Xfce's
    WindowManager("xfwm4", "xfwm4", ("xfwm4", "--replace"), "alt+F4"),
    # MATE's; it needs the settings schemas of MATE's settings daemon
    # (mate-settings-daemon-common), without which it aborts.
    WindowManager("marco", "marco", ("marco", "--replace"), "alt+F4", unpacked=True),
    # GNOME Flashback's
    WindowManager("metacity", "metacity", ("metacity", "--replace"), "alt+F4", unpacked=True),
    # Cinnamon's; it needs the settings schemas of Cinnamon's settings
    # daemon (cinnamon-settings-daemon), without which it aborts, and its
    # plugin is looked for where an install would put it.
    WindowManager("muffin", "muffin", ("muffin", "--replace", "--x11", muffin_plugin), "alt+F4", unpacked=True),
    # KDE Plasma's on X11. Its key bindings are KDE's key-binding daemon's
    # (libkf5globalaccel-bin on Debian 12, kglobalacceld since), which
    # Plasma 6 sessions start first and Plasma 5's bus starts when KWin asks
    # for it; without it Alt+F4 does nothing. Its title bars are Breeze's
    # (kwin-style-breeze), without which it draws none.
    WindowManager("kwin_x11", "kwin-x11", ("kwin_x11", "--replace"), "alt+F4", autostart=("kglobalacceld.desktop",),
                  ready=kwin_close_bound),
    # A tiling one: every window takes its share of the screen at once, and
    # there is no maximising or minimising.
    WindowManager("i3", "i3-wm", ("i3",), "alt+shift+q", tiles=True, minimises=False, offers=frozenset(),
                  configure=i3_configuration, ready=i3_bar_docked, synchronise=i3_synchronise),
]


def autostart_command(entry):
    """The command of an XDG autostart entry of this machine's, or None."""
    path = AUTOSTART / entry
    if not path.is_file():
        return None
    desktop = configparser.ConfigParser(interpolation=None)
    desktop.read(path, encoding="utf-8")
    return shlex.split(desktop["Desktop Entry"]["Exec"])


def first_key(dpy):
    """Types one key that nothing acts on through XTest, the keyboard the
    tests type with. The first key from a device that the server has not
    taken keys from yet makes it tell every client of a new keyboard, and a
    client that grabs its key bindings anew on that (KDE's key-binding
    daemon) misses keys meanwhile: a keyboard of a desktop has been in use
    long before its first key binding."""
    code = dpy.keysym_to_keycode(XK.string_to_keysym("Shift_L"))
    xtest.fake_input(dpy, X.KeyPress, code)
    xtest.fake_input(dpy, X.KeyRelease, code)
    dpy.sync()


class Session:
    """One window manager of WINDOW_MANAGERS managing `xserver`, in a
    directory of its own."""

    def __init__(self, manager, xserver, directory, timeout=START_TIMEOUT):
        self.manager = manager
        self.xserver = xserver
        directory = Path(directory)
        self.log = directory / f"{manager.name}.log"
        self.bus_file = directory / "bus-address"
        self._bus = None
        private = {name: directory / name.lower()
                   for name in ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME")}
        for path in private.values():
            path.mkdir(parents=True, exist_ok=True)
        runtime = directory / "runtime"
        runtime.mkdir(mode=0o700)
        env = {k: v for k, v in session_env({"DISPLAY": xserver.display}).items() if k != "LD_PRELOAD"}
        env.update(SOFTWARE_GL, XDG_RUNTIME_DIR=str(runtime), GSETTINGS_BACKEND="keyfile",
                   **{name: str(path) for name, path in private.items()})
        if manager.configure is not None:
            manager.configure(private["XDG_CONFIG_HOME"])
        before = [command for command in map(autostart_command, manager.autostart) if command]
        # The session's bus address goes to bus_file, renamed into place so
        # that it is never read half written.
        script = ('echo "$DBUS_SESSION_BUS_ADDRESS" > "$0.partial" && mv "$0.partial" "$0" && '
                  + "".join(f"{shlex.join(command)} & " for command in before) + 'exec "$@"')
        argv = manager.argv()

        dpy = xwin.connect(xserver.display)
        try:
            first_key(dpy)
            root = dpy.screen().root
            # Watching the root before it starts, so that its claim cannot slip by.
            root.change_attributes(event_mask=X.PropertyChangeMask)
            dpy.sync()
            in_session = ["sh", "-c", script, str(self.bus_file), *argv]
            with open(self.log, "wb") as log:
                self.process = subprocess.Popen(["dbus-run-session", "--", *in_session], env=env,
                                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                                start_new_session=True)
            try:
                xwin.wait_for(dpy, lambda: self._ready(dpy), f"{manager.name} managing the screen", timeout,
                              process=self.process)
            except AssertionError as error:
                self.stop()
                raise AssertionError(f"{error}\n{manager.name}'s output:\n{self.output()}") from None
        finally:
            dpy.close()

    def _ready(self, dpy):
        return xwin.manages_screen(dpy) and (self.manager.ready is None or self.manager.ready(self, dpy))

    def bus(self):
        """A connection to the session's bus, kept for the session's life."""
        if self._bus is None:
            from gi.repository import Gio

            flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
            self._bus = Gio.DBusConnection.new_for_address_sync(self.bus_file.read_text().strip(), flags, None, None)
        return self._bus

    def output(self):
        return self.log.read_text(errors="replace")

    def stop(self):
        if self._bus is not None:
            self._bus.close(None, None, None)  # without waiting: the bus goes with the session
            self._bus = None
        stop_group(self.process)
