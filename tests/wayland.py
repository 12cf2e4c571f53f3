"""A round trip to a Wayland compositor, over the wire protocol itself.

A compositor posts events to its clients as it handles requests and writes
them to the clients' sockets later, all clients at once, before it next waits
for requests. So once it has answered a request of a connection of the
tests' own, every event it posted to the viewer before that request came in
is in the viewer's socket too, ready for its next poll: this is how a test
knows that a configure or a key it saw in the compositor's log has reached
the viewer, without guessing a delay.
"""

import socket
import struct
import time

DISPLAY_ID = 1
SYNC_OPCODE = 0  # wl_display.sync(new_id callback)
DONE_OPCODE = 0  # wl_callback.done(uint data)
CALLBACK_ID = 2
HEADER = struct.Struct("=IHH")  # object id, opcode, message size in bytes


def roundtrip(path, timeout=10.0):
    """Connects to the compositor's socket at `path`, asks it for a
    wl_display.sync and waits for the callback's done event."""
    deadline = time.monotonic() + timeout
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.settimeout(timeout)
        connection.connect(str(path))
        connection.sendall(HEADER.pack(DISPLAY_ID, SYNC_OPCODE, HEADER.size + 4) + struct.pack("=I", CALLBACK_ID))
        received = b""
        while True:
            while len(received) >= HEADER.size:
                sender, opcode, size = HEADER.unpack_from(received)
                if len(received) < size:
                    break
                if (sender, opcode) == (CALLBACK_ID, DONE_OPCODE):
                    return
                received = received[size:]
            connection.settimeout(max(0.0, deadline - time.monotonic()))
            chunk = connection.recv(4096)
            if not chunk:
                raise AssertionError(f"the compositor at {path} closed the connection before answering a sync")
            received += chunk
