"""A private X server for showing, testing and measuring the viewer without a display."""

import atexit
import contextlib
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

# What a desktop session tells its clients about itself: none of it may reach
# a client of a private server, or it could open its window on the session.
SESSION_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XAUTHORITY", "XDG_RUNTIME_DIR",
                     "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS")
_runtime = None


def private_runtime_dir():
    """A runtime directory of this process's own, mode 700 as a session's is,
    holding no Wayland socket: libraries that look for a compositor there
    (libwayland, when GLFW 3.4 or Mesa's Vulkan layers try Wayland) find
    none, and say nothing about a missing XDG_RUNTIME_DIR."""
    global _runtime
    if _runtime is None:
        _runtime = tempfile.mkdtemp(prefix="varnel-runtime-")
        atexit.register(shutil.rmtree, _runtime, True)
    return _runtime


X_SOCKET_DIR = "/tmp/.X11-unix"


def ensure_x_socket_dir():
    """The directory where X servers make their sockets, as a booted system
    has it (systemd-tmpfiles makes it at start): shared by every user, so
    world-writable and sticky. A fresh root or container may lack it, and a
    compositor that starts XWayland would make it for its own user only and
    then find no other can start an X server there."""
    try:
        os.mkdir(X_SOCKET_DIR)
    except FileExistsError:
        pass
    mode = os.stat(X_SOCKET_DIR).st_mode & 0o7777
    if mode & 0o1777 == 0o1777:
        return
    try:
        os.chmod(X_SOCKET_DIR, 0o1777)
    except PermissionError:
        raise RuntimeError(f"{X_SOCKET_DIR} is not writable by everyone (mode {mode:o}): "
                           f"make it so (chmod 1777 {X_SOCKET_DIR})") from None


def session_env(server):
    """The environment of a client of one display server: this process's,
    without the session it may run in, and with what a session of that
    server would tell it. `server` names the server (DISPLAY, or
    WAYLAND_DISPLAY and its XDG_RUNTIME_DIR). A session names its kind, which
    GLFW 3.4 goes by when it has both platforms."""
    env = {k: v for k, v in os.environ.items() if k not in SESSION_VARIABLES}
    env["XDG_RUNTIME_DIR"] = private_runtime_dir()
    env["XDG_SESSION_TYPE"] = "wayland" if "WAYLAND_DISPLAY" in server else "x11"
    env.update(server)
    return env


def stop_process(process, timeout=10):
    """Ends a process started here, by its PID: asks it to, then makes it."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def group_running(group):
    """Whether any process of the group is still running. One that has ended
    may wait a while as a zombie for whichever process adopted it to reap it,
    which here is the machine's init, on its own time."""
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            # pid (command) state ppid pgrp ...: the command may hold spaces and parentheses.
            state, _, pgrp = stat.read_text().rsplit(")", 1)[1].split()[:3]
        except (OSError, IndexError):
            continue  # gone meanwhile
        if int(pgrp) == group and state != "Z":
            return True
    return False


def stop_group(process, timeout=10):
    """Ends a process started here in a process group of its own
    (start_new_session), and every process of that group, by the group's id:
    asks them to, waits for them all to be gone, then makes them."""
    with contextlib.suppress(ProcessLookupError):
        os.killpg(process.pid, signal.SIGTERM)
    deadline = time.monotonic() + timeout
    try:
        process.wait(timeout=timeout)
        while group_running(process.pid):
            if time.monotonic() > deadline:
                raise subprocess.TimeoutExpired(process.args, timeout)
            time.sleep(0.02)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()


class Xvfb:
    """Xvfb on a display number it picks itself (-displayfd), so it never
    takes one that is in use; ended by its PID, never by name. `launch`
    turns its command line and environment into the ones to start it with
    (another architecture's Xvfb under an emulator, say)."""

    def __init__(self, width=1280, height=1024, timeout=30, launch=None):
        ensure_x_socket_dir()
        read_end, write_end = os.pipe()
        argv = ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
                "-nolisten", "tcp", "-noreset"]
        env = dict(os.environ)
        if launch is not None:
            argv, env = launch(argv, env)
        self.process = subprocess.Popen(argv, env=env, pass_fds=(write_end,),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + timeout
        try:
            while not number.endswith(b"\n"):
                ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
                chunk = os.read(read_end, 16) if ready else b""
                if not chunk:
                    self.stop()
                    raise RuntimeError("Xvfb did not report a display number")
                number += chunk
        finally:
            os.close(read_end)
        self.display = ":" + number.decode().strip()

    def stop(self):
        stop_process(self.process)

    def env(self, **extra):
        """The environment of a client of this server."""
        return dict(session_env({"DISPLAY": self.display}), **extra)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
