"""What the camera should show, worked out independently of the program, and
the means to run the viewer frame by frame and look at what it drew.

Window coordinates are GL's: x to the right and y upwards from the bottom-left
corner of the framebuffer, pixel (i, j) covering [i, i+1] x [j, j+1].
"""

import math
import os
import select
import signal
import subprocess
import time
from contextlib import contextmanager
from pathlib import Path

import numpy as np

import target

# The scene as the program is meant to draw it.
EYE = np.array([3.0, 2.5, 3.0])
TARGET = np.zeros(3)
UP = np.array([0.0, 1.0, 0.0])
FOVY_DEGREES = 45.0
NEAR, FAR = 0.1, 100.0
WIDTH, HEIGHT = 800, 600
TITLE = "Varnel Engine"

BACKGROUND = (0, 49, 83)
AXES = {  # name: (direction, colour)
    "x": (np.array([1.0, 0.0, 0.0]), (255, 0, 0)),
    "y": (np.array([0.0, 1.0, 0.0]), (0, 255, 0)),
    "z": (np.array([0.0, 0.0, 1.0]), (0, 0, 255)),
}
RADIUS = 0.5
# Corners in the square's own plane, counter-clockwise from +X, with their colours.
CORNERS = [((RADIUS, 0.0), (1.0, 0.0, 0.8)), ((0.0, RADIUS), (0.0, 1.0, 0.8)),
           ((-RADIUS, 0.0), (1.0, 0.0, 0.8)), ((0.0, -RADIUS), (0.0, 1.0, 0.8))]

# Keys and the world direction each moves the square in.
KEY_DIRECTIONS = {
    "w": (0.0, 0.0, -1.0), "s": (0.0, 0.0, 1.0),
    "a": (-1.0, 0.0, 0.0), "d": (1.0, 0.0, 0.0),
    "q": (0.0, -1.0, 0.0), "e": (0.0, 1.0, 0.0),
}


# --- camera --------------------------------------------------------------

def look_at(eye, target, up):
    """Right-handed view matrix: the camera looks down its own -Z."""
    forward = (target - eye) / np.linalg.norm(target - eye)
    side = np.cross(forward, up)
    side /= np.linalg.norm(side)
    upward = np.cross(side, forward)
    view = np.identity(4)
    view[0, :3], view[1, :3], view[2, :3] = side, upward, -forward
    view[:3, 3] = -view[:3, :3] @ eye
    return view


def perspective(fovy, aspect, near, far):
    """Right-handed projection onto clip depth -1..1."""
    focal = 1.0 / np.tan(fovy / 2.0)
    projection = np.zeros((4, 4))
    projection[0, 0] = focal / aspect
    projection[1, 1] = focal
    projection[2, 2] = -(far + near) / (far - near)
    projection[2, 3] = -2.0 * far * near / (far - near)
    projection[3, 2] = -1.0
    return projection


def model(position=(0.0, 0.0, 0.0), angle=0.0):
    """Placed at `position`, turned by `angle` radians about +Y."""
    c, s = np.cos(angle), np.sin(angle)
    matrix = np.identity(4)
    matrix[:3, :3] = [[c, 0.0, s], [0.0, 1.0, 0.0], [-s, 0.0, c]]
    matrix[:3, 3] = position
    return matrix


def world_to_clip(width=WIDTH, height=HEIGHT):
    return perspective(np.radians(FOVY_DEGREES), width / height, NEAR, FAR) @ look_at(EYE, TARGET, UP)


def project(points, width=WIDTH, height=HEIGHT):
    """World points (..., 3) to window coordinates (..., 2) and depth 0..1."""
    points = np.asarray(points, dtype=float)
    clip = world_to_clip(width, height)
    homogeneous = np.concatenate([points, np.ones(points.shape[:-1] + (1,))], axis=-1) @ clip.T
    ndc = homogeneous[..., :3] / homogeneous[..., 3:]
    window = (ndc[..., :2] + 1.0) / 2.0 * np.array([width, height])
    return window, (ndc[..., 2] + 1.0) / 2.0


def square_point(u, v, position=(0.0, 0.0, 0.0), angle=0.0):
    """World position of the point (u, v) of the square's own plane."""
    return (model(position, angle) @ np.array([u, v, 0.0, 1.0]))[:3]


