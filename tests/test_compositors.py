"""The viewer on Wayland compositors, each compositor and way of running the
viewer on it a row of one table (DESKTOPS): natively and through the
compositor's XWayland, its title and size, its frames, the compositor's
maximise and full screen and the frames after each and after their undoing,
held keys, and each way the compositor offers to close it, with exit status
0 and nothing printed.

Each compositor's module in tests/servers starts it and gives a client
object for each kind of row: it drives the window as the compositor's user
would and says what the compositor offers (its closings). The frame shim
scripts the clock, captures frames and holds the program between presenting
a frame and polling events while the compositor or a key acts.
"""

import pytest

import labwc
import scene
import weston
from labwc import labwc_native, labwc_xwayland  # noqa: F401  (fixtures)
from scene import HEIGHT, TITLE, WIDTH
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


def test_frame_is_right(viewer, shim, desktop, tmp_path):
    with scene.ViewerRun(viewer, shim("frameshim"), desktop, tmp_path, start=ANGLE, capture=(FIRST,),
                         close_after=FIRST + 1) as run:
        assert run.finish() == 0
    scene.check_frame(run.frame(FIRST), ANGLE, (WIDTH, HEIGHT))


# Each in turn in one run, the viewer held after the frame before each.
CHANGES = ["maximise", "unmaximise", "full_screen", "leave_full_screen"]


def test_next_frame_after_each_change_fills_the_window_unstretched(viewer, shim, desktop, tmp_path):
    gates = [FIRST + 2 * n for n in range(len(CHANGES))]
    captures = [gate + 1 for gate in gates]
    with scene.ViewerRun(viewer, shim("frameshim"), desktop, tmp_path, start=ANGLE, capture=captures,
                         close_after=captures[-1] + 1, gates=gates) as run:
        desktop.window(run)
        sizes = []
        for gate, change in zip(gates, CHANGES):
            run.wait_paused(gate)
            sizes.append(getattr(desktop, change)(run))
            run.go(gate)
        assert run.finish() == 0
    for change, size, capture in zip(CHANGES, sizes, captures):
        scene.check_frame(run.frame(capture), ANGLE, size())


@pytest.mark.parametrize("keys, direction", [pytest.param(*case, id="+".join(case[0])) for case in scene.HELD_TOGETHER])
def test_held_keys_move_the_square_until_released(viewer, shim, desktop, tmp_path, keys, direction):
    scene.check_held_keys(viewer, shim("frameshim"), desktop, tmp_path, keys, direction, STEP, FIRST, LAST,
                          keyboard=desktop)
