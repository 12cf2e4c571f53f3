"""The viewer on Wayland compositors, each compositor and way of running the
viewer on it a row of one table (DESKTOPS): natively and through the
compositor's XWayland, its title and size, its frames at the output's scale,
the changes the compositor makes to the window (maximise and full screen and
their undoing, resizes) and the frame after each, held keys, each way the
compositor offers to close it, with exit status 0 and nothing printed, and
a close request while the compositor hides the window. Rows again on an
output at scale 2 (SCALED), the keyboard layouts on the rows whose keyboard
takes any keymap, and `make run` in a GNOME session, or an X one, follow.

Each compositor's module in tests/servers starts it and gives a client
object for each kind of row: it drives the window as the compositor's user
would and says what the compositor offers (its closings, its changes, its
scale, whether it hides a window, a keyboard that takes any keymap). The
frame shim scripts the clock, captures frames and holds the program between
presenting a frame and polling events while the compositor or a key acts.
"""

import re
import subprocess

import pytest

import kwin
import labwc
import mutter
import scene
import sway
import weston
import xwin
from conftest import INSTALLED_GLFW, REPO, client_env
from kwin import kwin_native, kwin_native_scale_2, kwin_xwayland, kwin_xwayland_scale_2  # noqa: F401  (fixtures)
from labwc import labwc_native, labwc_xwayland  # noqa: F401  (fixtures)
from mutter import mutter_native, mutter_xwayland  # noqa: F401  (fixtures)
from scene import HEIGHT, TITLE, WIDTH
from sway import sway_native, sway_xwayland  # noqa: F401  (fixtures)
from weston import weston_native, weston_xwayland  # noqa: F401  (fixtures)

ANGLE = 0.3
STEP = 0.05
FIRST, LAST = 2, 6

# Each row: the fixture that starts its compositor and gives its client, and
# the client's class, which says what the compositor offers.
DESKTOPS = {
    "labwc native": ("labwc_native", labwc.Native),
    "labwc xwayland": ("labwc_xwayland", labwc.XWayland),
    "weston native": ("weston_native", weston.Native),
    "weston xwayland": ("weston_xwayland", weston.XWayland),
    "sway native": ("sway_native", sway.Native),
    "sway xwayland": ("sway_xwayland", sway.XWayland),
    "kwin native": ("kwin_native", kwin.Native),
    "kwin xwayland": ("kwin_xwayland", kwin.XWayland),
    "mutter native": ("mutter_native", mutter.Native),
    "mutter xwayland": ("mutter_xwayland", mutter.XWayland),
}
# The rows again on an output at scale 2 where the compositor's output is at
# scale 1 in DESKTOPS.
SCALED = {
    "kwin native scale 2": ("kwin_native_scale_2", kwin.Native),
    "kwin xwayland scale 2": ("kwin_xwayland_scale_2", kwin.XWayland),
}


@pytest.fixture(params=DESKTOPS)
def desktop(request):
    return request.getfixturevalue(DESKTOPS[request.param][0])


# Every row's closings: the compositor's, and the viewer's own Escape.
CLOSINGS = [pytest.param(name, closing, id=f"{name}-{closing}")
            for name, (_, kind) in DESKTOPS.items() for closing in (*kind.closings, "Escape")]


@pytest.mark.parametrize("name, closing", CLOSINGS)
def test_window_has_its_title_and_size_and_closes_with_0(viewer, request, tmp_path, name, closing):
    desktop = request.getfixturevalue(DESKTOPS[name][0])
    # No shim: the program as it is, on its own clock.
    with scene.ViewerRun(viewer, None, desktop, tmp_path) as run:
        window = desktop.window(run)
        assert (window.title, window.width, window.height) == (TITLE, WIDTH, HEIGHT)
        try:
            if closing == "Escape":
                desktop.press(run, ["Escape"])
            else:
                desktop.close_by(run, closing)
            assert run.finish(timeout=10) == 0  # and nothing printed
        finally:
            if closing == "Escape":
                desktop.release(run, ["Escape"])


def pixels(desktop, logical):
    """The framebuffer of a window of `logical` size at the row's scale."""
    return tuple(desktop.scale * side for side in logical)


def test_frame_is_right(viewer, shim, desktop, tmp_path):
    """A frame once drawn at the output's scale, which fills its framebuffer:
    the window's size at that scale."""
    first = desktop.drawn_at_scale
    with scene.ViewerRun(viewer, shim("frameshim"), desktop, tmp_path, start=ANGLE, capture=(first,),
                         close_after=first + 1) as run:
        assert run.finish() == 0
    scene.check_frame(run.frame(first), ANGLE, pixels(desktop, (WIDTH, HEIGHT)))


