"""Wayland as the tests see it: a round trip to a compositor over the wire
protocol itself, and what a compositor's protocol log (WAYLAND_DEBUG=server)
says of the viewer's window.

A compositor posts events to its clients as it handles requests and writes
them to the clients' sockets later, all clients at once, before it next waits
for requests. So once it has answered a request of a connection of the
tests' own, every event it posted to the viewer before that request came in
is in the viewer's socket too, ready for its next poll: this is how a test
knows that a configure or a key it saw in the compositor's log has reached
the viewer, without guessing a delay.
"""

import contextlib
import os
import re
import signal
import socket
import struct
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

from Xlib import X
from Xlib.ext import xtest

import scene
import xwin
from conftest import client_env
from xvfb import SESSION_VARIABLES

DISPLAY_ID = 1
# wl_display's requests and events, wl_registry's and wl_callback's.
SYNC, GET_REGISTRY = 0, 1
ERROR = 0
BIND = 0
GLOBAL = 0
DONE = 0
HEADER = struct.Struct("=IHH")  # object id, opcode, message size in bytes
UINT = struct.Struct("=I")
DELIVERY_TIMEOUT = 10.0
# The name of the socket every compositor of the tests' listens on, in a
# runtime directory of its own.
SOCKET = "wayland-varnel"


def pack(*args):
    """Request arguments on the wire: integers as 32-bit words (object ids,
    new ids, uints), strings with their length and NUL, padded to a word."""
    words = b""
    for arg in args:
        if isinstance(arg, str):
            text = arg.encode() + b"\0"
            words += UINT.pack(len(text)) + text + b"\0" * (-len(text) % 4)
        else:
            words += UINT.pack(arg)
    return words


def unpack_string(payload, at=0):
    """The string at `at` of an event's arguments, and where the next one starts."""
    length, = UINT.unpack_from(payload, at)
    text = payload[at + 4:at + 4 + length - 1].decode(errors="replace")
    return text, at + 4 + length + (-length % 4)


class Connection:
    """A client connection of the tests' own to the compositor's socket at
    `path`, speaking the wire protocol itself: requests as they go, events
    as they come, to whichever handler a sync is given."""

    def __init__(self, path, timeout=DELIVERY_TIMEOUT):
        self.path = path
        self.timeout = timeout
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.settimeout(timeout)
        self.socket.connect(str(path))
        self._next_id = DISPLAY_ID + 1
        self._received = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.socket.close()

    def new_id(self):
        made, self._next_id = self._next_id, self._next_id + 1
        return made

    def request(self, sender, opcode, *args):
        payload = pack(*args)
        self.socket.sendall(HEADER.pack(sender, opcode, HEADER.size + len(payload)) + payload)

    def sync(self, handle=lambda sender, opcode, payload: None):
        """Asks for a wl_display.sync and hands every event that comes before
        its callback's done to `handle`: once it is done, the compositor has
        handled every request sent before it."""
        callback = self.new_id()
        self.request(DISPLAY_ID, SYNC, callback)
        deadline = time.monotonic() + self.timeout
        while True:
            while len(self._received) >= HEADER.size:
                sender, opcode, size = HEADER.unpack_from(self._received)
                if len(self._received) < size:
                    break
                payload, self._received = self._received[HEADER.size:size], self._received[size:]
                if (sender, opcode) == (callback, DONE):
                    return
                if (sender, opcode) == (DISPLAY_ID, ERROR):
                    raise AssertionError(f"the compositor at {self.path} refused a request: "
                                         f"{unpack_string(payload, 8)[0]}")
                handle(sender, opcode, payload)
            self.socket.settimeout(max(0.0, deadline - time.monotonic()))
            chunk = self.socket.recv(4096)
            if not chunk:
                raise AssertionError(f"the compositor at {self.path} closed the connection before answering a sync")
            self._received += chunk

    def bind(self, interface, version):
        """Binds the compositor's global of that interface, at `version` or
        the compositor's own if older. Returns its new id."""
        registry = self.new_id()
        self.request(DISPLAY_ID, GET_REGISTRY, registry)
        offered = {}

        def listed(sender, opcode, payload):
            if (sender, opcode) == (registry, GLOBAL):
                name, = UINT.unpack_from(payload)
                named, at = unpack_string(payload, 4)
                offered[named] = name, UINT.unpack_from(payload, at)[0]
        self.sync(listed)
        assert interface in offered, f"the compositor at {self.path} offers no {interface}"
        name, newest = offered[interface]
        bound = self.new_id()
        self.request(registry, BIND, name, interface, min(version, newest), bound)
        return bound