def square_outline(position=(0.0, 0.0, 0.0), angle=0.0, width=WIDTH, height=HEIGHT):
    """The square's corners in window coordinates, in fan order."""
    corners = np.array([square_point(u, v, position, angle) for (u, v), _ in CORNERS])
    return project(corners, width, height)[0]


def square_colour(u, v):
    """8-bit colour the fan interpolates to at (u, v) of the square's plane."""
    weight_x, weight_y = abs(u) / RADIUS, abs(v) / RADIUS
    assert weight_x + weight_y <= 1.0 + 1e-9, f"({u}, {v}) is outside the square"
    colour = ((1.0 - weight_x - weight_y) * np.ones(3) + weight_x * np.array(CORNERS[0][1])
              + weight_y * np.array(CORNERS[1][1]))
    return tuple(int(round(255 * c)) for c in colour)


def window_to_square(point, position=(0.0, 0.0, 0.0), angle=0.0, width=WIDTH, height=HEIGHT):
    """Where the eye ray through a window point meets the square's plane, as (u, v)."""
    clip = world_to_clip(width, height)
    ndc = np.array([2.0 * point[0] / width - 1.0, 2.0 * point[1] / height - 1.0, 0.0, 1.0])
    on_ray = np.linalg.solve(clip, ndc)
    direction = on_ray[:3] / on_ray[3] - EYE
    to_model = np.linalg.inv(model(position, angle))
    origin = (to_model @ np.append(EYE, 1.0))[:3]
    direction = to_model[:3, :3] @ direction
    hit = origin - origin[2] / direction[2] * direction
    return hit[0], hit[1]


# --- plane geometry in the window ----------------------------------------

def distance_to_segment(points, a, b):
    """Distance of window points (..., 2) from the segment a-b."""
    points, a, b = np.asarray(points, dtype=float), np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    along = np.clip(((points - a) @ (b - a)) / max((b - a) @ (b - a), 1e-12), 0.0, 1.0)
    return np.linalg.norm(points - (a + along[..., None] * (b - a)), axis=-1)


def distance_to_outline(points, polygon):
    """Distance of window points from the nearest edge of a polygon."""
    polygon = np.asarray(polygon, dtype=float)
    return np.min([distance_to_segment(points, a, b) for a, b in zip(polygon, np.roll(polygon, -1, axis=0))],
                  axis=0)


def signed_distance_inside(points, polygon):
    """Distance of points inside a convex polygon from its outline; negative outside."""
    points = np.asarray(points, dtype=float)
    polygon = np.asarray(polygon, dtype=float)
    centre = polygon.mean(axis=0)
    inside = np.full(points.shape[:-1], np.inf)
    for a, b in zip(polygon, np.roll(polygon, -1, axis=0)):
        edge = b - a
        length = np.linalg.norm(edge)
        if length < 1e-9:
            continue
        normal = np.array([-edge[1], edge[0]]) / length
        if (centre - a) @ normal < 0:
            normal = -normal
        inside = np.minimum(inside, (points - a) @ normal)
    return inside


def polygon_area(polygon):
    x, y = np.asarray(polygon, dtype=float).T
    return 0.5 * abs(np.dot(x, np.roll(y, -1)) - np.dot(y, np.roll(x, -1)))


def axis_segment(name, width=WIDTH, height=HEIGHT):
    direction, _ = AXES[name]
    return project(np.array([-direction, direction]), width, height)[0]


def clear_of_axes(points, margin, width=WIDTH, height=HEIGHT, skip=()):
    """Whether window points are at least `margin` pixels from every drawn axis."""
    clear = np.ones(np.asarray(points).shape[:-1], dtype=bool)
    for name in AXES:
        if name not in skip:
            a, b = axis_segment(name, width, height)
            clear &= distance_to_segment(points, a, b) >= margin
    return clear


# --- frames --------------------------------------------------------------

