"""The viewer on GNOME's compositor with a scaled monitor, as on a HiDPI
laptop: at scale 2 as GNOME comes, and at 125 % and 150 % with GNOME's
fractional scaling turned on, natively and through XWayland.

The monitor's scale is set the way GNOME's settings set it (mutter.py), then
the viewer starts. Its window keeps its 800 x 600 logical size; its
framebuffer is what the compositor's scale gives a client of its kind, and
each frame fills that framebuffer, unstretched.
"""

import math

import pytest

import scene
from mutter import mutter_fractional, mutter_scalable  # noqa: F401  (fixtures)
from scene import HEIGHT, TITLE, WIDTH

ANGLE = 0.3
FIRST = 2


def frame_at_scale(viewer, shim, desktop, scale, directory):
    """One run on the desktop with its monitor at `scale`: the scale the
    compositor took, the window's title and logical size, the framebuffer
    size it must have, and the first frame after the viewer was told."""
    applied = desktop.mutter.set_scale(scale)
    with scene.ViewerRun(viewer, shim("frameshim"), desktop, directory, start=ANGLE, capture=(FIRST + 1,),
                         close_after=FIRST + 2, gates=(FIRST,)) as run:
        window = desktop.window(run)
        run.wait_paused(FIRST)
        pixels = desktop.framebuffer(run, (window.width, window.height))
        run.go(FIRST)
        assert run.finish() == 0  # and nothing printed
    return applied, window, pixels, run.frame(FIRST + 1)


def test_scale_2_gives_a_framebuffer_the_frame_fills(viewer, shim, mutter_scalable, tmp_path):
    _, window, pixels, frame = frame_at_scale(viewer, shim, mutter_scalable, 2.0, tmp_path)
    assert (window.title, window.width, window.height) == (TITLE, WIDTH, HEIGHT)
    # Natively the viewer draws at the monitor's scale; an X11 client at
    # scale 1, which the compositor scales up.
    assert pixels == {"native": (2 * WIDTH, 2 * HEIGHT), "xwayland": (WIDTH, HEIGHT)}[mutter_scalable.kind]
    scene.check_frame(frame, ANGLE, pixels)


@pytest.mark.parametrize("scale", [1.25, 1.5], ids=["125 %", "150 %"])
def test_fractional_scale_gives_a_framebuffer_the_frame_fills(viewer, shim, mutter_fractional, tmp_path, scale):
    applied, window, pixels, frame = frame_at_scale(viewer, shim, mutter_fractional, scale, tmp_path)
    assert (window.width, window.height) == (WIDTH, HEIGHT)
    if mutter_fractional.kind == "native":
        # Sharp at the scale itself where client and compositor speak
        # fractional scales (GLFW 3.4 and mutter 48), else at the next whole
        # scale, which the compositor scales down.
        sharp = tuple(round(side * scale) for side in (WIDTH, HEIGHT))
        whole = tuple(side * math.ceil(applied) for side in (WIDTH, HEIGHT))
        assert pixels in (sharp, whole), f"a {pixels} framebuffer at scale {applied}"
    else:
        assert pixels == (WIDTH, HEIGHT)
    scene.check_frame(frame, ANGLE, pixels)
