"""The GL calls the viewer makes, as apitrace records them on Mesa's real GL,
and what it asks of GLX and GLFW around them.

One traced run serves every test here: six frames, the first three in the
window's own 800 x 600 and the last three after the window has been resized
between frames (the frame shim holds the program after frame 2 so that the
resize lands at a known frame, and ends it after frame 5). In the same pause
D goes down through XTest and stays down to the end, so the square moves from
frame 3 on. The frame shim scripts what the program reads: the clock, reading
by reading (a frame reads it once for deltaTime and once more for the spin),
and the framebuffer size of two frames, one with no height and one with
nothing at all, as minimised windows report it elsewhere (X never does). The
dump is read once and split into what the program does before its loop, the
frames, and what follows the loop.
"""

import difflib
import math
import os
import pickle
import re
import signal
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import pytest

import scene
import target
import xwin

TITLE = "Varnel Engine"
FRAMES = 6
RESIZE_AFTER_FRAME = 2
START_SIZE = (800, 600)
# A different aspect from 4:3, so that a projection built from the start-up
# size rather than the current one shows.
RESIZED = (960, 540)
# Framebuffer sizes the frame shim reports instead of the window's; the frame
# after each is the window's own size again. The width differs from the
# window's, so that it must come from the same reading as the height.
SCRIPTED_SIZES = {1: (640, 0), 4: (0, 0)}
# The r-th clock reading of frame n is CLOCK_START + n * CLOCK_STEP + r * CLOCK_READ.
# The first readings are exact in single precision, so every deltaTime is
# exactly CLOCK_STEP; the spin's reading comes CLOCK_READ later.
CLOCK_START, CLOCK_STEP, CLOCK_READ = 0.5, 0.25, 0.1
# Down from the poll after RESIZE_AFTER_FRAME to the end of the run.
HELD_KEY = "d"
CLEAR_COLOR = (0.0, 0.192, 0.325, 1.0)

# GLFW's public constants (glfw3.h) for the hints the viewer gives.
GLFW_CONTEXT_VERSION_MAJOR = 0x22002
GLFW_CONTEXT_VERSION_MINOR = 0x22003
GLFW_OPENGL_PROFILE = 0x22008
GLFW_OPENGL_CORE_PROFILE = 0x32001

VERTEX_SOURCE = "\n".join([
    "#version 330 core",
    "layout (location = 0) in vec3 aPos;",
    "layout (location = 1) in vec3 aColor;",
    "out vec3 vertexColor;",
    "uniform mat4 model;",
    "uniform mat4 view;",
    "uniform mat4 projection;",
    "void main()",
    "{",
    "   // The MVP Multiplication. Reads Right-to-Left.",
    "   gl_Position = projection * view * model * vec4(aPos, 1.0);",
    "   vertexColor = aColor;",
    "}",
]).encode()

FRAGMENT_SOURCE = "".join(line + "\n" for line in [
    "#version 330 core",
    "out vec4 FragColor;",
    "in vec3 vertexColor;",
    "void main()",
    "{",
    "   FragColor = vec4(vertexColor, 1.0f);",
    "}",
]).encode()

IDENTITY = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
# numpy's mark for the byte order of the program's own numbers.
BYTE_ORDER = {"little": "<", "big": ">"}[target.byte_order()]

# What a loader may ask between making the context current and the first call
# of the program's own.
LOADER_QUERIES = {"glGetString", "glGetStringi", "glGetIntegerv", "glXGetProcAddress", "glXGetProcAddressARB"}


# --- Expected data, computed here by the rounding rules the viewer follows ---

def polygon_vertices(sides=4, radius=0.5):
    values = [0.0, 0.0, 0.0, 1.0, 1.0, 1.0]
    step = np.float32(6.283185307179586 / sides)  # double division, stored as float
    for i in range(sides):
        angle = np.float32(np.float32(i) * step)  # float multiply
        c = math.cos(float(angle))
        s = math.sin(float(angle))
        values += [np.float32(radius * c), np.float32(radius * s), 0.0,
                   np.float32(abs(c)), np.float32(abs(s)), np.float32(0.8)]
    return np.array(values, dtype=np.float32)


