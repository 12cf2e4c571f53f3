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
EDGE_ON_TO_FACING = math.pi / 2
# The square spins one radian per second of the program's clock: a turn takes
# 2 pi seconds, and a half turn brings the same picture round again.
TURN_SECONDS = 2 * math.pi
HALF_TURN_SECONDS = math.pi
FRAMES_PER_TURN = 36
# Seen edge-on, the square's area in the picture falls to a sliver and grows
# again at the same rate on either side; the flanks within this many seconds
# of that moment are straight enough to find it by.
FLANK_SECONDS = 0.4
# Facing the camera the square's area is largest, and the same for a spin a
# little either way: the screenshot is the largest of the pictures taken this
# many seconds either side of the moment the program's clock says it faces.
FACING_SEARCH_SECONDS = 0.15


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


def squareArea(picture):
    """Pixels in the square's colours, as the test suite counts them: blue of
    at least 0.8 and red plus green of at least 1 (neither the background nor
    the axes have both)."""
    from PIL import ImageChops

    red, green, blue = picture.convert("RGB").split()
    bright = ImageChops.add(red, green).point(lambda value: 255 if value >= 230 else 0)
    bluish = blue.point(lambda value: 255 if value >= 190 else 0)
    return ImageChops.multiply(bright, bluish).histogram()[255]


def sample(name, window):
    """A picture of the window with the moment it shows, taken halfway through the grab."""
    before = time.monotonic()
    picture = grab(name, window)
    return (before + time.monotonic()) / 2, picture


def line(points):
    """Least-squares line through (t, y) points, as (intercept, slope)."""
    count = len(points)
    mean_t = sum(t for t, _ in points) / count
    mean_y = sum(y for _, y in points) / count
    spread = sum((t - mean_t) ** 2 for t, _ in points)
    slope = sum((t - mean_t) * (y - mean_y) for t, y in points) / spread
    return mean_y - slope * mean_t, slope


def edgeOn(areas):
    """The moment at which the square's area, sampled as (moment, pixels),
    falls to its sliver with both flanks seen in full; None before that. The
    flanks are met by two straight lines, which leaves out how long the sliver
    itself stays on the screen."""
    if not areas or areas[-1][0] - areas[0][0] < 2 * FLANK_SECONDS:
        return None
    usable = [point for point in areas if areas[0][0] + FLANK_SECONDS <= point[0] <= areas[-1][0] - FLANK_SECONDS]
    if not usable:
        return None
    lowest, least = min(usable, key=lambda point: point[1])
    flanks = [point for point in areas if abs(point[0] - lowest) <= FLANK_SECONDS]
    left = [point for point in flanks if point[0] < lowest]
    right = [point for point in flanks if point[0] > lowest]
    # A true sliver: both flanks rise well above it (the area turns smoothly
    # wherever else it is least in a stretch this long, at its ends).
    rim = min(left[0][1], right[-1][1])
    if rim < 4 * least + 100:
        return None
    steep = [[point for point in side if point[1] >= least + 0.2 * (rim - least)] for side in (left, right)]
    if any(len(side) < 2 for side in steep):
        return None
    (a1, b1), (a2, b2) = line(steep[0]), line(steep[1])
    if b1 >= 0 or b2 <= 0:
        return None
    return (a2 - a1) / (b1 - b2)


def facingMoment(name, window, deadline):
    """The next moment at which the program's clock turns the square to face
    the camera, from the moment its pictures show it edge-on: what the program
    shows follows its own clock, which starts when the program has loaded its
    libraries, later than it was launched and by more on a busy machine."""
    areas = []
    while time.monotonic() < deadline:
        moment, picture = sample(name, window)
        areas.append((moment, squareArea(picture)))
        edge = edgeOn(areas)
        if edge is not None:
            facing = edge + EDGE_ON_TO_FACING
            while facing - FACING_SEARCH_SECONDS < time.monotonic():
                facing += HALF_TURN_SECONDS
            return facing
    return None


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
        facing = None
        if window is not None and program.poll() is None:
            facing = facingMoment(name, window, time.monotonic() + HALF_TURN_SECONDS + 3 * FLANK_SECONDS)
        if facing is None or program.poll() is not None:
            if program.poll() is None:
                program.kill()
                sys.exit("the viewer showed nothing in 30 s" if window is None else
                         "the viewer's square did not turn as it should")
            return program.returncode

        # Of the pictures taken around that moment, the one with the square
        # largest is the one facing the camera, however late the frames came;
        # it is picked once the turn's pictures are taken on time.
        waitUntil(facing - FACING_SEARCH_SECONDS)
        candidates = []
        while not candidates or time.monotonic() < facing + FACING_SEARCH_SECONDS:
            _, picture = sample(name, window)
            candidates.append(picture)
        frames = [None]
        for n in range(1, FRAMES_PER_TURN):
            waitUntil(facing + n * TURN_SECONDS / FRAMES_PER_TURN)
            frames.append(grab(name, window))
        frames[0] = max(candidates, key=squareArea)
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
