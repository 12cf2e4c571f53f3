"""The viewer under each X window manager of Debian's desktops, as a person
uses it there.

Every test runs under every row of window_managers.WINDOW_MANAGERS, in one
session of that window manager for all the tests of its row. The managers
decorate or tile the window, maximise, minimise and move the focus when
asked the way a desktop asks: EWMH client messages to the root window, as a
title bar, taskbar or pager sends them, or their own key bindings on real
key presses. The frame shim holds the viewer between frames while a change is
made, so that the frames that follow are known ones and can be read back.
"""

import configparser
from contextlib import contextmanager
from typing import NamedTuple

import numpy as np
import pytest
from Xlib import X, Xutil

import scene
import window_managers
import xwin
from conftest import REPO, XServer

# A wide screen, so that a maximised or full-screen window's aspect is not the 4:3 of its start.
DESKTOP_SIZE = (1280, 720)

START_SIZE = (scene.WIDTH, scene.HEIGHT)
ANGLE = 0.3
MAXIMISED = ("MAXIMIZED_VERT", "MAXIMIZED_HORZ")
# The states that say how the manager lays the window out; others (focused,
# hidden) come and go with the focus.
LAYOUT_STATES = {*MAXIMISED, "FULLSCREEN"}


@pytest.fixture(scope="module", params=window_managers.WINDOW_MANAGERS, ids=lambda manager: manager.name)
def desktop(request, tmp_path_factory):
    """An X server of its own with one window manager managing it, for all
    the tests of that manager's row."""
    server = XServer(*DESKTOP_SIZE)
    try:
        session = window_managers.Session(request.param, server, tmp_path_factory.mktemp(request.param.name))
    except BaseException:
        server.stop()
        raise
    yield session
    session.stop()
    server.stop()


@pytest.fixture(scope="module")
def dpy(desktop):
    connection = xwin.connect(desktop.xserver.display)
    yield connection
    connection.close()


def managed(dpy, run):
    """The viewer's client window once the manager has taken it on, watched for changes."""
    window = xwin.managed_window(dpy, scene.TITLE, run.process.pid, process=run.process)
    xwin.watch(dpy, window)
    return window


def size(window):
    geometry = window.get_geometry()
    return geometry.width, geometry.height


def layout(dpy, window):
    return frozenset(xwin.net_wm_state(dpy, window) & LAYOUT_STATES)


def wait_for_layout(dpy, window, wanted, states, what):
    """Until the manager has the window at the `wanted` size and laid out in exactly `states`."""
    xwin.wait_for(dpy, lambda: size(window) == wanted and layout(dpy, window) == states,
                  lambda: f"{what} at {wanted[0]} x {wanted[1]} in the states {sorted(states)} (window is "
                          f"{size(window)}, states {sorted(xwin.net_wm_state(dpy, window))})")


class Home(NamedTuple):
    """Where the manager first puts the window, and brings it back to."""
    size: tuple
    states: frozenset


def home_of(desktop, dpy, window):
    """The 800 x 600 the window asks for, in no state; or on a tiling manager
    its tile, whose frame covers the work area, in the states the manager
    gives a tile (i3 from 4.23 calls one that fills the screen maximised)."""
    if desktop.manager.tiles:
        xwin.wait_for(dpy, lambda: xwin.frame(dpy, window) == xwin.work_area(dpy),
                      lambda: f"window tiled over the work area {xwin.work_area(dpy)} "
                              f"(its frame is {xwin.frame(dpy, window)})")
        # The tile's states come in requests after its geometry.
        desktop.manager.synchronise(dpy)
        return Home(size(window), layout(dpy, window))
    home = Home(START_SIZE, frozenset())
    wait_for_layout(dpy, window, *home, "window as it asked")
    return home


def maximised_size(dpy, window):
    """The work area less the decoration the manager keeps on a maximised window."""
    left, right, top, bottom = xwin.frame_extents(dpy, window)
    _, _, width, height = xwin.work_area(dpy)
    return width - left - right, height - top - bottom


# Each change makes its request, waits until the manager has done it and
# returns the window's new size.

def maximise(dpy, window, home):
    xwin.change_state(dpy, window, xwin.STATE_ADD, *MAXIMISED)
    xwin.wait_for(dpy, lambda: layout(dpy, window) == set(MAXIMISED)
                  and size(window) == maximised_size(dpy, window),
                  lambda: f"maximised window filling the work area {xwin.work_area(dpy)} less its frame "
                          f"{xwin.frame_extents(dpy, window)} (window is {size(window)})")
    return size(window)


