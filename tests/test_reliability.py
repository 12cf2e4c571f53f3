"""The viewer over a long run, under a storm of resizes and one of keys, and
under memcheck: it must not crash, grow, draw wrongly or touch memory it
should not.

All of it runs the real program on the private X server with Mesa's
llvmpipe, through the frame shim: a scripted clock makes every frame's spin
angle and movement known, gates hold the program at chosen frames, and
captured frames are read back and probed against the camera model in
scene.py.
"""

import math
import os
import subprocess
import threading
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import numpy as np
import pytest
from Xlib import X, XK
from Xlib.ext import xtest

import scene
import xwin

# make test-sanitize sets this for the run against the ASan and UBSan build.
SANITIZED = os.environ.get("VARNEL_SANITIZED") == "1"


# --- probes --------------------------------------------------------------

def background_probes(width, height):
    """The corners and edge middles of the window, where nothing is drawn."""
    points = [(0.5, 0.5), (width - 0.5, 0.5), (0.5, height - 0.5), (width - 0.5, height - 0.5),
              (width / 2, 0.5), (width / 2, height - 0.5), (0.5, height / 2), (width - 0.5, height / 2)]
    return [("background", p, scene.BACKGROUND, 0) for p in points]


def square_probes(angle, width, height):
    """Points of the square near its centre and by each corner, with the colour
    the fan gives them. Every corner sits on an axis at some angle and the
    centre always does, so each point is moved off the axes a little."""
    outline = scene.square_outline((0.0, 0.0, 0.0), angle, width, height)
    probes = []
    for (u, v), _ in scene.CORNERS:
        corner = np.array([u, v])
        side = np.array([-v, u]) / math.hypot(u, v)
        kept = 0
        for model_point in (0.75 * corner + 0.08 * side, 0.75 * corner - 0.08 * side,
                            0.08 * corner + 0.08 * side, 0.08 * corner - 0.08 * side):
            point = scene.project(scene.square_point(*model_point, angle=angle), width, height)[0]
            if scene.signed_distance_inside(point, outline) < 2.0 or not scene.clear_of_axes(point, 2.5, width,
                                                                                              height):
                continue
            probes.append((f"square at ({model_point[0]:+.2f}, {model_point[1]:+.2f})", point,
                           scene.square_colour(*model_point), 12))
            kept += 1
        assert kept, f"no probe by corner ({u}, {v}) clear of the axes at angle {angle:.3f}"
    return probes


def check_square_at_origin(frame, angle, slack=0.0):
    """The square at the origin, spun by `angle`, drawn with the camera's
    projection for the frame's own size; `slack` pixels allow for an origin
    only known to lie near there."""
    width, height = frame.width, frame.height
    centre, _ = frame.white_centre()
    expected = scene.project(np.zeros(3), width, height)[0]
    assert np.linalg.norm(centre - expected) <= 1.5 + slack, (
        f"{frame.path}: white centre at ({centre[0]:.1f}, {centre[1]:.1f}), expected "
        f"({expected[0]:.1f}, {expected[1]:.1f}) within {1.5 + slack:.1f} px")
    outline = scene.square_outline(angle=angle, width=width, height=height)
    count, examples = scene.outline_mismatches(frame, outline, margin=1.5 + slack)
    assert count == 0, (f"{frame.path}: {count} pixels disagree with the square's outline "
                        f"{outline.round(1).tolist()} for {width} x {height}:\n  " + "\n  ".join(examples))


def drawn_angle(start, step, frame):
    """The spin the program draws frame n at: it takes the clock as a float."""
    return float(np.float32(start + step * frame))


def resident_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError(f"no VmRSS for process {pid}")


# --- a long run ------------------------------------------------------------