POLYGON_INDICES = np.array([0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 1], dtype=np.uint32)

AXES_VERTICES = np.array([
    -1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0,
    0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0,
    0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 1,
], dtype=np.float32)


def column_major(matrix):
    return matrix.flatten(order="F")


VIEW = column_major(scene.look_at(scene.EYE, scene.TARGET, scene.UP))


# --- Reading apitrace's dump ---

class Blob(bytes):
    """The bytes of a buffer argument, as apitrace dumped them to a file."""


@dataclass
class Call:
    number: int
    name: str
    args: list
    ret: object = None
    flag: str = None  # "fake" for calls apitrace adds itself, "incomplete" when cut off

    def __str__(self):
        return f"#{self.number} {self.name}{tuple(self.args)!r}" + (f" = {self.ret!r}" if self.ret is not None else "")


TOKEN = re.compile(r'\s*(?:(?P<string>"(?:[^"\\]|\\.)*")|(?P<punct>//|[{}(),=&|])|(?P<word>[^\s{}(),=&|"]+))')
SIMPLE_ESCAPES = {"n": b"\n", "t": b"\t", "r": b"\r", "\\": b"\\", '"': b'"'}


def unescape(body):
    """The bytes of a C string literal as apitrace writes them.

    apitrace writes other bytes as backslash and octal digits; those never
    belong to the text a test expects, so decoding them roughly is enough to
    make them differ.
    """
    out = bytearray()
    i = 0
    while i < len(body):
        if body[i] != "\\":
            out += body[i].encode("latin-1")
            i += 1
            continue
        escape = body[i + 1]
        digits = re.match(r"[0-7]{1,3}", body[i + 1:])
        if digits:
            out.append(int(digits.group(), 8) & 0xFF)
            i += 1 + len(digits.group())
        else:
            out += SIMPLE_ESCAPES.get(escape, escape.encode("latin-1"))
            i += 2
    return bytes(out)


class Parser:
    def __init__(self, text, blob_dir):
        self.tokens = [(m.lastgroup, m.group(m.lastgroup)) for m in TOKEN.finditer(text) if m.lastgroup]
        self.position = 0
        self.blob_dir = blob_dir

    def peek(self):
        return self.tokens[self.position] if self.position < len(self.tokens) else (None, None)

    def take(self, expected=None):
        kind, text = self.peek()
        if expected is not None and text != expected:
            raise ValueError(f"expected {expected!r}, found {text!r}")
        self.position += 1
        return kind, text

    def value(self):
        kind, text = self.take()
        if kind == "string":
            return unescape(text[1:-1])
        if text == "&":
            return self.value()  # what the pointer points at is what a test wants
        if text == "{":
            return self.braces()
        if kind != "word":
            raise ValueError(f"unexpected {text!r}")
        if self.peek()[1] == "(":
            self.take("(")
            inner = self.sequence(")")
            if text == "blob":
                return Blob((self.blob_dir / inner[0].decode()).read_bytes())
            return (text, inner)
        if self.peek()[1] == "|":
            names = {text}
            while self.peek()[1] == "|":
                self.take("|")
                names.add(self.take()[1])
            return frozenset(names)
        return word(text)

    def braces(self):
        items = []
        members = {}
        while self.peek()[1] != "}":
            item = self.value()
            if self.peek()[1] == "=":
                self.take("=")
                members[item] = self.value()
            else:
                items.append(item)
            if self.peek()[1] == ",":
                self.take(",")
        self.take("}")
        return members if members else items

    def sequence(self, closer):
        items = []
        while self.peek()[1] != closer:
            items.append(self.value())
            if self.peek()[1] == ",":
                self.take(",")
        self.take(closer)
        return items


def word(text):
    if text == "NULL":
        return None
    for convert in (lambda t: int(t, 0), float):
        try:
            return convert(text)
        except ValueError:
            pass
    return text


CALL_LINE = re.compile(r"^(\d+) (\w+)\((.*)$")