# Frames drawn after the last change. Natively with GLFW 3.5 the viewer
# shows a frame only once the compositor has asked for one, and gives it up
# after 20 ms otherwise (see scene.close_while_hidden): a busy compositor may
# be shown none of the few frames after a change, and the size a frame must
# have is read from the first one shown after it.
SHOWN_AFTER = 20


def test_next_frame_after_each_change_fills_the_window_unstretched(viewer, shim, desktop, tmp_path):
    """Each of the row's changes in turn in one run, the viewer held after
    the frame before each; each gives the size of the frame after it. The
    frame before the first is the window's own size."""
    gates = [desktop.drawn_at_scale + 2 * n for n in range(len(desktop.changes))]
    captures = [gate + 1 for gate in gates]
    with scene.ViewerRun(viewer, shim("frameshim"), desktop, tmp_path, start=ANGLE, capture=[gates[0], *captures],
                         close_after=captures[-1] + SHOWN_AFTER, gates=gates) as run:
        desktop.window(run)
        sizes = []
        for gate, change in zip(gates, desktop.changes):
            run.wait_paused(gate)
            sizes.append(getattr(desktop, change)(run))
            run.go(gate)
        assert run.finish() == 0
    scene.check_frame(run.frame(gates[0]), ANGLE, pixels(desktop, (WIDTH, HEIGHT)))
    for size, capture in zip(sizes, captures):
        scene.check_frame(run.frame(capture), ANGLE, size())


@pytest.mark.parametrize("keys, direction", [pytest.param(*case, id="+".join(case[0])) for case in scene.HELD_TOGETHER])
def test_held_keys_move_the_square_until_released(viewer, shim, desktop, tmp_path, keys, direction):
    first = desktop.settled
    scene.check_held_keys(viewer, shim("frameshim"), desktop, tmp_path, keys, direction, STEP, first,
                          first + LAST - FIRST, keyboard=desktop)


HELD = 2
# Each key in turn, so that every stage leaves the square somewhere new.
SEQUENCE = ["d", "e", "s", "a", "q", "w"]


def keys_in_turn(viewer, frameshim, desktop, directory, positions, first, held, step):
    """One run: each key (by its US position) in turn held from the poll
    after frame firsts[n] for `held` frames, followed by two frames of rest,
    with the clock stepping by `step`; then Escape, which ends the viewer
    with 0. Returns the run and firsts, for scene.check_layout_keys."""
    firsts = [first + (held + 2) * n for n in range(len(positions) + 1)]
    marks = sorted({frame for first in firsts for frame in (first, first + held)})
    with scene.ViewerRun(viewer, frameshim, desktop, directory, step=step, capture=marks, gates=marks) as run:
        for position, first in zip(positions, firsts):
            scene.hold(run, [position], first, first + held, desktop)
        run.wait_paused(firsts[-1])
        try:
            desktop.press(run, ["Escape"])
            run.go(firsts[-1])
            assert run.finish() == 0
        finally:
            desktop.release(run, ["Escape"])
    return run, firsts


def test_each_key_in_turn_moves_the_square_and_its_release_stops_it(viewer, shim, desktop, tmp_path):
    """With the scripted clock every frame a key is held moves the square
    STEP along its direction, and none after its release does."""
    run, firsts = keys_in_turn(viewer, shim("frameshim"), desktop, tmp_path, SEQUENCE, desktop.settled, HELD, STEP)
    moved = scene.check_layout_keys(run, [(key, key) for key in SEQUENCE], firsts, HELD, STEP)
    scene.check_centre(run.frame(firsts[-1]), moved)


@pytest.mark.parametrize("name", SCALED)
def test_scale_2_gives_a_framebuffer_the_frames_fill(viewer, shim, request, tmp_path, name):
    """Natively the viewer draws at the output's scale once the compositor
    has told it; an X11 client draws in the X server's pixels, its window
    as large as at scale 1 (KWin scales it up on 5.27, and leaves X11
    clients to scale themselves from 6 on, making the same window half as
    large on the output). Maximised then, the next frame fills the new
    framebuffer."""
    scaled = request.getfixturevalue(SCALED[name][0])
    with scene.ViewerRun(viewer, shim("frameshim"), scaled, tmp_path, start=ANGLE, capture=(FIRST + 1, FIRST + 2),
                         close_after=FIRST + 3, gates=(FIRST, FIRST + 1)) as run:
        window = scaled.window(run)
        run.wait_paused(FIRST)
        framebuffer = scaled.framebuffer(run, (window.width, window.height))
        run.go(FIRST)
        run.wait_paused(FIRST + 1)
        maximised = scaled.maximise(run)
        run.go(FIRST + 1)
        assert run.finish() == 0  # and nothing printed
    assert (window.title, window.width, window.height) == (TITLE, WIDTH, HEIGHT)
    assert framebuffer == pixels(scaled, (WIDTH, HEIGHT))
    scene.check_frame(run.frame(FIRST + 1), ANGLE, framebuffer)
    scene.check_frame(run.frame(FIRST + 2), ANGLE, maximised())