def roundtrip(path, timeout=DELIVERY_TIMEOUT):
    """Connects to the compositor's socket at `path`, asks it for a
    wl_display.sync and waits for the callback's done event."""
    with Connection(path, timeout) as connection:
        connection.sync()


# wlr foreign toplevel management, what task bars on wlroots compositors use:
# the manager's event that announces a window's handle, the handle's event
# that gives its title, and its requests.
TOPLEVEL_MANAGER = "zwlr_foreign_toplevel_manager_v1"
TOPLEVEL = 0
TITLE = 0
TOPLEVEL_REQUESTS = {"maximise": 0, "unmaximise": 1, "close": 5, "full screen": 8, "leave full screen": 9}
# set_fullscreen's output: none, the compositor's choice.
ANY_OUTPUT = 0


def toplevel_request(path, title, request, timeout=DELIVERY_TIMEOUT):
    """Asks the compositor at `path`, as a task bar would, for `request` (of
    TOPLEVEL_REQUESTS) on its one window titled `title`, once it lists one;
    returns once the compositor has handled it. A compositor lists an X
    window only once it has matched it with its XWayland surface, a little
    after the X server has mapped it."""
    deadline = time.monotonic() + timeout
    while True:
        with Connection(path) as connection:
            manager = connection.bind(TOPLEVEL_MANAGER, 3)
            titles = {}

            def announced(sender, opcode, payload):
                if (sender, opcode) == (manager, TOPLEVEL):
                    titles[UINT.unpack_from(payload)[0]] = None
                elif sender in titles and opcode == TITLE:
                    titles[sender] = unpack_string(payload)[0]
            connection.sync(announced)
            handles = [handle for handle, named in titles.items() if named == title]
            assert len(handles) <= 1, f"the compositor lists {len(handles)} windows titled {title!r}"
            if handles:
                opcode = TOPLEVEL_REQUESTS[request]
                connection.request(handles[0], opcode, *([ANY_OUTPUT] if request == "full screen" else []))
                connection.sync()
                return
        assert time.monotonic() < deadline, f"the compositor lists no window titled {title!r} after {timeout} s"
        time.sleep(0.02)


# --- the protocol log ------------------------------------------------------

@dataclass
class Window:
    """A window as the compositor has it: its title and logical size."""
    title: str
    width: int
    height: int


# libwayland writes an object as interface@id up to 1.22 (Debian 12) and as
# interface#id since (Debian 13).
ID = "[@#]"
TOPLEVEL_CONFIGURE = re.compile(rf"-> xdg_toplevel{ID}\d+\.configure\((\d+), (\d+),")
SURFACE_CONFIGURE = re.compile(rf"-> xdg_surface{ID}\d+\.configure\((\d+)\)")


def toplevel_surface(text):
    """The title of the last xdg_toplevel made in this stretch of the
    protocol log, and the id of its wl_surface; None before there is one."""
    titles = re.findall(rf'xdg_toplevel{ID}(\d+)\.set_title\("(.*)"\)', text)
    if not titles:
        return None
    toplevel, title = titles[-1]
    xdg_surface = re.findall(rf"xdg_surface{ID}(\d+)\.get_toplevel\(new id xdg_toplevel{ID}{toplevel}\)", text)[-1]
    surface = re.findall(rf"get_xdg_surface\(new id xdg_surface{ID}{xdg_surface}, wl_surface{ID}(\d+)\)", text)[-1]
    return title, surface


