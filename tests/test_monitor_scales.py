"""The viewer on GNOME's compositor with a scaled monitor, as on a HiDPI
laptop: at scale 2 as GNOME comes, and at each fractional scale GNOME offers
the monitor once its fractional scaling is turned on (which ones depends on
the compositor's version), natively and through XWayland.

The monitor's scale is set the way GNOME's settings set it (mutter.py), then
the viewer starts. Its window keeps its 800 x 600 logical size; its
framebuffer is what the compositor's scale gives a client of its kind, and
each frame fills that framebuffer, unstretched.
"""

import math

import scene
from mutter import mutter_fractional, mutter_scalable  # noqa: F401  (fixtures)
from scene import HEIGHT, TITLE, WIDTH

ANGLE = 0.3
# The frame looked at: well before it the compositor has placed the window
# (on a small monitor it fits the window in as it maps it) and the viewer has
# taken the size and scale it was given, which takes it a frame or two. The
# frames after it are drawn at the same size, and the compositor shows the
# last of them.
SHOWN = 10
AFTER_SHOWN = 20


def frame_at_scale(viewer, shim, desktop, scale, directory):
    """One run on the desktop with its monitor at `scale`: the scale the
    compositor took, the window (title and logical size) and framebuffer size
    with which the compositor shows it once it has settled in, and frame SHOWN
    as the viewer drew it, which must have that size."""
    applied = desktop.mutter.set_scale(scale)
    with scene.ViewerRun(viewer, shim("frameshim"), desktop, directory, start=ANGLE, capture=(SHOWN,),
                         close_after=SHOWN + AFTER_SHOWN, gates=(SHOWN,)) as run:
        run.wait_paused(SHOWN)
        shown = desktop.shown(run)
        run.go(SHOWN)
        assert run.finish() == 0  # and nothing printed
    window, pixels = shown()
    return applied, window, pixels, run.frame(SHOWN)


def test_scale_2_gives_a_framebuffer_the_frame_fills(viewer, shim, mutter_scalable, tmp_path):
    _, window, pixels, frame = frame_at_scale(viewer, shim, mutter_scalable, 2.0, tmp_path)
    assert (window.title, window.width, window.height) == (TITLE, WIDTH, HEIGHT)
    # Natively the viewer draws at the monitor's scale; an X11 client at
    # scale 1, which the compositor scales up.
    assert pixels == {"native": (2 * WIDTH, 2 * HEIGHT), "xwayland": (WIDTH, HEIGHT)}[mutter_scalable.kind]
    scene.check_frame(frame, ANGLE, pixels)


def test_fractional_scales_give_a_framebuffer_the_frame_fills(viewer, shim, mutter_fractional, tmp_path):
    """Every fractional scale the compositor offers the monitor, in turn."""
    mutter = mutter_fractional.mutter
    offered = [scale for scale in mutter.offered_scales() if scale != round(scale)]
    assert offered, "fractional scaling is on, but the monitor is offered whole scales only"
    for scale in offered:
        applied, window, pixels, frame = frame_at_scale(viewer, shim, mutter_fractional, scale,
                                                        tmp_path / f"scale-{scale:.3f}")
        logical = (window.width, window.height)
        # Its own size; or, at the scales that leave the monitor too few
        # logical pixels for it, the compositor fits it in (maximised or
        # shrunk, as a user sees it there).
        monitor = tuple(round(side / applied) for side in mutter.monitor)
        assert logical == (WIDTH, HEIGHT) or all(got <= side for got, side in zip(logical, monitor)), \
            f"a {logical} window on a monitor of {monitor} logical pixels at scale {applied}"
        if mutter_fractional.kind == "native":
            # Sharp at the scale itself where client and compositor speak
            # fractional scales (from GLFW 3.4 and mutter 48 on): the scale
            # as that protocol tells it, in 120ths, times the window's size,
            # rounded to whole pixels either way (the protocol rounds it,
            # GLFW 3.4 truncates it); else at the next whole scale, which the
            # compositor scales down.
            told = round(applied * 120) / 120
            sharp = all(abs(got - side * told) < 1 for got, side in zip(pixels, logical))
            whole = pixels == tuple(side * math.ceil(applied) for side in logical)
            assert sharp or whole, f"a {pixels} framebuffer for a {logical} window at scale {applied}"
        else:
            assert pixels == logical, f"a {pixels} framebuffer for a {logical} window at scale {applied}"
        scene.check_frame(frame, ANGLE, pixels)
