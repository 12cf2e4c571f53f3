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
    taskbar. Returns {change: (window size, frames)} and what was seen while
    it was minimised."""
    gates = [gate_of(i) for i in range(len(CHANGES))] + [MINIMISED_AT, MINIMISED_AT + 1]
    # The restore from the taskbar is made at the second of the minimise gates.
    captures = [gate + after for gate in gates[:len(CHANGES)] + gates[-1:] for after in AFTER]
    frames, while_minimised = {}, {}
    with scene.ViewerRun(viewer, shim("frameshim"), desktop.xserver, tmp_path_factory.mktemp("changes"),
                         start=ANGLE, capture=captures, close_after=max(captures) + 1, gates=gates) as run:
        window = managed(dpy, run)
        for index, (name, change) in enumerate(CHANGES):
            run.wait_paused(gate_of(index))
            frames[name] = (change(dpy, window), [gate_of(index) + after for after in AFTER])
            run.go(gate_of(index))

        run.wait_paused(MINIMISED_AT)
        xwin.minimise(dpy, window)
        xwin.wait_for(dpy, lambda: xwin.wm_state(dpy, window) == xwin.ICONIC_STATE, "minimised window")
        run.go(MINIMISED_AT)
        # Mesa's software drivers present frames of a hidden window too, so
        # the viewer comes to its next gate while still minimised.
        run.wait_paused(MINIMISED_AT + 1)
        while_minimised = {"WM_STATE": xwin.wm_state(dpy, window), "running": run.process.poll() is None}
        xwin.activate(dpy, window)
        xwin.wait_for(dpy, lambda: xwin.wm_state(dpy, window) == xwin.NORMAL_STATE
                      and window.get_attributes().map_state == X.IsViewable, "window restored from the taskbar")
        wait_for_size(dpy, window, START_SIZE, "window restored from minimised")
        frames["restored from minimised"] = (START_SIZE, [MINIMISED_AT + 1 + after for after in AFTER])
        run.go(MINIMISED_AT + 1)

        assert run.finish() == 0
        read = {name: (window_size, [run.frame(n) for n in numbers]) for name, (window_size, numbers) in frames.items()}
        return read, while_minimised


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
    _, while_minimised = changed
    assert while_minimised == {"WM_STATE": xwin.ICONIC_STATE, "running": True}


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
        allowed = {dpy.get_atom_name(atom).removeprefix("_NET_WM_ACTION_")
                   for atom in window.get_full_property(dpy.intern_atom("_NET_WM_ALLOWED_ACTIONS"),
                                                        X.AnyPropertyType).value}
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
    xwin.wait_for(dpy, lambda: xwin.active_window(dpy) == window.id, f"focus on window {window.id:#x}")


FOCUS_STEP = 0.05
# Gates: D goes down, focus leaves, D comes up, focus returns, D goes down and up again.
PRESS, LEAVE, RELEASE, RETURN, PRESS_AGAIN, RELEASE_AGAIN = 2, 5, 7, 9, 11, 13


def test_focus_moving_away_lets_go_of_a_held_key(viewer, shim, desktop, dpy, tmp_path):
    gates = (PRESS, LEAVE, RELEASE, RETURN, PRESS_AGAIN, RELEASE_AGAIN)
    captures = (LEAVE, RELEASE, RETURN + 1, PRESS_AGAIN, PRESS_AGAIN + 2)
    with scene.without_autorepeat(desktop.xserver.display), \
            scene.ViewerRun(viewer, shim("frameshim"), desktop.xserver, tmp_path, step=FOCUS_STEP, capture=captures,
                            close_after=RELEASE_AGAIN + 1, gates=gates) as run:
        viewer_window = managed(dpy, run)
        with other_window(desktop, dpy) as other:
            # Each step is taken while the viewer waits at its gate, so the poll
            # after that frame is the first to see it.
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

    right = np.array(scene.KEY_DIRECTIONS["d"]) * FOCUS_STEP
    held = (LEAVE - PRESS) * right
    expected = {
        LEAVE: held,             # moved while it had the focus
        RELEASE: held,           # D still down, but the focus is elsewhere
        RETURN + 1: held,        # D came up elsewhere: nothing stuck on return
        PRESS_AGAIN: held,
        PRESS_AGAIN + 2: held + 2 * right,  # and D moves it again
    }
    for number, position in expected.items():
        scene.check_centre(run.frame(number), position)