def unmaximise(dpy, window, home):
    xwin.change_state(dpy, window, xwin.STATE_REMOVE, *MAXIMISED)
    wait_for_layout(dpy, window, *home, "window restored from maximised")
    return home.size


def fullscreen(dpy, window, home):
    screen = dpy.screen()
    wanted = (screen.width_in_pixels, screen.height_in_pixels)
    xwin.change_state(dpy, window, xwin.STATE_ADD, "FULLSCREEN")
    wait_for_layout(dpy, window, wanted, home.states | {"FULLSCREEN"}, "full-screen window")
    return wanted


def leave_fullscreen(dpy, window, home):
    xwin.change_state(dpy, window, xwin.STATE_REMOVE, "FULLSCREEN")
    wait_for_layout(dpy, window, *home, "window back from full screen")
    return home.size


def changes(manager):
    """What the manager does to the window when asked: a tiling one neither
    maximises nor minimises (the minimise and restore follow these)."""
    maximising = [] if manager.tiles else [("maximised", maximise), ("restored", unmaximise)]
    return maximising + [("full screen", fullscreen), ("back from full screen", leave_fullscreen)]


# Each change is made while the viewer waits after frame `gate`; the two
# frames after it are checked.
AFTER = (1, 2)
SPACING = 4


def gate_of(index):
    return SPACING * index + 2


def minimise_and_restore(run, dpy, window, home, gate):
    """Minimised at `gate`, restored from the taskbar at the next; returns
    the WM_STATE the window had when the viewer came to that next gate."""
    run.wait_paused(gate)
    xwin.minimise(dpy, window)
    xwin.wait_for(dpy, lambda: xwin.wm_state(dpy, window) == xwin.ICONIC_STATE, "minimised window")
    run.go(gate)
    # Mesa's software drivers present frames of a hidden window too, so
    # the viewer comes to its next gate while still minimised.
    run.wait_paused(gate + 1)
    state_while_minimised = xwin.wm_state(dpy, window)
    xwin.activate(dpy, window)
    xwin.wait_for(dpy, lambda: xwin.wm_state(dpy, window) == xwin.NORMAL_STATE
                  and window.get_attributes().map_state == X.IsViewable, "window restored from the taskbar")
    wait_for_layout(dpy, window, *home, "window restored from minimised")
    run.go(gate + 1)
    return state_while_minimised


@pytest.fixture(scope="module")
def changed(viewer, shim, desktop, dpy, tmp_path_factory):
    """One run through every change of the manager's, then, where it
    minimises, minimised and restored from the taskbar; it must end as it
    should, with status 0 and nothing printed. Returns {change: (window
    size, frames after it)} and the WM_STATE the window had when the viewer
    came to a gate while minimised (None where nothing minimises)."""
    made = changes(desktop.manager)
    minimised_at = gate_of(len(made))
    gates = [gate_of(i) for i in range(len(made))]
    if desktop.manager.minimises:
        gates += [minimised_at, minimised_at + 1]
    # The restore from the taskbar is made at the second of the minimise gates.
    captures = [gate + after for gate in gates[:len(made)] + gates[len(made) + 1:] for after in AFTER]
    sizes = {}
    state_while_minimised = None
    with scene.ViewerRun(viewer, shim("frameshim"), desktop.xserver, tmp_path_factory.mktemp("changes"),
                         start=ANGLE, capture=captures, close_after=max(captures) + 1, gates=gates) as run:
        window = managed(dpy, run)
        home = home_of(desktop, dpy, window)
        for index, (name, change) in enumerate(made):
            run.wait_paused(gate_of(index))
            sizes[name] = (change(dpy, window, home), gate_of(index))
            run.go(gate_of(index))

        if desktop.manager.minimises:
            state_while_minimised = minimise_and_restore(run, dpy, window, home, minimised_at)
            sizes["restored from minimised"] = (home.size, minimised_at + 1)

        assert run.finish() == 0
        frames = {name: (window_size, [run.frame(gate + after) for after in AFTER])
                  for name, (window_size, gate) in sizes.items()}
        return frames, state_while_minimised


def test_frames_after_each_change_fill_the_window_unstretched(changed):
    frames, _ = changed
    failures = []
    for change, (window_size, captured) in frames.items():
        for frame in captured:
            try:
                assert (frame.width, frame.height) == window_size, \
                    f"the window is {window_size}, {frame.path} {frame.width} x {frame.height}"
                scene.check_probes(frame, scene.background_probes(frame.width, frame.height))
                scene.check_square(frame, ANGLE)
                scene.check_square_proportions(frame, ANGLE)
            except AssertionError as failure:
                failures.append(f"{change}: {failure}")
    assert not failures, "\n".join(failures)


