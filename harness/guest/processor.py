# SPDX-License-Identifier: Zlib
"""Processor time read from /proc at each pass's start and end: the kernel's workers (vkms
composes each frame it reports a CRC of in one), the observer itself and the program, with
the machine's own busy and idle time."""
import glob
import os
import time


TICK = os.sysconf("SC_CLK_TCK")
WORKER = "kworker"


def task_seconds(path):
    """User and system time of the task whose stat file is at path, with its name; (None, 0.0)
    where it is gone."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return None, 0.0
    name, rest = text[text.index("(") + 1:].rsplit(")", 1)
    fields = rest.split()
    return name, (int(fields[11]) + int(fields[12])) / TICK


def workers(proc="/proc"):
    """Seconds of processor time the kernel's worker threads have taken, all together. A worker
    that exits between two readings takes its time with it; the kernel keeps them for minutes."""
    total = 0.0
    for path in glob.glob(os.path.join(proc, "[0-9]*", "task", "[0-9]*", "stat")):
        name, seconds = task_seconds(path)
        if name is not None and name.startswith(WORKER):
            total += seconds
    return total


def machine(proc="/proc"):
    """(busy, idle) seconds of all the machine's processors, from /proc/stat."""
    with open(os.path.join(proc, "stat")) as f:
        ticks = [int(n) for n in f.readline().split()[1:8]]  # user nice system idle iowait irq softirq
    return (sum(ticks) - ticks[3] - ticks[4]) / TICK, (ticks[3] + ticks[4]) / TICK


def each_processor(proc="/proc"):
    """[busy, idle] seconds of each processor, by number, from /proc/stat."""
    times = {}
    with open(os.path.join(proc, "stat")) as f:
        for line in f:
            name, *fields = line.split()
            if name.startswith("cpu") and name[3:].isdigit():
                ticks = [int(n) for n in fields[:7]]
                times[int(name[3:])] = [(sum(ticks) - ticks[3] - ticks[4]) / TICK, (ticks[3] + ticks[4]) / TICK]
    return [times.get(n, [0.0, 0.0]) for n in range(max(times) + 1)] if times else []


def reading(program_pid):
    """The moment (time.monotonic()) and the processor time so far of each part, as plain data."""
    at = time.monotonic()
    own = os.times()
    busy, idle = machine()
    return {"at": at, "workers": workers(), "observer": own.user + own.system,
            "program": task_seconds(f"/proc/{program_pid}/stat")[1], "busy": busy, "idle": idle,
            "processors": os.cpu_count(), "cpus": affinity(program_pid), "each": each_processor()}


def affinity(pid):
    """The processors process pid may run on, or None where it is gone."""
    try:
        return sorted(os.sched_getaffinity(pid))
    except OSError:
        return None
