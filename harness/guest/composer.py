# SPDX-License-Identifier: Zlib
"""vkms's compositions as the guest kernel saw them: the workqueue's trace events around each
run of vkms_composer_worker, which composes one frame and reports its CRC for every refresh
since the last. Times are the trace's "mono" clock, time.monotonic()'s, as the CRC entries'.
Standard library only: the guest runs it on its own Python."""
import ctypes
import errno
import os
import re
import select
import threading
import time

TRACEFS = ("/sys/kernel/tracing", "/sys/kernel/debug/tracing")
INSTANCE = "flicker_test"  # a trace instance of our own leaves the global trace as it was
WORKER = "vkms_composer_worker"
EVENTS = ("workqueue/workqueue_execute_start", "workqueue/workqueue_execute_end")
# A preemptible kernel (Linux 6.13 and later on x86: lazy or full, nothing less) may switch the
# composer out mid-frame; the program then draws into the frame it is composing.
SWITCH = "sched/sched_switch"
FILTERS = {SWITCH: 'prev_comm ~ "kworker*"'}

# "  kworker/u2:1-45  [000] d..1.  12.345678: workqueue_execute_start: work struct 0000c0de: function f"
LINE = re.compile(r"-(?P<pid>\d+)\s+(?:\(\s*\S+\)\s+)?\[\d+\]\s+(?:\S+\s+)?(?P<at>\d+\.\d+):\s+"
                  r"workqueue_execute_(?P<edge>start|end):\s+work struct (?P<work>\S+): function (?P<function>\S+)")
# "... 12.3456: sched_switch: prev_comm=kworker/u8:1 prev_pid=45 prev_prio=120 prev_state=R+ ==> next_comm=..."
SWITCHED = re.compile(r"\s(?P<at>\d+\.\d+):\s+sched_switch:.*\sprev_pid=(?P<pid>\d+)\s.*\sprev_state=(?P<state>\S+)"
                      r"\s+==>\s+next_comm=(?P<next>.*?)\s+next_pid=")
LOST = re.compile(r"\[LOST (\d+) EVENTS\]")


def parse(lines, function=WORKER):
    """The runs of function in trace_pipe's lines, as [start, end] seconds, in order; a run
    the trace cut at either end is left out. Runs are paired by their work item. ValueError
    where the trace says it lost events: then the count would be short."""
    return parse_all(lines, function)[0]


def parse_all(lines, function=WORKER):
    """(parse()'s runs, the moments a run was preempted: [seconds, the task that took the
    processor], in order). A worker switched out runnable (state R, R+) was preempted; one
    that sleeps inside a run (a lock) is not counted."""
    runs, started, running, preempted = [], {}, {}, []
    for line in lines:
        lost = LOST.search(line)
        if lost:
            raise ValueError(f"the trace lost {lost.group(1)} events")
        switched = SWITCHED.search(line)
        if switched:
            if switched["pid"] in running and switched["state"].startswith("R"):
                preempted.append([float(switched["at"]), switched["next"]])
            continue
        m = LINE.search(line)
        if not m or m["function"] != function:
            continue
        if m["edge"] == "start":
            started[m["work"]] = float(m["at"])
            running[m["pid"]] = m["work"]
        elif m["work"] in started:
            runs.append([started.pop(m["work"]), float(m["at"])])
            running.pop(m["pid"], None)
    return runs, preempted


def libc_call(name, *args):
    libc = ctypes.CDLL(None, use_errno=True)
    if getattr(libc, name)(*args) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e), args[0].decode())


def tracefs():
    """(The tracefs directory, whether it was mounted here); OSError where there is none."""
    for path in TRACEFS:
        if os.path.exists(os.path.join(path, "trace_pipe")):
            return path, False
    libc_call("mount", b"tracefs", TRACEFS[0].encode(), b"tracefs", 0, None)
    return TRACEFS[0], True


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def enabled(root, event):
    """Whether event is on in the trace at root (the kernel's trace_event= at boot, say)."""
    try:
        return open(os.path.join(root, "events", event, "enable")).read().strip() == "1"
    except OSError:
        return False