def parse_dump(text, blob_dir):
    calls = []
    for line in text.splitlines():
        match = CALL_LINE.match(line)
        if not match:
            continue  # process name, frame separators
        parser = Parser("(" + match.group(3), blob_dir)
        parser.take("(")
        call = Call(int(match.group(1)), match.group(2), parser.sequence(")"))
        if parser.peek()[1] == "=":
            parser.take("=")
            call.ret = parser.value()
        if parser.peek()[1] == "//":
            parser.take("//")
            call.flag = parser.take()[1]
        calls.append(call)
    return calls


def traced(viewer, trace_file, env):
    """The command line and environment that run the viewer under apitrace's
    tracer, and whether the viewer is then the child of the process started.
    apitrace's launcher preloads its tracer in front of everything else and
    names the trace, then starts the program; it cannot start one of another
    architecture, for which the same is done here, with that architecture's
    tracer, as apitrace's manual has it done by hand."""
    if not target.EMULATED:
        return ["apitrace", "trace", "--api", "gl", "-o", str(trace_file), str(viewer)], env, True
    tracer = target.LIBRARIES / "apitrace/wrappers/glxtrace.so"
    argv, env = target.command([viewer], dict(env, LD_PRELOAD=f"{tracer}:{env['LD_PRELOAD']}",
                                              TRACE_FILE=str(trace_file)))
    return argv, env, False


def dumped_calls(trace_file, blob_dir):
    """The calls a trace holds, but for those apitrace adds itself, with every
    buffer argument's bytes read from what the dump writes to `blob_dir`."""
    blob_dir.mkdir()
    dump = subprocess.run(["apitrace", "dump", "-v", "--blobs", "--arg-names=no", "--multiline=no",
                           "--color=never", str(trace_file)],
                          cwd=blob_dir, capture_output=True, check=True, timeout=120)
    return [call for call in parse_dump(dump.stdout.decode("latin-1"), blob_dir) if call.flag != "fake"]


def pickled_call(trace_file, number):
    """One call as `apitrace pickle` gives it: strings keep every ASCII byte."""
    out = subprocess.run(["apitrace", "pickle", f"--calls={number}", str(trace_file)],
                         capture_output=True, check=True, timeout=60).stdout
    # The stream names no classes; a plain Unpickler reads it. A call is
    # (number, name, args, result, flags), and from apitrace 13 on (number,
    # thread, name, args, result, flags).
    record = pickle.loads(out, encoding="latin-1")
    if len(record) == 6:
        number_, _thread, name, args, ret, flags = record
    else:
        number_, name, args, ret, flags = record
    assert number_ == number and isinstance(name, str), record
    return name, dict(args)


# --- Matching calls against what they should be ---

class Bind:
    """An argument or result the program chooses (an object name, a uniform
    location, a matrix): the first sighting records it, later ones must agree."""

    def __init__(self, key):
        self.key = key


ANY = object()


def approx(*values):
    return [pytest.approx(v, abs=1e-6) for v in values]


def match_calls(actual, expected, bindings):
    """Problems found comparing calls with (name, args[, result]) entries."""
    problems = []
    names = [call.name for call in actual]
    wanted_names = [entry[0] for entry in expected]
    if names != wanted_names:
        diff = difflib.unified_diff(wanted_names, names, "expected", "traced", lineterm="", n=2)
        return ["calls differ:\n" + "\n".join(diff)]
    for call, entry in zip(actual, expected):
        wanted_args = entry[1]
        pairs = list(zip(call.args, wanted_args))
        if len(entry) > 2:
            pairs.append((call.ret, entry[2]))
        if len(call.args) != len(wanted_args):
            problems.append(f"{call}: {len(call.args)} arguments")
            continue
        for position, (got, wanted) in enumerate(pairs):
            what = "result" if position == len(wanted_args) else f"argument {position + 1}"
            if isinstance(wanted, Bind):
                if wanted.key not in bindings:
                    bindings[wanted.key] = got
                elif bindings[wanted.key] != got:
                    problems.append(f"{call}: {what} is {got!r}, "
                                    f"but {wanted.key} was {bindings[wanted.key]!r}")
            elif wanted is not ANY and got != wanted:
                problems.append(f"{call}: {what} is {got!r}, not {wanted!r}")
    return problems


