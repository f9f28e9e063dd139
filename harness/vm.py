"""flicker_test in a QEMU virtual machine on a Linux framebuffer, its screen sampled from outside.

The guest boots the machine's own Debian kernel with a small busybox
initramfs built here, mounts the host's root read-only over 9p and runs the
host's very binary and libraries on SDL's framebuffer console driver.
Its lines come back over the serial console; the host samples the screen
with QMP screendumps all through the run.
"""
import collections
import glob
import json
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import time

from . import image

Stack = collections.namedtuple("Stack", "qemu cmdline modules")

# The display stacks, all from the stock kernel's own modules. Several fbdev
# drivers are blacklisted by modprobe's configuration, so they are loaded by
# hand with their options.
STACKS = {
    # Video memory mapped directly, with room to pan: double buffering is real.
    "aty128fb": Stack(["-vga", "none", "-device", "ati-vga"], [],
                      [("aty128fb", "mode_option=800x600-32@60")]),
    # The BIOS's linear framebuffer: video memory itself, but no panning.
    "vesafb": Stack(["-vga", "std"], ["vga=0x343"], []),
    # DRM's fbdev emulation, made twice as tall so that it pans.
    "bochs-drm": Stack(["-vga", "std"], ["video=800x600"],
                       [("drm_kms_helper", "drm_fbdev_overalloc=200"), ("bochs", "")]),
}
BASE_MODULES = ["virtio_pci", "9pnet_virtio", "9p"]
# TSC: with the default HPET every clock read stalls while a screendump runs,
# which would pause the program right after each flip and hide the flicker.
CMDLINE = ["console=ttyS0", "quiet", "loglevel=1", "panic=-1", "clocksource=tsc", "tsc=reliable"]
MARK = "@@ "  # the guest's own lines on the serial console; the program's have none
# The shim's line, written on the same console as soon as a mode request returns: it times the passes.
GRANTED = re.compile(r"\d+x\d+x\d+ asked=0x[0-9a-f]{8} granted=(0x[0-9a-f]{8}|NULL)")

INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
{insmod}
mount -t 9p -o ro,trans=virtio,version=9p2000.L,msize=1048576 hostroot /host || poweroff -f
mount -t proc proc /host/proc
mount -t sysfs sysfs /host/sys
mount -t devtmpfs dev /host/dev
mkdir -p /host/dev/shm && mount -t tmpfs shm /host/dev/shm
echo "{mark}fb $(cat /sys/class/graphics/fb0/name 2>/dev/null) $(cat /sys/class/graphics/fb0/virtual_size 2>/dev/null)"
echo "{mark}run"
chroot /host /usr/bin/env -i {env} {binary} </dev/tty1 2>/host/dev/shm/stderr
echo "{mark}status $?"
sed 's/^/{mark}stderr /' /host/dev/shm/stderr
echo "{mark}end"
poweroff -f
"""

# Classes of a screen sample.
PICTURE, FLICKER, OTHER = "picture", "flicker", "other"
CURSOR = 16  # SDL draws its own arrow cursor, up to 16x16 at the top left, into copied frames


def classify(img, cursor=CURSOR):
    """PICTURE: upper half black, lower half white; FLICKER: upper half black, lower half
    black and white with some black (a fill caught in visible memory); OTHER: anything else.
    The top left cursor x cursor pixels are not looked at."""
    width, height = img.width, img.height
    black, white = bytes(3 * width), b"\xff" * (3 * width)
    half = height // 2
    for y in range(half):
        row = img.rows[y]
        if row != black and (y >= cursor or row[3 * cursor:] != black[3 * cursor:]):
            return OTHER
    caught = False
    for y in range(half, height):
        row = img.rows[y]
        if row == white:
            continue
        if row == black:
            caught = True
            continue
        pixels = set(zip(row[0::3], row[1::3], row[2::3]))
        if not pixels <= {(0, 0, 0), (255, 255, 255)}:
            return OTHER
        caught = True
    return FLICKER if caught else PICTURE


STRIP_FRAMES = 8  # consecutive samples a pass shows in a strip
THUMBNAIL = 5     # samples are kept scaled down by this factor
THUMBNAIL_CURSOR = -(-CURSOR // THUMBNAIL)


def strip(passes, frames=STRIP_FRAMES):
    """Consecutive samples from the middle of each pass, one line of them a pass."""
    return image.strip([[s.thumbnail for s in p.middle(frames)] for p in passes])


def strip_kinds(img, lines=2, frames=STRIP_FRAMES, gap=4):
    """The classes of the pictures in a strip made by strip(), one list a line."""
    width, height = (img.width - gap) // frames - gap, (img.height - gap) // lines - gap
    if (width + gap) * frames + gap != img.width or (height + gap) * lines + gap != img.height:
        raise ValueError(f"a {img.width}x{img.height} image is not a strip of {lines} x {frames} pictures")
    return [[classify(img.crop(gap + i * (width + gap), gap + n * (height + gap), width, height), THUMBNAIL_CURSOR)
             for i in range(frames)] for n in range(lines)]


def busybox():
    return shutil.which("busybox") or "/bin/busybox"


def is_static(path):
    """An ELF executable with no program interpreter: it runs in an initramfs with no libc."""
    with open(path, "rb") as f:
        head = f.read(64)
        if head[:4] != b"\x7fELF" or head[4] != 2:
            return False
        phoff, = struct.unpack_from("<Q", head, 32)
        phentsize, phnum = struct.unpack_from("<HH", head, 54)
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    return all(struct.unpack_from("<I", table, i * phentsize)[0] != 3 for i in range(phnum))  # PT_INTERP


def missing():
    """What this machine lacks to run the virtual machine, as a sentence, or ""."""
    lacks = []
    if shutil.which("qemu-system-x86_64") is None:
        lacks.append("no qemu-system-x86_64 (apt-get install qemu-system-x86)")
    if not os.path.isfile(busybox()) or not is_static(busybox()):
        lacks.append("no static busybox (apt-get install busybox-static)")
    try:
        kernel()
    except RuntimeError as e:
        lacks.append(str(e))
    return "; ".join(lacks)


def kernel():
    """The newest /boot kernel whose modules are installed: (image path, modules directory)."""
    found = []
    for path in glob.glob("/boot/vmlinuz-*"):
        version = path[len("/boot/vmlinuz-"):]
        if os.path.isfile(f"/lib/modules/{version}/modules.dep"):
            found.append(([int(n) for n in re.findall(r"\d+", version)], path, f"/lib/modules/{version}"))
    if not found:
        raise RuntimeError("no kernel in /boot with its modules in /lib/modules (apt-get install linux-image-amd64)")
    _, path, modules = max(found)
    if not os.access(path, os.R_OK):
        raise RuntimeError(f"{path} is not readable by this user")
    return path, modules


def module_order(moddir, names):
    """Module files for names and their dependencies, each after what it needs."""
    deps = {}
    for line in open(os.path.join(moddir, "modules.dep")):
        path, _, needs = line.partition(":")
        deps[os.path.basename(path)[:-3].replace("-", "_")] = (path, [
            os.path.basename(n)[:-3].replace("-", "_") for n in needs.split()])
    order = []

    def visit(name):
        path, needs = deps[name]
        for n in needs:
            visit(n)
        if name not in order:
            order.append(name)
    for name in names:
        visit(name.replace("-", "_"))
    return [(name, os.path.join(moddir, deps[name][0])) for name in order]


def write_cpio(path, entries):
    """A newc cpio archive of (name, mode, data) entries; directories have data None."""
    with open(path, "wb") as out:
        for ino, (name, mode, data) in enumerate(entries + [("TRAILER!!!", 0, b"")], 1):
            data = data or b""
            field = (ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0)
            header = b"070701" + b"".join(b"%08X" % v for v in field) + name.encode() + b"\0"
            out.write(header + b"\0" * (-len(header) % 4) + data + b"\0" * (-len(data) % 4))


def initramfs(path, stack, binary, libdir, shim):
    _, moddir = kernel()
    options = dict(stack.modules)
    modules = module_order(moddir, BASE_MODULES + [name for name, _ in stack.modules])
    env = " ".join(["SDL_VIDEODRIVER=fbcon", "SDL_NOMOUSE=1", f"LD_LIBRARY_PATH={libdir}",
                    f"LD_PRELOAD={shim}", "GRANTED_LOG=/dev/ttyS0"])
    init = INIT.format(
        mark=MARK, env=env, binary=binary,
        insmod="\n".join(f"insmod /lib/modules/{name}.ko {options.get(name, '')}" for name, _ in modules))
    entries = [(d, stat.S_IFDIR | 0o755, None) for d in ("bin", "lib", "lib/modules", "proc", "sys", "dev", "host")]
    entries.append(("bin/busybox", stat.S_IFREG | 0o755, open(busybox(), "rb").read()))
    entries.append(("init", stat.S_IFREG | 0o755, init.encode()))
    entries += [(f"lib/modules/{name}.ko", stat.S_IFREG | 0o644, open(p, "rb").read()) for name, p in modules]
    write_cpio(path, entries)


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


FULLSCREEN, DOUBLEBUF, HWSURFACE = 0x80000000, 0x40000000, 0x00000001


class Pass(collections.namedtuple("Pass", "granted samples")):
    """One full-screen pass: the flags granted (an int), its samples from its first whole picture on."""

    def count(self, kind):
        return sum(s.kind == kind for s in self.samples)

    def flicker_share(self):
        shown = self.count(PICTURE) + self.count(FLICKER)
        return self.count(FLICKER) / shown if shown else 0.0

    def shown_kinds(self):
        """The classes its samples have at the size a strip shows them."""
        return {classify(s.thumbnail, THUMBNAIL_CURSOR) for s in self.samples}

    def middle(self, n):
        """n consecutive samples from the middle of the pass: the nearest run of them that
        shows every kind the pass showed, so that a strip of pass 1 shows its flicker beside
        whole pictures."""
        kinds = {s.kind for s in self.samples}
        middle = max(0, len(self.samples) // 2 - n // 2)
        last = max(0, len(self.samples) - n)
        for first in sorted(range(last + 1), key=lambda i: abs(i - middle)):
            if {s.kind for s in self.samples[first:first + n]} == kinds:
                return self.samples[first:first + n]
        return self.samples[middle:middle + n]


# When the screendump was asked for and when it was written (seconds since start), its class, a scaled copy.
Sample = collections.namedtuple("Sample", "asked done kind thumbnail")


class Machine:
    """One run of flicker_test in a virtual machine, from boot to power-off.

    Use as a context manager: QEMU is always stopped (SIGKILL once the run's
    limit is past) and its temporary directory removed."""

    def __init__(self, stack, binary, libdir, shim, limit=180, smp=2):
        self.stack, self.limit = STACKS[stack], limit
        self.lines = []      # (seconds since start, text) of the program's standard output
        self.guest = []      # (seconds since start, text) of the guest's own marked lines
        self.granted = []    # (seconds since start, text) of the shim's lines
        self.console = []    # every serial line, for diagnostics
        self.samples = []    # Sample, from the program's first line to the end
        self.changed = threading.Condition()
        self.tmp = tempfile.mkdtemp(prefix="flicker-vm-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        self.proc = None
        self._sampling = threading.Event()
        self._stop = threading.Event()
        try:
            image_path, _ = kernel()
            initrd = os.path.join(self.tmp, "initramfs.cpio")
            initramfs(initrd, self.stack, os.path.abspath(binary), libdir, os.path.abspath(shim))
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(os.path.join(self.tmp, "qmp"))
            listener.listen(1)
            listener.settimeout(30)
            self.started = time.monotonic()
            self.proc = subprocess.Popen(
                ["qemu-system-x86_64", "-machine", "pc", "-accel", "tcg", "-smp", str(smp), "-m", "512",
                 "-nodefaults", "-no-reboot", "-display", "none", "-serial", "stdio",
                 "-chardev", f"socket,id=qmp,path={os.path.join(self.tmp, 'qmp')}", "-mon", "chardev=qmp,mode=control",
                 "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on",
                 "-kernel", image_path, "-initrd", initrd,
                 "-append", " ".join(CMDLINE + self.stack.cmdline), *self.stack.qemu],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            conn, _ = listener.accept()
            listener.close()
            self.qmp = QMP(conn)
        except BaseException:
            self.close()
            raise
        self.threads = [threading.Thread(target=f, daemon=True) for f in (self._read_serial, self._sample)]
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
                if text.startswith(MARK):
                    running = text == MARK + "run" or (running and not text.startswith(MARK + "status"))
                    self.guest.append((self.elapsed(), text[len(MARK):]))
                    if not running:
                        self._sampling.clear()
                elif running and GRANTED.fullmatch(text):
                    self.granted.append((self.elapsed(), text))
                elif running:
                    self.lines.append((self.elapsed(), text))
                    self._sampling.set()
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
            try:
                asked = self.elapsed()
                self.qmp.command("screendump", filename=dump)
                done = self.elapsed()
                shot = image.load_ppm(dump)
            except (OSError, EOFError, RuntimeError, ValueError):
                break
            self.samples.append(Sample(asked, done, classify(shot), shot.scaled_down(THUMBNAIL)))

    def wait(self, predicate, what):
        with self.changed:
            if not self.changed.wait_for(lambda: predicate() or self._stop.is_set(),
                                         max(0, self.started + self.limit - time.monotonic())) or not predicate():
                raise AssertionError(f"{what} never came; the console said: {self.console[-20:]}")

    def wait_line(self, n):
        self.wait(lambda: len(self.lines) >= n, f"program line {n}")
        return self.lines[n - 1][0]

    def finish(self):
        """Waits for power-off; returns (status, lines, stderr text, granted lines)."""
        self.wait(lambda: any(t == "end" for _, t in self.guest), "the end of the guest's run")
        try:
            self.proc.wait(timeout=max(1, self.started + self.limit - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the machine did not power off within {self.limit} s")
        for t in self.threads:
            t.join(timeout=10)
        guest = [t for _, t in self.guest]
        status = next(int(t.split()[1]) for t in guest if t.startswith("status "))
        stderr = "".join(t[len("stderr "):] + "\n" for t in guest if t.startswith("stderr "))
        return status, [t for _, t in self.lines], stderr, [t for _, t in self.granted]

    def passes(self):
        """The full-screen passes, each from its mode request's return to its rate line.

        A pass starts at its first whole picture: before it the screen shows what the
        mode change left (the console, a cleared screen, the previous pass)."""
        requests = []
        for at, text in self.granted:
            asked, granted = re.search(r"asked=(\S+) granted=(\S+)", text).groups()
            if int(asked, 16) & FULLSCREEN and granted != "NULL":
                requests.append((at, int(granted, 16)))
        ends = [at for at, text in self.lines if text.startswith("Frames per second")]
        found = []
        for (start, granted), end in zip(requests, ends):
            inside = [s for s in self.samples if s.asked >= start and s.done <= end]
            first = next((i for i, s in enumerate(inside) if s.kind == PICTURE), len(inside))
            found.append(Pass(granted, inside[first:]))
        return found

    def close(self):
        self._stop.set()
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        if self.proc is not None:
            self.proc.wait()
            self.proc.stdout.close()
            self.proc.stderr.close()
        shutil.rmtree(self.tmp, ignore_errors=True)
