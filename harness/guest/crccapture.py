# SPDX-License-Identifier: Zlib
"""The CRTC's CRC of every frame, read as it comes, until the reference CRC has settled
(judge/entries.py's rule) and on to the run's end."""
import os
import re
import select
import threading
import time

from ..judge.entries import settled
from .drm import Unavailable


SETTLE_LIMIT = 2.5  # seconds the reference may take: the first count-down holds it
NO_FRAME = b"XXXXXXXXXX"  # the kernel's frame field where the driver keeps no frame counter


def entry(line):
    """(frame number, or None where the driver gives none; the CRC words as text) of one
    entry as the kernel writes it: a frame field, 1 to 5 words "0x%08x", a newline and a
    NUL. ValueError where the line is not one."""
    fields = line.rstrip(b"\0").split()
    if not 2 <= len(fields) <= 6:
        raise ValueError(f"a CRC entry of {len(fields)} fields: {line[:80]!r}")
    words = []
    for word in fields[1:]:
        if not re.fullmatch(rb"0x[0-9a-fA-F]{1,8}", word):
            raise ValueError(f"a CRC entry whose word {word[:20]!r} is not a number: {line[:80]!r}")
        words.append(word.decode())
    if fields[0] == NO_FRAME:
        return None, " ".join(words)
    if not re.fullmatch(rb"0x[0-9a-fA-F]{1,8}", fields[0]):
        raise ValueError(f"a CRC entry whose frame field {fields[0][:20]!r} is not a number: {line[:80]!r}")
    return int(fields[0], 16), " ".join(words)


class Capture:
    """The CRTC's CRC of every frame, each with the moment it was read (time.monotonic()).
    Where the driver gives its entries no frame number, they are numbered in the order they
    come, from the refresh counter (count) at the first ("arrival"). Where the reader stops on
    an entry it cannot read, failed says why."""

    def __init__(self, crc_dir, count=None):
        self.count, self.numbered, self.failed = count, "frame", None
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
            try:
                line = os.read(self.fd, 256)  # one entry a read; shorter reads are refused
                at = time.monotonic()
                frame, crc = entry(line)
                if frame is None:
                    if self.count is None:
                        raise ValueError("CRC entries with no frame number, and no refresh counter to number them by")
                    self.numbered = "arrival"
                    frame = self.entries[-1][1] + 1 if self.entries else self.count()
            except (OSError, ValueError) as e:
                with self.changed:
                    self.failed = str(e)
                    self.changed.notify_all()
                return
            with self.changed:
                self.entries.append((at, frame, crc))
                self.changed.notify_all()

    def settled(self, after, limit=SETTLE_LIMIT, of="of showing the picture"):
        """The CRC once it has settled (judge/entries.py's settled()) in the frames after the one numbered."""
        deadline = time.monotonic() + limit
        with self.changed:
            while True:
                crc = settled(self.entries, after)
                if crc is not None:
                    return crc
                if self.failed is not None:
                    raise Unavailable(f"the display's CRC entries could not be read: {self.failed}")
                if not self.changed.wait(max(0, deadline - time.monotonic())):
                    raise Unavailable(f"the display's CRCs did not settle within {limit} s {of}")

    def stop(self):
        self.stopped.set()
        self.thread.join()
        os.close(self.fd)
        return self.entries