# Both meshes describe the same coloured vertex: position, then colour 12 bytes on, 24 bytes a vertex.
COLOURED_VERTEX_LAYOUT = [
    ("glVertexAttribPointer", [0, 3, "GL_FLOAT", "GL_FALSE", 24, None]),
    ("glEnableVertexAttribArray", [0]),
    ("glVertexAttribPointer", [1, 3, "GL_FLOAT", "GL_FALSE", 24, 12]),
    ("glEnableVertexAttribArray", [1]),
]

SETUP = [
    ("glEnable", ["GL_DEPTH_TEST"]),
    ("glCreateShader", ["GL_VERTEX_SHADER"], Bind("vertex_shader")),
    ("glShaderSource", [Bind("vertex_shader"), 1, ANY, None]),
    ("glCompileShader", [Bind("vertex_shader")]),
    ("glCreateShader", ["GL_FRAGMENT_SHADER"], Bind("fragment_shader")),
    ("glShaderSource", [Bind("fragment_shader"), 1, ANY, None]),
    ("glCompileShader", [Bind("fragment_shader")]),
    ("glCreateProgram", [], Bind("program")),
    ("glAttachShader", [Bind("program"), Bind("vertex_shader")]),
    ("glAttachShader", [Bind("program"), Bind("fragment_shader")]),
    ("glLinkProgram", [Bind("program")]),
    ("glDeleteShader", [Bind("vertex_shader")]),
    ("glDeleteShader", [Bind("fragment_shader")]),
    # The polygon: vertices and a fan of indices, both recorded in its vertex array.
    ("glGenVertexArrays", [1, Bind("polygon_vao")]),
    ("glGenBuffers", [1, Bind("polygon_vbo")]),
    ("glGenBuffers", [1, Bind("polygon_ebo")]),
    ("glBindVertexArray", [Bind("polygon_vao")]),
    ("glBindBuffer", ["GL_ARRAY_BUFFER", Bind("polygon_vbo")]),
    ("glBufferData", ["GL_ARRAY_BUFFER", 120, ANY, "GL_STATIC_DRAW"]),
    ("glBindBuffer", ["GL_ELEMENT_ARRAY_BUFFER", Bind("polygon_ebo")]),
    ("glBufferData", ["GL_ELEMENT_ARRAY_BUFFER", 48, ANY, "GL_STATIC_DRAW"]),
    *COLOURED_VERTEX_LAYOUT,
    ("glBindVertexArray", [0]),
    # The axes: plain line pairs, no index buffer.
    ("glGenVertexArrays", [1, Bind("axes_vao")]),
    ("glGenBuffers", [1, Bind("axes_vbo")]),
    ("glBindVertexArray", [Bind("axes_vao")]),
    ("glBindBuffer", ["GL_ARRAY_BUFFER", Bind("axes_vbo")]),
    ("glBufferData", ["GL_ARRAY_BUFFER", 144, ANY, "GL_STATIC_DRAW"]),
    *COLOURED_VERTEX_LAYOUT,
    ("glBindVertexArray", [0]),
]


def frame_calls(width, height):
    return [
        ("glViewport", [0, 0, width, height]),
        ("glClearColor", approx(*CLEAR_COLOR)),
        ("glClear", [frozenset({"GL_COLOR_BUFFER_BIT", "GL_DEPTH_BUFFER_BIT"})]),
        ("glUseProgram", [Bind("program")]),
        ("glGetUniformLocation", [Bind("program"), b"view"], Bind("view_location")),
        ("glGetUniformLocation", [Bind("program"), b"projection"], Bind("projection_location")),
        ("glUniformMatrix4fv", [Bind("view_location"), 1, "GL_FALSE", Bind("view")]),
        ("glUniformMatrix4fv", [Bind("projection_location"), 1, "GL_FALSE", Bind("projection")]),
        ("glGetUniformLocation", [Bind("program"), b"model"], Bind("model_location")),
        ("glUniformMatrix4fv", [Bind("model_location"), 1, "GL_FALSE", Bind("model")]),
        ("glBindVertexArray", [Bind("polygon_vao")]),
        ("glDrawElements", ["GL_TRIANGLES", 12, "GL_UNSIGNED_INT", None]),
        ("glUniformMatrix4fv", [Bind("model_location"), 1, "GL_FALSE", IDENTITY]),
        ("glBindVertexArray", [Bind("axes_vao")]),
        ("glDrawArrays", ["GL_LINES", 0, 6]),
        ("glXSwapBuffers", [ANY, ANY]),
    ]


