#!/usr/bin/python3
"""Opens the viewer; where there is no display, shows it on a private X server.

With a display, this runs the viewer until it is closed. Without one, it
starts Xvfb, lets the viewer run for a couple of seconds, saves a screenshot
and closes the window the way a window manager would.

Which display counts depends on the GLFW the viewer loads: Debian's X11 build
(libglfw3) needs an X server, which a Wayland session offers through
XWayland; its Wayland build (libglfw3-wayland) needs the Wayland session.
"""

import ctypes
import os
import subprocess
import sys
import time

from xvfb import Xvfb

STARTUP_FAILED = 255
NO_WINDOW = 1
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


def glfwIsWaylandBuild():
    """Whether the libglfw.so.3 that the viewer loads is the Wayland build,
    which names its window system in its version string as the X11 one does."""
    try:
        glfw = ctypes.CDLL("libglfw.so.3")
    except OSError:
        return False
    glfw.glfwGetVersionString.restype = ctypes.c_char_p
    return b" Wayland " in glfw.glfwGetVersionString()


def whyNotStarted(waylandBuild):
    """One line on why start-up failed, as far as can be told from outside."""
    if waylandBuild:
        return ("varnel-engine could not start (exit status 255): no Wayland compositor at "
                f"WAYLAND_DISPLAY={os.environ['WAYLAND_DISPLAY']}, or it offers no OpenGL 3.3 core context")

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
    waylandSession = bool(os.environ.get("WAYLAND_DISPLAY"))
    waylandBuild = glfwIsWaylandBuild()
    if waylandBuild and not waylandSession:
        print("The installed GLFW is its Wayland build (libglfw3-wayland), which needs a Wayland session: "
              "run this in one, or install libglfw3 for X", file=sys.stderr)
        return NO_WINDOW
    if waylandBuild or os.environ.get("DISPLAY"):
        status = subprocess.call([viewer])
    elif waylandSession:
        # A private X server would only hide the window from the session.
        print("This Wayland session offers no X display (DISPLAY) for the X11 build of GLFW: install "
              "libglfw3-wayland for a native window, or enable XWayland", file=sys.stderr)
        return NO_WINDOW
    else:
        status = runHeadless(viewer, screenshot)
    if status == STARTUP_FAILED:
        print(whyNotStarted(waylandBuild), file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