SOAK_FRAMES = 23000
# The first reading, once the driver has settled in. Mesa 26's llvmpipe takes
# a second megabyte-sized buffer for the frames' uploads (the uniforms) a
# couple of thousand frames in, once and for good (a plain C program making
# the same GL calls does the same at the same frame; a window that only clears
# does not); earlier Mesas do not grow at all.
SOAK_SETTLED = 5000
SOAK_START = 0.0
# Spins the last frame to a quarter turn past a whole number of turns: the
# square faces the eye there, so every probe has room.
SOAK_STEP = (6 * math.pi + math.pi / 4) / (SOAK_FRAMES - 1)
# Over the 18,000 frames between the readings. What is allocated and not
# freed stays the same to within a few hundred bytes once the driver has
# settled in, so under 4 bytes a frame: one allocation kept every frame, or
# every few frames, by the program or by the driver for what the program asks
# of it, would show. Freed memory stays resident for the next allocations
# to reuse, so the resident size alone would let a leak fill it unseen; it
# stands for what is not allocated with malloc (mappings), under 60 bytes a
# frame.
HEAP_GROWTH_LIMIT_BYTES = 64 * 1024
RSS_GROWTH_LIMIT_KIB = 1024


def allocated_bytes(run, gate):
    """What the viewer had allocated with malloc and not freed while it waited
    at the gate, as the frame shim wrote it there."""
    kind, count = (run.directory / f"paused-{gate}").read_text().split()
    assert kind == "heap", f"paused-{gate} holds {kind!r}"
    return int(count)


def test_a_long_run_neither_grows_nor_goes_wrong(viewer, shim, xserver, tmp_path):
    last = SOAK_FRAMES - 1
    with scene.ViewerRun(viewer, shim("frameshim"), xserver, tmp_path, start=SOAK_START, step=SOAK_STEP,
                         capture=(last,), close_after=SOAK_FRAMES, gates=(SOAK_SETTLED, last)) as run:
        resident, allocated = {}, {}
        for gate, timeout in ((SOAK_SETTLED, 120.0), (last, 600.0)):
            run.wait_paused(gate, timeout=timeout)
            resident[gate] = resident_kib(run.process.pid)
            allocated[gate] = allocated_bytes(run, gate)
            run.go(gate)
        assert run.finish(timeout=60) == 0

    # The sanitizers keep freed memory in quarantine, so their build grows by
    # design, and allocate in a heap of their own; their leak check at exit,
    # which the silence above covers, stands in.
    if not SANITIZED:
        kept = allocated[last] - allocated[SOAK_SETTLED]
        assert abs(kept) < HEAP_GROWTH_LIMIT_BYTES, (
            f"{allocated[SOAK_SETTLED]} bytes allocated after frame {SOAK_SETTLED}, {allocated[last]} after "
            f"frame {last}: {kept:+d} bytes, limit ±{HEAP_GROWTH_LIMIT_BYTES}")
        growth = resident[last] - resident[SOAK_SETTLED]
        assert abs(growth) < RSS_GROWTH_LIMIT_KIB, (
            f"VmRSS {resident[SOAK_SETTLED]} KiB after frame {SOAK_SETTLED}, {resident[last]} KiB after "
            f"frame {last}: {growth:+d} KiB, limit ±{RSS_GROWTH_LIMIT_KIB}")

    frame = run.frame(last)
    assert (frame.width, frame.height) == (scene.WIDTH, scene.HEIGHT)
    angle = drawn_angle(SOAK_START, SOAK_STEP, last)
    scene.check_probes(frame, background_probes(frame.width, frame.height) + square_probes(angle, frame.width,
                                                                                             frame.height))
    check_square_at_origin(frame, angle)


# --- storms ----------------------------------------------------------------