class Frame:
    """One captured frame, indexed [y, x] in window coordinates: a PPM the
    frame shim wrote, or `rows` of RGB pixels, top row first, from another
    picture of the window, named `path` in messages."""

    def __init__(self, path, rows=None):
        if rows is None:
            data = Path(path).read_bytes()
            magic, width, height, maximum, pixels = data.split(maxsplit=4)
            assert magic == b"P6" and maximum == b"255", f"{path} is not an 8-bit binary PPM"
            rows = np.frombuffer(pixels, dtype=np.uint8, count=int(width) * int(height) * 3)
            rows = rows.reshape(int(height), int(width), 3)
        self.height, self.width = rows.shape[:2]
        self.pixels = np.asarray(rows)[::-1].astype(int)
        self.path = path

    def at(self, point):
        x, y = int(np.floor(point[0])), int(np.floor(point[1]))
        assert 0 <= x < self.width and 0 <= y < self.height, f"({x}, {y}) is outside the frame"
        return tuple(int(c) for c in self.pixels[y, x])

    def centres(self):
        """Window coordinates of every pixel centre, shaped like the frame."""
        ys, xs = np.mgrid[0:self.height, 0:self.width]
        return np.stack([xs + 0.5, ys + 0.5], axis=-1)

    def square_mask(self):
        """Pixels in the square's colours. Every fan colour has blue of at least
        0.8 and red plus green of at least 1; the background and the axes have
        neither."""
        r, g, b = np.moveaxis(self.pixels, -1, 0)
        return (b >= 190) & (r + g >= 230)

    def colour_mask(self, colour, tolerance=0):
        return np.all(np.abs(self.pixels - np.array(colour)) <= tolerance, axis=-1)

    def white_centre(self, threshold=225):
        """Centroid of the near-white pixels around the square's centre vertex."""
        near_white = np.all(self.pixels >= threshold, axis=-1)
        ys, xs = np.nonzero(near_white)
        assert xs.size >= 10, f"no white centre in {self.path}: {xs.size} near-white pixels"
        return np.array([xs.mean() + 0.5, ys.mean() + 0.5]), xs.size


def axis_mask(frame):
    """Pixels in any axis's colour."""
    axis = np.zeros(frame.pixels.shape[:2], dtype=bool)
    for _, colour in AXES.values():
        axis |= frame.colour_mask(colour)
    return axis


def disagreeing(inside, square, axis, margin):
    """Where pixels at `inside` from the outline disagree with it by more than
    `margin`: inside, anything but the square or an axis in front of it;
    outside, any square colour."""
    return ((inside >= margin) & ~square & ~axis) | ((inside <= -margin) & square)


def outline_mismatches(frame, outline, margin=1.5, limit=8):
    """Pixels that disagree with the square's outline by more than `margin`
    (see disagreeing). Returns (count, a few examples)."""
    inside = signed_distance_inside(frame.centres(), outline)
    wrong = disagreeing(inside, frame.square_mask(), axis_mask(frame), margin)
    ys, xs = np.nonzero(wrong)
    examples = [f"({x}, {y}) {'inside' if inside[y, x] > 0 else 'outside'}: {frame.at((x, y))}"
                for x, y in zip(xs[:limit], ys[:limit])]
    return xs.size, examples


def fitted_spin(frame, spins, position=(0.0, 0.0, 0.0), margin=1.5):
    """The spin, of `spins`, whose outline the square in the frame matches
    best, for a frame taken on a clock that cannot be set; and how many
    pixels disagree with it, as outline_mismatches counts them. Only pixels
    near some outline are measured for each spin: any square colour further
    out disagrees with every one."""
    outlines = [square_outline(position, spin, frame.width, frame.height) for spin in spins]
    corners = np.concatenate(outlines)
    low = np.maximum(np.floor(corners.min(axis=0) - margin) - 1, 0).astype(int)
    high = np.minimum(np.ceil(corners.max(axis=0) + margin) + 1, [frame.width, frame.height]).astype(int)
    region = (slice(low[1], high[1]), slice(low[0], high[0]))
    square = frame.square_mask()
    beyond = np.count_nonzero(square) - np.count_nonzero(square[region])
    centres, square, axis = frame.centres()[region], square[region], axis_mask(frame)[region]
    count, spin = min((np.count_nonzero(disagreeing(signed_distance_inside(centres, outline), square, axis, margin)),
                       spin) for spin, outline in zip(spins, outlines))
    return float(spin), int(count + beyond)


def check_square_proportions(frame, angle):
    """Measured in pixels, the square at the origin keeps the width/height
    ratio the camera gives it at the frame's own aspect: nothing stretched."""
    ys, xs = np.nonzero(frame.square_mask())
    outline = square_outline(angle=angle, width=frame.width, height=frame.height)
    expected = np.ptp(outline[:, 0]) / np.ptp(outline[:, 1])
    observed = (np.ptp(xs) + 1) / (np.ptp(ys) + 1)
    assert abs(observed - expected) < 0.03, f"width/height of the square {observed:.3f}, expected {expected:.3f}"


