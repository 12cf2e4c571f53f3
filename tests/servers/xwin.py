"""Talking to the viewer's window the way a window manager or a user's desktop would.

On a bare Xvfb there is no window manager, so the viewer's top-level window
is a direct child of the root and requests go to it directly. Under a window
manager (window_managers.py) the last part of this file asks the manager
instead.
Everything here goes through the X protocol (python3-xlib) and nothing
reaches into the program.
"""

import select
import time
from contextlib import contextmanager
from dataclasses import dataclass

from Xlib import X, XK, Xatom, display as xdisplay, error as xerror
from Xlib.error import BadWindow, XError
from Xlib.ext import xtest
from Xlib.protocol import event


class _OwnTables(xdisplay._BaseDisplay):
    """python-xlib keeps the extension opcodes, events and errors it learns
    from a server in tables that every connection of the process shares, so
    a connection to a second server whose extensions are numbered otherwise
    (an XWayland after an Xvfb) fails, or misreads the first one's events.
    Each connection gets tables of its own."""

    def __init__(self, *args, **keys):
        self.extension_major_opcodes = {}
        self.error_classes = xerror.xerror_class.copy()
        self.event_classes = event.event_class.copy()
        super().__init__(*args, **keys)


xdisplay._BaseDisplay = _OwnTables


def connect(name):
    return xdisplay.Display(name)


def _text(value):
    if value is None:
        return None
    return value.decode("utf-8") if isinstance(value, bytes) else value


def _property(dpy, window, name, kind=X.AnyPropertyType):
    reply = window.get_full_property(dpy.intern_atom(name), kind)
    return None if reply is None else reply.value


def title(dpy, window):
    """The window's EWMH title, falling back to the ICCCM one."""
    return _text(_property(dpy, window, "_NET_WM_NAME")) or _text(window.get_wm_name())


def _top_levels(dpy):
    return dpy.screen().root.query_tree().children


def find_window(dpy, wanted_title, pid=None, timeout=20.0, process=None):
    """The top-level window with this title (and, if given, this _NET_WM_PID).

    Waits for it to appear; gives up early if `process` has already exited,
    since a window that will never come should fail fast, not time out.
    """
    deadline = time.monotonic() + timeout
    while True:
        for window in _top_levels(dpy):
            try:
                if title(dpy, window) != wanted_title:
                    continue
                if pid is not None:
                    owner = _property(dpy, window, "_NET_WM_PID", Xatom.CARDINAL)
                    if owner is None or owner[0] != pid:
                        continue
                return window
            except (BadWindow, XError):
                continue  # destroyed while we looked at it
        if process is not None and process.poll() is not None:
            raise AssertionError(f"the program exited with {process.returncode} before its window appeared")
        if time.monotonic() > deadline:
            raise AssertionError(f"no window titled {wanted_title!r} within {timeout} s")
        time.sleep(0.02)