def framebuffer_size(frame):
    """What glfwGetFramebufferSize tells the program in a frame."""
    return SCRIPTED_SIZES.get(frame, START_SIZE if frame <= RESIZE_AFTER_FRAME else RESIZED)


def viewport_size(frame):
    """The size a frame is drawn at: a height of 0 counts as 1."""
    width, height = framebuffer_size(frame)
    return width, max(height, 1)


# --- The traced run ---

@dataclass
class Trace:
    file: object
    calls: list
    hints: list
    glfw_calls: list
    setup: list = field(default_factory=list)
    frames: list = field(default_factory=list)
    after_loop: list = field(default_factory=list)
    setup_problems: list = field(default_factory=list)
    frame_problems: list = field(default_factory=list)
    bindings: dict = field(default_factory=dict)

    def split(self):
        """Cuts the program's own calls out of what GLFW and the loader do around them."""
        # GLFW makes the new context current once for itself while creating the
        # window and lets it go again; the last time it becomes current is the
        # program's glfwMakeContextCurrent.
        current = [i for i, call in enumerate(self.calls)
                   if call.name == "glXMakeCurrent" and call.args[2] is not None]
        rest = self.calls[current[-1] + 1:] if current else []
        start = 0
        while start < len(rest) and rest[start].name in LOADER_QUERIES:
            start += 1
        rest = rest[start:]
        loop = next((i for i, call in enumerate(rest) if call.name == "glViewport"), len(rest))
        self.setup, rest = rest[:loop], rest[loop:]
        frame = []
        for call in rest:
            frame.append(call)
            if call.name == "glXSwapBuffers":
                self.frames.append(frame)
                frame = []
        self.after_loop = frame

        self.setup_problems = match_calls(self.setup, SETUP, self.bindings)
        for number, calls in enumerate(self.frames):
            bindings = {k: self.bindings[k] for k in ("program", "polygon_vao", "axes_vao") if k in self.bindings}
            problems = match_calls(calls, frame_calls(*viewport_size(number)), bindings)
            self.frame_problems += [f"frame {number}: {p}" for p in problems]


