"""A private sway, the wlroots compositor, for running the viewer on Wayland:
headless, with one output at scale 2 and an XWayland for X11 clients.

Each instance has a runtime directory of its own, so its Wayland socket, its
IPC socket and its X display meet no one else's; it is ended by its PID.
sway will not run as root, so under root it runs as nobody and lets root's X
clients into its XWayland; under anyone else it runs as that user.
"""

import contextlib
import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import scene
import wayland
import xwin
from conftest import SHIMS, client_env
from xvfb import ensure_x_socket_dir, stop_process

# The unprivileged user sway runs as when the tests run as root.
NOBODY = 65534
OUTPUT = "HEADLESS-1"
OUTPUT_PIXELS = (2048, 1536)
SCALE = 2

CONFIG = """\
output {output} resolution {width}x{height} scale {scale}
# Floating, the window keeps the size it asks for rather than filling the output.
for_window [title="{title}"] floating enable
# Started with sway and kept for its whole life: one started on demand quits
# a while after its last client (sway 1.10), taking xhost's grant with it.
xwayland force
exec sh {ready}
"""

# Run by sway once it is up, with its DISPLAY, WAYLAND_DISPLAY and SWAYSOCK set.
# xhost waits for the XWayland and lets the tests' user in; the environment,
# written last, is the sign that all is ready.
READY = """\
xhost {grant} >/dev/null || echo "xhost failed" >&2
env > "$XDG_RUNTIME_DIR/env.partial" && mv "$XDG_RUNTIME_DIR/env.partial" "$XDG_RUNTIME_DIR/env"
"""


