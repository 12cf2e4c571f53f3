"""Talking to the viewer's window the way a window manager or a user's desktop would.

Xvfb runs without a window manager, so the viewer's top-level window is a
direct child of the root; everything here goes through the X protocol
(python3-xlib) and nothing reaches into the program.
"""

import time
from dataclasses import dataclass

from Xlib import X, Xatom, display as xdisplay, error as xerror
from Xlib.error import BadWindow, XError
from Xlib.protocol import display as xprotocol, event

# What python3-xlib learns of a server's extensions, in tables it shares
# between all connections: their fresh contents.
_EXTENSION_TABLES = {
    "extension_major_opcodes": dict,
    "error_classes": xerror.xerror_class.copy,
    "event_classes": event.event_class.copy,
}


def connect(name):
    """A connection with tables of its own: in shared ones, a server that
    numbers its extensions differently from another (Xwayland beside Xvfb)
    breaks every later connection to either."""
    own = {table: fresh() for table, fresh in _EXTENSION_TABLES.items()}
    shared = {table: getattr(xprotocol.Display, table) for table in own}
    for table, contents in own.items():
        setattr(xprotocol.Display, table, contents)
    try:
        dpy = xdisplay.Display(name)
    finally:
        for table, contents in shared.items():
            setattr(xprotocol.Display, table, contents)
    for table, contents in own.items():
        setattr(dpy.display, table, contents)
    return dpy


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
    dpy.flush()


def pixel(window, x, y):
    """The (r, g, b) the X server holds for one pixel of the window."""
    image = window.get_image(x, y, 1, 1, X.ZPixmap, 0xFFFFFFFF)
    blue, green, red = image.data[0], image.data[1], image.data[2]
    return red, green, blue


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