def wait_for_file(path, process, output, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not path.exists():
        if process.poll() is not None:
            # What the program said on the way out (a sanitizer's report, say) is in apitrace's output.
            raise AssertionError(f"the traced program exited with {process.returncode} before {path.name}:\n"
                                 + output.read_text(errors="replace"))
        if time.monotonic() > deadline:
            raise AssertionError(f"{path.name} did not appear within {timeout} s")
        time.sleep(0.01)


@pytest.fixture(scope="module")
def trace(viewer, shim, xserver, tmp_path_factory):
    work = tmp_path_factory.mktemp("trace")
    gate = work / "gate"
    gate.mkdir()
    trace_file = work / "viewer.trace"
    hint_log = work / "hints.log"
    call_log = work / "calls.log"
    env = xserver.env(
        # apitrace puts its own wrapper in front of these.
        LD_PRELOAD=f"{shim('hintlog')}:{shim('frameshim')}:{shim('glxredirect')}",
        VARNEL_HINT_LOG=hint_log,
        VARNEL_CALL_LOG=call_log,
        VARNEL_CLOCK_START=CLOCK_START,
        VARNEL_CLOCK_STEP=CLOCK_STEP,
        VARNEL_CLOCK_READ=CLOCK_READ,
        VARNEL_FRAMEBUFFER_SIZES=",".join(f"{frame}:{w}x{h}" for frame, (w, h) in SCRIPTED_SIZES.items()),
        VARNEL_CLOSE_AFTER=FRAMES,
        VARNEL_GATE_DIR=gate,
        VARNEL_GATE_FRAMES=RESIZE_AFTER_FRAME,
    )
    with open(work / "apitrace.log", "wb") as log, scene.without_autorepeat(xserver.display):
        argv, env, as_child = traced(viewer, trace_file, env)
        # A session of its own, so that a failed run can be ended together
        # with the program apitrace started.
        process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        dpy = xwin.connect(xserver.display)
        try:
            wait_for_file(gate / f"paused-{RESIZE_AFTER_FRAME}", process, work / "apitrace.log")
            program = process.pid
            if as_child:
                # apitrace runs the viewer as its child: the window to resize is that child's.
                (program,) = map(int, Path(f"/proc/{process.pid}/task/{process.pid}/children").read_text().split())
            window = xwin.find_window(dpy, TITLE, pid=program, process=process)
            xwin.resize(dpy, window, *RESIZED)
            with xwin.key_held(dpy, window, HELD_KEY):
                (gate / f"go-{RESIZE_AFTER_FRAME}").touch()
                assert process.wait(timeout=60) == 0, (work / "apitrace.log").read_text(errors="replace")
        finally:
            dpy.close()
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()

    calls = dumped_calls(trace_file, work / "blobs")
    result = Trace(trace_file, calls, *(log.read_text().splitlines() if log.exists() else []
                                        for log in (hint_log, call_log)))
    result.split()
    return result


# --- The context the viewer asks for ---

def test_window_hints_are_exactly_a_3_3_core_request(trace):
    assert trace.hints == [
        f"glfwWindowHint\t{GLFW_CONTEXT_VERSION_MAJOR:#x}\t0x3",
        f"glfwWindowHint\t{GLFW_CONTEXT_VERSION_MINOR:#x}\t0x3",
        f"glfwWindowHint\t{GLFW_OPENGL_PROFILE:#x}\t{GLFW_OPENGL_CORE_PROFILE:#x}",
        f"glfwCreateWindow\t800\t600\t0\t0\t{TITLE}",
    ]


def test_glx_context_is_requested_as_3_3_core_and_nothing_more(trace):
    creations = [call for call in trace.calls
                 if call.name in ("glXCreateContextAttribsARB", "glXCreateContext", "glXCreateNewContext")]
    assert [call.name for call in creations] == ["glXCreateContextAttribsARB"]
    (request,) = creations
    _display, _config, share, _direct, attributes = request.args
    assert share is None
    assert request.ret is not None, "Mesa refused the context"
    assert attributes[-1] == 0 and len(attributes) % 2 == 1, attributes
    pairs = list(zip(attributes[:-1:2], attributes[1:-1:2]))
    # GLFW adds no flags, robustness, release behaviour or no-error attribute
    # unless a hint asks for one.
    assert pairs == [
        ("GLX_CONTEXT_MAJOR_VERSION_ARB", 3),
        ("GLX_CONTEXT_MINOR_VERSION_ARB", 3),
        ("GLX_CONTEXT_PROFILE_MASK_ARB", "GLX_CONTEXT_CORE_PROFILE_BIT_ARB"),
    ]


# GLFW's default framebuffer, which llvmpipe offers exactly.
DEFAULT_FRAMEBUFFER = {
    "GLX_DOUBLEBUFFER": 1,
    "GLX_RED_SIZE": 8, "GLX_GREEN_SIZE": 8, "GLX_BLUE_SIZE": 8, "GLX_ALPHA_SIZE": 8,
    "GLX_DEPTH_SIZE": 24, "GLX_STENCIL_SIZE": 8,
    "GLX_ACCUM_RED_SIZE": 0, "GLX_ACCUM_GREEN_SIZE": 0, "GLX_ACCUM_BLUE_SIZE": 0, "GLX_ACCUM_ALPHA_SIZE": 0,
    "GLX_AUX_BUFFERS": 0, "GLX_STEREO": 0, "GLX_SAMPLES": 0, "GLX_FRAMEBUFFER_SRGB_CAPABLE_ARB": 0,
}


def test_glx_framebuffer_is_glfws_default(trace):
    (context,) = [call for call in trace.calls if call.name == "glXCreateContextAttribsARB"]
    (drawable,) = [call for call in trace.calls if call.name == "glXCreateWindow"]
    config = context.args[1]
    assert drawable.args[1] == config, f"the window's drawable has another config than its context: {drawable}"
    # GLFW reads every config's attributes from GLX and takes the closest to
    # what the hints ask for; the trace keeps what GLX answered for this one.
    answers = {}
    for call in trace.calls:
        if call.name == "glXGetFBConfigAttrib" and call.args[1] == config:
            answers.setdefault(call.args[2], set()).add(call.args[3])
    expected = {name: {value} for name, value in DEFAULT_FRAMEBUFFER.items()}
    assert {name: answers.get(name) for name in DEFAULT_FRAMEBUFFER} == expected


def test_no_swap_interval_is_set(trace):
    # Frame pacing is left to what the buffer swap does by default. Xvfb's
    # GLX offers llvmpipe no swap-control extension, so GLFW has no GLX call
    # to make for an interval and the trace cannot show one: only the call
    # log sees the request.
    assert trace.glfw_calls[:1] == ["glfwInit() = 1"], "the call log is missing"
    assert not [line for line in trace.glfw_calls if line.startswith("glfwSwapInterval")]


# --- Before the loop ---

def test_start_up_calls_in_order(trace):
    problems = trace.setup_problems
    assert not problems, "\n".join(problems)
    assert sum(call.name == "glEnable" for call in trace.calls) == 1


def shader_source(trace, kind):
    """What was given to the shader created as `kind`, found without relying on call order."""
    shaders = [call.ret for call in trace.setup if call.name == "glCreateShader" and call.args == [kind]]
    sources = [call for call in trace.setup if call.name == "glShaderSource" and call.args[0] in shaders]
    assert len(shaders) == 1 and len(sources) == 1, [str(call) for call in trace.setup]
    return sources[0]


@pytest.mark.parametrize("kind, expected, size", [
    ("GL_VERTEX_SHADER", VERTEX_SOURCE, 331),  # no line feed after the closing brace
    ("GL_FRAGMENT_SHADER", FRAGMENT_SOURCE, 115),  # one after every line
], ids=["vertex", "fragment"])
def test_shader_source_bytes(trace, kind, expected, size):
    call = shader_source(trace, kind)
    _shader, count, source, lengths = call.args
    assert (count, lengths) == (1, None)
    assert len(source) == size
    assert source == expected
    # The dump leaves carriage returns out; the pickled call keeps them.
    name, args = pickled_call(trace.file, call.number)
    assert name == "glShaderSource"
    assert [s.encode("latin-1") for s in args["string"]] == [expected]


def bits(values):
    return np.asarray(values).view(np.uint32)


def buffer_data(trace, target, which):
    uploads = [call for call in trace.setup if call.name == "glBufferData" and call.args[0] == target]
    assert len(uploads) > which, [str(call) for call in trace.setup]
    return uploads[which].args[2]


@pytest.mark.parametrize("target, which, expected", [
    ("GL_ARRAY_BUFFER", 0, polygon_vertices()),
    ("GL_ELEMENT_ARRAY_BUFFER", 0, POLYGON_INDICES),
    ("GL_ARRAY_BUFFER", 1, AXES_VERTICES),
], ids=["polygon vertices", "polygon indices", "axes vertices"])
def test_buffer_contents_bit_for_bit(trace, target, which, expected):
    data = buffer_data(trace, target, which)
    # The arrays go to the GL as they lie in the program's memory: in the
    # byte order of the machine it was built for, whichever this one is.
    expected = expected.astype(expected.dtype.newbyteorder(BYTE_ORDER))
    assert isinstance(data, Blob) and len(data) == expected.nbytes
    got = np.frombuffer(data, dtype=expected.dtype)
    wrong = np.flatnonzero(bits(got) != bits(expected))
    assert wrong.size == 0, [(int(i), got[i], expected[i]) for i in wrong]


# --- The frames ---

def test_every_frame_makes_the_same_calls(trace):
    assert len(trace.frames) == FRAMES
    problems = trace.frame_problems
    assert not problems, "\n".join(problems)


def uniform_uploads(trace):
    """Per frame, the matrices each uniform received, by the uniform's name.

    Locations are taken from the program's own lookups wherever it made them,
    so a frame whose call order is off still shows what it uploaded.
    """
    names = {}
    for call in trace.setup:
        if call.name == "glGetUniformLocation":
            names[call.ret] = call.args[1].decode()
    frames = []
    for frame in trace.frames:
        uploads = {}
        for call in frame:
            if call.name == "glGetUniformLocation":
                names[call.ret] = call.args[1].decode()
            elif call.name == "glUniformMatrix4fv":
                uploads.setdefault(names.get(call.args[0]), []).append(call.args[3])
        frames.append(uploads)
    assert len(frames) == FRAMES
    return frames


def test_uniform_locations_are_looked_up_every_frame(trace):
    for number, frame in enumerate(trace.frames):
        lookups = [(call.args[1], call.ret) for call in frame if call.name == "glGetUniformLocation"]
        assert [name for name, _ in lookups] == [b"view", b"projection", b"model"], (number, lookups)
        locations = [location for _, location in lookups]
        # A shader that failed to compile or link leaves every location at -1.
        assert all(isinstance(loc, int) and loc >= 0 for loc in locations), (number, lookups)
        assert len(set(locations)) == 3, (number, lookups)


def test_camera_matrices_follow_the_framebuffer(trace):
    for number, uploads in enumerate(uniform_uploads(trace)):
        width, height = viewport_size(number)
        # With no width the aspect is 0, and GLM's division by it makes the first column infinite.
        with np.errstate(divide="ignore"):
            projection = column_major(scene.perspective(math.radians(scene.FOVY_DEGREES), width / height,
                                                        scene.NEAR, scene.FAR))
        assert len(uploads.get("view", [])) == len(uploads.get("projection", [])) == 1, (number, uploads)
        np.testing.assert_allclose(uploads["view"][0], VIEW, rtol=1e-6, atol=1e-6, err_msg=f"frame {number}")
        np.testing.assert_allclose(uploads["projection"][0], projection, rtol=1e-6, atol=1e-6,
                                   err_msg=f"frame {number}")


def clock_reading(frame, reading):
    """The reading as the program keeps it, in single precision."""
    return np.float32(CLOCK_START + frame * CLOCK_STEP + reading * CLOCK_READ)


def square_placements():
    """Per frame, where the square should be and how far it should have turned:
    moved by deltaTime, from the frame's first reading, in each frame that
    sees the key down, and turned by the frame's second reading."""
    direction = np.array(scene.KEY_DIRECTIONS[HELD_KEY], dtype=np.float32)
    position = np.zeros(3, dtype=np.float32)
    last = np.float32(0.0)
    placements = []
    for frame in range(FRAMES):
        delta = clock_reading(frame, 0) - last
        last = clock_reading(frame, 0)
        if frame > RESIZE_AFTER_FRAME:
            position = position + delta * direction
        placements.append((position, float(clock_reading(frame, 1))))
    return placements


def test_square_moves_by_the_first_reading_and_spins_by_the_second(trace):
    for number, (uploads, (position, angle)) in enumerate(zip(uniform_uploads(trace), square_placements())):
        assert len(uploads.get("model", [])) == 2, (number, uploads)
        square, axes = uploads["model"]
        assert axes == IDENTITY, f"frame {number}: {axes}"
        columns = np.array(square, dtype=np.float64).reshape(4, 4)
        np.testing.assert_allclose(
            square, column_major(scene.model(position, angle)), rtol=0, atol=1e-6,
            err_msg=f"frame {number}: the square is at {columns[3, :3].tolist()}, turned by "
                    f"{math.atan2(columns[2, 0], columns[0, 0]):.4f} rad; expected {position.tolist()}, {angle:.4f} rad")


def test_nothing_after_the_loop_but_glfw_letting_go(trace):
    assert trace.after_loop, "the trace ends inside a frame"
    assert all(call.name.startswith("glX") for call in trace.after_loop), [str(c) for c in trace.after_loop]
    assert not any(call.flag == "incomplete" for call in trace.calls)
