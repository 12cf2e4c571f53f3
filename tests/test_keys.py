"""Moving the square with real key events.

Keys go through the X server by XTest, as a keyboard's would. The frame shim
holds the program between presenting a frame and polling its events, so a
key goes down exactly before the poll after frame FIRST and up before the poll
after frame LAST: frames FIRST+1 .. LAST see it held, and with the scripted
clock each of them moves the square by exactly STEP.
"""

import numpy as np
import pytest

import scene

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
