"""What the viewer draws, read back from real frames.

The frame shim scripts the clock, so every frame's spin angle is known, and
captures frames just before they are presented. Where things should be is
worked out here from the camera's constants (scene.py), not taken from the
program. The spin run's cases are drawn by each of Mesa's software drivers
in turn, with the same probes and tolerances.
"""

import math
import os

import numpy as np
import pytest

import scene
from scene import BACKGROUND, HEIGHT, WIDTH

QUARTER = math.pi / 4
# Frame n of the spin run is drawn at n quarter turns of pi.
SPIN_FRAMES = 5
# llvmpipe compiles shaders and rasterises with LLVM, several threads at once;
# softpipe interprets them and rasterises on its own, one pixel quad at a time;
# zink is a GL implementation of its own that turns every call into Vulkan,
# here for Mesa's software Vulkan driver.
DRIVERS = ["llvmpipe", "softpipe", "zink"]


@pytest.fixture(scope="module", params=DRIVERS)
def spin(request, viewer, shim, xserver, tmp_path_factory):
    """One run, one frame at each of the angles 0, pi/4, pi/2, 3pi/4 and pi."""
    driver = request.param
    directory = tmp_path_factory.mktemp(f"spin-{driver}")
    renderer = directory / "renderer"
    env = {"GALLIUM_DRIVER": driver, "VARNEL_RENDERER_LOG": renderer}
    if driver == "zink":
        env.update(request.getfixturevalue("lavapipe"))
        # Named as the driver to load, not just as Gallium's driver: from
        # Mesa 26 on, GLX's software path counts GALLIUM_DRIVER=zink as a
        # guess, and for a guessed zink turns down a Vulkan device that is
        # the CPU (lavapipe), silently, and then says "glx: failed to create
        # drisw screen".
        env["MESA_LOADER_DRIVER_OVERRIDE"] = "zink"
        if os.environ.get("VARNEL_SANITIZED") == "1":
            # zink leaves 80 bytes it allocated unfreed at exit, inside
            # swrast_dri.so; the other drivers' runs still check for leaks.
            env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    with scene.ViewerRun(viewer, shim("frameshim"), xserver, directory, start=0.0,
                         step=QUARTER, capture=range(SPIN_FRAMES), close_after=SPIN_FRAMES, env=env) as run:
        assert run.finish() == 0
        frames = {n: run.frame(n) for n in range(SPIN_FRAMES)}
    # Mesa takes another driver without a word when the one asked for is missing.
    drew = renderer.read_text().strip()
    assert drew.split()[0] == driver, f"asked Mesa for {driver}, it drew with {drew!r}"
    return frames


def edge_on_angle():
    """The spin at which the square's plane holds the eye: its normal
    (sin a, 0, cos a) is then perpendicular to the direction of the eye."""
    return math.atan2(-scene.EYE[2], scene.EYE[0]) % math.pi


def test_background_is_the_clear_colour_exactly(spin):
    for frame in spin.values():
        scene.check_probes(frame, scene.background_probes(WIDTH, HEIGHT))


@pytest.mark.parametrize("frame_number", [0, 2, 4], ids=["angle 0", "angle pi/2", "angle pi, back face"])
def test_square_is_where_the_camera_puts_it(spin, frame_number):
    # At pi the back face is towards the camera; it shows because nothing is culled.
    scene.check_square(spin[frame_number], frame_number * QUARTER)


def test_square_edge_on_to_the_eye_is_a_sliver(spin):
    assert math.isclose(3 * QUARTER, edge_on_angle()), "the run's frame 3 is not the edge-on angle"
    assert scene.polygon_area(scene.square_outline(angle=3 * QUARTER)) < 1.0

    edge_on = spin[3]
    face_area = scene.polygon_area(scene.square_outline(angle=0.0))
    sliver = int(edge_on.square_mask().sum())
    assert sliver <= 0.02 * face_area, f"{sliver} square pixels edge-on, {face_area:.0f} facing"

    # Where the face was at angle 0 the background now shows.
    held_face, _ = scene.corner_probes(0.0)
    held_face += scene.centre_probes(0.0)
    sliver_line = scene.square_outline(angle=3 * QUARTER)
    clear = [(label.replace("inside", "held at angle 0"), point, BACKGROUND, 0) for label, point, _, _ in held_face
             if scene.distance_to_outline(point, sliver_line) >= 3.0]
    assert len(clear) >= 4
    scene.check_probes(edge_on, clear)