class RunningGates:
    """Gates every EVERY frames that a thread opens as the program reaches
    each, so frames run on while a storm goes on, and the frame after each
    gate is captured. Once the storm is over, `settle` keeps the next gate
    shut: the program waits there, and the frame after it is the first drawn
    entirely after the storm, with every event of the storm polled."""

    FIRST = 5
    EVERY = 20
    COUNT = 250
    # The shim takes a fixed list of gates, so a machine that draws tiny
    # frames fast could run through all of them before a storm ends. Opened
    # no more often than this, they last COUNT * SPACING = 5 s of storm at
    # least, and still let 1,000 frames a second through.
    SPACING = 0.02

    def __init__(self):
        self.gates = [self.FIRST + k * self.EVERY for k in range(self.COUNT)]
        self.captures = [gate + 1 for gate in self.gates]
        self.opened = 0
        self._stop = threading.Event()
        self._thread = None
        self.run = None

    def start(self, run):
        """Holds the program at the first gate until `release` is called."""
        self.run = run
        run.wait_paused(self.gates[0])

    def release(self):
        """Lets the program go from the gate it holds and keeps opening gates."""
        self._thread = threading.Thread(target=self._open_gates, daemon=True)
        self._thread.start()

    def _open_gates(self):
        last_opened = 0.0
        while self.opened < len(self.gates) and not self._stop.is_set():
            gate = self.gates[self.opened]
            if (self.run.directory / f"paused-{gate}").exists() and time.monotonic() - last_opened >= self.SPACING:
                self.run.go(gate)
                last_opened = time.monotonic()
                self.opened += 1
            elif self.run.process.poll() is not None:
                return
            else:
                time.sleep(0.0005)

    def settle(self, timeout=30.0):
        """Returns the number of the first frame drawn after the storm, once captured."""
        self._stop.set()
        self._thread.join()
        assert self.run.process.poll() is None, f"viewer ended (status {self.run.process.returncode}) in the storm"
        assert self.opened < len(self.gates), f"the storm outlasted {len(self.gates)} gates"
        gate = self.gates[self.opened]
        self.run.wait_paused(gate, timeout=timeout)
        self.run.go(gate)
        path = self.run.directory / f"frame-{gate + 1}.ppm"
        deadline = time.monotonic() + timeout
        while not path.exists():
            assert self.run.process.poll() is None, f"viewer ended (status {self.run.process.returncode})"
            assert time.monotonic() < deadline, f"frame {gate + 1} not captured within {timeout} s"
            time.sleep(0.002)
        return gate + 1

    def open_all(self):
        """No gate holds the program any more: it runs on until told to close."""
        for gate in self.gates[self.opened:]:
            self.run.go(gate)

    def frames_while_running(self):
        """Frames certainly drawn between `release` and `settle`."""
        return max(self.opened - 1, 0) * self.EVERY


# Down to one pixel high and back, four times over, the width changing too.
STORM_HEIGHTS = [300, 100, 30, 10, 3, 1, 3, 10, 30, 100, 300, 600]
STORM_WIDTHS = [800, 1000, 640, 333, 57]
# An aspect far from the start's 4:3, so that a stale projection shows.
STORM_FINAL = (1000, 450)
STORM_SIZES = [(STORM_WIDTHS[i % len(STORM_WIDTHS)], STORM_HEIGHTS[i % len(STORM_HEIGHTS)]) for i in range(49)]
STORM_SIZES.append(STORM_FINAL)
STORM_ANGLE = 0.3


def test_resize_storm_ends_in_a_frame_of_the_final_size(viewer, shim, xserver, tmp_path):
    gates = RunningGates()
    # A still clock: every frame is drawn at the same angle, whatever its number.
    with scene.ViewerRun(viewer, shim("frameshim"), xserver, tmp_path, start=STORM_ANGLE, step=0.0,
                         capture=gates.captures, gates=gates.gates) as run:
        dpy = xwin.connect(xserver.display)
        try:
            window = dpy.create_resource_object("window", int(run.window()))
            window.change_attributes(event_mask=X.StructureNotifyMask)
            dpy.sync()
            gates.start(run)

            storm = []
            for width, height in STORM_SIZES:
                storm += ["windowsize", run.window(), width, height, "sleep", "0.02"]
            gates.release()
            run.xdotool(*storm)
            # xdotool syncs before it exits, so the server has done every resize.
            last_frame = gates.settle()

            assert gates.frames_while_running() >= len(STORM_SIZES), (
                f"only {gates.frames_while_running()} frames were drawn during {len(STORM_SIZES)} resizes")
            sizes = []
            dpy.sync()
            while dpy.pending_events():
                notice = dpy.next_event()
                if notice.type == X.ConfigureNotify and notice.window.id == window.id:
                    sizes.append((notice.width, notice.height))
            # One pixel high among them: X allows it, as it does not allow 0.
            assert sizes == STORM_SIZES, f"the window took the sizes {sizes}, not {STORM_SIZES}"

            gates.open_all()
            xwin.request_close(dpy, window)
            assert run.finish() == 0
        finally:
            dpy.close()

    frame = run.frame(last_frame)
    assert (frame.width, frame.height) == STORM_FINAL, \
        f"{frame.path}: {frame.width} x {frame.height}, the window's final size is {STORM_FINAL}"
    scene.check_probes(frame, background_probes(*STORM_FINAL) + square_probes(STORM_ANGLE, *STORM_FINAL))
    check_square_at_origin(frame, STORM_ANGLE)

    scene.check_square_proportions(frame, STORM_ANGLE)


