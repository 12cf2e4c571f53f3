"""A private X server for showing, testing and measuring the viewer without a display."""

import os
import select
import subprocess
import time


def end(process, timeout=10):
    """Ends a process this program started, by its PID: asked first, then killed."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Xvfb:
    """Xvfb on a display number it picks itself (-displayfd), so it never
    takes one that is in use; ended by its PID, never by name."""

    def __init__(self, width=1280, height=1024, timeout=30):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
        end(self.process)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
