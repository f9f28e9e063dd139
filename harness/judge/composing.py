# SPDX-License-Identifier: Zlib
"""vkms's compositions counted from the kernel's trace of its composer (guest/composer.py):
each a [start, end] in seconds of time.monotonic(), the clock of the CRC entries' reads."""
import statistics


def in_window(compositions, start_s, end_s):
    """The compositions that ended in (start_s, end_s]: a composition reports its CRCs as it
    ends, so this is the pass whose window holds its entries."""
    return [c for c in compositions if start_s < c[1] <= end_s]


def summary(compositions):
    """{"count", "median", "longest"}: how many, and their durations in seconds (None for none)."""
    durations = [end - start for start, end in compositions]
    return {"count": len(durations), "median": statistics.median(durations) if durations else None,
            "longest": max(durations, default=None)}


def entries_of(compositions, entries):
    """The CRC entries ([seconds read, frame, CRC]) each composition reported, a list per
    composition in order: an entry is the latest composition's that started before it was
    read (the reader may see it before the composer's run has ended). Entries read before the
    first composition are left out. A reader kept waiting past the next composition's start
    gives that one its entries."""
    groups = [[] for _ in compositions]
    starts = [start for start, _ in compositions]
    n = 0
    for entry in sorted(entries, key=lambda e: e[0]):
        while n < len(starts) and starts[n] < entry[0]:
            n += 1
        if n:
            groups[n - 1].append(entry)
    return groups


def of_frames(compositions, entries, start, end):
    """The compositions that reported the CRC of a refresh numbered in (start, end], as the
    record's passes count refreshes (entries_of() says which reported which). A composition
    runs after the refresh it composes, up to a composition's time later: the last refresh
    before a pass's rate line may be composed after the line."""
    return [c for c, group in zip(compositions, entries_of(compositions, entries))
            if any(start < frame <= end for _, frame, _ in group)]


PROGRAM = "flicker_test"  # the program's name as the kernel's trace gives the task


def mixed(record, start, end):
    """The refreshes numbered in (start, end] whose composition the kernel preempted midway for
    the program (the record's "composer_preempted"): the program drew while it was composed, so
    such a CRC may mix the screen at several moments. (count of compositions of the window, the
    preempted ones, the refreshes of those as a set), or None where the record cannot say.
    Preempted for another task (6.1 does it for the observer as a composition starts), nothing
    of the program's is drawn in it."""
    runs, moments = record.get("compositions"), record.get("composer_preempted")
    if runs is None or moments is None:
        return None
    groups = [(c, g) for c, g in zip(runs, entries_of(runs, record["entries"]))
              if any(start < frame <= end for _, frame, _ in g)]
    cut = [(c, g) for c, g in groups if any(c[0] <= at <= c[1] and task == PROGRAM for at, task in moments)]
    return len(groups), len(cut), {frame for _, g in cut for _, frame, _ in g if start < frame <= end}
