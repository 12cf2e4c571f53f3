"""Moving the square with real key events.

Keys go through the X server by XTest, as a keyboard's would. The frame shim
holds the program between presenting a frame and polling its events, so a
key goes down exactly before the poll after frame FIRST and up before the poll
after frame LAST: frames FIRST+1 .. LAST see it held, and with the scripted
clock each of them moves the square by exactly STEP.

On keyboards that are not US ones, the keys keep their places: the viewer's
keys are the keys where a US keyboard has W S A D Q E, whatever they are
labelled with (the symbols the keymap gives them), so that they keep their
shape under the hand. The X server is given each layout's keymap as a
desktop's keyboard settings give it, and the keys are typed by their labels
in it.
"""

import subprocess

import numpy as np
import pytest
from Xlib import XK

import scene
import xwin
from conftest import XServer

STEP = 0.05
FIRST = 2
HELD = 4
LAST = FIRST + HELD


@pytest.fixture(scope="module", autouse=True)
def steady_keyboard(xserver):
    with scene.without_autorepeat(xserver.display):
        yield


HELD_KEYS = [
    *[((key,), direction) for key, direction in scene.KEY_DIRECTIONS.items()],
    (("d", "w"), (1.0, 0.0, -1.0)),
    # Opposite keys cancel.
    (("a", "d"), (0.0, 0.0, 0.0)),
    (("q", "e"), (0.0, 0.0, 0.0)),
]


@pytest.mark.parametrize("keys, direction", [pytest.param(*case, id="+".join(case[0])) for case in HELD_KEYS])
def test_held_keys_move_the_square(viewer, shim, xserver, tmp_path, keys, direction):
    scene.check_held_keys(viewer, shim("frameshim"), xserver, tmp_path, keys, direction, STEP, FIRST, LAST)


def test_press_and_release_between_two_frames_moves_nothing(viewer, shim, xserver, tmp_path):
    # Movement follows the key's state at each frame, not the events in between.
    with scene.ViewerRun(viewer, shim("frameshim"), xserver, tmp_path, step=STEP, capture=(FIRST + 3,),
                         close_after=FIRST + 4, gates=(FIRST,)) as run:
        run.wait_paused(FIRST)
        run.point_at_window()
        run.keys("keydown", "d")
        run.keys("keyup", "d")
        run.go(FIRST)
        assert run.finish() == 0
    scene.check_centre(run.frame(FIRST + 3), np.zeros(3))


def test_escape_closes_the_window(viewer, xserver, tmp_path):
    # No shim: the program on its own clock, ending by its own loop.
    with scene.ViewerRun(viewer, None, xserver, tmp_path) as run:
        run.point_at_window()
        try:
            run.keys("keydown", "Escape")
            assert run.finish(timeout=10) == 0
        finally:
            run.xdotool("keyup", "Escape")


def test_escape_with_a_movement_key_still_moves_in_the_last_frame(viewer, shim, xserver, tmp_path):
    # Escape only raises the close flag: the frame that sees it still moves the
    # square and is drawn, and no frame follows it.
    last = FIRST + 1
    with scene.ViewerRun(viewer, shim("frameshim"), xserver, tmp_path, step=STEP, capture=(last, last + 1),
                         close_after=FIRST + 4, gates=(FIRST,)) as run:
        run.wait_paused(FIRST)
        run.point_at_window()
        try:
            run.keys("keydown", "Escape", "d")
            run.go(FIRST)
            assert run.finish() == 0
        finally:
            run.xdotool("keyup", "Escape", "d")
    scene.check_centre(run.frame(last), STEP * np.array(scene.KEY_DIRECTIONS["d"]))
    assert not (tmp_path / f"frame-{last + 1}.ppm").exists(), "a frame was drawn after the one that saw Escape"


def keycodes(display, names):
    """The keycode that each keysym is typed with on the server as its keymap stands."""
    dpy = xwin.connect(display)
    try:
        return {name: dpy.keysym_to_keycode(XK.string_to_keysym(name)) for name in names}
    finally:
        dpy.close()


def load_layout(server, layout, variant):
    """The layout's keymap, worked out from the XKB rules as a desktop's
    keyboard settings do (setxkbmap), compiled here and loaded into the
    server (xkbcomp), which then gives every client its symbols."""
    keymap = subprocess.run(["setxkbmap", "-print", "-layout", layout, "-variant", variant], env=server.env(),
                            capture_output=True, text=True, timeout=30, check=True).stdout
    loaded = subprocess.run([*server.keymap_compiler, "-w", "0", "-", server.display], input=keymap,
                            env=server.env(), capture_output=True, text=True, timeout=120)
    assert loaded.returncode == 0, f"xkbcomp could not load {layout}({variant}): {loaded.stderr}"


@pytest.fixture(scope="module", params=scene.LAYOUTS, ids=lambda row: scene.layout_id(row[0]))
def layout(request):
    """A server of its own with the layout's keymap, and the layout's labels."""
    (name, variant), keys = request.param
    server = XServer()
    try:
        us = keycodes(server.display, [us_key for _, us_key in keys])
        load_layout(server, name, variant)
        typed = keycodes(server.display, [label for label, _ in keys])
        moved = {label: (typed[label], us[us_key]) for label, us_key in keys if typed[label] != us[us_key]}
        assert not moved, f"with {name}({variant}) loaded, these labels are not where the table has them " \
                          f"(keycode, expected): {moved}"
        with scene.without_autorepeat(server.display):
            yield server, keys
    finally:
        server.stop()


def test_keys_go_by_position_on_every_layout(viewer, shim, layout, tmp_path):
    # Each label is held for HELD frames, after which the square must have
    # moved as the US key of its place moves it and, by the next label's
    # turn, stopped; Escape then closes the window.
    server, keys = layout
    firsts = [FIRST + index * (HELD + 2) for index in range(len(keys))]
    lasts = [first + HELD for first in firsts]
    escape = lasts[-1] + 2
    stops = firsts + lasts + [escape]
    with scene.ViewerRun(viewer, shim("frameshim"), server, tmp_path, step=scene.LAYOUT_STEP, capture=stops,
                         gates=sorted(stops)) as run:
        for (label, _), first, last in zip(keys, firsts, lasts):
            scene.hold(run, [label], first, last)
        run.wait_paused(escape)
        try:
            scene.XTest.press(run, ["Escape"])
            run.go(escape)
            assert run.finish() == 0
        finally:
            run.xdotool("keyup", "Escape")

    scene.check_layout_keys(run, keys, firsts, HELD, scene.LAYOUT_STEP)
    assert not (tmp_path / f"frame-{escape + 1}.ppm").exists(), "a frame was drawn after the one that saw Escape"
