#!/usr/bin/python3
"""A keyboard for a headless GNOME compositor, typed on through its
remote-desktop D-Bus interface, the way GNOME's own remote desktop does it.

Run inside the compositor's D-Bus session. The compositor ends a
remote-desktop session when the connection that made it closes, so this
stays up for as long as its standard input is open, one line per key:

    press CODE        (an evdev key code, as in linux/input-event-codes.h)
    release CODE

Each line is answered on standard output with "ok" once the compositor has
taken the key; "ready" comes first, once the keyboard is there.
"""

import sys

from gi.repository import Gio, GLib

SERVICE = "org.gnome.Mutter.RemoteDesktop"
PATH = "/org/gnome/Mutter/RemoteDesktop"
SESSION = SERVICE + ".Session"
CALL_TIMEOUT_MS = 10000
APPEAR_TIMEOUT_S = 20
# The compositor gives its seat a keyboard only with the keyboard's first key,
# which then reaches a window only in the list of keys already down that
# comes with the focus, not as a key event. A shift tapped once, before any
# window is there, has the keyboard in place for every window to come.
HARMLESS_KEY = 42  # left shift


def wait_for_service(bus):
    """The compositor claims its name some time after it starts listening."""
    loop = GLib.MainLoop()
    found = []

    def appeared(*_):
        found.append(True)
        loop.quit()

    watch = Gio.bus_watch_name_on_connection(bus, SERVICE, Gio.BusNameWatcherFlags.NONE, appeared, None)
    GLib.timeout_add_seconds(APPEAR_TIMEOUT_S, loop.quit)
    loop.run()
    Gio.bus_unwatch_name(watch)
    if not found:
        sys.exit(f"{SERVICE} did not appear on the session bus within {APPEAR_TIMEOUT_S} s")


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    wait_for_service(bus)

    def call(path, interface, method, args=None):
        return bus.call_sync(SERVICE, path, interface, method, args, None, Gio.DBusCallFlags.NONE,
                             CALL_TIMEOUT_MS, None)

    session, = call(PATH, SERVICE, "CreateSession").unpack()
    call(session, SESSION, "Start")

    def key(code, pressed):
        call(session, SESSION, "NotifyKeyboardKeycode", GLib.Variant("(ub)", (code, pressed)))

    key(HARMLESS_KEY, True)
    key(HARMLESS_KEY, False)
    print("ready", flush=True)
    for line in sys.stdin:
        action, code = line.split()
        if action not in ("press", "release"):
            sys.exit(f"unknown action {action!r}")
        key(int(code), action == "press")
        print("ok", flush=True)
    call(session, SESSION, "Stop")


if __name__ == "__main__":
    main()