class Sway:
    def __init__(self, log, timeout=30.0):
        ensure_x_socket_dir()  # before its XWayland, which runs as nobody under root, makes it
        self.runtime = Path(tempfile.mkdtemp(prefix="varnel-sway-"))
        as_root = os.geteuid() == 0
        ready = self.runtime / "ready.sh"
        ready.write_text(READY.format(grant="+si:localuser:root" if as_root else ""))
        config = self.runtime / "config"
        config.write_text(CONFIG.format(output=OUTPUT, width=OUTPUT_PIXELS[0], height=OUTPUT_PIXELS[1], scale=SCALE,
                                        title=scene.TITLE, ready=ready))
        command = ["sway", "--config", str(config)]
        if as_root:
            os.chown(self.runtime, NOBODY, NOBODY)
            command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *command]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.runtime),
               "XDG_RUNTIME_DIR": str(self.runtime), "SWAYSOCK": str(self.runtime / "ipc.sock"),
               "WLR_BACKENDS": "headless", "WLR_RENDERER": "pixman", "WLR_LIBINPUT_NO_DEVICES": "1"}
        with open(log, "wb") as output:
            self.process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=output,
                                            stderr=subprocess.STDOUT)
        self.log = Path(log)
        try:
            scene.wait_for((self.runtime / "env").exists, "sway ready", timeout, self.process, self.log)
            told = dict(line.split("=", 1) for line in (self.runtime / "env").read_text().splitlines() if "=" in line)
            self.wayland_socket = self.runtime / told["WAYLAND_DISPLAY"]
            self.x_display = told["DISPLAY"]
            self.ipc_socket = told["SWAYSOCK"]
            wayland.take_first_xtest(self.x_display)
        except BaseException:
            self.stop()
            raise

    def stop(self):
        stop_process(self.process)
        shutil.rmtree(self.runtime, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def msg(self, *args):
        """swaymsg's answer, parsed."""
        done = subprocess.run(["swaymsg", "--raw", *args], env=dict(os.environ, SWAYSOCK=self.ipc_socket),
                              capture_output=True, text=True, timeout=10)
        assert done.returncode == 0, f"swaymsg {' '.join(args)} failed: {done.stdout}{done.stderr}"
        return json.loads(done.stdout)

    def command(self, view, command):
        """Runs a sway command on one view, as a key binding of the user's would."""
        replies = self.msg(f"[con_id={view['id']}] {command}")
        assert all(reply.get("success") for reply in replies), f"sway refused {command!r}: {replies}"

    def views(self):
        pending = [self.msg("-t", "get_tree")]
        while pending:
            node = pending.pop()
            if node.get("shell"):
                yield node
            pending += node.get("nodes", []) + node.get("floating_nodes", [])

    def view(self, process, timeout=20.0):
        """The window of a client process, as sway's tree has it, once it is there."""
        deadline = time.monotonic() + timeout
        while True:
            found = [view for view in self.views() if view.get("pid") == process.pid]
            if found:
                return found[0]
            assert process.poll() is None, f"the viewer ended with {process.returncode} before its window appeared"
            assert time.monotonic() < deadline, f"no window of process {process.pid} in sway's tree after {timeout} s"
            time.sleep(0.02)


# sway's `resize set` takes the size of the whole floating container, title
# bar and borders included; the window gets what is left, as the tree
# shows, at most this much less on each side.
RESIZES = {"taller": (500, 700), "wider": (1000, 400)}
BORDERS_AT_MOST = 40
SHOWN_WORKSPACE, HIDDEN_WORKSPACE = "1", "2"


def logical_size(view):
    return view["window_rect"]["width"], view["window_rect"]["height"]


class SwayWindow:
    """What sway does to the viewer's window of either kind, as a user's key
    bindings of sway's would: close it (`kill`), resize it, hide it on
    another workspace. A subclass gives `sway`, `shell`, `scale` and
    wait_for_size."""

    closings = ("kill",)
    changes = tuple(RESIZES)

    def _shown_workspace(self):
        """Each viewer starts on the shown workspace, whatever a test that
        hid one before it left."""
        self.sway.msg("workspace", SHOWN_WORKSPACE)

    def window(self, run):
        """The window as sway's tree has it, floating (see CONFIG) and all of
        it the client's: sway gives it the size it asks for."""
        view = self.sway.view(run.process)
        assert (view["shell"], view["type"]) == (self.shell, "floating_con"), \
            f"sway has the window as a {view['shell']} {view['type']}"
        geometry = view["geometry"]["width"], view["geometry"]["height"]
        assert geometry == logical_size(view), f"the window is {geometry} in a {logical_size(view)} container"
        return wayland.Window(view["name"], *logical_size(view))

    def close_by(self, run, closing):
        self.sway.command(self.sway.view(run.process), closing)

    def hide(self, run):
        self.sway.view(run.process)  # once mapped on the shown workspace
        self.sway.msg("workspace", HIDDEN_WORKSPACE)

    def show(self, run):
        self.sway.msg("workspace", SHOWN_WORKSPACE)

    def _resize(self, run, request):
        view = self.sway.view(run.process)
        self.sway.command(view, "resize set {} {}".format(*request))
        size = logical_size(self.sway.view(run.process))
        assert all(side - BORDERS_AT_MOST <= given <= side for given, side in zip(size, request)), \
            f"sway gave the window {size} for {request}"
        self.wait_for_size(view, size)
        return lambda: tuple(self.scale * side for side in size)

    def taller(self, run):
        return self._resize(run, RESIZES["taller"])

    def wider(self, run):
        return self._resize(run, RESIZES["wider"])


class Native(SwayWindow):
    """The viewer on sway's Wayland socket, loading Debian's Wayland build of
    GLFW in place of the X11 one the viewer is linked against. sway tells
    it the scale of its output only once it has mapped the window and seen
    its first configure acknowledged; every swap waits for sway's frame
    callback, so that takes a few frames: frame 4 was the first drawn at
    scale 2 in every run here, and from `drawn_at_scale` on all are."""

    kind = "native"
    shell = "xdg_shell"
    scale = SCALE
    settled = 2
    drawn_at_scale = 6

    def __init__(self, sway, glfw, keyboard):
        self.sway = sway
        self.glfw = glfw
        self.virtual_keyboard = keyboard

    def env(self, **extra):
        self._shown_workspace()
        return client_env({"WAYLAND_DISPLAY": str(self.sway.wayland_socket),
                           "XDG_RUNTIME_DIR": str(self.sway.runtime)}, **{**self.glfw, **extra})

    def press(self, run, keys):
        for key in keys:
            self.virtual_keyboard.send("press", key)

    def release(self, run, keys):
        for key in keys:
            self.virtual_keyboard.send("release", key)

    @contextlib.contextmanager
    def keymap(self, path):
        """Keys typed, for as long as the block runs, on a keyboard of their
        own with the keymap in the file at `path`; sway hands a window the
        keymap of whichever keyboard typed last, and a viewer started in the
        block gets this one."""
        usual = self.virtual_keyboard
        self.virtual_keyboard = virtual_keyboard(SHIMS / "virtual_keyboard", self.sway, path)
        # A key of its own first makes it the one whose keymap a new window
        # gets, as a user's only keyboard is, rather than a keymap that
        # changes under the window at the first key.
        wayland.play(self.virtual_keyboard, "Shift_L")
        try:
            yield
        finally:
            self.virtual_keyboard.close()
            self.virtual_keyboard = usual

    def wait_for_size(self, view, size):
        """Nothing to wait for: sway has sent the window its new size before it
        answers a further request (the caller's look at the tree), and the
        viewer reads it at its next poll of events."""


class XWayland(SwayWindow, wayland.XWaylandClient):
    """The viewer on sway's XWayland, which draws X windows at scale 1 and
    leaves the scaling to sway."""

    shell = "xwayland"
    scale = 1
    drawn_at_scale = 2

    def __init__(self, sway):
        super().__init__(sway.x_display)
        self.sway = sway

    def env(self, **extra):
        self._shown_workspace()
        return super().env(**extra)

    def wait_for_size(self, view, size, timeout=10.0):
        """sway resizes the X window through XWayland, over a connection of its
        own: until the X server has done it, the viewer would still read the
        old size."""
        connection = xwin.connect(self.display)
        try:
            window = connection.create_resource_object("window", view["window"])
            deadline = time.monotonic() + timeout
            while True:
                geometry = window.get_geometry()
                if (geometry.width, geometry.height) == tuple(size):
                    return
                assert time.monotonic() < deadline, f"the X window is still {geometry.width} x {geometry.height}, " \
                                                    f"not {size}, after {timeout} s"
                time.sleep(0.01)
        finally:
            connection.close()


def virtual_keyboard(program, sway, keymap=None):
    """A keyboard on sway's seat (tests/clients/virtual_keyboard.c) for as long as a
    test module runs, with the US keymap or the one in the file `keymap`. It
    must be there before the viewer's window is: a keyboard that joins later
    reaches the window with its keys already down, which GLFW does not count
    as pressed."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["WAYLAND_DISPLAY"] = str(sway.wayland_socket)
    return scene.KeyboardProcess([str(program), *([str(keymap)] if keymap else [])], env)


@pytest.fixture(scope="module")
def sway_native(tmp_path_factory, glfw_wayland):
    """sway, with the viewer natively on it and a virtual keyboard on its seat."""
    program = SHIMS / "virtual_keyboard"
    if not program.is_file():
        pytest.fail(f"{program} is missing: configure with -DVARNEL_BUILD_TESTS=ON")
    with Sway(tmp_path_factory.mktemp("sway-native") / "sway.log") as compositor:
        keyboard = virtual_keyboard(program, compositor)
        try:
            yield Native(compositor, glfw_wayland, keyboard)
        finally:
            keyboard.close()


@pytest.fixture(scope="module")
def sway_xwayland(tmp_path_factory):
    """sway, with the viewer on its XWayland, where a held key stays one
    press (see scene.without_autorepeat)."""
    with Sway(tmp_path_factory.mktemp("sway-xwayland") / "sway.log") as compositor:
        with scene.without_autorepeat(compositor.x_display):
            yield XWayland(compositor)
