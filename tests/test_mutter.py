"""The viewer on GNOME's compositor, the two ways a GNOME desktop runs it:
natively on Wayland (GLFW 3.4, or Debian 12's Wayland build of GLFW 3.3), and
through XWayland. Every test runs on both; mutter.py starts one compositor
for each for this module, and drives the window as the compositor's user
would: its key bindings and remote-desktop keyboard natively, EWMH requests
and XTest through XWayland.

The frame shim scripts the clock, captures frames and holds the program
between frames here as on Xvfb: it sits on GLFW's API, the same on every
platform.
"""

import subprocess

import pytest

import scene
import xwin
from conftest import INSTALLED_GLFW, REPO, client_env
from mutter import Native, mutter_native, mutter_xwayland  # noqa: F401  (fixtures)
from scene import HEIGHT, TITLE, WIDTH

ANGLE = 0.3
STEP = 0.05
FIRST, LAST = 2, 6
# make run's launcher, as the Makefile runs it.
MAKE_RUN = ("/usr/bin/python3", REPO / "tools/run_viewer.py")
NO_WINDOW = 1  # what make run's launcher returns when it can open no window
CLEAR_RGB = (0, 49, 83)  # the clear colour as the X server stores it
STARTUP_FAILED = 255


@pytest.fixture(params=["native", "xwayland"])
def desktop(request):
    return request.getfixturevalue(f"mutter_{request.param}")


@pytest.mark.parametrize("closing", ["close request", "Escape"])
def test_window_has_its_title_and_size_and_closes_with_0(viewer, desktop, tmp_path, closing):
    # No shim: the program as it is, on its own clock.
    with scene.ViewerRun(viewer, None, desktop, tmp_path) as run:
        window = desktop.window(run)
        assert (window.title, window.width, window.height) == (TITLE, WIDTH, HEIGHT)
        try:
            if closing == "Escape":
                desktop.press(run, ["Escape"])
            else:
                desktop.close(run)
            assert run.finish(timeout=10) == 0  # and nothing printed
        finally:
            if closing == "Escape":
                desktop.release(run, ["Escape"])


def test_frame_is_right(viewer, shim, desktop, tmp_path):
    with scene.ViewerRun(viewer, shim("frameshim"), desktop, tmp_path, start=ANGLE, capture=(FIRST,),
                         close_after=FIRST + 1) as run:
        assert run.finish() == 0
    frame = run.frame(FIRST)
    assert (frame.width, frame.height) == (WIDTH, HEIGHT)
    scene.check_frame(frame, ANGLE)


def test_next_frame_after_the_compositor_resizes_fills_the_window(viewer, shim, desktop, tmp_path):
    with scene.ViewerRun(viewer, shim("frameshim"), desktop, tmp_path, start=ANGLE, capture=(FIRST, FIRST + 1),
                         close_after=FIRST + 2, gates=(FIRST,)) as run:
        desktop.window(run)
        run.wait_paused(FIRST)
        size = desktop.maximise(run)
        run.go(FIRST)
        assert run.finish() == 0
    before, after = run.frame(FIRST), run.frame(FIRST + 1)
    assert (before.width, before.height) == (WIDTH, HEIGHT)
    assert (after.width, after.height) == size()
    scene.check_frame(after, ANGLE)


@pytest.mark.parametrize("keys, direction", [pytest.param(*case, id="+".join(case[0])) for case in scene.HELD_TOGETHER])
def test_held_keys_move_the_square_until_released(viewer, shim, desktop, tmp_path, keys, direction):
    scene.check_held_keys(viewer, shim("frameshim"), desktop, tmp_path, keys, direction, STEP, FIRST, LAST,
                          keyboard=desktop)


# --- make run in a desktop session --------------------------------------

@pytest.fixture(params=["Wayland", "X"])
def session(request, mutter_native, xserver):
    """A session make run is started in, by what it offers: the native
    compositor (and no X display), or an X server (and no compositor)."""
    return mutter_native if request.param == "Wayland" else xserver