# The rows whose compositor hides a window and shows it again.
HIDING = {name: row for name, row in DESKTOPS.items() if hasattr(row[1], "hide")}


@pytest.mark.parametrize("name", HIDING)
def test_close_request_while_hidden(viewer, shim, request, tmp_path, wayland_glfw_version, name):
    """Hidden by the compositor, the window is closed by its first closing
    (see scene.close_while_hidden)."""
    desktop = request.getfixturevalue(HIDING[name][0])
    scene.close_while_hidden(viewer, shim("frameshim"), desktop, tmp_path,
                             wayland_glfw_version if desktop.kind == "native" else None, hide=desktop.hide,
                             close=lambda run: desktop.close_by(run, desktop.closings[0]), show=desktop.show)


# --- keyboards that are not US (scene.LAYOUTS) ---------------------------

LAYOUT_HELD = 3
# The rows whose keyboard can carry any keymap, a virtual keyboard's.
KEYMAP_DESKTOPS = {name: row for name, row in DESKTOPS.items() if hasattr(row[1], "keymap")}


def compiled_keymap(layout, variant, path):
    """The layout as an XKB keymap in text form, written to `path`."""
    command = ["xkbcli", "compile-keymap", "--rules", "evdev", "--model", "pc105", "--layout", layout]
    text = subprocess.run(command + (["--variant", variant] if variant else []), capture_output=True, text=True,
                          check=True, timeout=30).stdout
    path.write_text(text)
    return text


def label(keymap, position):
    """The first keysym the keymap gives the key at the US `position`."""
    evdev = scene.EVDEV_KEYS[position]
    # XKB numbers keys from 8 on.
    name = re.search(rf"<(\w+)>\s*=\s*{evdev + 8};", keymap).group(1)
    statement = re.search(rf"key <{name}>\s*{{(.*?)}};", keymap, re.S).group(1)
    # The levels are the statement's last bracketed list.
    return re.findall(r"\[([^\]]*)\]", statement)[-1].split(",")[0].strip()


@pytest.mark.parametrize("layout, keys", [pytest.param(*case, id=scene.layout_id(case[0])) for case in scene.LAYOUTS])
@pytest.mark.parametrize("name", KEYMAP_DESKTOPS)
def test_keys_go_by_position_on_every_layout(viewer, shim, request, tmp_path, name, layout, keys):
    """One run with the keyboard in `layout`: each of its keys in turn, held
    for LAYOUT_HELD frames (see keys_in_turn). Each key moves the square as
    its position says, whatever its label, and no further; a viewer that
    went by labels would move it otherwise on AZERTY and on Dvorak."""
    desktop = request.getfixturevalue(KEYMAP_DESKTOPS[name][0])
    path = tmp_path / "keymap.xkb"
    keymap = compiled_keymap(*layout, path)
    assert [(label(keymap, position), position) for _, position in keys] == keys, "the keymap's labels"
    assert label(keymap, "Escape") == "Escape"
    with desktop.keymap(path):
        run, firsts = keys_in_turn(viewer, shim("frameshim"), desktop, tmp_path, [position for _, position in keys],
                                   FIRST, LAYOUT_HELD, scene.LAYOUT_STEP)
    moved = scene.check_layout_keys(run, keys, firsts, LAYOUT_HELD, scene.LAYOUT_STEP)
    scene.check_centre(run.frame(firsts[-1]), moved)


# --- make run in a desktop session --------------------------------------
#
# GNOME's, natively on Wayland (the mutter native row's compositor), or an X
# session's own server.

# make run's launcher, as the Makefile runs it.
MAKE_RUN = ("/usr/bin/python3", REPO / "tools/run_viewer.py")
NO_WINDOW = 1  # what make run's launcher returns when it can open no window
CLEAR_RGB = (0, 49, 83)  # the clear colour as the X server stores it
STARTUP_FAILED = 255


@pytest.fixture(params=["Wayland", "X"])
def session(request, mutter_native, xserver):
    """A session make run is started in, by what it offers: the native
    compositor (and no X display), or an X server (and no compositor)."""
    return mutter_native if request.param == "Wayland" else xserver


def test_make_run_opens_the_window_in_the_session(viewer, session, tmp_path):
    """Wherever a GLFW the machine has can open its window in the session,
    make run opens it there: natively in a Wayland session (GLFW 3.4, or the
    Wayland build of 3.3 on Debian 12, which mutter.Native gives the
    viewer), and on an X session's own server."""
    with scene.ViewerRun(MAKE_RUN[0], None, session, tmp_path,
                         args=(*MAKE_RUN[1:], viewer, tmp_path / "screenshot.png", tmp_path / "turn.apng")) as run:
        if isinstance(session, mutter.Native):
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
