"""The viewer on KDE's compositor, KWin, the two ways a Plasma desktop runs
it: natively on Wayland and through KWin's XWayland, each on an output at
scale 1 and on one at scale 2. kwin.py starts one compositor of each kind
for this module, and drives the window through KWin itself, as its user
would: KWin scripts maximise, resize and close it, its fake input keyboard
types KWin's key bindings and the viewer's keys natively, XTest the
viewer's keys through XWayland.

The frame shim scripts the clock, captures frames and holds the program
between presenting a frame and polling events while KWin or a key acts.
"""

import pytest

import scene
from kwin import kwin_native, kwin_native_scale_2, kwin_xwayland, kwin_xwayland_scale_2  # noqa: F401  (fixtures)
from scene import HEIGHT, TITLE, WIDTH

ANGLE = 0.3
STEP = 0.05
FIRST, LAST = 2, 6
KINDS = ["native", "xwayland"]


@pytest.fixture(params=KINDS)
def desktop(request):
    return request.getfixturevalue(f"kwin_{request.param}")


@pytest.fixture(params=KINDS)
def scaled(request):
    return request.getfixturevalue(f"kwin_{request.param}_scale_2")


@pytest.mark.parametrize("closing", ["close request", "Alt+F4", "Escape"])
def test_window_has_its_title_and_size_and_closes_with_0(viewer, desktop, tmp_path, closing):
    # No shim: the program as it is, on its own clock.
    with scene.ViewerRun(viewer, None, desktop, tmp_path) as run:
        window = desktop.window(run)
        assert (window.title, window.width, window.height) == (TITLE, WIDTH, HEIGHT)
        try:
            if closing == "close request":
                desktop.close(run)
            elif closing == "Alt+F4":
                desktop.alt_f4(run)
            else:
                desktop.press(run, ["Escape"])
            assert run.finish(timeout=10) == 0  # and nothing printed
        finally:
            if closing == "Escape":
                desktop.release(run, ["Escape"])


def test_frame_is_right(viewer, shim, desktop, tmp_path):
    with scene.ViewerRun(viewer, shim("frameshim"), desktop, tmp_path, start=ANGLE, capture=(FIRST,),
                         close_after=FIRST + 1) as run:
        assert run.finish() == 0
    scene.check_frame(run.frame(FIRST), ANGLE, (WIDTH, HEIGHT))


# Each in turn in one run, the viewer held after the frame before each:
# KWin's resizes leave the viewer the size asked for, and its maximise the
# output's width and its height less KWin's title bar.
CHANGES = {"tall": (500, 700), "wide": (1000, 400), "maximised": None}


@pytest.fixture(scope="module", params=KINDS)
def changed(request, viewer, shim, tmp_path_factory):
    """One run: {change: (the size its next frame must have, that frame)}."""
    desktop = request.getfixturevalue(f"kwin_{request.param}")
    gates = [FIRST + 2 * n for n in range(len(CHANGES))]
    captures = [gate + 1 for gate in gates]
    with scene.ViewerRun(viewer, shim("frameshim"), desktop, tmp_path_factory.mktemp(f"changed-{request.param}"),
                         start=ANGLE, capture=captures, close_after=captures[-1] + 1, gates=gates) as run:
        desktop.window(run)
        sizes = {}
        for gate, (name, size) in zip(gates, CHANGES.items()):
            run.wait_paused(gate)
            sizes[name] = desktop.maximise(run) if size is None else desktop.resize(run, *size)
            run.go(gate)
        assert run.finish() == 0
    return {name: (sizes[name](), run.frame(capture)) for name, capture in zip(CHANGES, captures)}


@pytest.mark.parametrize("name", CHANGES)
def test_next_frame_after_the_compositor_resizes_fills_the_window(changed, name):
    size, frame = changed[name]
    if CHANGES[name] is not None:
        assert size == CHANGES[name]
    scene.check_frame(frame, ANGLE, size)


def test_scale_2_gives_a_framebuffer_the_frames_fill(viewer, shim, scaled, tmp_path):
    """Natively the viewer draws at the output's scale once KWin has told it;
    an X11 client draws in the X server's pixels, its window as large as at
    scale 1 (KWin scales it up on 5.27, and leaves X11 clients to scale
    themselves from 6 on, making the same window half as large on the
    output). Maximised then, the next frame fills the new framebuffer."""
    with scene.ViewerRun(viewer, shim("frameshim"), scaled, tmp_path, start=ANGLE, capture=(FIRST + 1, FIRST + 2),
                         close_after=FIRST + 3, gates=(FIRST, FIRST + 1)) as run:
        window = scaled.window(run)
        run.wait_paused(FIRST)
        pixels = scaled.framebuffer(run, (window.width, window.height))
        run.go(FIRST)
        run.wait_paused(FIRST + 1)
        maximised = scaled.maximise(run)
        run.go(FIRST + 1)
        assert run.finish() == 0  # and nothing printed
    assert (window.title, window.width, window.height) == (TITLE, WIDTH, HEIGHT)
    assert pixels == {"native": (2 * WIDTH, 2 * HEIGHT), "xwayland": (WIDTH, HEIGHT)}[scaled.kind]
    scene.check_frame(run.frame(FIRST + 1), ANGLE, pixels)
    scene.check_frame(run.frame(FIRST + 2), ANGLE, maximised())


@pytest.mark.parametrize("keys, direction", [pytest.param(*case, id="+".join(case[0])) for case in scene.HELD_TOGETHER])
def test_held_keys_move_the_square_until_released(viewer, shim, desktop, tmp_path, keys, direction):
    scene.check_held_keys(viewer, shim("frameshim"), desktop, tmp_path, keys, direction, STEP, FIRST, LAST,
                          keyboard=desktop)


def test_close_request_while_minimised(viewer, shim, desktop, tmp_path, wayland_glfw_version):
    """Minimised, the window is hidden (see scene.close_while_hidden). Left
    minimised with a GLFW whose swap waits (3.3, 3.4), the native viewer
    answers no pings: KWin 5.27 ends it itself, with SIGTERM, about 2 s
    after the request; KWin 6 marks it as not responding. Shown again within
    a second, it closes normally."""
    def minimise(run):
        desktop.window(run)
        desktop.minimise(run)

    native = desktop.kind == "native"
    scene.close_while_hidden(viewer, shim("frameshim"), desktop, tmp_path, wayland_glfw_version if native else None,
                             hide=minimise, close=desktop.close, show=desktop.unminimise)
