"""The viewer on sway, a wlroots compositor, with its one output at scale 2:
natively on Wayland (GLFW 3.4, or Debian 12's Wayland build of GLFW 3.3) and
through sway's XWayland.

sway handles the window as it would a user's: it floats it (a rule in
sway.py), resizes it with `resize set` and closes it with `kill`. The frame
shim scripts the clock and captures frames; its gates hold the viewer between
presenting a frame and polling events while sway or a key acts.
"""

import numpy as np
import pytest

import scene
from conftest import SHIMS
from sway import NativeClient, Sway, XWaylandClient, virtual_keyboard

# sway tells a native window the scale of its output only once it has mapped
# the window and seen its first configure acknowledged. Every swap waits for
# sway's frame callback, so that takes a few frames: frame 4 was the first
# drawn at scale 2 in every run here. From this frame on, all are.
SETTLED = 6
ANGLE = 0.3
SHOWN_WORKSPACE, HIDDEN_WORKSPACE = "1", "2"


@pytest.fixture(scope="module")
def sway(tmp_path_factory):
    with Sway(tmp_path_factory.mktemp("sway") / "sway.log") as compositor:
        yield compositor


@pytest.fixture(scope="module", params=["native", "xwayland"])
def client(request, sway, glfw_wayland):
    if request.param == "native":
        program = SHIMS / "virtual_keyboard"
        if not program.is_file():
            pytest.fail(f"{program} is missing: configure with -DVARNEL_BUILD_TESTS=ON")
        keyboard = virtual_keyboard(program, sway)
        try:
            yield NativeClient(sway, glfw_wayland, keyboard)
        finally:
            keyboard.close()
    else:
        with scene.without_autorepeat(sway.x_display):
            yield XWaylandClient(sway)


def logical_size(view):
    return view["window_rect"]["width"], view["window_rect"]["height"]


def pixels(client, size):
    return tuple(client.scale * side for side in size)


@pytest.fixture(scope="module")
def shown(viewer, shim, sway, client, tmp_path_factory):
    """One run: the window as sway has it, a frame once drawn at the output's
    scale, and the exit status after sway's close request."""
    with scene.ViewerRun(viewer, shim("frameshim"), client, tmp_path_factory.mktemp("shown"), start=ANGLE,
                         capture=(SETTLED,), gates=(SETTLED,)) as run:
        run.wait_paused(SETTLED)
        view = sway.view(run.process)
        sway.command(view, "kill")
        run.go(SETTLED)
        status = run.finish()
    return view, run.frame(SETTLED), status


def test_window_has_the_title_and_800x600_logical_size(shown, client):
    view, frame, _ = shown
    assert (view["name"], view["shell"], view["type"]) == (scene.TITLE, client.shell, "floating_con")
    assert logical_size(view) == (scene.WIDTH, scene.HEIGHT)
    assert (view["geometry"]["width"], view["geometry"]["height"]) == (scene.WIDTH, scene.HEIGHT)
    assert (frame.width, frame.height) == pixels(client, (scene.WIDTH, scene.HEIGHT)), \
        f"framebuffer {frame.width} x {frame.height} at scale {client.scale}"


def test_frame_fills_the_framebuffer_unstretched(shown, client):
    _, frame, _ = shown
    scene.check_frame(frame, ANGLE, pixels(client, (scene.WIDTH, scene.HEIGHT)))


def test_close_request_ends_the_program_with_0(shown):
    _, _, status = shown
    assert status == 0


def test_close_request_while_hidden(viewer, shim, sway, client, tmp_path, wayland_glfw_version):
    """On another workspace the window is hidden (see scene.close_while_hidden)."""
    def leave(run):
        sway.view(run.process)  # once mapped on the shown workspace
        sway.msg("workspace", HIDDEN_WORKSPACE)

    try:
        scene.close_while_hidden(viewer, shim("frameshim"), client, tmp_path,
                                 wayland_glfw_version if client.shell == "xdg_shell" else None, hide=leave,
                                 close=lambda run: sway.command(sway.view(run.process), "kill"),
                                 show=lambda run: sway.msg("workspace", SHOWN_WORKSPACE))
    finally:
        sway.msg("workspace", SHOWN_WORKSPACE)


# sway's `resize set` takes the size of the whole floating container, title
# bar and borders included; the window gets what is left, as the tree shows.
RESIZES = {"tall": (500, 700), "wide": (1000, 400)}


@pytest.fixture(scope="module")
def resized(viewer, shim, sway, client, tmp_path_factory):
    """One run, resized by sway while held after frame SETTLED and three frames
    later: {name: (size sway gave the window, the very next frame)}."""
    gates = [SETTLED + 3 * n for n in range(len(RESIZES))]
    captures = [gate + 1 for gate in gates]
    with scene.ViewerRun(viewer, shim("frameshim"), client, tmp_path_factory.mktemp("resize"), start=ANGLE,
                         capture=captures, close_after=captures[-1] + 1, gates=gates) as run:
        sizes = {}
        for gate, (name, request) in zip(gates, RESIZES.items()):
            run.wait_paused(gate)
            view = sway.view(run.process)
            sway.command(view, "resize set {} {}".format(*request))
            sizes[name] = logical_size(sway.view(run.process))
            client.wait_for_size(view, sizes[name])
            run.go(gate)
        assert run.finish() == 0
    return {name: (sizes[name], run.frame(capture)) for name, capture in zip(RESIZES, captures)}


@pytest.mark.parametrize("name", RESIZES)
def test_next_frame_after_a_resize_fills_the_window_unstretched(resized, client, name):
    size, frame = resized[name]
    request = np.array(RESIZES[name])
    assert np.all((request - 40 <= size) & (size <= request)), f"sway gave the window {size} for {tuple(request)}"
    scene.check_frame(frame, ANGLE, pixels(client, size))


STEP = 0.05
HELD = 2
# Each key in turn, so that every stage leaves the square somewhere new.
SEQUENCE = ["d", "e", "s", "a", "q", "w"]


def test_held_keys_move_the_square_and_releases_stop_it(viewer, shim, client, tmp_path):
    """Each key goes down at the poll after frame `first` and up at the poll
    after `first + HELD`; the next key waits two more frames. With the
    scripted clock every frame it is held moves the square STEP along its
    direction, and none after its release does. Escape ends the run."""
    firsts = [SETTLED + (HELD + 2) * n for n in range(len(SEQUENCE) + 1)]
    stages = [(key, first, first + HELD) for key, first in zip(SEQUENCE, firsts)]
    marks = sorted({frame for _, first, last in stages for frame in (first, last)} | {firsts[-1]})
    with scene.ViewerRun(viewer, shim("frameshim"), client, tmp_path, step=STEP, capture=marks, gates=marks) as run:
        for key, first, last in stages:
            scene.hold(run, [key], first, last, client)
        run.wait_paused(firsts[-1])
        try:
            client.press(run, ["Escape"])
            run.go(firsts[-1])
            assert run.finish() == 0
        finally:
            client.release(run, ["Escape"])

    position = np.zeros(3)
    for key, first, last in stages:
        # Where the previous key left it, two frames after that key came up.
        scene.check_centre(run.frame(first), position)
        position = position + HELD * STEP * np.array(scene.KEY_DIRECTIONS[key])
        scene.check_centre(run.frame(last), position)
    scene.check_centre(run.frame(firsts[-1]), position)
