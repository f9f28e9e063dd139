# SPDX-License-Identifier: Zlib
"""The CRTC's CRC of every frame, read as it comes, and what the entries say: the CRC that
settled, the refresh period, and the compositions vkms made."""
import math
import os
import select
import threading
import time

from .drm import Unavailable


SETTLE = 0.5       # seconds of refreshes in a row showing one CRC that make the reference
SETTLE_MIN = 3     # refreshes, at least, on the fastest display
SETTLE_LIMIT = 2.5  # seconds the reference may take: the first count-down holds it
READ_GAP = 0.010   # seconds: entries read closer together came in one report of vkms's (one composition)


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
        """The CRC once it has settled (settled()) in the frames after the one numbered."""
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


def settled(entries, after):
    """The CRC that stayed the same for SETTLE seconds of refreshes (SETTLE_MIN at least), in
    the entries of frames after the one numbered, or None. Entries are read late when the
    reader is kept waiting, so only the frame number tells whether a frame was composed
    before a moment or after."""
    later = [e for e in entries if e[1] > after]
    if len(later) < 2 or math.isinf(period(later)):
        return None
    need = max(SETTLE_MIN, math.ceil(SETTLE / period(later) - 1e-6))
    first = None
    for _, frame, crc in later:
        if first is None or crc != first[1]:
            first = (frame, crc)
        elif frame - first[0] + 1 >= need:
            return crc
    return None


def period(entries):
    """Seconds a refresh, from the frame numbers against the moments they were read."""
    if len(entries) < 2 or entries[-1][1] <= entries[0][1]:
        return math.inf
    return (entries[-1][0] - entries[0][0]) / (entries[-1][1] - entries[0][1])


def compositions(entries, seconds=None):
    """Entries grouped by how they were read, an estimate of the frames vkms composed. vkms
    composes at most once a refresh; where it falls behind it reports the frame it composed
    for every refresh it missed, all at once, so consecutive frames of one CRC read less than
    READ_GAP apart are one composition. A reader kept waiting behind two compositions of one
    CRC takes them for one; one pre-empted for longer than READ_GAP inside a report splits it.
    On a display that refreshes faster (seconds a refresh), half a refresh is the gap."""
    gap = min(READ_GAP, seconds / 2) if seconds else READ_GAP
    groups = []
    for at, frame, crc in entries:
        last = groups[-1][-1] if groups else None
        if last and crc == last[2] and frame == last[1] + 1 and at - last[0] < gap:
            groups[-1].append((at, frame, crc))
        else:
            groups.append([(at, frame, crc)])
    return groups