def test_minimised_viewer_keeps_running(desktop, changed):
    if not desktop.manager.minimises:
        pytest.skip(f"{desktop.manager.name} does not minimise windows")
    _, state_while_minimised = changed
    assert state_while_minimised == xwin.ICONIC_STATE, "the viewer's gate came only once it was restored"


def startup_wm_class():
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(REPO / "data/org.varnel.engine.desktop", encoding="utf-8")
    return entry["Desktop Entry"]["StartupWMClass"]


def focused(dpy, window):
    """Whether the manager has made the window the active one and given it the keyboard."""
    return xwin.active_window(dpy) == window.id and dpy.get_input_focus().focus.id == window.id


@contextmanager
def shown(viewer, desktop, dpy, tmp_path):
    """The viewer on its own clock, once the manager has it focused and it has drawn."""
    with scene.ViewerRun(viewer, None, desktop.xserver, tmp_path) as run:
        window = managed(dpy, run)
        xwin.wait_for(dpy, lambda: focused(dpy, window), "focus on the new window", process=run.process)
        xwin.wait_for_pixel(window, 2, 2, scene.BACKGROUND, process=run.process)
        yield run, window


def test_window_as_the_manager_sees_it(viewer, desktop, dpy, tmp_path):
    with shown(viewer, desktop, dpy, tmp_path) as (run, window):
        facts = xwin.facts(dpy, window)
        wm_class = window.get_wm_class()
        left, right, top, bottom = xwin.frame_extents(dpy, window)
        framed, area = xwin.frame(dpy, window), xwin.work_area(dpy)
        allowed = xwin.allowed_actions(dpy, window)
        xwin.close_window(dpy, window)
        assert run.finish() == 0

    assert (facts.wm_name, facts.net_wm_name) == (scene.TITLE, scene.TITLE)
    assert wm_class is not None and wm_class[1] == startup_wm_class(), wm_class
    if desktop.manager.tiles:
        assert framed == area, f"the window's frame {framed} is not its tile, the work area {area}"
    else:
        assert (facts.width, facts.height) == START_SIZE
        assert top > max(left, right, bottom), f"no title bar: frame extents {left, right, top, bottom}"
    # What the window's size hints allow: a fixed-size window could be
    # neither resized nor maximised.
    assert desktop.manager.offers <= allowed, allowed


# Each closes the window as a person would and returns the viewer's exit status.

def close_from_title_bar(run, desktop, dpy, window):
    xwin.close_window(dpy, window)
    return run.finish()


def close_with_binding(run, desktop, dpy, window):
    # The manager's own binding, on real key events; it acts on the focused window.
    run.xdotool("key", desktop.manager.close_keys)
    return run.finish()


def close_with_escape(run, desktop, dpy, window):
    # Held, as a person's press lasts some frames: the viewer reads the key's
    # state once a frame.
    try:
        run.xdotool("keydown", "Escape")
        return run.finish()
    finally:
        run.xdotool("keyup", "Escape")


@pytest.mark.parametrize("close", [close_from_title_bar, close_with_binding, close_with_escape],
                         ids=["_NET_CLOSE_WINDOW", "key binding", "Escape"])
def test_closed_by_the_window_manager(viewer, desktop, dpy, tmp_path, close):
    with shown(viewer, desktop, dpy, tmp_path) as (run, window):
        # finish() also fails on any output.
        assert close(run, desktop, dpy, window) == 0


def give_focus(dpy, window):
    """As a person gives a window the focus: the pointer moved over it (where
    the focus follows the pointer, as on i3, that alone does it) and a click
    on it in the taskbar."""
    geometry = window.get_geometry()
    window.warp_pointer(geometry.width // 2, geometry.height // 2)
    xwin.activate(dpy, window)
    xwin.wait_for(dpy, lambda: focused(dpy, window), f"focus on window {window.id:#x}")


@contextmanager
def other_window(desktop, dpy):
    """A second small client, managed by the manager like any other, and given the focus."""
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
        # Given the focus once the manager has it on the screen: some put a
        # request for a window that is not shown yet aside, then decide for
        # themselves whether a new window takes the focus.
        xwin.wait_for(dpy, lambda: window.id in xwin.clients(dpy)
                      and seen.get_attributes().map_state == X.IsViewable, "the other window managed and shown")
        give_focus(dpy, seen)
        yield seen
    finally:
        client.close()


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
    # A tiling manager shares the screen out anew as the other window comes
    # and goes: each frame is drawn at the size the window had for it.
    steps = [scene.project(k * FOCUS_STEP * np.array(direction), frame.width, frame.height)[0] for k in range(40)]
    offsets = [np.linalg.norm(centre - step) for step in steps]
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
