"""The viewer under a stacking window manager, as a person uses it there.

openbox decorates the window, maximises, minimises and moves the focus when
asked the way a desktop asks: EWMH client messages to the root window, as a
title bar, taskbar or pager sends them, or its own Alt+F4 binding on a real
key press. The frame shim holds the viewer between frames while a change is
made, so that the frames that follow are known ones and can be read back.
"""

import configparser
from contextlib import contextmanager

import numpy as np
import pytest
from Xlib import X, Xutil

import scene
import xwin
from conftest import REPO

START_SIZE = (scene.WIDTH, scene.HEIGHT)
ANGLE = 0.3
MAXIMISED = ("MAXIMIZED_VERT", "MAXIMIZED_HORZ")


@pytest.fixture(scope="module")
def dpy(desktop):
    connection = xwin.connect(desktop.xserver.display)
    yield connection
    connection.close()


def managed(dpy, run):
    """The viewer's client window once openbox has taken it on, watched for changes."""
    window = xwin.managed_window(dpy, scene.TITLE, run.process.pid, process=run.process)
    xwin.watch(dpy, window)
    return window


def size(window):
    geometry = window.get_geometry()
    return geometry.width, geometry.height


def wait_for_size(dpy, window, wanted, what, states=()):
    """Until openbox has the window at `wanted` and its _NET_WM_STATE is exactly `states`."""
    xwin.wait_for(dpy, lambda: size(window) == wanted and xwin.net_wm_state(dpy, window) == set(states),
                  f"{what} at {wanted[0]} x {wanted[1]} (window is {size(window)}, "
                  f"states {xwin.net_wm_state(dpy, window)})")


def maximised_size(dpy, window):
    """The work area less the decoration openbox keeps on a maximised window."""
    left, right, top, bottom = xwin.frame_extents(dpy, window)
    _, _, width, height = xwin.work_area(dpy)
    return width - left - right, height - top - bottom


def maximise(dpy, window):
    xwin.change_state(dpy, window, xwin.STATE_ADD, *MAXIMISED)
    xwin.wait_for(dpy, lambda: set(MAXIMISED) <= xwin.net_wm_state(dpy, window)
                  and size(window) == maximised_size(dpy, window), "maximised window filling the work area")
    return size(window)


def unmaximise(dpy, window):
    xwin.change_state(dpy, window, xwin.STATE_REMOVE, *MAXIMISED)
    wait_for_size(dpy, window, START_SIZE, "window restored from maximised")
    return START_SIZE


def fullscreen(dpy, window):
    screen = dpy.screen()
    wanted = (screen.width_in_pixels, screen.height_in_pixels)
    xwin.change_state(dpy, window, xwin.STATE_ADD, "FULLSCREEN")
    wait_for_size(dpy, window, wanted, "full-screen window", states=["FULLSCREEN"])
    return wanted


def leave_fullscreen(dpy, window):
    xwin.change_state(dpy, window, xwin.STATE_REMOVE, "FULLSCREEN")
    wait_for_size(dpy, window, START_SIZE, "window back from full screen")
    return START_SIZE


# Each change is made while the viewer waits after frame `gate`; the two
# frames after it are checked.
AFTER = (1, 2)
CHANGES = [("maximised", maximise), ("restored", unmaximise), ("full screen", fullscreen),
           ("back from full screen", leave_fullscreen)]
SPACING = 4
MINIMISED_AT = SPACING * len(CHANGES) + 2


def gate_of(index):
    return SPACING * index + 2