KEY_STORM_ROUNDS = 200
KEY_STORM_START = 0.5
# Small, so that however the storm's presses fall between frames, the square
# stays within a couple of pixels of the origin.
KEY_STORM_STEP = 1e-5


def key_storm(dpy, rounds):
    """Each key the program reads, pressed and released in turn, then all six
    held together and let go, round after round; each key goes down exactly as
    often as it comes up."""
    codes = [dpy.keysym_to_keycode(XK.string_to_keysym(key)) for key in scene.KEY_DIRECTIONS]
    for round_number in range(rounds):
        if round_number % 2 == 0:
            for code in codes:
                xtest.fake_input(dpy, X.KeyPress, code)
                xtest.fake_input(dpy, X.KeyRelease, code)
        else:
            for code in codes:
                xtest.fake_input(dpy, X.KeyPress, code)
            for code in reversed(codes):
                xtest.fake_input(dpy, X.KeyRelease, code)
        dpy.sync()
        # Spreads the storm over many frames rather than between two polls.
        time.sleep(0.002)


def displacement_slack(frames_moved, width, height):
    """Pixels the origin's image can move when the square is anywhere within
    frames_moved * STEP of the origin along each axis: the farthest corner of
    that cube as the camera sees it."""
    reach = frames_moved * KEY_STORM_STEP
    origin = scene.project(np.zeros(3), width, height)[0]
    corners = np.array([[sx, sy, sz] for sx in (-reach, reach) for sy in (-reach, reach) for sz in (-reach, reach)])
    return float(np.max(np.linalg.norm(scene.project(corners, width, height)[0] - origin, axis=-1)))


def test_key_storm_leaves_a_sound_frame_and_escape_still_closes(viewer, shim, xserver, tmp_path):
    gates = RunningGates()
    with scene.without_autorepeat(xserver.display), \
            scene.ViewerRun(viewer, shim("frameshim"), xserver, tmp_path, start=KEY_STORM_START,
                            step=KEY_STORM_STEP, capture=gates.captures, gates=gates.gates) as run:
        dpy = xwin.connect(xserver.display)
        escape = dpy.keysym_to_keycode(XK.string_to_keysym("Escape"))
        try:
            gates.start(run)
            run.point_at_window()
            gates.release()
            key_storm(dpy, KEY_STORM_ROUNDS)
            # Time for the server to hand the last releases to the viewer's connection.
            time.sleep(0.1)
            last_frame = gates.settle()
            assert gates.frames_while_running() >= KEY_STORM_ROUNDS // 4, (
                f"only {gates.frames_while_running()} frames were drawn during {KEY_STORM_ROUNDS} rounds of keys")

            gates.open_all()
            # Held, not tapped: it must end the program at the next poll that sees it.
            xtest.fake_input(dpy, X.KeyPress, escape)
            dpy.sync()
            assert run.finish() == 0
        finally:
            xtest.fake_input(dpy, X.KeyRelease, escape)
            dpy.sync()
            dpy.close()

    frame = run.frame(last_frame)
    assert (frame.width, frame.height) == (scene.WIDTH, scene.HEIGHT)
    scene.check_probes(frame, background_probes(frame.width, frame.height))
    # Keys count only from the frame after the first gate on.
    slack = displacement_slack(last_frame - gates.gates[0], frame.width, frame.height)
    assert slack < 10.0, f"the storm ran {last_frame - gates.gates[0]} frames, too many to bound the square by"
    check_square_at_origin(frame, drawn_angle(KEY_STORM_START, KEY_STORM_STEP, last_frame), slack=slack)


# --- memcheck ----------------------------------------------------------------

MEMCHECK_FRAMES = 4
MEMCHECK_SHOWN = 12
OUR_SOURCES = {"main.cpp", "glad.c"}
# libc's string, memory and allocation functions only carry an access or an
# allocation out for their caller; so do valgrind's replacements of them.
LIBC_CARRIERS = ("mem", "str", "stp", "wmem", "wcs", "malloc", "calloc", "realloc", "free")