class Trace:
    """The composer's runs traced from now until stop(); OSError where tracefs or the events
    cannot be had.

    Where the kernel was booted with the events on (trace_event=, as the virtual machine is),
    they are read where they are and never turned on or off: that rewrites the kernel's code
    where each is called, and under QEMU's TCG a processor running that code as it changed
    looped there for good (both at __schedule's sched_switch, interrupts off, the guest hung)."""

    def __init__(self, root=None):
        root, self.mounted = (root, False) if root else tracefs()
        self.dir, self.instance, self.clock, self.touched, self.filtered = root, None, None, [], []
        self.lines, self.failed = [], None
        self.stopped = threading.Event()
        try:
            for event in EVENTS:
                if not os.path.isdir(os.path.join(root, "events", event)):
                    raise OSError(errno.ENOENT, "the kernel has no trace event", event)
            self.booted = all(enabled(root, event) for event in EVENTS)
            if self.booted:
                self._booted(root)
                return
            self.switches = os.path.isdir(os.path.join(root, "events", SWITCH))
            instances = os.path.join(root, "instances")
            if os.path.isdir(instances):
                self.instance = os.path.join(instances, INSTANCE)
                if os.path.isdir(self.instance):  # left by a run that was killed
                    os.rmdir(self.instance)
                os.mkdir(self.instance)
                self.dir = self.instance
            self.clock = current(os.path.join(self.dir, "trace_clock"))
            write(os.path.join(self.dir, "trace_clock"), "mono")
            for event in EVENTS + ((SWITCH,) if self.switches else ()):
                self.touched.append(event)
                self._filter(event)
                write(os.path.join(self.dir, "events", event, "enable"), "1")
            self._follow()
        except OSError:
            self._clean()
            raise

    def _booted(self, root):
        """The events the kernel was booted with, filtered and followed from an emptied buffer."""
        self.switches = enabled(root, SWITCH)
        try:
            self.clock = current(os.path.join(root, "trace_clock"))
            write(os.path.join(root, "trace_clock"), "mono")
            for event in EVENTS + ((SWITCH,) if self.switches else ()):
                self.filtered.append(event)
                self._filter(event)
            write(os.path.join(root, "trace"), "")  # what the boot traced, gone
            self._follow()
        except OSError:
            self._clean()
            raise

    def _follow(self):
        """Tracing on, and trace_pipe read from now on, in a thread of its own."""
        write(os.path.join(self.dir, "tracing_on"), "1")
        self.since = time.monotonic()  # what came before is not in the trace
        self.fd = os.open(os.path.join(self.dir, "trace_pipe"), os.O_RDONLY | os.O_NONBLOCK)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _filter(self, event):
        """Only the composer's runs kept in the buffer, where the kernel's filter can name them
        by symbol (6.2 and later); else parse() sorts them. (Its address from kallsyms took the
        guest seconds to read, past the first pass's start.)"""
        try:
            write(os.path.join(self.dir, "events", event, "filter"), FILTERS.get(event, f"function.function == {WORKER}"))
        except OSError:
            pass

    def _read(self):
        pending = b""
        try:
            while True:
                stopping = self.stopped.is_set()
                if not stopping:
                    select.select([self.fd], [], [], 0.2)
                try:
                    data = os.read(self.fd, 65536)
                except BlockingIOError:
                    data = b""
                if data:
                    pending += data
                    *done, pending = pending.split(b"\n")
                    self.lines += [line.decode(errors="replace") for line in done]
                elif stopping:
                    return
        except OSError as e:
            self.failed = f"reading the trace failed: {e.strerror}"

    def stop(self):
        """[start, end] seconds of each composition, or why there are none as a sentence;
        self.preempted the moments one was preempted ([seconds, task]), None where the kernel
        has no event to say."""
        self.preempted = None
        for event in self.touched:
            try:
                write(os.path.join(self.dir, "events", event, "enable"), "0")
            except OSError:
                pass
        self.stopped.set()
        self.thread.join()
        os.close(self.fd)
        self._clean()
        if self.failed:
            return self.failed
        try:
            runs, preempted = parse_all(self.lines)
        except ValueError as e:
            return str(e)
        self.preempted = preempted if self.switches else None
        return runs

    def _clean(self):
        """The events off and unfiltered, the clock as it was, our instance gone, tracefs
        unmounted where it was mounted here."""
        for event, name in [(e, n) for e in self.touched for n in ("enable", "filter")] + \
                [(e, "filter") for e in self.filtered]:
            try:
                write(os.path.join(self.dir, "events", event, name), "0")
            except OSError:
                pass
        try:
            if self.instance:
                os.rmdir(self.instance)
            elif self.clock:
                write(os.path.join(self.dir, "trace_clock"), self.clock)
            if self.mounted:
                libc_call("umount", TRACEFS[0].encode())
        except OSError:
            pass


def current(path):
    """The clock trace_clock has chosen: the one in brackets."""
    try:
        m = re.search(r"\[(\S+)\]", open(path).read())
    except OSError:
        return None
    return m.group(1) if m else None


def start(root=None):
    """A Trace of the composer's runs, or why none can be had, as a sentence."""
    try:
        return Trace(root)
    except OSError as e:
        what = f"{e.strerror}: {e.filename}" if e.filename else str(e)
        return f"vkms's compositions could not be traced ({what})"
