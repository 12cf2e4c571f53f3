#!/usr/bin/python3
"""Opens the viewer; where there is no display, shows it on a private X server.

With a display, this runs the viewer until it is closed. Without one, it
starts Xvfb, lets the viewer run for a couple of seconds, saves a screenshot
and closes the window the way a window manager would.
"""

import os
import subprocess
import sys
import time

from xvfb import Xvfb

STARTUP_FAILED = 255
HEADLESS_SECONDS = 2.0
WINDOW_TITLE = "Varnel Engine"


def findWindow(display, title):
    root = display.screen().root
    for window in root.query_tree().children:
        if window.get_wm_name() == title:
            return window
    return None


def closeLikeWindowManager(display, window):
    from Xlib import X
    from Xlib.protocol import event

    protocols = display.intern_atom("WM_PROTOCOLS")
    delete = display.intern_atom("WM_DELETE_WINDOW")
    message = event.ClientMessage(window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    window.send_event(message)
    display.flush()


def runHeadless(viewer, screenshot):
    from PIL import ImageGrab
    from Xlib import display as xdisplay

    try:
        server = Xvfb(1024, 768)
    except RuntimeError as error:
        sys.exit(str(error))
    name = server.display
    try:
        env = dict(os.environ, DISPLAY=name)
        program = subprocess.Popen([viewer], env=env)
        connection = xdisplay.Display(name)
        deadline = time.monotonic() + 30
        window = None
        while window is None and program.poll() is None and time.monotonic() < deadline:
            window = findWindow(connection, WINDOW_TITLE)
            time.sleep(0.05)
        if window is None:
            if program.poll() is None:
                program.kill()
                sys.exit("the viewer opened no window in 30 s")
            return program.returncode
        time.sleep(HEADLESS_SECONDS)
        geometry = window.get_geometry()
        ImageGrab.grab(bbox=(geometry.x, geometry.y, geometry.x + geometry.width, geometry.y + geometry.height),
                       xdisplay=name).save(screenshot)
        closeLikeWindowManager(connection, window)
        status = program.wait(timeout=30)
        print(f"The viewer ran for {HEADLESS_SECONDS:g} s on a private X server; screenshot: {screenshot}")
        return status
    finally:
        server.stop()


def whyNotStarted():
    """One line on why start-up failed, as far as can be told from outside."""
    from Xlib import display as xdisplay
    from Xlib.error import DisplayError

    try:
        xdisplay.Display().close()
    except DisplayError:
        return f"varnel-engine could not start (exit status 255): no X display at DISPLAY={os.environ.get('DISPLAY', '')}"
    return ("varnel-engine could not start (exit status 255): the display offers no OpenGL 3.3 core context, "
            "or the GL entry points could not be loaded")


def main():
    viewer, screenshot = sys.argv[1], sys.argv[2]
    if os.environ.get("DISPLAY"):
        status = subprocess.call([viewer])
    else:
        status = runHeadless(viewer, screenshot)
    if status == STARTUP_FAILED:
        print(whyNotStarted(), file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