def is_carrier(frame):
    obj = Path(frame.findtext("obj") or "").name
    if obj.startswith("vgpreload_"):
        return True
    return obj.startswith("libc.so") and (frame.findtext("fn") or "").lstrip("_").startswith(LIBC_CARRIERS)


def is_ours(frame, binary):
    """Library code inlined into the program (GLM, the C++ library) counts
    as the program's: it runs in the program's binary, on its arguments."""
    return frame is not None and (Path(frame.findtext("obj") or "") == binary
                                  or Path(frame.findtext("file") or "").name in OUR_SOURCES)


def responsible_frame(stack):
    """The innermost frame that is not a carrier: where the access or the
    allocation was asked for."""
    for frame in stack.findall("frame"):
        if not is_carrier(frame):
            return frame
    return None


def ours(error, binary):
    """Whether an error is the program's own.

    It is when the program made the access itself: the responsible frame of
    the first stack is ours. Looking deeper would blame the program for
    everything, since our main() is at the bottom of every stack of its
    thread. But a bad pointer, size or value the program hands to GL is used
    inside Mesa, so the memory decides next: when memcheck says where the
    block was allocated or freed, or where the uninitialised value was
    created, the error is ours when that was asked for by our code, and not
    when a library's own code asked. When memcheck cannot say (a wild
    address, an origin lost on the way through llvmpipe's generated code),
    nothing clears the program if it is on the stack at all: only errors
    in threads our code never called into are then left to the libraries."""
    access, *memory = error.findall("stack")
    if is_ours(responsible_frame(access), binary):
        return True
    if memory:
        return any(is_ours(responsible_frame(stack), binary) for stack in memory)
    return any(is_ours(frame, binary) for frame in access.findall("frame"))


def describe(error):
    lines = [error.findtext("kind")]
    for node in error:
        if node.tag in ("what", "auxwhat"):
            lines.append(f"  {node.text}")
        elif node.tag in ("xwhat", "xauxwhat"):
            lines.append(f"  {node.findtext('text')}")
        elif node.tag == "stack":
            for frame in node.findall("frame"):
                place = (f"{frame.findtext('file')}:{frame.findtext('line')}" if frame.findtext("file")
                         else Path(frame.findtext("obj") or "?").name)
                lines.append(f"    {frame.findtext('fn') or '???'} ({place})")
    return "\n".join(lines)


@pytest.mark.skipif(SANITIZED, reason="memcheck cannot run a program built with AddressSanitizer")
def test_memcheck_finds_no_fault_of_the_program(viewer, shim, xserver, tmp_path):
    report = tmp_path / "memcheck.xml"
    env = xserver.env(LD_PRELOAD=shim("frameshim"), VARNEL_CLOCK_STEP=0.25, VARNEL_CLOSE_AFTER=MEMCHECK_FRAMES,
                      # No llvmpipe threads: memcheck runs threads one at a time anyway,
                      # and all the drawing then happens beneath the program's own calls.
                      LP_NUM_THREADS=0)
    result = subprocess.run(
        ["valgrind", "--tool=memcheck", "-q", "--xml=yes", f"--xml-file={report}", "--track-origins=yes",
         "--num-callers=40", "--keep-debuginfo=yes", str(viewer)],
        env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=900)
    assert result.returncode == 0, f"exit status {result.returncode} under memcheck:\n{result.stderr[-4000:]}"

    root = ET.parse(report).getroot()
    states = [status.findtext("state") for status in root.iter("status")]
    assert states[-1:] == ["FINISHED"], f"memcheck did not finish: {states}"
    binary = Path(viewer).resolve()
    # Leaks are LeakSanitizer's, in the sanitized run: it tells what the
    # libraries still hold at exit from what is lost.
    faults = [describe(error) for error in root.iter("error")
              if not error.findtext("kind").startswith("Leak_") and ours(error, binary)]
    shown = faults[:MEMCHECK_SHOWN]
    more = f"\n\n... and {len(faults) - len(shown)} more" if len(faults) > len(shown) else ""
    assert not faults, f"{len(faults)} memcheck errors of the program's own:\n\n" + "\n\n".join(shown) + more
