"""Openbox, a stacking window manager, on a private X server of its own.

It is started the way a desktop session starts it and runs with Debian's
default configuration (title bars, Alt+F4 to close, click to focus), never a
user's own: its configuration and cache directories are private to the run.
It is ready once it manages the screen: it names itself through
_NET_SUPPORTING_WM_CHECK on the root window as soon as it owns the screen,
and sets _NET_CLIENT_LIST there once it has taken over the windows already
open and laid out the desktops. It is ended by its PID.
"""

import subprocess
from pathlib import Path

from Xlib import X

import xwin
from xvfb import stop_process


class Openbox:
    def __init__(self, xserver, directory, timeout=20.0):
        self.xserver = xserver
        directory = Path(directory)
        self.log = directory / "openbox.log"
        private = {name: directory / name.lower() for name in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME")}
        for path in private.values():
            path.mkdir(parents=True, exist_ok=True)

        dpy = xwin.connect(xserver.display)
        try:
            # Watching the root before openbox starts, so its claim cannot slip by.
            dpy.screen().root.change_attributes(event_mask=X.PropertyChangeMask)
            dpy.sync()
            with open(self.log, "wb") as log:
                self.process = subprocess.Popen(["openbox", "--sm-disable"], env=xserver.env(**private),
                                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
            try:
                xwin.wait_for(dpy, lambda: xwin.manages_screen(dpy), "window manager on the screen", timeout,
                              process=self.process)
            except AssertionError as error:
                self.stop()
                raise AssertionError(f"{error}\nopenbox's output:\n{self.output()}") from None
        finally:
            dpy.close()

    def output(self):
        return self.log.read_text(errors="replace")

    def stop(self):
        stop_process(self.process)
