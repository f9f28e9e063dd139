# SPDX-License-Identifier: Zlib
"""One run of flicker_test in a QEMU virtual machine, from boot to power-off: its lines
over the serial console, its screen sampled through QMP or watched from inside."""
import json
import os
import random
import re
import select
import signal
import socket
import subprocess
import tempfile
import threading
import time

from ..common import cache, host, scratch, stopping
from ..guest import consolerecord
from ..judge import image, shimline, tally
from .initrd import MARK, initramfs
from .platforms import Guest
from .qmp import QMP
from .stacks import STACKS


# The kernel's first lines (its banner is a notice) tell that the guest runs; the init then
# quiets the console for the program's lines.
CMDLINE = ["loglevel=6", "panic=-1"]


# A guest under KVM prints its kernel's banner at once; where KVM hangs (as nested in some
# hosts' guests) nothing comes, and the run goes on under TCG.
KVM_WAIT = 10  # seconds
KVM = "/dev/kvm"


def kvm_hung_mark():
    """The cache's note that KVM hung on this machine since it started (its boot id in the
    name): later runs go straight to TCG."""
    try:
        boot = open("/proc/sys/kernel/random/boot_id").read().strip()
    except OSError:
        boot = "unknown"
    return os.path.join(cache.home(), "kvm", f"hung-{boot}")


def accelerators(guest):
    """The accelerators to try, in order, and why KVM is not among them ("" where it is):
    FLICKER_ACCEL=tcg or kvm chooses (kvm: try it even where it hung before)."""
    asked = os.environ.get("FLICKER_ACCEL", "")
    if asked == "tcg":
        return ["tcg"], "FLICKER_ACCEL=tcg"
    if guest.arch != host.native_arch():
        return ["tcg"], f"an {guest.arch} machine is emulated on this {host.native_arch()} one"
    if not os.access(KVM, os.R_OK | os.W_OK):
        return ["tcg"], f"{KVM} is not there, or not open to this user"
    if asked != "kvm" and os.path.exists(kvm_hung_mark()):
        return ["tcg"], "KVM hung here before, since this machine started"
    return ["kvm", "tcg"], ""


# Seconds the host may stay silent while the guest works at one step: under emulation a step
# takes seconds, and a person should see that the machine is still at it.
QUIET = 8


# What the guest does after each of its marked lines, until the next: its step, in words.
STEPS = {"init": "the guest loads its modules", "modules": "the guest mounts the host's root",
         "observer": "the console observer starts the program", "ended": "the guest sends its record",
         "status": "the guest powers off"}  # and "run": the guest starts the observer, or the program


# Samples come at random moments, at most this far apart (seconds), so that they
# fall at any point of the frame loop and the guest mostly runs unpaused.
PACE = 0.04


# What the guest's kernel says at the console's quiet level (printk's emergencies) when it
# stops running anything else. A lockup is said again every half minute while it lasts; once
# alone it may be this host's: a processor of the guest starved of the host's time.
PANIC = re.compile(r"Kernel panic - not syncing.*")
LOCKUP = re.compile(r"(?:watchdog: )?BUG: soft lockup.*|.*hard LOCKUP.*")


class MachineError(RuntimeError):
    """The machine did not do what its run needs: the message says what, and what it said."""


class KernelFault(MachineError):
    """The guest's own kernel stopped (a lockup, a panic): nothing of the program's; the line is
    the kernel's."""