def request_close(dpy, window):
    """What a window manager sends when the user clicks the close button."""
    message = event.ClientMessage(
        window=window,
        client_type=dpy.intern_atom("WM_PROTOCOLS"),
        data=(32, [dpy.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
    window.send_event(message, event_mask=X.NoEventMask)
    # A round trip, not a flush: once answered, the server has delivered the
    # message, and a connection closed right after cannot take it with it.
    dpy.sync()


def _channel(value, mask):
    """One colour channel of a pixel value, by its visual's mask, as 0 to 255."""
    shift = (mask & -mask).bit_length() - 1
    maximum = mask >> shift
    return ((value & mask) >> shift) * 255 // maximum


def pixel(window, x, y):
    """The (r, g, b) the X server holds for one pixel of the window, read as
    its framebuffer lays pixels out: a server of either byte order sends
    pixel values in its own, and the screen's visual says where each colour
    lies in them. (The visuals that a big-endian server's GLX adds for GL
    windows name other places than those their pixels are drawn to and
    shown from; the screen's own visual is what the framebuffer holds.)"""
    image = window.get_image(x, y, 1, 1, X.ZPixmap, 0xFFFFFFFF)
    info = window.display.info
    bits = next(form.bits_per_pixel for form in info.pixmap_formats if form.depth == image.depth)
    order = "big" if info.image_byte_order == X.MSBFirst else "little"
    value = int.from_bytes(bytes(image.data[:bits // 8]), order)
    screen = next(screen for screen in info.roots if screen.root_depth == image.depth)
    visual = next(visual for depth in screen.allowed_depths for visual in depth.visuals
                  if visual.visual_id == screen.root_visual)
    return tuple(_channel(value, mask) for mask in (visual.red_mask, visual.green_mask, visual.blue_mask))


def wait_for_pixel(window, x, y, wanted, timeout=20.0, tolerance=2, process=None):
    """Waits until the pixel shows `wanted`: the sign that a frame has been presented."""
    deadline = time.monotonic() + timeout
    seen = None
    while True:
        try:
            seen = pixel(window, x, y)
        except XError:
            seen = None  # not viewable yet
        if seen is not None and all(abs(a - b) <= tolerance for a, b in zip(seen, wanted)):
            return
        if process is not None and process.poll() is not None:
            raise AssertionError(f"the program exited with {process.returncode} before drawing")
        if time.monotonic() > deadline:
            raise AssertionError(f"pixel ({x}, {y}) still {seen}, never {wanted}, after {timeout} s")
        time.sleep(0.02)


def resize(dpy, window, width, height):
    """What a user dragging the window's corner amounts to, without a window manager."""
    window.configure(width=width, height=height)
    # Back only once the server has applied it, so whatever the caller lets
    # happen next already sees the new size.
    dpy.sync()


@contextmanager
def key_held(dpy, window, name, timeout=10.0):
    """Holds a key down over the window through XTest, as a keyboard would, and
    lets it go when the block ends. The block begins once the press has been
    delivered: this connection listens for it on the same window, and the
    server hands an event to every client that selected it in one go, so the
    program's connection has it by then and its next poll sees the key."""
    code = dpy.keysym_to_keycode(XK.string_to_keysym(name))
    window.change_attributes(event_mask=X.KeyPressMask)
    geometry = window.get_geometry()
    # Without a window manager the keyboard follows the pointer.
    window.warp_pointer(geometry.width // 2, geometry.height // 2)
    xtest.fake_input(dpy, X.KeyPress, code)
    try:
        deadline = time.monotonic() + timeout
        delivered = False
        while not delivered:
            while dpy.pending_events() and not delivered:
                notice = dpy.next_event()
                delivered = notice.type == X.KeyPress and notice.detail == code
            remaining = deadline - time.monotonic()
            if not delivered:
                assert remaining > 0, f"the press of {name!r} did not reach the window within {timeout} s"
                select.select([dpy], [], [], remaining)
        yield
    finally:
        xtest.fake_input(dpy, X.KeyRelease, code)
        dpy.sync()


class KeyWatch:
    """The key events the X server hands a window, seen on a connection of
    this process's own that selects them there. The server hands an event to
    every client that selected it on the window in one go, so once this
    connection has a key event, the window's own client has it too, ready
    for its next poll, however many hops the key took to reach the server."""

    def __init__(self, name, window_id):
        self.dpy = connect(name)
        gone = xerror.CatchError(BadWindow)
        window = self.dpy.create_resource_object("window", window_id)
        window.change_attributes(event_mask=X.KeyPressMask | X.KeyReleaseMask, onerror=gone)
        self.dpy.sync()
        self.window_gone = gone.get_error() is not None

    def handed(self, press, names, process, timeout=10.0):
        """Waits until the window has been handed a press (or a release) of
        each key named (as X keysyms), in any order, and says whether it
        was: not if the window is gone or `process` ended first."""
        kind = X.KeyPress if press else X.KeyRelease
        awaited = {self.dpy.keysym_to_keycode(XK.string_to_keysym(name)): name for name in names}
        deadline = time.monotonic() + timeout
        while not self.window_gone:
            # Looked at before the events: a key the program ended on was
            # handed to this connection before the program could end.
            ended = process.poll() is not None
            while self.dpy.pending_events():
                notice = self.dpy.next_event()
                if notice.type == kind:
                    awaited.pop(notice.detail, None)
            if not awaited:
                return True
            if ended:
                break
            remaining = deadline - time.monotonic()
            assert remaining > 0, f"no {'press' if press else 'release'} of {sorted(awaited.values())} reached " \
                                  f"the window within {timeout} s"
            select.select([self.dpy], [], [], min(remaining, 0.1))
        return False

    def close(self):
        self.dpy.close()


@dataclass
class WindowFacts:
    wm_name: str
    net_wm_name: str
    width: int
    height: int
    normal_hints: object


def facts(dpy, window):
    geometry = window.get_geometry()
    return WindowFacts(
        wm_name=_text(window.get_wm_name()),
        net_wm_name=_text(_property(dpy, window, "_NET_WM_NAME", dpy.intern_atom("UTF8_STRING"))),
        width=geometry.width,
        height=geometry.height,
        normal_hints=window.get_wm_normal_hints(),
    )


# --- under a window manager ------------------------------------------------
#
# What a pager, a taskbar or a title bar asks a window manager for, as the
# EWMH client messages to the root window that they send; the manager does
# the work. These wait on the events that report it done.

# EWMH's _NET_WM_STATE actions, and the source a request claims to come from.
STATE_REMOVE, STATE_ADD = 0, 1
FROM_PAGER = 2
# ICCCM's WM_STATE values.
NORMAL_STATE, ICONIC_STATE = 1, 3


def wait_for(dpy, condition, what, timeout=20.0, process=None, received=None):
    """Waits until `condition()` holds, looking again each time an event
    arrives for this connection (given to `received`, where named); callers
    select the events that report the change (see watch). Fails if `process`
    exits first. `what` may be a function, that says what was waited for as
    things stand at the failure."""
    deadline = time.monotonic() + timeout
    while not condition():
        said = what() if callable(what) else what
        if process is not None and process.poll() is not None:
            raise AssertionError(f"the program exited with {process.returncode} while waiting for {said}")
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise AssertionError(f"no {said} within {timeout} s")
        # Bounded short as well, for changes that come without an event.
        select.select([dpy.fileno()], [], [], min(remaining, 0.05))
        # Whether the socket was ready or not: an event read in with a reply
        # waits in the connection's queue, where select cannot see it.
        for _ in range(dpy.pending_events()):
            event = dpy.next_event()
            if received is not None:
                received(event)


def wait_for_event(dpy, wanted, what, timeout=20.0):
    """Waits for an event on this connection for which `wanted(event)` holds."""
    arrived = []
    wait_for(dpy, lambda: any(arrived), what, timeout, received=lambda event: arrived.append(wanted(event)))


def watch(dpy, window):
    """Has this connection told of the window's property, size and map changes."""
    window.change_attributes(event_mask=X.PropertyChangeMask | X.StructureNotifyMask)
    dpy.sync()


def _window_property(dpy, window, name):
    value = _property(dpy, window, name)
    return dpy.create_resource_object("window", value[0]) if value else None


def window_manager_name(dpy):
    """The name a running EWMH window manager gives itself, or None."""
    check = _window_property(dpy, dpy.screen().root, "_NET_SUPPORTING_WM_CHECK")
    try:
        return None if check is None else title(dpy, check)
    except (BadWindow, XError):
        return None


def manages_screen(dpy):
    """Whether a window manager has taken the screen over: it owns the ICCCM
    manager selection (WM_S0) and names itself through EWMH. (Some list
    their clients in _NET_CLIENT_LIST only once there are any.)"""
    # python-xlib gives the selection's owner as a window, or 0 for none.
    owner = dpy.get_selection_owner(dpy.intern_atom(f"WM_S{dpy.get_default_screen()}"))
    return owner != X.NONE and window_manager_name(dpy) is not None


def clients(dpy):
    """The ids of the windows the manager lists in _NET_CLIENT_LIST."""
    return list(_property(dpy, dpy.screen().root, "_NET_CLIENT_LIST") or [])


def managed_window(dpy, wanted_title, pid, timeout=20.0, process=None):
    """The client window the manager lists in _NET_CLIENT_LIST with this title and _NET_WM_PID."""
    root = dpy.screen().root
    root.change_attributes(event_mask=X.PropertyChangeMask)
    found = []

    def listed():
        for client in clients(dpy):
            window = dpy.create_resource_object("window", client)
            try:
                owner = _property(dpy, window, "_NET_WM_PID", Xatom.CARDINAL)
                if title(dpy, window) == wanted_title and owner is not None and owner[0] == pid:
                    found.append(window)
                    return True
            except (BadWindow, XError):
                continue
        return False

    wait_for(dpy, listed, f"managed window titled {wanted_title!r}", timeout, process)
    return found[0]


def _ask_manager(dpy, window, message, data):
    request = event.ClientMessage(window=window, client_type=dpy.intern_atom(message),
                                  data=(32, data + [0] * (5 - len(data))))
    dpy.screen().root.send_event(request, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
    dpy.flush()


def change_state(dpy, window, action, *states):
    """_NET_WM_STATE: adds or removes up to two states, e.g. both maximised ones."""
    first, second = ([dpy.intern_atom(f"_NET_WM_STATE_{state}") for state in states] + [0])[:2]
    _ask_manager(dpy, window, "_NET_WM_STATE", [action, first, second, FROM_PAGER])


def activate(dpy, window):
    """A taskbar click: raise the window, restore it if minimised, and give it the focus."""
    _ask_manager(dpy, window, "_NET_ACTIVE_WINDOW", [FROM_PAGER, X.CurrentTime, 0])


def close_window(dpy, window):
    """The title bar's close button, as a pager asks for it."""
    _ask_manager(dpy, window, "_NET_CLOSE_WINDOW", [X.CurrentTime, FROM_PAGER])


def minimise(dpy, window):
    """ICCCM's request to iconify, which is what a minimise button sends."""
    _ask_manager(dpy, window, "WM_CHANGE_STATE", [ICONIC_STATE])


def wm_state(dpy, window):
    value = _property(dpy, window, "WM_STATE")
    return value[0] if value else None


def net_wm_state(dpy, window):
    return {dpy.get_atom_name(atom).removeprefix("_NET_WM_STATE_")
            for atom in _property(dpy, window, "_NET_WM_STATE") or []}


def allowed_actions(dpy, window):
    """What the manager offers to do with the window, from _NET_WM_ALLOWED_ACTIONS."""
    return {dpy.get_atom_name(atom).removeprefix("_NET_WM_ACTION_")
            for atom in _property(dpy, window, "_NET_WM_ALLOWED_ACTIONS") or []}


def active_window(dpy):
    window = _window_property(dpy, dpy.screen().root, "_NET_ACTIVE_WINDOW")
    return None if window is None else window.id


def frame_extents(dpy, window):
    """The manager's decoration around the client: left, right, top, bottom."""
    return tuple(_property(dpy, window, "_NET_FRAME_EXTENTS") or (0, 0, 0, 0))


def _struts(dpy, window):
    """The space a panel or bar keeps to itself along the screen's edges:
    left, right, top, bottom."""
    reserved = _property(dpy, window, "_NET_WM_STRUT_PARTIAL") or _property(dpy, window, "_NET_WM_STRUT")
    return tuple(reserved[:4]) if reserved else (0, 0, 0, 0)


def work_area(dpy):
    """The current desktop's area for windows: x, y, width, height. Where
    the manager names none (_NET_WORKAREA: i3 and KWin on X11 do not), the
    screen less what its bars keep (a bar's window is a top-level one, or
    the child of a frame of the manager's)."""
    root = dpy.screen().root
    areas = _property(dpy, root, "_NET_WORKAREA")
    if areas:
        desktop = (_property(dpy, root, "_NET_CURRENT_DESKTOP") or [0])[0]
        return tuple(areas[4 * desktop:4 * desktop + 4])
    left = right = top = bottom = 0
    for window in _top_levels(dpy):
        try:
            if window.get_attributes().map_state != X.IsViewable:
                continue
            for bar in [window, *window.query_tree().children]:
                reserved = _struts(dpy, bar)
                left, right, top, bottom = (max(a, b) for a, b in zip((left, right, top, bottom), reserved))
        except (BadWindow, XError):
            continue  # gone while we looked
    screen = dpy.screen()
    return left, top, screen.width_in_pixels - left - right, screen.height_in_pixels - top - bottom


def frame(dpy, window):
    """The manager's top-level window that holds the client window (the
    client itself where nothing reparents it): x, y, width, height."""
    root = dpy.screen().root
    while True:
        parent = window.query_tree().parent
        if parent.id == root.id:
            geometry = window.get_geometry()
            return geometry.x, geometry.y, geometry.width, geometry.height
        window = parent