def background_probes(width, height):
    """Corners, edges and two inner points of a frame, where nothing is drawn."""
    points = [(0.5, 0.5), (width - 0.5, 0.5), (0.5, height - 0.5), (width - 0.5, height - 0.5),
              (width / 2, 10.5), (width / 2, height - 10.5), (10.5, height / 2), (width - 10.5, height / 2),
              (width / 5, height / 5), (4 * width / 5, 4 * height / 5)]
    return [("background", p, BACKGROUND, 0) for p in points]


def check_centre(frame, position=(0.0, 0.0, 0.0)):
    """The square's white centre is where the camera puts `position` at the frame's own size."""
    expected = project(position, frame.width, frame.height)[0]
    observed, _ = frame.white_centre()
    assert np.linalg.norm(observed - expected) <= 1.5, (
        f"{frame.path}: square centre at ({observed[0]:.1f}, {observed[1]:.1f}), expected "
        f"({expected[0]:.1f}, {expected[1]:.1f}) for position {np.round(position, 3).tolist()}")


def check_outline(frame, angle, position=(0.0, 0.0, 0.0)):
    outline = square_outline(position, angle, frame.width, frame.height)
    count, examples = outline_mismatches(frame, outline)
    assert count == 0, (f"{frame.path}: {count} pixels disagree with the outline "
                        f"{outline.round(1).tolist()}:\n  " + "\n  ".join(examples))


def check_frame(frame, angle, size=None, margin=3.0, limit=8):
    """A frame of the square at the origin turned by `angle`, right at whatever
    size it has (`size` pixels, when given): the clear colour exactly wherever
    neither the square nor an axis reaches, the square's outline and white
    centre where the camera puts them, so neither shifted, cut off nor
    stretched."""
    width, height = frame.width, frame.height
    if size is not None:
        assert (width, height) == tuple(size), f"{frame.path} is {width} x {height}, not {tuple(size)}"
    outline = square_outline(angle=angle, width=width, height=height)
    points = frame.centres()
    bare = clear_of_axes(points, margin, width, height) & (signed_distance_inside(points, outline) <= -margin)
    ys, xs = np.nonzero(bare & ~frame.colour_mask(BACKGROUND))
    assert xs.size == 0, (f"{frame.path} ({width}x{height}): {xs.size} pixels away from the square and the axes "
                          f"are not the clear colour {BACKGROUND}, e.g. "
                          + ", ".join(f"({x}, {y}) {frame.at((x, y))}" for x, y in zip(xs[:limit], ys[:limit])))
    check_outline(frame, angle)
    check_centre(frame)
    check_square_proportions(frame, angle)


def check_probes(frame, probes):
    """Probes are (label, window point, expected colour, tolerance); every
    failing probe is reported with what was expected and what was there."""
    failures = []
    for label, point, expected, tolerance in probes:
        observed = frame.at(point)
        if any(abs(o - e) > tolerance for o, e in zip(observed, expected)):
            failures.append(f"{label} at ({point[0]:.1f}, {point[1]:.1f}): expected {tuple(expected)}"
                            f" ±{tolerance}, observed {observed}")
    assert not failures, f"{frame.path}:\n  " + "\n  ".join(failures)


def find_colour_near(frame, point, colour, radius=1, tolerance=0):
    """Whether a pixel of `colour` lies within `radius` pixels of a window point,
    and the neighbourhood, for the failure message."""
    x, y = int(np.floor(point[0])), int(np.floor(point[1]))
    patch = frame.pixels[max(y - radius, 0):y + radius + 1, max(x - radius, 0):x + radius + 1]
    found = bool(np.any(np.all(np.abs(patch - np.array(colour)) <= tolerance, axis=-1)))
    rows = [" ".join(f"({r:3d},{g:3d},{b:3d})" for r, g, b in row) for row in patch[::-1]]
    return found, "\n    ".join(rows)


# --- probes of the square --------------------------------------------

def perpendicular(u, v):
    return np.array([-v, u]) / math.hypot(u, v)