class Machine:
    """One run of flicker_test in a virtual machine, from boot to power-off.

    Use as a context manager: QEMU is always stopped (SIGKILL once the run's
    limit is past) and its temporary directory removed."""

    def __init__(self, stack, binary, libdir, shim, limit=180, smp=1, say=None, driver="fbcon", watch=True,
                 arch=None, root=None, env=(), options=None, cpus=None, cmdline=None, accel=None, qemu=()):
        """say(text) is told of slow preparations (building vkms the first time); driver is
        SDL's video driver (SDL_VIDEODRIVER); without watch, nothing watches the screen; arch
        is the machine's architecture (this machine's, by default), binary's and libdir's, and
        root the sysroot binary was built on, for another architecture; env, options and cpus
        as initramfs() takes them (with cpus, the machine has a processor for each it names);
        cmdline, the kernel's display options instead of the stack's; accel and qemu, QEMU's
        accelerator and more of its options."""
        self.stack, self.limit = STACKS[stack], limit
        if cmdline is not None:
            self.stack = self.stack._replace(cmdline=list(cmdline))
        cpus = cpus if self.stack.crc else None
        smp = max(smp, max(cpus) + 1) if cpus else smp
        self.accel, self.qemu = None, list(qemu)
        self.lines = []      # (seconds since start, text) of the program's standard output
        self.guest = []      # (seconds since start, text) of the guest's own marked lines
        self.granted = []    # (seconds since start, text) of the shim's lines
        self.console = []    # every serial line, for diagnostics
        self.faults = []     # the guest kernel's lines that say it stopped running anything else
        self.samples = []    # Sample, taken while a full-screen pass runs
        self.unsampled = None  # (seconds since start, why) where sampling stopped before the run's end
        self.changed = threading.Condition()
        shm = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
        self.tmp = scratch.make("flicker-vm-", shm)  # those of runs gone without their clean-up removed
        self.proc = None
        self.say = say or (lambda text: None)
        self._ended = None  # when the console observer said the program ended
        self._record = None
        self._step = "the guest's kernel boots"  # what the guest does now, in words; None once it is done
        self._heard = time.monotonic()  # when the host last said a line, or the program printed one
        self._observed = self.stack.crc and watch  # the console observer runs in the guest
        self._sampling = threading.Event()
        self._stop = threading.Event()
        try:
            guest = Guest.of(arch, root)
            initrd = os.path.join(self.tmp, "initramfs.cpio")
            initramfs(initrd, guest, self.stack, binary, libdir, shim, say, driver, watch, env, options, cpus)
            watched = ("watched through the CRC of every frame it composes" if self.stack.crc else
                       "sampled from outside") if watch else "not watched"
            accels, why = ([accel], "as asked") if accel else accelerators(guest)
            placed = (f"; vkms composes on processor {cpus[0]}, the program draws pass 1 there and pass 2 on "
                      f"processor {cpus[1]}") if cpus and watch and len(cpus) > 1 else ""
            self.say(f"Booting a virtual machine ({guest.arch}, {stack} framebuffer, SDL's {driver} driver, "
                     f"{smp} processor{'s' if smp > 1 else ''}) under {accels[0].upper()}{f' ({why})' if why else ''}; "
                     f"its screen is {watched}{placed}.")
            for self.accel in accels:
                self.qmp = self._boot(guest, initrd, smp)
                if not self.accel.startswith("kvm") or select.select([self.proc.stdout], [], [], KVM_WAIT)[0]:
                    break
                self._kill()
                self.say(f"KVM did not boot the guest: no line from its kernel within {KVM_WAIT} s; going on under TCG")
                self._remember_hang()
        except BaseException:
            self.close()
            raise
        self._watch(watch)

    def _qemu_command(self, guest, initrd, smp):
        return [guest.platform.qemu, *guest.platform.machine, "-accel", self.accel, "-smp", str(smp), "-m", "512",
                "-nodefaults", "-no-reboot", "-display", "none", "-serial", "stdio",
                "-chardev", f"socket,id=qmp,path={os.path.join(self.tmp, 'qmp')}", "-mon", "chardev=qmp,mode=control",
                # remap: inodes of the host's file systems kept apart, as the guest's 9p cache needs (initrd.py).
                "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
                "-kernel", guest.kernel.image, "-initrd", initrd,
                "-append", " ".join([f"console={guest.platform.console}"] + CMDLINE + guest.platform.cmdline
                                    + self.stack.cmdline), *self.stack.qemu, *self.qemu]

    def _kill(self):
        """QEMU stopped with SIGKILL, waited for, its console and monitor closed."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.proc.stdout.close()
        self.qmp.close()

    def _remember_hang(self):
        try:
            os.makedirs(os.path.dirname(kvm_hung_mark()), exist_ok=True)
            cache.write(kvm_hung_mark(), b"")
        except OSError:
            pass  # only the next run's 10 s

    def _boot(self, guest, initrd, smp):
        """Starts QEMU; its QMP monitor once it has connected."""
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        qmp = os.path.join(self.tmp, "qmp")
        if os.path.exists(qmp):
            os.unlink(qmp)  # the monitor of a try given up
        listener.bind(qmp)
        listener.listen(1)
        listener.settimeout(60)
        log = open(os.path.join(self.tmp, "qemu.log"), "w+b")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            self._qemu_command(guest, initrd, smp), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
            # A terminal's Ctrl+C is ours to act on; QEMU never outlives us.
            start_new_session=True, preexec_fn=stopping.die_with_parent)
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            log.seek(0)
            raise RuntimeError(f"QEMU did not start: {log.read().decode(errors='replace').strip()}") from None
        finally:
            listener.close()
            log.close()
        return QMP(conn)

    def _watch(self, watch):
        """The serial console read, and the screen sampled from outside where nothing watches it from inside."""
        watchers = [self._read_serial, self._keep_telling]
        if not self.stack.crc and watch:
            watchers.append(self._sample)
        self.threads = [threading.Thread(target=f, daemon=True) for f in watchers]
        for t in self.threads:
            t.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def elapsed(self):
        return time.monotonic() - self.started

    def _read_serial(self):
        running = False
        for raw in self.proc.stdout:
            text = raw.decode(errors="replace").rstrip("\r\n")
            with self.changed:
                self.console.append(text)
                fault = PANIC.search(text) or LOCKUP.search(text)
                if fault:
                    self.faults.append(fault.group(0))
                if text.startswith(MARK):
                    running = text == MARK + "run" or (running and not text.startswith(MARK + "status"))
                    self.guest.append((self.elapsed(), text[len(MARK):]))
                    self._tell(text[len(MARK):])
                    if not running:
                        self._sampling.clear()
                # The shim writes its line on this console as soon as a mode request
                # returns: it times the start of each pass.
                elif running and shimline.GRANTED.fullmatch(text):
                    self.granted.append((self.elapsed(), text))
                    if shimline.full_screen_grant(text) is not None:
                        self._sampling.set()
                elif running:
                    self.lines.append((self.elapsed(), text))
                    self._heard = time.monotonic()
                    self._step = "the program runs"  # its own lines show it
                    if shimline.is_rate_line(text):
                        self._sampling.clear()
                self.changed.notify_all()
        with self.changed:
            self._sampling.clear()
            self._stop.set()
            self.changed.notify_all()

    def _sample(self):
        dump = os.path.join(self.tmp, "screen.ppm")
        while not self._stop.is_set():
            if not self._sampling.wait(0.5):
                continue
            self._stop.wait(random.uniform(0, PACE))
            try:
                asked = self.elapsed()
                # The guest is paused while its screen is read: a sample shows one moment,
                # not the screen as it changed during the read.
                self.qmp.command("stop")
                try:
                    self.qmp.command("screendump", filename=dump)
                finally:
                    self.qmp.command("cont")  # a failed read must not leave the guest paused
                done = self.elapsed()
                shot = image.load(dump)
            except (OSError, EOFError, RuntimeError, ValueError) as e:
                self.unsampled = (self.elapsed(), str(e))
                self.say(f"Sampling the screen stopped: {e}")
                break
            self.samples.append(tally.Sample.of(shot, asked, done))

    def _keep_telling(self):
        """A line on the step the guest is at, where QUIET seconds have passed without one."""
        while not self._stop.wait(1):
            with self.changed:
                step, quiet = self._step, time.monotonic() - self._heard
                if step is None:
                    return
                if quiet < QUIET:
                    continue
                self._heard = time.monotonic()
            self.say(f"Still at it, {self.elapsed():.0f} s after QEMU started: {step}")

    def _tell(self, text):
        # The boot's steps, as the guest takes them: under emulation each takes seconds.
        mark, at = (text.split() or [""])[0], f"{self.elapsed():.0f} s after QEMU started"
        starts = "its Python starts the console observer" if self._observed else "the program starts"
        if mark == "end":
            self._step = None
        elif mark in STEPS:
            self._step = STEPS[mark]
        elif mark == "run":
            self._step = starts
        line = None
        if mark == "init":
            line = f"The guest's init runs, {at}; loading its modules"
        elif mark == "modules":
            line = f"The guest loaded its modules, {at}; mounting the host's root"
        elif mark == "run":
            line = f"The guest's init starts the run, {at}; {starts}"
        elif mark == "observer":
            line = f"The console observer runs in the guest, {at}; it starts the program"
        elif mark == "ended":
            self._ended = self.elapsed()
            line = "The program ended; the guest sends its record"
        elif mark == "record" and self._ended is not None:
            line = f"The guest's record came, {self.elapsed() - self._ended:.1f} s after the program ended"
        elif mark == "failed":
            line = f"The guest could not load a module: {text[len('failed '):]}"
        if line is not None:
            self._heard = time.monotonic()
            self.say(line)

    def wait(self, predicate, what, after="of this step's start"):
        """Until predicate holds, for at most the machine's limit from now, the step's start
        (after says which it is); MachineError where it never did or the machine died."""
        with self.changed:
            self.changed.wait_for(lambda: predicate() or self._stop.is_set() or self.stuck(), self.limit)
            if predicate():
                return
        if self.faults:
            raise KernelFault(f"{what} never came: the guest's kernel stopped, {self.elapsed():.0f} s after QEMU "
                              f"started ({self.faults[0]}), a fault of that kernel and not of the program; the "
                              f"console said: {self.console[-20:]}")
        if self._stop.is_set():
            raise MachineError(f"{what} never came: {self.died()}")
        raise MachineError(f"{what} never came within {self.limit} s {after}; the console said: {self.console[-20:]}")

    def stuck(self):
        """Whether the guest's kernel says it has stopped for good: a panic, or a lockup said again."""
        return any(PANIC.fullmatch(f) for f in self.faults) or len(self.faults) > 1

    def died(self):
        """How the machine ended before its time, in words: QEMU's exit status or signal, the
        last lines of its log and of the console."""
        try:
            code = self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            how = "its console closed while QEMU still ran"
        else:
            try:
                how = f"QEMU was killed by {signal.Signals(-code).name}" if code < 0 else \
                    f"QEMU exited with status {code}" + (" (the guest powered off)" if code == 0 else "")
            except ValueError:
                how = f"QEMU was killed by signal {-code}"
        try:
            with open(os.path.join(self.tmp, "qemu.log"), "rb") as f:
                log = f.read().decode(errors="replace").strip().splitlines()[-5:]
        except OSError:
            log = []
        return (f"the virtual machine died: {how}; " + (f"its log ends: {' | '.join(log)}" if log else "its log is empty")
                + f"; its console ends: {' | '.join(self.console[-5:]) or '(nothing)'}")

    def program_ended(self):
        return any(t.startswith("status ") for _, t in self.guest)

    def finish(self):
        """Waits for power-off; returns (status, lines, stderr text, granted lines)."""
        self.wait(lambda: any(t == "end" for _, t in self.guest),
                  "the guest's record and the end of its run" if self.stack.crc else "the end of the guest's run",
                  "of the program's end")
        try:
            self.proc.wait(timeout=self.limit)
        except subprocess.TimeoutExpired:
            raise MachineError(f"the machine did not power off within {self.limit} s of its run's end")
        for t in self.threads:
            t.join(timeout=10)
        guest = [t for _, t in self.guest]
        status = next(int(t.split()[1]) for t in guest if t.startswith("status "))
        stderr = "".join(t[len("stderr "):] + "\n" for t in guest if t.startswith("stderr "))
        return status, [t for _, t in self.lines], stderr, [t for _, t in self.granted]

    def record(self):
        """What the console observer in the guest saw (a vkms machine), or None; read once."""
        if self._record is None:
            sent = [t[len("record "):] for _, t in self.guest if t.startswith("record ")]
            self._record = consolerecord.Record(json.loads(sent[-1])) if sent else None
        return self._record

    def passes(self):
        """The full-screen passes, each from its mode request's return to its rate line."""
        if self.stack.crc:
            record = self.record()
            return record.passes() if record else []
        return [tally.Pass.of(grant.flags, self.samples, start, end, tally.SWITCH, driver=grant.driver,
                              version=grant.version, **self._stopped(end))
                for grant, start, end in tally.windows(self.granted, self.lines)]

    def _stopped(self, end):
        """A pass's failed and why, where sampling stopped before its end."""
        if self.unsampled is None or self.unsampled[0] >= end:
            return {}
        return {"failed": 1, "why": f"sampling stopped: {self.unsampled[1]}"}

    def close(self):
        with stopping.held():
            self._stop.set()
            if self.proc is not None and self.proc.poll() is None:
                self.proc.send_signal(signal.SIGKILL)
            if self.proc is not None:
                self.proc.wait()
                self.proc.stdout.close()
            scratch.remove(self.tmp)