@pytest.mark.parametrize("name", list(scene.AXES))
def test_axis_drawn_where_the_camera_puts_it(spin, name):
    # Edge-on, the square hides nothing, so each axis shows along its whole length.
    frame = spin[3]
    direction, colour = scene.AXES[name]
    others = [n for n in scene.AXES if n != name]
    sliver_line = scene.square_outline(angle=3 * QUARTER)
    checked, missing = 0, []
    # The ends too: a line a pixel or two short of where it should end shows at ±0.99.
    for t in (-0.99, -0.75, -0.5, -0.25, 0.25, 0.5, 0.75, 0.99):
        point = scene.project(t * direction)[0]
        if not scene.clear_of_axes(point, 4.0, skip=[name]):
            continue
        if scene.distance_to_outline(point, sliver_line) < 3.0:
            continue
        checked += 1
        found, patch = scene.find_colour_near(frame, point, colour)
        if not found:
            missing.append(f"t={t:+.2f} at ({point[0]:.1f}, {point[1]:.1f}): expected {colour}, observed\n    {patch}")
    assert checked >= 4, f"too few points of the {name} axis clear of the {others} axes"
    assert not missing, f"{frame.path}: {name} axis missing\n  " + "\n  ".join(missing)

    # And nowhere else: every pixel of its colour lies on its projected segment.
    ys, xs = np.nonzero(frame.colour_mask(colour))
    a, b = scene.axis_segment(name)
    stray = scene.distance_to_segment(np.stack([xs + 0.5, ys + 0.5], axis=-1), a, b) > 1.5
    assert xs.size > 50 and not stray.any(), \
        f"{frame.path}: {int(stray.sum())} of {xs.size} {name}-axis pixels off its line, e.g. " \
        f"{list(zip(xs[stray][:5], ys[stray][:5]))}"


def test_square_hides_the_axis_behind_it(spin):
    """Facing the eye (angle pi/4), the square's plane is x + z = 0: the Z axis
    is in front of it for z > 0 and behind it for z < 0."""
    frame, angle = spin[1], QUARTER
    outline = scene.square_outline(angle=angle)
    _, blue = scene.AXES["z"]
    front, behind, failures = 0, 0, []
    for z in np.linspace(-0.45, 0.45, 37):
        point = scene.project([0.0, 0.0, z])[0]
        if abs(z) < 0.05 or scene.signed_distance_inside(point, outline) < 3.0:
            continue
        if not scene.clear_of_axes(point, 3.0, skip=["z"]):
            continue
        found, patch = scene.find_colour_near(frame, point, blue)
        where = f"z={z:+.3f} at ({point[0]:.1f}, {point[1]:.1f})"
        if z > 0:
            front += 1
            if not found:
                failures.append(f"{where}, in front: expected {blue} near, observed\n    {patch}")
        else:
            behind += 1
            expected = scene.square_colour(*scene.window_to_square(point, angle=angle))
            observed = frame.at(point)
            if found or max(abs(o - e) for o, e in zip(observed, expected)) > 12:
                failures.append(f"{where}, behind: expected the square's {expected} and no blue, "
                                f"observed {observed} among\n    {patch}")
    assert front >= 3 and behind >= 3, f"too few probes: {front} in front, {behind} behind"
    assert not failures, f"{frame.path}:\n  " + "\n  ".join(failures)


RESIZES = [(2, (500, 700)), (5, (1000, 400))]


@pytest.fixture(scope="module")
def resized(viewer, shim, xserver, tmp_path_factory):
    """One run, resized twice for real while held between frames; frames are
    captured two frames after each resize lands."""
    gates = [frame - 2 for frame, _ in RESIZES]
    captures = [frame for frame, _ in RESIZES]
    with scene.ViewerRun(viewer, shim("frameshim"), xserver, tmp_path_factory.mktemp("resize"), start=0.3,
                         step=0.0, capture=captures, close_after=max(captures) + 1, gates=gates) as run:
        for gate, (_, size) in zip(gates, RESIZES):
            run.wait_paused(gate)
            run.xdotool("windowsize", run.window(), *size)
            run.go(gate)
        assert run.finish() == 0
        return {frame: run.frame(frame) for frame in captures}


@pytest.mark.parametrize("frame_number, size", RESIZES, ids=["tall", "wide"])
def test_resized_frame_fills_the_window_unstretched(resized, frame_number, size):
    frame = resized[frame_number]
    assert (frame.width, frame.height) == size
    scene.check_probes(frame, scene.background_probes(*size))
    scene.check_square(frame, 0.3)

    scene.check_square_proportions(frame, 0.3)


@pytest.fixture(scope="module")
def moved(viewer, shim, xserver, tmp_path_factory):
    """The square before and after D is held for four frames."""
    with scene.without_autorepeat(xserver.display), \
            scene.ViewerRun(viewer, shim("frameshim"), xserver, tmp_path_factory.mktemp("move"), start=0.0,
                            step=0.1, capture=(1, 5), close_after=6, gates=(1, 5)) as run:
        scene.hold(run, ["d"], 1, 5)
        assert run.finish() == 0
        return run.frame(1), run.frame(5)


def test_moving_the_square_leaves_the_axes(moved):
    before, after = moved
    shift = np.array([0.4, 0.0, 0.0])
    centre, _ = after.white_centre()
    assert np.linalg.norm(centre - scene.project(shift)[0]) <= 1.5, "the square did not move as held"

    # Compare the axes wherever neither square can cover them.
    centres = before.centres()
    covered = np.zeros((HEIGHT, WIDTH), dtype=bool)
    for position, angle in (((0.0, 0.0, 0.0), 0.1), (shift, 0.5)):
        covered |= scene.signed_distance_inside(centres, scene.square_outline(position, angle)) > -3.0
    for name, (_, colour) in scene.AXES.items():
        was, now = before.colour_mask(colour) & ~covered, after.colour_mask(colour) & ~covered
        ys, xs = np.nonzero(was != now)
        assert was.sum() > 50, f"too little of the {name} axis left to compare"
        assert xs.size == 0, f"{name} axis changed at {list(zip(xs[:8], ys[:8]))} of {xs.size} pixels"
