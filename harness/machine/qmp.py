# SPDX-License-Identifier: Zlib
"""The machine's QMP monitor."""
import json


class QMP:
    """The machine's QMP monitor, which connected to a socket of ours."""

    def __init__(self, conn):
        self.conn, self.buffer = conn, b""
        self.receive()  # greeting
        self.command("qmp_capabilities")

    def receive(self):
        while b"\n" not in self.buffer:
            chunk = self.conn.recv(65536)
            if not chunk:
                raise EOFError("QMP connection closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, **arguments):
        self.conn.sendall(json.dumps({"execute": name, "arguments": arguments}).encode() + b"\n")
        while True:
            reply = self.receive()
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise RuntimeError(f"QMP {name}: {reply['error']}")

    def close(self):
        self.conn.close()