def corner_probes(angle, position=(0.0, 0.0, 0.0), width=WIDTH, height=HEIGHT):
    """Points just inside and just outside each corner. At these angles every
    corner lies on an axis, so the points sit to either side of the diagonal.
    Returns (inside, outside) lists of (label, window point, colour, tolerance)."""
    outline = square_outline(position, angle, width, height)

    def clear(model_points, depth):
        """(model point, window point) pairs clear of the axes, `depth` pixels inside the outline."""
        pairs = [(m, project(square_point(*m, position, angle), width, height)[0]) for m in model_points]
        return [(m, p) for m, p in pairs if clear_of_axes(p, 2.5, width, height)
                and np.sign(depth) * signed_distance_inside(p, outline) >= abs(depth)]

    inside, outside = [], []
    for (u, v), _ in CORNERS:
        corner, side = np.array([u, v]), perpendicular(u, v)
        label = f"corner ({u:+.1f}, {v:+.1f})"
        near = [0.8 * corner + sign * 0.06 * side for sign in (1, -1)]
        beyond = [scale * corner + sign * offset * side for scale, offset in ((1.0, 0.08), (1.12, 0.05))
                  for sign in (1, -1)]
        kept_inside = [(f"{label} inside", p, square_colour(*m), 12) for m, p in clear(near, 2.0)]
        kept_outside = [(f"{label} outside", p, BACKGROUND, 0) for _, p in clear(beyond, -2.0)]
        assert kept_inside and kept_outside, f"no probe by {label} clear of the axes at angle {angle:.3f}"
        inside += kept_inside
        outside += kept_outside
    return inside, outside


def centre_probes(angle, position=(0.0, 0.0, 0.0), width=WIDTH, height=HEIGHT):
    """Near-white points around the centre vertex; the axes cross at the centre
    itself while the square sits at the origin."""
    probes = []
    # The diagonals keep furthest from the two axes in the square's plane.
    for u, v in [(su * d, sv * d) for d in (0.04, 0.06, 0.08) for su in (1, -1) for sv in (1, -1)]:
        point = project(square_point(u, v, position, angle), width, height)[0]
        if clear_of_axes(point, 2.5, width, height):
            probes.append(("near the centre", point, square_colour(u, v), 8))
    assert len(probes) >= 2, f"every point by the centre is on an axis at angle {angle:.3f}"
    return probes


def check_square(frame, angle, position=(0.0, 0.0, 0.0)):
    """The square is where the camera puts it: outline, corner colours, centre."""
    width, height = frame.width, frame.height
    inside, outside = corner_probes(angle, position, width, height)
    check_probes(frame, inside + outside + centre_probes(angle, position, width, height))
    check_centre(frame, position)
    check_outline(frame, angle, position)


# --- running the viewer --------------------------------------------------

def wait_for(check, what, timeout=10.0, process=None, log=None):
    """Polls `check` until it gives something true, and returns that; fails
    early once `process` has ended, quoting the end of its `log`."""
    deadline = time.monotonic() + timeout
    while True:
        found = check()
        if found:
            return found
        if process is not None and process.poll() is not None:
            tail = Path(log).read_text(errors="replace")[-3000:] if log else ""
            raise AssertionError(f"ended with {process.returncode} while waiting for {what}\n{tail}")
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {timeout} s")
        time.sleep(0.01)


@contextmanager
def without_autorepeat(display_name):
    """A held key stays one press: the server's autorepeat would add release
    and press pairs that a poll can split."""
    from Xlib import X

    import xwin

    connection = xwin.connect(display_name)
    before = connection.get_keyboard_control().global_auto_repeat
    connection.change_keyboard_control(auto_repeat_mode=X.AutoRepeatModeOff)
    connection.sync()
    try:
        yield
    finally:
        connection.change_keyboard_control(
            auto_repeat_mode=X.AutoRepeatModeOn if before else X.AutoRepeatModeOff)
        connection.close()


