"""`make run` on a machine without a display, as a newcomer first tries it: it
shows the viewer on a private X server and leaves two pictures, a screenshot
with the square facing the camera and an animation of one whole turn.

Both are taken on the program's own clock, which the script can only time
from outside, so the angle each shows is fitted to the picture and must come
out near the one intended.
"""

import math
import re
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image, ImageSequence

import scene
from conftest import REPO

# The camera sits on the diagonal x = z: the square faces it at a spin of pi/4 modulo pi.
FACING = math.pi / 4
# How far the timing from outside may leave the spin from the one intended.
SPIN_SLACK = 0.15
TURN_SECONDS = 2 * math.pi


@pytest.fixture(scope="module")
def headless(viewer, xserver, tmp_path_factory):
    directory = tmp_path_factory.mktemp("run")
    still, turn = directory / "screenshot.png", directory / "turn.apng"
    env = xserver.env()
    del env["DISPLAY"]
    result = subprocess.run([sys.executable, REPO / "tools/run_viewer.py", viewer, still, turn], env=env,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    return result, still, turn


def fitted_spin(frame, around, spread=0.25, step=0.025):
    """The spin near `around` whose outline the square in the frame matches
    best, and the number of pixels that disagree with it."""
    return scene.fitted_spin(frame, around + np.arange(-spread, spread + step / 2, step))


def test_names_both_pictures_in_one_line(headless):
    result, still, turn = headless
    assert (result.returncode, result.stderr) == (0, ""), result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 1, result.stdout
    named = re.search(r"screenshot: (\S+); one turn: (\S+)$", lines[0])
    assert named and named.groups() == (str(still), str(turn)), lines[0]


def test_screenshot_shows_the_whole_square_facing_the_camera(headless):
    _, still, _ = headless
    with Image.open(still) as image:
        frame = scene.Frame(still, np.asarray(image.convert("RGB")))
    assert (frame.width, frame.height) == (scene.WIDTH, scene.HEIGHT)
    scene.check_probes(frame, scene.background_probes(frame.width, frame.height))
    angle, mismatches = fitted_spin(frame, FACING)
    assert mismatches == 0, f"{still}: no spin near pi/4 fits the square; at best {angle:.2f}, {mismatches} pixels off"
    assert abs(angle - FACING) <= SPIN_SLACK, f"{still}: the square is at spin {angle:.2f}, not facing (pi/4)"


def test_animation_is_one_whole_turn_from_facing(headless):
    """The square's area over the frames follows a turn at the program's one
    radian per second: facing, edge-on, the back facing, edge-on again."""
    _, _, turn = headless
    with Image.open(turn) as image:
        frames = [(scene.Frame(f"{turn} frame {n}", np.asarray(picture.convert("RGB"))), picture.info["duration"])
                  for n, picture in enumerate(ImageSequence.Iterator(image))]
    assert len(frames) >= 12, f"{turn} has {len(frames)} frames"
    seconds = sum(duration for _, duration in frames) / 1000
    assert abs(seconds - TURN_SECONDS) <= 0.05 * TURN_SECONDS, f"{turn} plays for {seconds:.2f} s, a turn takes 2 pi"

    face = scene.polygon_area(scene.square_outline(angle=FACING))
    seen = np.array([frame.square_mask().sum() for frame, _ in frames]) / face
    steps = np.arange(len(frames)) * 2 * math.pi / len(frames)

    def expected(start):
        return np.array([scene.polygon_area(scene.square_outline(angle=start + step)) for step in steps]) / face

    # One start for the whole turn, fitted: the frames are evenly spaced on one clock.
    error, start = min((np.abs(seen - expected(start)).max(), start)
                       for start in FACING + np.arange(-0.3, 0.301, 0.01))
    assert error <= 0.06 and abs(start - FACING) <= SPIN_SLACK, (
        f"{turn}: the square's area, in faces, is {seen.round(2).tolist()}; the nearest turn starts at spin "
        f"{start:.2f} and gives {expected(start).round(2).tolist()}")
