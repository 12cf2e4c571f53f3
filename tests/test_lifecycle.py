"""How the viewer starts and ends: its exit status, its silence, and its window.

A normal run is ended the way a desktop ends it: the window manager's
WM_DELETE_WINDOW request, sent to the window found by its title and process.
"""

import subprocess
import time

import pytest
from Xlib import Xutil

import xwin

TITLE = "Varnel Engine"
STARTUP_FAILED = 255  # main returns -1
# Options a user might try; the viewer takes none, so none may change anything.
STRAY_ARGUMENTS = ["--help", "--fullscreen", "-w", "1024", "scene.obj"]
# The clear colour (0, 0.192, 0.325) as the X server stores it.
CLEAR_RGB = (0, 49, 83)


@pytest.fixture
def run(viewer):
    """Starts the viewer with captured output; whatever is still running at the end is killed."""
    started = []

    def start(env, args=()):
        process = subprocess.Popen([str(viewer), *args], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        started.append(process)
        return process

    yield start
    for process in started:
        if process.poll() is None:
            process.kill()
            process.communicate()


@pytest.fixture
def dpy(xserver):
    connection = xwin.connect(xserver.display)
    yield connection
    connection.close()


def shown_window(dpy, process):
    """The viewer's window once it has presented a frame of its own."""
    window = xwin.find_window(dpy, TITLE, pid=process.pid, process=process)
    # GLFW clears the window black before the program draws, so the clear
    # colour in a corner means the loop has begun.
    xwin.wait_for_pixel(window, 2, 2, CLEAR_RGB, process=process)
    return window


def without_display(xserver, shim):
    env = xserver.env()
    del env["DISPLAY"]
    return env


@pytest.mark.parametrize("args", [[], STRAY_ARGUMENTS], ids=["no arguments", "stray arguments"])
@pytest.mark.parametrize("environment, status", [
    pytest.param(lambda xserver, shim: xserver.env(), 0, id="closed by the window manager"),
    pytest.param(without_display, STARTUP_FAILED, id="no DISPLAY"),
    # Mesa then offers 3.1 at most, so no 3.3 core context can be made.
    pytest.param(lambda xserver, shim: xserver.env(MESA_GL_VERSION_OVERRIDE="3.1"), STARTUP_FAILED,
                 id="no 3.3 core context"),
    pytest.param(lambda xserver, shim: xserver.env(LD_PRELOAD=shim("nullloader")), STARTUP_FAILED,
                 id="loader finds nothing"),
])
def test_exit_status_and_silence(run, dpy, xserver, shim, environment, status, args):
    process = run(environment(xserver, shim), args)
    if status == 0:
        window = shown_window(dpy, process)
        time.sleep(0.3)
        assert process.poll() is None, f"the viewer ended by itself with {process.returncode}"
        xwin.request_close(dpy, window)
    out, err = process.communicate(timeout=20)
    assert (process.returncode, out, err) == (status, b"", b"")


def test_window_title_size_and_resizable(run, dpy, xserver):
    process = run(xserver.env())
    window = shown_window(dpy, process)
    facts = xwin.facts(dpy, window)
    xwin.request_close(dpy, window)
    process.communicate(timeout=20)

    assert (facts.wm_name, facts.net_wm_name) == (TITLE, TITLE)
    assert (facts.width, facts.height) == (800, 600)
    hints = facts.normal_hints
    limited = hints.flags & Xutil.PMinSize and hints.flags & Xutil.PMaxSize
    fixed = limited and (hints.min_width, hints.min_height) == (hints.max_width, hints.max_height)
    assert not fixed, f"WM_NORMAL_HINTS pins the size: {hints}"