@pytest.fixture(scope="module")
def changed(viewer, shim, desktop, dpy, tmp_path_factory):
    """One run through every change, then minimised and restored from the
    taskbar; it must end as it should, with status 0 and nothing printed.
    Returns {change: (window size, frames after it)} and the WM_STATE the
    window had when the viewer came to a gate while minimised."""
    gates = [gate_of(i) for i in range(len(CHANGES))] + [MINIMISED_AT, MINIMISED_AT + 1]
    # The restore from the taskbar is made at the second of the minimise gates.
    captures = [gate + after for gate in gates[:len(CHANGES)] + gates[-1:] for after in AFTER]
    sizes = {}
    with scene.ViewerRun(viewer, shim("frameshim"), desktop.xserver, tmp_path_factory.mktemp("changes"),
                         start=ANGLE, capture=captures, close_after=max(captures) + 1, gates=gates) as run:
        window = managed(dpy, run)
        for index, (name, change) in enumerate(CHANGES):
            run.wait_paused(gate_of(index))
            sizes[name] = (change(dpy, window), gate_of(index))
            run.go(gate_of(index))

        run.wait_paused(MINIMISED_AT)
        xwin.minimise(dpy, window)
        xwin.wait_for(dpy, lambda: xwin.wm_state(dpy, window) == xwin.ICONIC_STATE, "minimised window")
        run.go(MINIMISED_AT)
        # Mesa's software drivers present frames of a hidden window too, so
        # the viewer comes to its next gate while still minimised.
        run.wait_paused(MINIMISED_AT + 1)
        state_while_minimised = xwin.wm_state(dpy, window)
        xwin.activate(dpy, window)
        xwin.wait_for(dpy, lambda: xwin.wm_state(dpy, window) == xwin.NORMAL_STATE
                      and window.get_attributes().map_state == X.IsViewable, "window restored from the taskbar")
        wait_for_size(dpy, window, START_SIZE, "window restored from minimised")
        sizes["restored from minimised"] = (START_SIZE, MINIMISED_AT + 1)
        run.go(MINIMISED_AT + 1)

        assert run.finish() == 0
        frames = {name: (window_size, [run.frame(gate + after) for after in AFTER])
                  for name, (window_size, gate) in sizes.items()}
        return frames, state_while_minimised


@pytest.mark.parametrize("change", [name for name, _ in CHANGES] + ["restored from minimised"])
def test_frame_after_a_change_fills_the_window_unstretched(changed, change):
    window_size, frames = changed[0][change]
    for frame in frames:
        assert (frame.width, frame.height) == window_size, \
            f"{change}: the window is {window_size}, {frame.path} {frame.width} x {frame.height}"
        scene.check_probes(frame, scene.background_probes(frame.width, frame.height))
        scene.check_square(frame, ANGLE)
        scene.check_square_proportions(frame, ANGLE)


def test_minimised_viewer_keeps_running(changed):
    _, state_while_minimised = changed
    assert state_while_minimised == xwin.ICONIC_STATE, "the viewer's gate came only once it was restored"


def startup_wm_class():
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(REPO / "data/org.varnel.engine.desktop", encoding="utf-8")
    return entry["Desktop Entry"]["StartupWMClass"]


@contextmanager
def shown(viewer, desktop, dpy, tmp_path):
    """The viewer on its own clock, once openbox has it focused and it has drawn."""
    with scene.ViewerRun(viewer, None, desktop.xserver, tmp_path) as run:
        window = managed(dpy, run)
        xwin.wait_for(dpy, lambda: xwin.active_window(dpy) == window.id, "focus on the new window",
                      process=run.process)
        xwin.wait_for_pixel(window, 2, 2, scene.BACKGROUND, process=run.process)
        yield run, window


def test_window_as_the_manager_sees_it(viewer, desktop, dpy, tmp_path):
    with shown(viewer, desktop, dpy, tmp_path) as (run, window):
        facts = xwin.facts(dpy, window)
        wm_class = window.get_wm_class()
        left, right, top, bottom = xwin.frame_extents(dpy, window)
        allowed = xwin.allowed_actions(dpy, window)
        xwin.close_window(dpy, window)
        assert run.finish() == 0

    assert (facts.wm_name, facts.net_wm_name) == (scene.TITLE, scene.TITLE)
    assert wm_class is not None and wm_class[1] == startup_wm_class(), wm_class
    assert (facts.width, facts.height) == START_SIZE
    assert top > max(left, right, bottom), f"no title bar: frame extents {left, right, top, bottom}"
    # openbox offers what the window's size hints allow: a fixed-size window
    # could be neither resized nor maximised.
    assert {"RESIZE", "MAXIMIZE_HORZ", "MAXIMIZE_VERT", "FULLSCREEN", "MINIMIZE", "CLOSE"} <= allowed, allowed


def close_from_title_bar(run, dpy, window):
    xwin.close_window(dpy, window)


def close_with_alt_f4(run, dpy, window):
    # openbox's own binding, on real key events; it goes to the focused window.
    run.xdotool("key", "alt+F4")


@pytest.mark.parametrize("close", [close_from_title_bar, close_with_alt_f4], ids=["_NET_CLOSE_WINDOW", "Alt+F4"])
def test_closed_by_the_window_manager(viewer, desktop, dpy, tmp_path, close):
    with shown(viewer, desktop, dpy, tmp_path) as (run, window):
        close(run, dpy, window)
        # finish() also fails on any output.
        assert run.finish() == 0


