# SPDX-License-Identifier: Zlib
"""The CRTC's CRC of every frame, read as it comes, until the reference CRC has settled
(judge/entries.py's rule) and on to the run's end."""
import os
import select
import threading
import time

from ..judge.entries import settled
from .drm import Unavailable


SETTLE_LIMIT = 2.5  # seconds the reference may take: the first count-down holds it


class Capture:
    """The CRTC's CRC of every frame, each with the moment it was read (time.monotonic())."""

    def __init__(self, crc_dir):
        with open(os.path.join(crc_dir, "control"), "w") as control:
            control.write("auto")
        self.fd = os.open(os.path.join(crc_dir, "data"), os.O_RDONLY)  # opening starts the capture
        self.entries = []  # (seconds, frame number, CRC as text)
        self.changed = threading.Condition()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.stopped.is_set():
            if not select.select([self.fd], [], [], 0.2)[0]:
                continue
            line = os.read(self.fd, 256).rstrip(b"\0")  # one entry a read; shorter reads are refused
            at = time.monotonic()
            fields = line.split()
            if len(fields) < 2:
                continue
            with self.changed:
                self.entries.append((at, int(fields[0], 16), " ".join(f.decode() for f in fields[1:])))
                self.changed.notify_all()

    def settled(self, after):
        """The CRC once it has settled (judge/entries.py's settled()) in the frames after the one numbered."""
        deadline = time.monotonic() + SETTLE_LIMIT
        with self.changed:
            while True:
                crc = settled(self.entries, after)
                if crc is not None:
                    return crc
                if not self.changed.wait(max(0, deadline - time.monotonic())):
                    raise Unavailable(f"the display's CRCs did not settle within {SETTLE_LIMIT} s of showing "
                                      "the picture")

    def stop(self):
        self.stopped.set()
        self.thread.join()
        os.close(self.fd)
        return self.entries
