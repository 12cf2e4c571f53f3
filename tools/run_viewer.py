#!/usr/bin/python3
"""Opens the viewer; where there is no display, shows it on a private X server.

With a display, this runs the viewer until it is closed. Without one, it
starts Xvfb, saves a screenshot of the viewer with the square facing the
camera and an animation of one whole turn from there (an animated PNG), and
closes the window the way a window manager would.

Which display counts depends on the window systems the GLFW that the viewer
loads can use: GLFW 3.4 (Debian 13's libglfw3) opens its window natively in
a Wayland session and on X elsewhere; of GLFW 3.3's two builds (Debian 12),
the X11 one (libglfw3) needs an X server, which a Wayland session offers
through XWayland, and the Wayland one (libglfw3-wayland) a Wayland session.
"""

import math
import os
import subprocess
import sys
import time

from glfwinfo import platforms
from xvfb import Xvfb

STARTUP_FAILED = 255
NO_WINDOW = 1
WINDOW_TITLE = "Varnel Engine"
# The clear colour as the X server stores it: once a corner shows it, the
# viewer's loop has begun.
CLEAR_RGB = (0, 49, 83)
# The camera sits on the diagonal x = z, so the spinning square holds the eye
# edge-on at a spin of 3pi/4 (modulo pi) and faces it a quarter turn later.
FACING_SPIN = math.pi / 4
# The square spins one radian per second of the program's clock, which starts
# with the program: a turn takes 2 pi seconds.
TURN_SECONDS = 2 * math.pi
FRAMES_PER_TURN = 36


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


def grab(name, window):
    from PIL import ImageGrab

    geometry = window.get_geometry()
    return ImageGrab.grab(bbox=(geometry.x, geometry.y, geometry.x + geometry.width, geometry.y + geometry.height),
                          xdisplay=name)


def waitUntil(moment):
    time.sleep(max(0.0, moment - time.monotonic()))


def nextFacing(seconds):
    """The first moment from `seconds` after start-up at which the square faces the camera."""
    return FACING_SPIN + math.ceil(max(0.0, seconds - FACING_SPIN) / math.pi) * math.pi


def runHeadless(viewer, screenshot, animation):
    from Xlib import display as xdisplay

    try:
        server = Xvfb(1024, 768)
    except RuntimeError as error:
        sys.exit(str(error))
    name = server.display
    try:
        env = server.env()
        started = time.monotonic()
        program = subprocess.Popen([viewer], env=env)
        connection = xdisplay.Display(name)
        deadline = started + 30
        window = None
        while window is None and program.poll() is None and time.monotonic() < deadline:
            window = findWindow(connection, WINDOW_TITLE)
            time.sleep(0.05)
        while window is not None and program.poll() is None and time.monotonic() < deadline:
            if all(abs(a - b) <= 2 for a, b in zip(grab(name, window).getpixel((2, 2)), CLEAR_RGB)):
                break
            time.sleep(0.05)
        if window is None or program.poll() is not None or time.monotonic() >= deadline:
            if program.poll() is None:
                program.kill()
                sys.exit("the viewer showed nothing in 30 s")
            return program.returncode

        # Timed from just before the program started: its own clock starts a
        # few hundredths of a second later, with its window library, so each
        # picture is that many hundredths of a radian short of the spin aimed at.
        first = started + nextFacing(time.monotonic() - started)
        frames = []
        for n in range(FRAMES_PER_TURN):
            waitUntil(first + n * TURN_SECONDS / FRAMES_PER_TURN)
            frames.append(grab(name, window))
        frames[0].save(screenshot)
        frames[0].save(animation, format="PNG", save_all=True, append_images=frames[1:], loop=0,
                       duration=round(1000 * TURN_SECONDS / FRAMES_PER_TURN))
        closeLikeWindowManager(connection, window)
        status = program.wait(timeout=30)
        print(f"The viewer ran for {time.monotonic() - started:.1f} s on a private X server; "
              f"screenshot: {screenshot}; one turn: {animation}")
        return status
    finally:
        server.stop()


def whyNotStarted(onWayland):
    """One line on why start-up failed, as far as can be told from outside."""
    if onWayland:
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
    viewer, screenshot, animation = sys.argv[1:4]
    glfw = platforms()
    waylandSession = bool(os.environ.get("WAYLAND_DISPLAY"))
    xSession = bool(os.environ.get("DISPLAY"))
    if waylandSession and "wayland" in glfw:
        onWayland = True
    elif xSession and "x11" in glfw:
        onWayland = False
    elif "x11" in glfw and waylandSession:
        # A private X server would only hide the window from the session.
        print("This Wayland session offers no X display (DISPLAY) for the X11 build of GLFW: install "
              "libglfw3-wayland for a native window, or enable XWayland", file=sys.stderr)
        return NO_WINDOW
    elif "x11" in glfw:
        status = runHeadless(viewer, screenshot, animation)
        if status == STARTUP_FAILED:
            print("varnel-engine could not start (exit status 255) on a private X server: it offers no OpenGL "
                  "3.3 core context, or the GL entry points could not be loaded", file=sys.stderr)
        return status
    else:
        print("The installed GLFW is its Wayland build (libglfw3-wayland), which needs a Wayland session: "
              "run this in one, or install libglfw3 for X", file=sys.stderr)
        return NO_WINDOW
    status = subprocess.call([viewer])
    if status == STARTUP_FAILED:
        print(whyNotStarted(onWayland), file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
