# SPDX-License-Identifier: Zlib
"""What a display's CRC entries say by themselves: the reference CRC once it has settled, the
refresh period, and the compositions vkms made, as an estimate. The standard library only:
the guest's capture reads them live, before anything loads Pillow."""
import math

SETTLE = 0.5       # seconds of refreshes in a row showing one CRC that make the reference
SETTLE_MIN = 3     # refreshes, at least, on the fastest display
READ_GAP = 0.010   # seconds: entries read closer together came in one report of vkms's (one composition)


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