class ViewerRun:
    """The viewer under the frame shim: scripted clock, captured frames, and
    gates at which it waits, between presenting a frame and polling events,
    until the test lets it go. With no shim, the program as it is. `xserver`
    is any display server with an env() for its clients; `viewer` may also be
    a launcher of the viewer, given `args`. `env` adds to the environment the
    program runs in (a Mesa driver, say)."""

    def __init__(self, viewer, shim, xserver, directory, *, start=0.0, step=0.0, capture=(),
                 close_after=None, gates=(), args=(), env=None):
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.xserver = xserver
        settings = dict(env or {})
        if shim is not None:
            settings.update(LD_PRELOAD=shim, VARNEL_CLOCK_START=repr(float(start)),
                            VARNEL_CLOCK_STEP=repr(float(step)))
        if capture:
            settings.update(VARNEL_CAPTURE_DIR=self.directory, VARNEL_CAPTURE_FRAMES=",".join(map(str, capture)))
        if close_after is not None:
            settings["VARNEL_CLOSE_AFTER"] = close_after
        if gates:
            settings.update(VARNEL_GATE_DIR=self.directory, VARNEL_GATE_FRAMES=",".join(map(str, gates)))
        # A process group of its own, so that a launcher is ended with the
        # viewer it started.
        argv, env = target.command([viewer, *args], xserver.env(**settings))
        self.process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        start_new_session=True)
        self._window = None

    def __enter__(self):
        return self

    def _kill(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass  # the group has ended
        self.process.wait()

    def __exit__(self, *exc):
        self._kill()
        # Closed here too when a failure skipped finish(), so no pipe is left open.
        self.process.stdout.close()
        self.process.stderr.close()

    def wait_paused(self, frame, timeout=20.0):
        marker = self.directory / f"paused-{frame}"
        deadline = time.monotonic() + timeout
        while not marker.exists():
            assert self.process.poll() is None, f"viewer ended (status {self.process.returncode}) before frame {frame}"
            assert time.monotonic() < deadline, f"viewer did not reach frame {frame} within {timeout} s"
            time.sleep(0.002)

    def go(self, frame):
        (self.directory / f"go-{frame}").touch()

    def finish(self, timeout=30.0):
        """Waits for the program to end by itself; returns its exit status."""
        try:
            out, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self._kill()
            raise AssertionError(f"viewer still running after {timeout} s")
        assert not out and not err, f"viewer printed: {out!r} {err!r}"
        return self.process.returncode

    def frame(self, number):
        path = self.directory / f"frame-{number}.ppm"
        assert path.exists(), f"frame {number} was not captured"
        return Frame(path)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *map(str, args)], env=self.xserver.env(), check=True,
                              capture_output=True, text=True, timeout=10).stdout

    def window(self, timeout=10.0):
        """The viewer's mapped window, found by its title and the program's process id."""
        deadline = time.monotonic() + timeout
        while self._window is None:
            # Only once mapped: keys sent before that go to whatever had the focus.
            found = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.process.pid),
                                    "--name", f"^{TITLE}$"], env=self.xserver.env(), capture_output=True,
                                   text=True, timeout=10).stdout.split()
            if found:
                self._window = found[0]
            else:
                assert self.process.poll() is None, f"viewer ended (status {self.process.returncode})"
                assert time.monotonic() < deadline, f"no window titled {TITLE!r} within {timeout} s"
                time.sleep(0.02)
        return self._window

    def point_at_window(self):
        """Without a window manager the keyboard follows the pointer."""
        self.xdotool("mousemove", "--window", self.window(), WIDTH // 2, HEIGHT // 2)

    def keys(self, action, *keys):
        """Sends real key events through XTest and gives the server time to
        hand them to the viewer's connection before it next polls."""
        self.xdotool(action, *keys)
        time.sleep(0.1)


class XTest:
    """Real key events through the X server's XTest extension."""

    @staticmethod
    def press(run, keys):
        run.point_at_window()
        run.keys("keydown", *keys)

    @staticmethod
    def release(run, keys):
        run.keys("keyup", *keys)


# evdev codes (linux/input-event-codes.h), what a keyboard driver reports,
# under the names of the X keysyms xdotool takes for the same keys.
EVDEV_KEYS = {"Escape": 1, "q": 16, "w": 17, "e": 18, "y": 21, "a": 30, "s": 31, "d": 32, "h": 35, "semicolon": 39,
              "Shift_L": 42, "z": 44, "x": 45, "comma": 51, "Alt_L": 56, "F4": 62, "Up": 103, "Super_L": 125}


class KeyboardProcess:
    """A helper that types on a compositor's seat for as long as a test module
    runs. It says "ready" once its keyboard is there, then takes a line per
    key, "press CODE" or "release CODE" with an evdev code, and answers "ok"
    once the compositor has taken it, so that each key is in when send returns."""

    def __init__(self, command, env, timeout=10.0):
        self.timeout = timeout
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self._expect("ready")

    def _expect(self, answer):
        line = b""
        deadline = time.monotonic() + self.timeout
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([self.process.stdout], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(self.process.stdout.fileno(), 64) if ready else b""
            if not chunk:
                self.process.kill()
                _, err = self.process.communicate()
                raise AssertionError(f"the keyboard gave no {answer!r}: {line!r} {err.decode(errors='replace')}")
            line += chunk
        assert line.decode().strip() == answer, f"the keyboard said {line!r}, not {answer!r}"

    def send(self, action, key):
        self.process.stdin.write(f"{action} {EVDEV_KEYS[key]}\n".encode())
        self.process.stdin.flush()
        self._expect("ok")

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=self.timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


def cpu_seconds(process):
    """User and system time the process has used so far."""
    fields = Path(f"/proc/{process.pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def settled_cpu(process, window=0.2, timeout=5.0):
    """The process's CPU time once a `window` has passed without it using
    any, within `timeout`; None if it kept working all along."""
    deadline = time.monotonic() + timeout
    used = cpu_seconds(process)
    while time.monotonic() < deadline:
        time.sleep(window)
        now = cpu_seconds(process)
        if now == used:
            return now
        used = now
    return None


# How long a close request is given to take effect.
CLOSE_SECONDS = 1.0
# GLFW 3.5 paces its buffer swap on Wayland itself: before it shows a frame
# it waits for the compositor's frame callback for the frame before, at most
# this long, and gives the frame up, unshown, when none has come.
FRAME_CALLBACK_TIMEOUT = 0.02
# The frame after which the window is hidden, and how many frames are timed
# while it is.
HIDDEN_AFTER = 5
HIDDEN_FRAMES = 50


def close_while_hidden(viewer, frameshim, client, directory, glfw, hide, close, show):
    """A close request while the window is hidden, which the compositor does
    by `hide`, `close` and `show` (each given the run) after frame
    HIDDEN_AFTER. `glfw` is the version of the GLFW the viewer opens its
    window with natively on Wayland, None for a viewer through XWayland.

    - Through XWayland the viewer goes on drawing, and closes at once.
    - Natively with GLFW 3.3 and 3.4 the buffer swap waits for a frame
      callback that a hidden window never gets: the viewer uses no CPU, and
      acts on the close only once the window is shown again (it cannot read
      the request while it waits, and it makes the same calls shown or
      hidden).
    - Natively with GLFW 3.5 the swap gives a frame up after waiting
      FRAME_CALLBACK_TIMEOUT for the callback: the viewer goes on drawing
      frames that are never shown, no faster than that, reads its events
      between them, and closes at once.

    Either way it ends with status 0 and prints nothing."""
    timed = HIDDEN_AFTER + HIDDEN_FRAMES
    paced_by_glfw = glfw is not None and glfw >= (3, 5)
    gates = (HIDDEN_AFTER, timed) if paced_by_glfw else (HIDDEN_AFTER,)
    # Paced by GLFW alone: a hidden window's frames get no frame callbacks.
    with ViewerRun(viewer, frameshim, client, directory, gates=gates, env={"VARNEL_SHOW_EVERY_FRAME": "0"}) as run:
        run.wait_paused(HIDDEN_AFTER)
        hide(run)
        hidden = time.monotonic()
        run.go(HIDDEN_AFTER)
        if paced_by_glfw:
            run.wait_paused(timed)
            took = time.monotonic() - hidden
            # The first swap after hiding may still find the callback of
            # the frame before it shown.
            assert took >= (HIDDEN_FRAMES - 1) * FRAME_CALLBACK_TIMEOUT, \
                f"the hidden viewer drew {HIDDEN_FRAMES} frames in {took:.3f} s"
            close(run)
            run.go(timed)
        elif glfw is not None:
            idle = settled_cpu(run.process)
            assert idle is not None, "the hidden viewer kept using the CPU"
            close(run)
            time.sleep(CLOSE_SECONDS)
            assert run.process.poll() is None, f"the hidden viewer ended with {run.process.returncode}"
            assert cpu_seconds(run.process) - idle < 0.05, "the hidden viewer woke for the close request"
            show(run)
        else:
            close(run)
        assert run.finish(timeout=CLOSE_SECONDS) == 0


def hold(run, keys, first, last, keyboard=XTest):
    """Holds `keys` from the poll after frame `first` to the poll after frame
    `last`: frames first+1 .. last see them down. The keyboard is the X
    server's unless another is given."""
    run.wait_paused(first)
    keyboard.press(run, keys)
    run.go(first)
    run.wait_paused(last)
    keyboard.release(run, keys)
    run.go(last)


def check_held_keys(viewer, frameshim, server, directory, keys, direction, step, first, last, keyboard=XTest):
    """One run on `server` in which `keys` are held from the poll after frame
    `first` to the poll after `last` (see hold) with the clock stepping by
    `step`, checked as check_hold checks it three frames after the release."""
    with ViewerRun(viewer, frameshim, server, directory, step=step, capture=(first, first + 1, last, last + 3),
                   close_after=last + 4, gates=(first, last)) as run:
        hold(run, keys, first, last, keyboard)
        assert run.finish() == 0
    check_hold(run, direction, step, first, last, last + 3)


# Keys held together on a desktop's keyboard, and the way they move the square.
HELD_TOGETHER = [(("d",), (1.0, 0.0, 0.0)), (("w", "e"), (0.0, 1.0, -1.0)), (("a", "s", "q"), (-1.0, -1.0, 1.0))]


def check_hold(run, direction, step, first, last, after):
    """What hold() leaves in the captured frames first, first+1, last and
    after, with the clock stepping by `step`: the square moved one step along
    `direction` for each frame that saw the keys down, and no further."""
    direction = np.asarray(direction, dtype=float)
    # Down at the poll after `first`: that frame is drawn before it, the next one a step on.
    check_centre(run.frame(first), 0 * direction)
    check_centre(run.frame(first + 1), step * direction)
    check_centre(run.frame(last), (last - first) * step * direction)
    # Released: it stays where it was left.
    check_centre(run.frame(after), (last - first) * step * direction)


# --- keyboards that are not US -------------------------------------------
#
# The viewer's keys go by where they are on the keyboard, not by what they
# say: on every layout the keys at the US W S A D Q E positions move the
# square, whatever their labels.

# Layouts by their XKB names (layout, variant), each with keys it labels
# otherwise than the US layout or that bear the US labels of the moving keys
# elsewhere: (label, the US position of the key bearing it), both as X
# keysyms name them. A key moves the square as its US position does, or not
# at all.
LAYOUTS = [
    # French AZERTY
    (("fr", ""), [("z", "w"), ("s", "s"), ("q", "a"), ("d", "d"), ("a", "q"), ("e", "e"), ("w", "z")]),
    # German QWERTZ
    (("de", ""), [("w", "w"), ("s", "s"), ("a", "a"), ("d", "d"), ("q", "q"), ("e", "e"), ("z", "y"), ("y", "z")]),
    # US Dvorak
    (("us", "dvorak"), [("comma", "w"), ("o", "s"), ("a", "a"), ("e", "d"), ("apostrophe", "q"), ("period", "e"),
                        ("w", "comma"), ("s", "semicolon"), ("d", "h"), ("q", "x")]),
]
# A run through a layout's keys takes some fifty frames: a smaller step than
# other key tests keeps the square's turn over them short of showing it edge
# on.
LAYOUT_STEP = 0.02


def layout_id(layout):
    """A layout's name as a test names it: fr, us(dvorak)."""
    name, variant = layout
    return f"{name}({variant})" if variant else name


def check_layout_keys(run, keys, firsts, held, step):
    """What a run in which each of a layout's `keys` was held in turn, from
    the poll after frame `firsts[n]` for `held` frames, leaves in the
    captured frames firsts[n] and firsts[n] + held: the square moved as each
    key's US position moves it, or not at all, and stopped on release.
    Returns where it was left."""
    moved = np.zeros(3)
    for (label, position), first in zip(keys, firsts):
        try:
            check_centre(run.frame(first), moved)
            moved = moved + held * step * np.array(KEY_DIRECTIONS.get(position, (0.0, 0.0, 0.0)))
            check_centre(run.frame(first + held), moved)
        except AssertionError as failure:
            raise AssertionError(f"{label!r}, at the US {position!r} position: {failure}") from None
    return moved
