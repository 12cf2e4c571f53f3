"""How the viewer starts and ends: its exit status, its silence, the GLFW
calls it makes to start up and shut down, and its window.

A normal run is ended the way a desktop ends it: the window manager's
WM_DELETE_WINDOW request, sent to the window found by its title and process.
"""

import re
import subprocess
import time

import pytest
from Xlib import Xutil

import scene
import target
import wayland
import weston
import xwin

TITLE = "Varnel Engine"
STARTUP_FAILED = 255  # main returns -1
# Options a user might try; the viewer takes none, so none may change anything.
STRAY_ARGUMENTS = ["--help", "--fullscreen", "-w", "1024", "scene.obj"]
# The clear colour (0, 0.192, 0.325) as the X server stores it.
CLEAR_RGB = (0, 49, 83)

# GLFW's calls as the hint log's call log writes them, with the window's
# handle named and a run of entry-point lookups as one, ending "= NULL" when
# they found nothing.
INITIALISED = ["glfwInit() = 1", "glfwWindowHint(0x22002, 0x3)", "glfwWindowHint(0x22003, 0x3)",
               "glfwWindowHint(0x22008, 0x32001)"]
CREATE = f'glfwCreateWindow(800, 600, "{TITLE}", NULL, NULL)'
CURRENT = [*INITIALISED, f"{CREATE} = window", "glfwMakeContextCurrent(window)"]


@pytest.fixture
def run(viewer):
    """Starts the viewer with captured output; whatever is still running at the end is killed."""
    started = []

    def start(env, args=()):
        argv, env = target.command([viewer, *args], env)
        process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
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


def logged_calls(log):
    """What the call log holds, written as the table below writes it."""
    lines = log.read_text().splitlines() if log.exists() else []
    windows = [line.rsplit(" = ", 1)[1] for line in lines if line.startswith("glfwCreateWindow(")]
    calls = []
    for line in lines:
        if line.startswith("glfwGetProcAddress("):
            line = "glfwGetProcAddress(...)" + (" = NULL" if line.endswith(" = NULL") else "")
            if calls and calls[-1] == line:
                continue
        for window in windows:
            if window != "NULL":
                line = line.replace(window, "window")
        calls.append(line)
    return calls


@pytest.mark.parametrize("args", [[], STRAY_ARGUMENTS], ids=["no arguments", "stray arguments"])
@pytest.mark.parametrize("environment, status, calls", [
    pytest.param(lambda xserver, shim: xserver.env(), 0,
                 [*CURRENT, "glfwGetProcAddress(...)", "glfwTerminate()"], id="closed by the window manager"),
    # GLFW's X11 start-up opens the display, so glfwInit itself fails.
    pytest.param(without_display, STARTUP_FAILED, ["glfwInit() = 0"], id="no DISPLAY"),
    # Mesa then offers 3.1 at most, so no 3.3 core context can be made.
    pytest.param(lambda xserver, shim: xserver.env(MESA_GL_VERSION_OVERRIDE="3.1"), STARTUP_FAILED,
                 [*INITIALISED, f"{CREATE} = NULL", "glfwTerminate()"], id="no 3.3 core context"),
    pytest.param(lambda xserver, shim: xserver.env(LD_PRELOAD=shim("nullloader")), STARTUP_FAILED,
                 [*CURRENT, "glfwGetProcAddress(...) = NULL", "glfwTerminate()"], id="loader finds nothing"),
])
def test_exit_status_silence_and_glfw_calls(run, dpy, xserver, shim, tmp_path, environment, status, calls, args):
    env = environment(xserver, shim)
    # In front of the null loader, so that the program's lookups reach it first.
    env["LD_PRELOAD"] = ":".join(filter(None, [str(shim("hintlog")), env.get("LD_PRELOAD")]))
    env["VARNEL_CALL_LOG"] = str(tmp_path / "calls.log")
    process = run(env, args)
    if status == 0:
        window = shown_window(dpy, process)
        time.sleep(0.3)
        assert process.poll() is None, f"the viewer ended by itself with {process.returncode}"
        xwin.request_close(dpy, window)
    out, err = process.communicate(timeout=20)
    assert (process.returncode, out, err) == (status, b"", b"")
    made = logged_calls(tmp_path / "calls.log")
    assert made == calls, "GLFW calls made:\n  " + "\n  ".join(made)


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


# glfw3.h's init hint that picks GLFW 3.4's window system, and its value for X11.
PLATFORM_HINT = "glfwInitHint(0x50003, 0x60004)"
# What libdecor's GTK plugin says natively on a compositor without a seat.
GTK_WITHOUT_SEAT = re.compile(r"\(varnel-engine:\d+\): Gdk-CRITICAL \*\*: [\d:.]+: gdk_seat_get_keyboard: "
                              r"assertion 'GDK_IS_SEAT \(seat\)' failed")
FIRST = 2


@pytest.fixture(scope="module")
def seatless(tmp_path_factory, glfw_wayland):
    """weston headless, as kiosks and test rigs run it: no input devices, and
    so no seat at all, and an XWayland for X clients."""
    with weston.Weston(tmp_path_factory.mktemp("seatless"), xwayland=True, seat=False) as compositor:
        yield weston.Native(compositor, glfw_wayland)


@pytest.mark.parametrize("xwayland", [True, False], ids=["with its XWayland", "without"])
def test_compositor_without_a_seat(viewer, shim, seatless, wayland_glfw_version, tmp_path, xwayland):
    """GLFW 3.4 reads the version of the compositor's seat before it looks
    whether there is one, so glfwInit would crash where there is none. The
    viewer asks first, and there opens its window through the compositor's
    XWayland where the session names one (DISPLAY), else ends with 255 and
    nothing printed. Every other GLFW opens it natively, unchanged."""
    calls = tmp_path / "calls.log"
    extra = {"VARNEL_CALL_LOG": calls, **({"DISPLAY": seatless.weston.x_display} if xwayland else {})}
    with scene.ViewerRun(viewer, f"{shim('hintlog')}:{shim('frameshim')}", seatless, tmp_path, start=0.3,
                         capture=(FIRST,), close_after=FIRST + 1, env=extra) as run:
        out, err = run.process.communicate(timeout=30)
    made = logged_calls(calls)
    shown = wayland.toplevel_in_log(seatless.weston.log_since(seatless._mark))
    if wayland_glfw_version[:2] == (3, 4):
        assert (out, err) == (b"", b"")
        assert made[0] == PLATFORM_HINT, "GLFW calls made:\n  " + "\n  ".join(made)
        assert shown is None, f"a window opened natively: {shown}"
        if not xwayland:
            assert (run.process.returncode, made) == (STARTUP_FAILED, [PLATFORM_HINT, "glfwInit() = 0"])
            return
    else:
        # libdecor's GTK plugin (GLFW 3.5) complains of the seat, but goes on.
        printed = [line for line in err.decode(errors="replace").splitlines() if line and not GTK_WITHOUT_SEAT.search(line)]
        assert (out, printed) == (b"", [])
        assert made[0] == "glfwInit() = 1", "GLFW calls made:\n  " + "\n  ".join(made)
        assert shown == wayland.Window(TITLE, 800, 600)
    assert run.process.returncode == 0
    scene.check_frame(run.frame(FIRST), 0.3, (800, 600))