def test_make_run_opens_the_window_in_the_session(viewer, session, tmp_path):
    """Wherever a GLFW the machine has can open its window in the session,
    make run opens it there: natively in a Wayland session (GLFW 3.4, or the
    Wayland build of 3.3 on Debian 12, which Native gives the viewer), and
    on an X session's own server."""
    with scene.ViewerRun(MAKE_RUN[0], None, session, tmp_path,
                         args=(*MAKE_RUN[1:], viewer, tmp_path / "screenshot.png", tmp_path / "turn.apng")) as run:
        if isinstance(session, Native):
            window = session.window(run)
            assert (window.title, window.width, window.height) == (TITLE, WIDTH, HEIGHT)
            session.close(run)
        else:
            dpy = xwin.connect(session.display)
            try:
                # make run's launcher starts the viewer: the window is its child's.
                window = xwin.find_window(dpy, TITLE, process=run.process)
                # Closed once shown, as a user closes it.
                xwin.wait_for_pixel(window, 2, 2, CLEAR_RGB, process=run.process)
                facts = xwin.facts(dpy, window)
                assert (facts.width, facts.height) == (WIDTH, HEIGHT)
                xwin.request_close(dpy, window)
            finally:
                dpy.close()
        assert run.finish(timeout=10) == 0
    assert not (tmp_path / "screenshot.png").exists(), "make run fell back to the private X server"


def session_env(session, mutter_native, xserver, tmp_path, **extra):
    if session == "Wayland":
        return mutter_native.mutter.wayland_env(**extra)
    if session == "X":
        return xserver.env(**extra)
    return client_env({"WAYLAND_DISPLAY": "no-compositor", "XDG_RUNTIME_DIR": str(tmp_path)}, **extra)


# The GLFW each case runs: the installed one, or Debian 12's Wayland build of
# GLFW 3.3, which only a machine whose installed GLFW lacks Wayland has.
X11_ONLY = pytest.mark.skipif(INSTALLED_GLFW != {"x11"},
                              reason="the installed GLFW has Wayland too: no X11-only GLFW to run")
WAYLAND_ONLY = pytest.mark.skipif("wayland" in INSTALLED_GLFW,
                                  reason="the installed GLFW has Wayland: no Wayland-only build is unpacked")


@pytest.mark.parametrize("session, build, status, advice", [
    pytest.param("Wayland", "installed", NO_WINDOW, ["libglfw3-wayland", "XWayland"], marks=X11_ONLY,
                 id="X11 build, no XWayland"),
    pytest.param("X", "Wayland build", NO_WINDOW, ["libglfw3", "Wayland session"], marks=WAYLAND_ONLY,
                 id="Wayland build, X only"),
    pytest.param("no compositor", "with Wayland", STARTUP_FAILED,
                 ["no Wayland compositor at WAYLAND_DISPLAY=no-compositor"], id="compositor gone"),
])
def test_make_run_says_why_there_is_no_window(viewer, mutter_native, xserver, glfw_wayland, tmp_path, session, build,
                                              status, advice):
    library = glfw_wayland if build != "installed" else {}
    mark = mutter_native.mutter.log_mark()
    screenshot = tmp_path / "screenshot.png"
    result = subprocess.run([*map(str, MAKE_RUN), str(viewer), str(screenshot), str(tmp_path / "turn.apng")],
                            env=session_env(session, mutter_native, xserver, tmp_path, **library),
                            capture_output=True, text=True, timeout=30)
    lines = result.stderr.splitlines()
    assert (result.returncode, result.stdout, len(lines)) == (status, "", 1), result
    assert all(words in lines[0] for words in advice), lines[0]
    assert not screenshot.exists(), "make run fell back to the private X server"
    assert "set_title" not in mutter_native.mutter.log_since(mark), "a window opened after all"