def shown_size(text, surface, at):
    """The logical and pixel size of what the wl_surface shows from the
    attach that starts at `at` of the protocol log: the buffer's size, and
    the destination of the surface's viewport where it has one (GLFW 3.4
    draws at a fractional scale that way), else the buffer's size divided
    by the surface's buffer scale."""
    buffer = re.match(rf"wl_surface{ID}{surface}\.attach\(wl_buffer{ID}(\d+)", text[at:]).group(1)
    # Ids are handed out again once freed: the buffer made last before the attach.
    sizes = re.findall(rf"create_buffer\(new id wl_buffer{ID}{buffer}, \d+, (\d+), (\d+),", text[:at])
    assert sizes, f"wl_buffer {buffer} on the window was not made from shared memory"
    pixels = tuple(map(int, sizes[-1]))
    viewports = re.findall(rf"get_viewport\(new id wp_viewport{ID}(\d+), wl_surface{ID}{surface}\)", text[:at])
    destinations = re.findall(rf"wp_viewport{ID}{viewports[-1]}\.set_destination\((-?\d+), (-?\d+)\)",
                              text[:at]) if viewports else []
    if destinations and destinations[-1] != ("-1", "-1"):
        return tuple(map(int, destinations[-1])), pixels
    scales = re.findall(rf"wl_surface{ID}{surface}\.set_buffer_scale\((\d+)\)", text[:at])
    scale = int(scales[-1]) if scales else 1
    return (pixels[0] // scale, pixels[1] // scale), pixels


def attaches(text, surface):
    return [match.start() for match in re.finditer(rf"wl_surface{ID}{surface}\.attach\(wl_buffer", text)]


def shown_in_log(text):
    """The title and logical size of the window that this stretch of the
    protocol log shows mapped, and the size in pixels of what it shows, from
    the buffer last attached to its xdg_toplevel's surface. None until then."""
    title, surface = toplevel_surface(text) or (None, None)
    shown = attaches(text, surface) if title is not None else []
    if not shown:
        return None
    (width, height), pixels = shown_size(text, surface, shown[-1])
    return Window(title, width, height), pixels


def toplevel_in_log(text):
    """The title and logical size of the window that this stretch of the
    protocol log shows mapped. None until then."""
    shown = shown_in_log(text)
    return shown and shown[0]


def keyboard_focus_in_log(text):
    """Whether the keyboard's focus last went to the toplevel's surface."""
    _, surface = toplevel_surface(text) or (None, None)
    moves = re.findall(rf"-> wl_keyboard{ID}\d+\.(enter|leave)\(\d+, wl_surface{ID}(\d+)", text)
    return surface is not None and bool(moves) and moves[-1] == ("enter", surface)

def told_scale(text):
    """The scale this stretch of the protocol log shows the compositor told
    the toplevel's surface to draw at, as a Wayland client hears it:
    ("fractional", n) for n/120 through wp_fractional_scale_v1 where the
    client asked for that (GLFW 3.4 does), else ("integer", n), the scale of
    the output once the surface has entered one. None before either."""
    _, surface = toplevel_surface(text) or (None, None)
    if surface is None:
        return None
    fractional = re.findall(rf"get_fractional_scale\(new id wp_fractional_scale_v1{ID}(\d+), wl_surface{ID}{surface}\)",
                            text)
    if fractional:
        scales = re.findall(rf"-> wp_fractional_scale_v1{ID}{fractional[-1]}\.preferred_scale\((\d+)\)", text)
        return ("fractional", int(scales[-1])) if scales else None
    entered = re.search(rf"-> wl_surface{ID}{surface}\.enter\(wl_output", text)
    scales = re.findall(rf"-> wl_output{ID}\d+\.scale\((\d+)\)", text)
    return ("integer", int(scales[-1])) if entered and scales else None


def framebuffer(logical, told):
    """The buffer size a client draws a surface of `logical` size at, for a
    scale as told_scale gives it."""
    kind, scale = told
    if kind == "fractional":
        return tuple(side * scale // 120 for side in logical)
    return tuple(side * scale for side in logical)


# --- a compositor that logs its protocol, and the viewer natively on it ------

class LoggingCompositor:
    """A compositor of the tests' own, in a D-Bus session of its own, and what
    the tests read of it: the Wayland protocol it speaks, which it logs
    (WAYLAND_DEBUG=server) with the rest of its output to `log`, and its bus.
    A subclass gives wait() and keyboard()."""

    socket = SOCKET

    def _make_directory(self, directory, log):
        """Where it keeps what is its own: a runtime directory of its user's
        alone (mode 700, as a session's is), its log and its bus address."""
        self.directory = Path(directory)
        self.runtime = self.directory / "runtime"
        self.runtime.mkdir(mode=0o700)
        self.log = self.directory / log
        self.bus_file = self.directory / "bus-address"
        self._bus = None

    def bare_env(self):
        """The environment of a program of the compositor's own: none of the
        session the tests may run in, its runtime directory."""
        env = {k: v for k, v in os.environ.items() if k not in (*SESSION_VARIABLES, "LD_PRELOAD")}
        env["XDG_RUNTIME_DIR"] = str(self.runtime)
        return env

    def _start(self, command, env, pass_fds=()):
        """Starts the compositor in a D-Bus session of its own, in a process
        group of its own through which it is ended, its output in the log.
        The session's bus address goes to bus_file, renamed into place so
        that it is never read half written."""
        in_session = ["sh", "-c", 'echo "$DBUS_SESSION_BUS_ADDRESS" > "$0.partial" && mv "$0.partial" "$0" '
                      '&& exec "$@"', str(self.bus_file), *command]
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen(["dbus-run-session", "--", *in_session], env=env,
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                            start_new_session=True, pass_fds=pass_fds)

    def bus(self):
        """A connection to the compositor's session bus, kept for its life."""
        if self._bus is None:
            from gi.repository import Gio

            flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
            self._bus = Gio.DBusConnection.new_for_address_sync(self.bus_file.read_text().strip(), flags, None, None)
        return self._bus

    def wait_for_x_window_manager(self, display, timeout):
        """Waits until the compositor's XWayland at `display` answers and the
        compositor names itself there as its window manager."""
        def connected():
            try:
                return xwin.connect(display)
            except Exception:  # python-xlib raises several kinds before the server listens
                return None
        dpy = self.wait(connected, "XWayland answering", timeout)
        try:
            self.wait(lambda: xwin.window_manager_name(dpy) is not None, "window manager on XWayland", timeout)
        finally:
            dpy.close()

    def _close_bus(self):
        if self._bus is not None:
            self._bus.close(None, None, None)  # without waiting: the bus goes with the compositor
            self._bus = None

    def _end(self):
        """Ends the compositor through its process group, which holds the
        session's bus, the compositor, the clients it started and its
        XWayland: asks, then makes it."""
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()

    def wayland_env(self, **extra):
        return client_env({"WAYLAND_DISPLAY": self.socket, "XDG_RUNTIME_DIR": str(self.runtime)}, **extra)

    def delivered(self):
        """Returns once every event the compositor has logged so far is in
        its client's socket: it logs an event as it posts it and writes it
        out later (see roundtrip)."""
        roundtrip(self.runtime / self.socket, DELIVERY_TIMEOUT)

    def log_mark(self):
        """Where the log ends now: what follows it happened later."""
        return self.log.stat().st_size

    def log_since(self, mark):
        with open(self.log, "rb") as log:
            log.seek(mark)
            return log.read().decode(errors="replace")

    def wait_in_log(self, mark, parse, what, viewer):
        """What `parse` (a pattern, or a function of the text) first finds in
        the log after `mark`; fails early if the viewer's process has ended
        without it (a key that ends the viewer is in the log all the same)."""
        find = parse if callable(parse) else lambda text: re.search(parse, text)

        def check():
            ended = viewer.poll() is not None
            found = find(self.log_since(mark))
            assert found or not ended, f"the viewer ended with {viewer.returncode} before {what}"
            return found
        return self.wait(check, what)


# The changes a compositor's user makes with its maximise and full screen,
# in the order a test makes them, as a client's methods are named.
MAXIMISE_AND_FULL_SCREEN = ("maximise", "unmaximise", "full_screen", "leave_full_screen")


def play(keyboard, *keys):
    """Keys down in turn and up in the reverse order, as a hand plays a key
    binding."""
    for key in keys:
        keyboard.send("press", key)
    for key in reversed(keys):
        keyboard.send("release", key)


class NativeClient:
    """The viewer on a LoggingCompositor's Wayland socket, with a GLFW that
    has Wayland, typed on by the compositor's keyboard."""

    kind = "native"
    # The first frame after which keys are held in the tests (see XWaylandClient).
    settled = 2
    # The scale of the output, and the first frame the tests find drawn at it.
    scale = 1
    drawn_at_scale = 2
    # The frame shim paces the viewer by the compositor's frame callbacks
    # (VARNEL_SHOW_EVERY_FRAME): GLFW 3.5 gives a frame up unshown when the
    # compositor is slow to ask for it, and the tests count frames as shown
    # ones, the frame after a change as the first shown after it, a frame
    # well after the start as one drawn once the compositor has placed the
    # window.
    paced = {"VARNEL_SHOW_EVERY_FRAME": "1"}

    def __init__(self, compositor, glfw_wayland):
        self.compositor = compositor
        self.glfw = glfw_wayland
        self.keyboard = compositor.keyboard()
        self._mark = 0

    def env(self, **extra):
        """The environment of a viewer about to start: what the compositor
        logs from now on is of that viewer."""
        self._mark = self.compositor.log_mark()
        return self.compositor.wayland_env(**{**self.glfw, **self.paced, **extra})

    def _focused(self, run):
        """Keys typed before the window has the keyboard's focus are not its:
        its key bindings act on another window, and a key already down when
        the focus comes reaches it only in the list of keys held, which GLFW
        passes over."""
        self.compositor.wait_in_log(self._mark, keyboard_focus_in_log, "keyboard focus on the viewer", run.process)

    def _keys(self, run, action, keys):
        if action == "press":
            self._focused(run)
        mark = self.compositor.log_mark()
        for key in keys:
            self.keyboard.send(action, key)
        if run.process.poll() is not None:
            return  # let go after the viewer has ended: nobody to hand them to
        for key in keys:
            self.compositor.wait_in_log(mark, rf"-> wl_keyboard{ID}\d+\.key\(\d+, \d+, {scene.EVDEV_KEYS[key]}, "
                                        f"{int(action == 'press')}\\)", f"{key} {action} sent to the viewer",
                                        run.process)
        self.compositor.delivered()

    def press(self, run, keys):
        self._keys(run, "press", keys)

    def release(self, run, keys):
        self._keys(run, "release", keys)

    def chord(self, run, *keys):
        """A key binding of the compositor's, played on its keyboard (see play)."""
        self._focused(run)
        play(self.keyboard, *keys)

    def configured(self, run, act, what, check):
        """Does `act`, which makes the compositor send the viewer a configure,
        and waits for that configure to be in the viewer's socket. Returns a
        function that, once the next frame is shown, gives the size that
        frame must have: that of the first buffer the viewer showed after
        taking the configure. `check` is given the size the compositor asked
        for and the logical size shown, for what the compositor's and the
        decorations' share must be."""
        mark = self.compositor.log_mark()
        act()
        size = tuple(map(int, self.compositor.wait_in_log(mark, TOPLEVEL_CONFIGURE, f"the {what} size sent to the viewer",
                                                          run.process).groups()))
        serial = self.compositor.wait_in_log(mark, SURFACE_CONFIGURE, "the end of that configure",
                                             run.process).group(1)
        self.compositor.delivered()

        def shown():
            text = self.compositor.log_since(self._mark)
            _, surface = toplevel_surface(text)
            acked = re.search(rf"xdg_surface{ID}\d+\.ack_configure\({serial}\)", text[mark - self._mark:])
            assert acked, f"the viewer never took the {what} size"
            later = [at for at in attaches(text, surface) if at >= mark - self._mark + acked.end()]
            assert later, f"nothing was shown in the window once it was {what}"
            logical, pixels = shown_size(text, surface, later[0])
            check(size, logical)
            return pixels
        return shown

    def framebuffer(self, run, logical):
        """The framebuffer the viewer's window of `logical` size must have
        once the compositor has told it the scale of its output (see
        told_scale). Waits until the viewer has been told and can act on it
        at its next poll."""
        told = self.compositor.wait_in_log(self._mark, told_scale, "the output's scale sent to the viewer",
                                           run.process)
        self.compositor.delivered()
        return framebuffer(logical, told)


# --- the viewer on a compositor's XWayland -----------------------------------

@contextlib.contextmanager
def viewer_side(compositor, kind, native, xwayland, glfw_wayland):
    """The viewer's side of a compositor just started, for as long as the
    block runs, ending the compositor after: natively (`native`, given the
    GLFW with Wayland), or through its XWayland (`xwayland`), where a held
    key stays one press (see scene.without_autorepeat)."""
    with compositor:
        if kind == "native":
            yield native(compositor, glfw_wayland)
        else:
            with scene.without_autorepeat(compositor.x_display):
                yield xwayland(compositor)


class XWaylandClient:
    """The viewer on a compositor's XWayland (X display `display`), GLFW on
    X11, typed on through XTest once the window has the focus. A subclass
    gives the compositor's own requests.

    Xwayland built with libei (Debian's from 24.1.9 on) does not act on
    XTest requests itself: it passes each X client's to the compositor as
    emulated input, over XDG's remote desktop portal where the compositor
    asks it to (-enable-ei-portal: mutter) or a libei socket the compositor
    names (LIBEI_SOCKET: KWin 6), and the compositor takes them into its own
    seat, from where they reach Xwayland again, and the focused X window, as
    a keyboard's keys do. So a key may reach the viewer well after the
    request, and each one here is waited for until the X server has handed
    it to the viewer's window. A compositor that offers neither (sway,
    labwc) has Xwayland go back to XTest of its own (see take_first_xtest)."""

    kind = "xwayland"
    # The first frame after which keys are held in the tests: from then on
    # nothing but the keys reaches the viewer.
    settled = 2
    # X windows are drawn at scale 1, and the frames from the first on.
    scale = 1
    drawn_at_scale = 2

    def __init__(self, display):
        self.display = display

    def env(self, **extra):
        return client_env({"DISPLAY": self.display}, **extra)

    def x_window(self, run, look):
        """What `look` finds of the viewer's X window, over a connection of its own."""
        dpy = xwin.connect(self.display)
        try:
            return look(dpy, dpy.create_resource_object("window", int(run.window())))
        finally:
            dpy.close()

    def size(self, run):
        """The X window's size: what the viewer is told it has, in the X server's pixels."""
        def measure(dpy, window):
            geometry = window.get_geometry()
            return geometry.width, geometry.height
        return self.x_window(run, measure)

    def window(self, run):
        return self.x_window(run, lambda dpy, window: Window(xwin.title(dpy, window), *self.size(run)))

    def _focused(self, run):
        """Keys go to whichever window has the focus, which the compositor
        gives a new window only once it has mapped it."""
        wanted = int(run.window())
        dpy = xwin.connect(self.display)
        try:
            scene.wait_for(lambda: getattr(dpy.get_input_focus().focus, "id", None) == wanted,
                           "keyboard focus on the viewer", process=run.process)
        finally:
            dpy.close()

    def _type(self, run, press, keys):
        """Sends the keys down (or up): through XTest, here."""
        run.xdotool("keydown" if press else "keyup", *keys)

    def _keys(self, run, press, keys):
        watch = xwin.KeyWatch(self.display, int(run.window()))
        try:
            self._type(run, press, keys)
            handed = watch.handed(press, keys, run.process)
        finally:
            watch.close()
        # Keys let go after the viewer has ended have no window to go to,
        # but go up all the same: the X server would hold them down.
        assert handed or not press, f"the viewer ended with {run.process.poll()} before {keys} went down"

    def press(self, run, keys):
        self._focused(run)
        self._keys(run, True, keys)

    def release(self, run, keys):
        self._keys(run, False, keys)

    def resized(self, run, act, what, check):
        """Does `act`, which makes the compositor resize the window, and waits
        until the X server has the X window at its new size: the
        compositor's window manager resizes it over a connection of its own,
        and until the server has done so the viewer would read the old size.
        Returns a function giving that size, which the next frame must have,
        once `check` has had it."""
        before = self.size(run)
        act()

        def changed():
            size = self.size(run)
            return size if size != before else None
        after = scene.wait_for(changed, f"the {what} X window", DELIVERY_TIMEOUT, run.process)
        check(after)
        return lambda: after


def take_first_xtest(display):
    """Xwayland built with libei offers the first XTest request it gets to
    the compositor (see XWaylandClient). A compositor that takes no emulated
    input (sway, labwc) leaves Xwayland to go back to acting on XTest itself
    for good, but Xwayland drops that first request (Xwayland 24.1.14): were
    it the press of a key, the key would never go down. So the first is one
    of the tests' own, a move of the pointer to where it already is."""
    dpy = xwin.connect(display)
    try:
        pointer = dpy.screen().root.query_pointer()
        xtest.fake_input(dpy, X.MotionNotify, x=pointer.root_x, y=pointer.root_y)
        dpy.sync()
    finally:
        dpy.close()