@contextmanager
def other_window(desktop, dpy):
    """A second small client, managed and focused by openbox like any other."""
    client = xwin.connect(desktop.xserver.display)
    try:
        screen = client.screen()
        window = screen.root.create_window(0, 0, 200, 150, 0, screen.root_depth, background_pixel=screen.white_pixel)
        window.set_wm_name("Another window")
        window.set_wm_hints(flags=Xutil.InputHint, input=1)
        window.map()
        client.sync()
        # The same window through the test's own connection, which watches the root.
        seen = dpy.create_resource_object("window", window.id)
        xwin.wait_for(dpy, lambda: xwin.active_window(dpy) == window.id, "focus on the other window")
        yield seen
    finally:
        client.close()


def give_focus(dpy, window):
    xwin.activate(dpy, window)
    xwin.wait_for(dpy, lambda: xwin.active_window(dpy) == window.id and dpy.get_input_focus().focus.id == window.id,
                  f"focus on window {window.id:#x}")


FOCUS_STEP = 0.05
# Gates at which the test acts while the viewer waits: D goes down, the focus
# leaves, D comes up, the focus returns, D goes down and up again. What is
# done at gate n reaches the viewer by the poll after frame n or, when the
# server is slow to pass it on, the next one, whose round trip for the
# window size brings in whatever was still on its way: the frames checked
# are two on.
PRESS, LEAVE, RELEASE, RETURN, PRESS_AGAIN, RELEASE_AGAIN = 2, 6, 10, 12, 16, 20
SURE = 2


def steps_moved(frame, direction):
    """How many steps along `direction` the square has moved in the frame."""
    centre, _ = frame.white_centre()
    offsets = [np.linalg.norm(centre - scene.project(k * FOCUS_STEP * np.array(direction))[0]) for k in range(40)]
    k = int(np.argmin(offsets))
    assert offsets[k] <= 1.5, f"{frame.path}: square centre at {centre.round(1)}, between steps"
    return k


def test_focus_moving_away_lets_go_of_a_held_key(viewer, shim, desktop, dpy, tmp_path):
    gates = (PRESS, LEAVE, RELEASE, RETURN, PRESS_AGAIN, RELEASE_AGAIN)
    captures = (PRESS + SURE, LEAVE, LEAVE + SURE, RELEASE, RETURN + SURE, PRESS_AGAIN, PRESS_AGAIN + SURE,
                RELEASE_AGAIN)
    with scene.without_autorepeat(desktop.xserver.display), \
            scene.ViewerRun(viewer, shim("frameshim"), desktop.xserver, tmp_path, step=FOCUS_STEP, capture=captures,
                            close_after=RELEASE_AGAIN + 1, gates=gates) as run:
        viewer_window = managed(dpy, run)
        with other_window(desktop, dpy) as other:
            steps = {PRESS: lambda: (give_focus(dpy, viewer_window), run.keys("keydown", "d")),
                     LEAVE: lambda: give_focus(dpy, other),
                     RELEASE: lambda: run.keys("keyup", "d"),
                     RETURN: lambda: give_focus(dpy, viewer_window),
                     PRESS_AGAIN: lambda: run.keys("keydown", "d"),
                     RELEASE_AGAIN: lambda: run.keys("keyup", "d")}
            try:
                for gate in gates:
                    run.wait_paused(gate)
                    steps[gate]()
                    run.go(gate)
            finally:
                run.xdotool("keyup", "d")
        assert run.finish() == 0

    moved = {n: steps_moved(run.frame(n), scene.KEY_DIRECTIONS["d"]) for n in captures}
    # One step a frame while it has the focus and D is down...
    assert moved[LEAVE] - moved[PRESS + SURE] == LEAVE - PRESS - SURE, moved
    # ...none once the focus has gone, though D is still down...
    assert moved[RELEASE] == moved[LEAVE + SURE], moved
    # ...none when the focus comes back after D came up elsewhere: nothing stuck...
    assert moved[RETURN + SURE] == moved[PRESS_AGAIN] == moved[LEAVE + SURE], moved
    # ...and a step a frame again once D goes down again.
    assert moved[RELEASE_AGAIN] - moved[PRESS_AGAIN + SURE] == RELEASE_AGAIN - PRESS_AGAIN - SURE, moved
