# SPDX-License-Identifier: Zlib
"""flicker_test in a QEMU virtual machine on a Linux framebuffer, its screen watched.

The guest boots the machine's own Debian kernel with a small busybox
initramfs built here, mounts the host's root read-only over 9p and runs the
host's very binary and libraries on SDL's framebuffer console driver. For
another architecture (arm64) it boots Debian's kernel of that architecture
and runs on the sysroot of Debian's packages the program was built on, with
the host's root beside it.
Its lines come back over the serial console. On the emulated cards the host
samples the screen with QMP screendumps all through the run; on vkms, the
kernel's virtual display, the guest runs the console observer
(harness.console), which reads the CRC of every frame the display composes
and sends its record back over the same console.
"""
import collections
import functools
import glob
import gzip
import json
import lzma
import os
import random
import shlex
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

from . import console, image, kernel, original, program, report, screen, stacks, stopping, sysroot, vkms

# crc: watched from inside through the display's frame CRCs, not sampled from outside, on a
# screen of that size.
Stack = collections.namedtuple("Stack", "qemu cmdline modules crc", defaults=(None,))
VKMS_MODULES = [("drm_kms_helper", "drm_fbdev_overalloc=200"), ("vkms", "")]

# The display stacks, all from the stock kernel's own modules. Several fbdev
# drivers are blacklisted by modprobe's configuration, so they are loaded by
# hand with their options.
STACKS = {
    # The kernel's virtual display, built here from Debian's kernel source: it composes
    # the visible page at each refresh, follows the pan as a real page flip, and
    # reports a CRC of each frame it composes. 10 Hz: under emulation a composition with
    # CRCs takes 35 to 75 ms of the one processor, so at 60 Hz most refreshes go
    # uncomposed and each flip waits for the composition in flight; at 10 Hz every
    # refresh is composed and pass 2 draws as fast as without the capture.
    "vkms": Stack(["-vga", "none"], ["video=Virtual-1:800x600@10"], VKMS_MODULES, crc=(800, 600)),
    # A console larger than the program's mode, as real ones are: SDL centres the picture.
    "vkms-1024x768": Stack(["-vga", "none"], ["video=Virtual-1:1024x768@10"], VKMS_MODULES, crc=(1024, 768)),
    # Video memory mapped directly, with room for a second page; the emulated
    # card takes the pan to it but keeps showing the first page.
    "aty128fb": Stack(["-vga", "none", "-device", "ati-vga"], [],
                      [("aty128fb", "mode_option=800x600-32@60")]),
    # The BIOS's linear framebuffer: video memory itself, but no panning.
    "vesafb": Stack(["-vga", "std"], ["vga=0x343"], []),
    # DRM's fbdev emulation, made twice as tall so that it pans: a shadow in
    # system memory, copied to the screen now and then.
    "bochs-drm": Stack(["-vga", "std"], ["video=800x600"],
                       [("drm_kms_helper", "drm_fbdev_overalloc=200"), ("bochs", "")]),
}
BASE_MODULES = ["virtio_pci", "9pnet_virtio", "9p"]

# How each SDL 1.2 library runs on the console: Machine's options. The SDL2-backed one draws
# through SDL2's own KMS driver, GBM and EGL on Mesa's llvmpipe (vkms has no driver of its
# own there). vkms has no cursor plane for it: SDL2 puts a 512x512 cursor there, and vkms
# composes it into every CRC. Under emulation llvmpipe takes 0.3 to 0.5 s of a processor a
# frame, the first frame waits for LLVM's compile: so more processors, SDL2's software
# renderer, and LLVM's code unoptimised. Frames are copied into buffers that are flipped,
# so compositions beside the program never see one being drawn.
LIBRARY_RUNS = {
    "original": {"driver": "fbcon"},
    "compat": {"driver": "kmsdrm", "smp": 4, "limit": 300, "options": {"vkms": "enable_cursor=0"},
               "env": ("SDL_RENDER_DRIVER=software", "GALLIVM_PERF=nopt")},
}
CMDLINE = ["quiet", "loglevel=1", "panic=-1"]

# What differs between the architectures the machine emulates: QEMU and its machine, the
# serial console, the kernel's own options, and the stacks it runs (the emulated cards are
# PC cards).
Platform = collections.namedtuple("Platform", "qemu machine console cmdline stacks")
PLATFORMS = {
    # TSC: with the default HPET every clock read is a trip to the emulated device, which
    # stalls while a screendump runs.
    "amd64": Platform("qemu-system-x86_64", ["-machine", "pc"], "ttyS0", ["clocksource=tsc", "tsc=reliable"],
                      stacks.BY_ARCH["amd64"]),
    # Emulated pointer authentication makes the guest kernel several times slower.
    "arm64": Platform("qemu-system-aarch64", ["-machine", "virt", "-cpu", "max,pauth=off"], "ttyAMA0", [],
                      stacks.BY_ARCH["arm64"]),
    # The armmp kernel reaches no PCI memory above 4 GB.
    "armhf": Platform("qemu-system-arm", ["-machine", "virt,highmem=off", "-cpu", "cortex-a15"], "ttyAMA0", [],
                      stacks.BY_ARCH["armhf"]),
}
QEMU_PACKAGES = {"qemu-system-x86_64": "qemu-system-x86", "qemu-system-aarch64": "qemu-system-arm",
                 "qemu-system-arm": "qemu-system-arm"}
# Samples come at random moments, at most this far apart (seconds), so that they
# fall at any point of the frame loop and the guest mostly runs unpaused.
PACE = 0.04
SWITCH = 0.25  # seconds after a grant in which the screen may still show the mode change
MARK = "@@ "  # the guest's own lines on the serial console; the program's have none

INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
echo "{mark}init"
{insmod}
{root}
mount -t proc proc /host/proc
mount -t sysfs sysfs /host/sys
mount -t devtmpfs dev /host/dev
mkdir -p /host/dev/shm && mount -t tmpfs shm /host/dev/shm
echo "{mark}fb $(cat /sys/class/graphics/fb0/name 2>/dev/null) $(cat /sys/class/graphics/fb0/virtual_size 2>/dev/null)"
mount -t debugfs debugfs /host/sys/kernel/debug
echo "{mark}run"
chroot /host {env_command} -i {env} {command} </dev/tty1 2>/host/dev/shm/stderr
echo "{mark}status $?"
sed 's/^/{mark}stderr /' /host/dev/shm/stderr
echo "{mark}end"
poweroff -f
"""
NINEP = "mount -t 9p -o ro,trans=virtio,version=9p2000.L,msize=1048576 hostroot"
# The guest's root: the host's own, or (another architecture) the sysroot's directories in a
# tmpfs with the host's root at /host inside it, where the program and the checkout are; a
# merged-/usr sysroot's links (bin -> usr/bin) are made again there, not bound.
HOST_ROOT = NINEP + " /host || poweroff -f"
SYSROOT_ROOT = NINEP + """ /hostfs || poweroff -f
mount -t tmpfs root /host
for d in bin sbin lib usr etc var; do
  if [ -L /hostfs{sysroot}/$d ]; then ln -s "$(readlink /hostfs{sysroot}/$d)" /host/$d
  elif [ -d /hostfs{sysroot}/$d ]; then mkdir /host/$d; mount -o bind /hostfs{sysroot}/$d /host/$d; fi
done
mkdir /host/host /host/proc /host/sys /host/dev /host/tmp
mount -o bind /hostfs /host/host
mount -t tmpfs tmp /host/tmp"""


class Guest(collections.namedtuple("Guest", "arch platform kernel sysroot")):
    """The machine for arch: its Platform, its kernel.Kernel, and the sysroot it runs on (""
    for this machine's own root)."""

    @classmethod
    @functools.lru_cache(None)
    def of(cls, arch=None, root=None):
        """The machine for arch, on root (another architecture's: the sysroot the program was
        built on; by default, the current one for arch)."""
        arch = arch or kernel.native_arch()
        if arch == kernel.native_arch():
            root = ""
        elif not root:
            root = sysroot.sysroot(arch)
        return cls(arch, PLATFORMS[arch], kernel.of(arch), root)

    def path(self, host_path):
        """Where a path of this machine is seen in the guest."""
        host_path = os.path.abspath(host_path)
        if not self.sysroot:
            return host_path
        if host_path.startswith(self.sysroot + "/"):
            return host_path[len(self.sysroot):]
        return "/host" + host_path

    def busybox(self):
        return os.path.join(self.sysroot, "bin", "busybox") if self.sysroot else (shutil.which("busybox") or
                                                                                  "/bin/busybox")

    def env_command(self):
        """env(1) in the guest's root: a sysroot has busybox's, not coreutils."""
        return "/bin/busybox env" if self.sysroot else "/usr/bin/env"

    def python(self):
        return "/usr/bin/python3" if self.sysroot else os.path.realpath(sys.executable)


def is_static(path):
    """An ELF executable with no program interpreter: it runs in an initramfs with no libc."""
    with open(path, "rb") as f:
        head = f.read(64)
        if head[:4] != b"\x7fELF" or head[4] not in (1, 2):
            return False
        wide = head[4] == 2  # ELFCLASS64; the program header table is found elsewhere in 32-bit files
        phoff, = struct.unpack_from("<Q" if wide else "<I", head, 32 if wide else 28)
        phentsize, phnum = struct.unpack_from("<HH", head, 54 if wide else 42)
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    return all(struct.unpack_from("<I", table, i * phentsize)[0] != 3 for i in range(phnum))  # PT_INTERP


def missing(stack=None, arch=None, root=None):
    """What this machine lacks to run the virtual machine for arch (this machine's, by default)
    on that stack (and root, as Guest.of), as a sentence, or ""."""
    arch = arch or kernel.native_arch()
    if arch not in PLATFORMS:
        return f"no virtual machine for {arch}"
    platform = PLATFORMS[arch]
    if stack is not None and stack not in platform.stacks:
        return f"no {stack} machine for {arch}"
    lacks = []
    if shutil.which(platform.qemu) is None:
        lacks.append(f"no {platform.qemu} (apt-get install {QEMU_PACKAGES[platform.qemu]})")
    try:
        guest = Guest.of(arch, root)
        if not os.path.isfile(guest.busybox()) or not is_static(guest.busybox()):
            lacks.append("no static busybox (apt-get install busybox-static)")
        if stack in STACKS and STACKS[stack].crc:
            lacks.append(vkms.missing(guest.kernel))
    except (RuntimeError, subprocess.CalledProcessError) as e:
        lacks.append(str(e))
    return "; ".join(filter(None, lacks))


def module_name(path):
    """A module's name from its file's: kernel/fs/9p/9p.ko.xz is 9p."""
    return os.path.basename(path).split(".ko")[0].replace("-", "_")


def module_order(moddir, names, extra=None):
    """Module files for names and their dependencies, each after what it needs; extra gives
    modules the kernel does not ship, as {name: (path, [dependencies])}. Names the kernel has
    built in (modules.builtin) need no file and are left out."""
    deps = dict(extra or {})
    for line in open(os.path.join(moddir, "modules.dep")):
        path, _, needs = line.partition(":")
        deps[module_name(path)] = (path, [module_name(n) for n in needs.split()])
    builtin = os.path.join(moddir, "modules.builtin")
    builtin = {module_name(line.strip()) for line in open(builtin)} if os.path.isfile(builtin) else set()
    order = []

    def visit(name):
        if name in builtin and name not in deps:
            return
        path, needs = deps[name]
        for n in needs:
            visit(n)
        if name not in order:
            order.append(name)
    for name in names:
        visit(name.replace("-", "_"))
    # join() keeps an extra module's absolute path as it is.
    return [(name, os.path.join(moddir, deps[name][0])) for name in order]


def module_data(path):
    """A module file's contents, uncompressed: busybox's insmod reads xz (Debian 13's modules)
    but has no zstd, and plain .ko files load whatever it was built with."""
    data = open(path, "rb").read()
    if path.endswith(".xz"):
        return lzma.decompress(data)
    if path.endswith(".zst"):
        try:
            from compression import zstd  # Python 3.14
            return zstd.decompress(data)
        except ImportError:
            if shutil.which("zstd") is None:
                raise RuntimeError(f"{path} is compressed with zstd: decompressing it needs zstd "
                                   "(apt-get install zstd)") from None
            return subprocess.run(["zstd", "-dc", path], check=True, capture_output=True).stdout
    if path.endswith(".gz"):
        return gzip.decompress(data)
    return data


def write_cpio(path, entries):
    """A newc cpio archive of (name, mode, data) entries; directories have data None."""
    with open(path, "wb") as out:
        for ino, (name, mode, data) in enumerate(entries + [("TRAILER!!!", 0, b"")], 1):
            data = data or b""
            field = (ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0)
            header = b"070701" + b"".join(b"%08X" % v for v in field) + name.encode() + b"\0"
            out.write(header + b"\0" * (-len(header) % 4) + data + b"\0" * (-len(data) % 4))


def initramfs(path, guest, stack, binary, libdir, shim, say=None, driver="fbcon", watch=True, env=(), options=None):
    """env: more of the program's environment ("NAME=value"); options: more module options,
    {module: "name=value ..."}."""
    options = {name: " ".join(filter(None, [o, (options or {}).get(name)])) for name, o in stack.modules}
    extra = {}
    sdl = [f"SDL_VIDEODRIVER={driver}", "SDL_NOMOUSE=1", *env]
    binary, libdir, shim = guest.path(binary), guest.path(libdir), guest.path(shim)
    if stack.crc:
        built = vkms.module(guest.kernel, say)
        extra["vkms"] = (built, vkms.depends_of(built))
    if stack.crc and watch:
        # The guest reads it from the host's cache (this run's private one, where that cannot be
        # written), which it cannot write itself.
        fronts = vkms.fronts_file(stack.crc)
        # The console observer, from this checkout, on the guest root's Python.
        env = sdl + [f"PYTHONPATH={guest.path(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))}",
                     "PYTHONDONTWRITEBYTECODE=1",
                     f"XDG_CACHE_HOME={guest.path(os.path.dirname(os.path.dirname(os.path.dirname(fronts))))}"]
        command = [guest.python(), "-m", "harness.console", binary, "--shim", shim, "--libdir", libdir,
                   "--record", MARK]
    else:
        env = sdl + [f"LD_LIBRARY_PATH={libdir}", f"LD_PRELOAD={shim}", f"GRANTED_LOG=/dev/{guest.platform.console}"]
        command = [binary]
    modules = module_order(guest.kernel.modules, BASE_MODULES + [name for name, _ in stack.modules], extra)
    root = SYSROOT_ROOT.format(sysroot=guest.sysroot) if guest.sysroot else HOST_ROOT
    init = INIT.format(
        mark=MARK, env=" ".join(map(shlex.quote, env)), command=" ".join(map(shlex.quote, command)), root=root,
        env_command=guest.env_command(),
        insmod="\n".join(f"insmod /lib/modules/{name}.ko {options.get(name, '')} 2>&1 | sed 's/^/{MARK}failed /'"
                          for name, _ in modules))
    entries = [(d, stat.S_IFDIR | 0o755, None)
               for d in ("bin", "lib", "lib/modules", "proc", "sys", "dev", "host", "hostfs")]
    entries.append(("bin/busybox", stat.S_IFREG | 0o755, open(guest.busybox(), "rb").read()))
    entries.append(("init", stat.S_IFREG | 0o755, init.encode()))
    entries += [(f"lib/modules/{name}.ko", stat.S_IFREG | 0o644, module_data(p)) for name, p in modules]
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


def left_behind(where):
    """Removes the machines' temporary directories in where whose run is gone without its
    clean-up (killed with SIGKILL): each is named after its run's process."""
    for path in glob.glob(os.path.join(where, "flicker-vm-*-*")):
        pid = os.path.basename(path).split("-")[2]
        if pid.isdigit() and not os.path.exists(f"/proc/{pid}"):
            shutil.rmtree(path, ignore_errors=True)


class Machine:
    """One run of flicker_test in a virtual machine, from boot to power-off.

    Use as a context manager: QEMU is always stopped (SIGKILL once the run's
    limit is past) and its temporary directory removed."""

    def __init__(self, stack, binary, libdir, shim, limit=180, smp=1, say=None, driver="fbcon", watch=True,
                 arch=None, root=None, env=(), options=None):
        """say(text) is told of slow preparations (building vkms the first time); driver is
        SDL's video driver (SDL_VIDEODRIVER); without watch, nothing watches the screen; arch
        is the machine's architecture (this machine's, by default), binary's and libdir's, and
        root the sysroot binary was built on, for another architecture; env and options as
        initramfs() takes them."""
        self.stack, self.limit = STACKS[stack], limit
        self.lines = []      # (seconds since start, text) of the program's standard output
        self.guest = []      # (seconds since start, text) of the guest's own marked lines
        self.granted = []    # (seconds since start, text) of the shim's lines
        self.console = []    # every serial line, for diagnostics
        self.samples = []    # Sample, taken while a full-screen pass runs
        self.changed = threading.Condition()
        shm = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
        left_behind(shm)
        self.tmp = tempfile.mkdtemp(prefix=f"flicker-vm-{os.getpid()}-", dir=shm)
        self.proc = None
        self.say = say or (lambda text: None)
        self._ended = None  # when the console observer said the program ended
        self._sampling = threading.Event()
        self._stop = threading.Event()
        try:
            guest = Guest.of(arch, root)
            initrd = os.path.join(self.tmp, "initramfs.cpio")
            initramfs(initrd, guest, self.stack, binary, libdir, shim, say, driver, watch, env, options)
            watched = ("watched through the CRC of every frame it composes" if self.stack.crc else
                       "sampled from outside") if watch else "not watched"
            self.say(f"Booting a virtual machine ({guest.arch}, {stack} framebuffer, SDL's {driver} driver); "
                     f"its screen is {watched}.")
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(os.path.join(self.tmp, "qmp"))
            listener.listen(1)
            listener.settimeout(60)
            log = open(os.path.join(self.tmp, "qemu.log"), "w+b")
            self.started = time.monotonic()
            self.proc = subprocess.Popen(
                [guest.platform.qemu, *guest.platform.machine, "-accel", "tcg", "-smp", str(smp), "-m", "512",
                 "-nodefaults", "-no-reboot", "-display", "none", "-serial", "stdio",
                 "-chardev", f"socket,id=qmp,path={os.path.join(self.tmp, 'qmp')}", "-mon", "chardev=qmp,mode=control",
                 "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on",
                 "-kernel", guest.kernel.image, "-initrd", initrd,
                 "-append", " ".join([f"console={guest.platform.console}"] + CMDLINE + guest.platform.cmdline
                                     + self.stack.cmdline), *self.stack.qemu],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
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
            self.qmp = QMP(conn)
        except BaseException:
            self.close()
            raise
        watchers = [self._read_serial] if self.stack.crc or not watch else [self._read_serial, self._sample]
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
                if text.startswith(MARK):
                    running = text == MARK + "run" or (running and not text.startswith(MARK + "status"))
                    self.guest.append((self.elapsed(), text[len(MARK):]))
                    self._tell(text[len(MARK):])
                    if not running:
                        self._sampling.clear()
                # The shim writes its line on this console as soon as a mode request
                # returns: it times the start of each pass.
                elif running and screen.GRANTED.fullmatch(text):
                    self.granted.append((self.elapsed(), text))
                    if screen.full_screen_grant(text) is not None:
                        self._sampling.set()
                elif running:
                    self.lines.append((self.elapsed(), text))
                    if text.startswith("Frames per second"):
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
                self.qmp.command("screendump", filename=dump)
                self.qmp.command("cont")
                done = self.elapsed()
                shot = image.load(dump)
            except (OSError, EOFError, RuntimeError, ValueError):
                break
            self.samples.append(screen.Sample.of(shot, asked, done))

    def _tell(self, text):
        # The boot's steps, as the guest takes them: under emulation each takes seconds.
        if text == "init":
            self.say(f"The guest's init runs, {self.elapsed():.0f} s after QEMU started; loading its modules")
        elif text == "run":
            self.say(f"The guest's init starts the run, {self.elapsed():.0f} s after QEMU started")
        elif text == "observer":
            self.say(f"The console observer runs in the guest, {self.elapsed():.0f} s after QEMU started; "
                     "it starts the program")
        elif text == "ended":
            self._ended = self.elapsed()
            self.say("The program ended; the guest makes its report")
        elif text.startswith("status ") and self._ended is not None:
            self.say(f"The guest's report came, {self.elapsed() - self._ended:.0f} s after the program ended")
        elif text.startswith("failed "):
            self.say(f"The guest could not load a module: {text[len('failed '):]}")

    def wait(self, predicate, what):
        with self.changed:
            self.changed.wait_for(lambda: predicate() or self._stop.is_set(),
                                  max(0, self.started + self.limit - time.monotonic()))
            if predicate():
                return
        if self._stop.is_set():
            raise AssertionError(f"{what} never came: {self.died()}")
        raise AssertionError(f"{what} never came within {self.limit} s; the console said: {self.console[-20:]}")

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

    def record(self):
        """What the console observer in the guest saw (a vkms machine), or None."""
        sent = [t[len("record "):] for _, t in self.guest if t.startswith("record ")]
        return console.Record(json.loads(sent[-1])) if sent else None

    def report(self):
        """The report lines the console observer in the guest printed."""
        return [t[len("report "):] for _, t in self.guest if t.startswith("report ")]

    def passes(self):
        """The full-screen passes, each from its mode request's return to its rate line."""
        if self.stack.crc:
            record = self.record()
            return record.passes() if record else []
        grants = [(at, screen.full_screen_grant(text)) for at, text in self.granted]
        requests = [(at, grant) for at, grant in grants if grant is not None]
        ends = [at for at, text in self.lines if text.startswith("Frames per second")]
        return [screen.Pass.of(grant.flags, self.samples, start, end, SWITCH, driver=grant.driver,
                               version=grant.version) for (start, grant), end in zip(requests, ends)]

    def close(self):
        with stopping.held():
            self._stop.set()
            if self.proc is not None and self.proc.poll() is None:
                self.proc.send_signal(signal.SIGKILL)
            if self.proc is not None:
                self.proc.wait()
                self.proc.stdout.close()
            shutil.rmtree(self.tmp, ignore_errors=True)


def main(argv):
    """Runs flicker_test in the machine for a person: its lines as they come, then what the screen showed."""
    import argparse
    ap = argparse.ArgumentParser(prog="python3 -m harness.vm", description=main.__doc__)
    ap.add_argument("binary")
    ap.add_argument("--stack", choices=sorted(STACKS), default="vkms",
                    help="the display (default vkms, the one that flips)")
    ap.add_argument("--library", choices=sorted(LIBRARY_RUNS),
                    help="the SDL 1.2 library: original (on SDL's fbcon driver) or compat, the SDL2-backed one (on "
                         "SDL2's KMSDRM driver; vkms only); default: the one LD_LIBRARY_PATH names, else original")
    ap.add_argument("--libdir", help="directory of that SDL 1.2 library (default: the system's; for the original "
                                     "where it has none, Debian 12's fetched into the cache)")
    ap.add_argument("--arch", help="the machine's architecture, the binary's (default: this machine's)")
    ap.add_argument("--sysroot", help="for another architecture, the sysroot the binary was built on")
    ap.add_argument("--shim", required=True, help="the granted-surface shim, libgranted.so")
    ap.add_argument("--picture", required=True,
                    help="PNG file for the picture strip, or for vkms the timeline of composed refreshes")
    ap.add_argument("--json", metavar="FILE", help="write the report as JSON to FILE as well")
    args = ap.parse_args(argv)
    lacks = missing(args.stack, args.arch, args.sysroot)
    named = None if args.libdir or (args.arch or kernel.native_arch()) != kernel.native_arch() else \
        named_library(os.environ.get("LD_LIBRARY_PATH", ""))
    if named and not args.library and (named[0] == "original" or STACKS[args.stack].crc):
        args.library = named[0]
    args.library = args.library or "original"
    if named and named[0] == args.library:
        args.libdir = named[1]
    elif named:
        print(f"LD_LIBRARY_PATH names {'the SDL2-backed' if named[0] == 'compat' else 'the original'} SDL 1.2 "
              f"library ({named[1]}), but the machine runs the {args.library} one instead"
              + (f": the SDL2-backed one runs on vkms, not {args.stack}" if named[0] == "compat" else ""),
              file=sys.stderr, flush=True)
    if args.library == "compat":
        args.libdir = args.libdir or program.library_dir("compat", args.arch, args.sysroot)
        if not STACKS[args.stack].crc:
            lacks = "; ".join(filter(None, [lacks, f"the SDL2-backed library runs on vkms, not {args.stack}"]))
        elif args.libdir is None:
            lacks = "; ".join(filter(None, [lacks, "no SDL2-backed SDL 1.2 library (libsdl1.2-compat)"]))
    else:
        try:
            args.libdir = args.libdir or program.library_dir("original", args.arch, args.sysroot)
            library = os.path.join(args.libdir, "libSDL-1.2.so.0")
            if not os.path.isfile(library) or original.is_compat(library):
                raise original.Unavailable(f"none in {args.libdir}")
        except original.Unavailable as e:
            lacks = "; ".join(filter(None, [lacks, f"no original SDL 1.2 library: {e}"]))
    if lacks:
        print(f"flicker_test in a virtual machine: {lacks}", file=sys.stderr)
        return 1
    crc, run = STACKS[args.stack].crc, LIBRARY_RUNS[args.library]
    print(f"The machine runs the {'SDL2-backed' if args.library == 'compat' else 'original'} SDL 1.2 library of "
          f"{args.libdir}.", file=sys.stderr, flush=True)
    try:
        with Machine(args.stack, args.binary, args.libdir, args.shim, arch=args.arch, root=args.sysroot,
                     say=lambda text: print(text, file=sys.stderr, flush=True), **run) as machine:
            shown = 0
            while True:
                machine.wait(lambda: len(machine.lines) > shown or machine.program_ended(), "the program's next line")
                for _, text in machine.lines[shown:]:
                    print(text, flush=True)
                shown = len(machine.lines)
                if machine.program_ended():
                    break
            status, _, stderr, _ = machine.finish()
            sys.stderr.write(stderr)
            passes, record, said = machine.passes(), machine.record(), machine.report()
    except (AssertionError, RuntimeError) as e:
        print(f"flicker_test in a virtual machine: {e}", file=sys.stderr)
        return 1
    place = where(args.stack, args.arch)
    if record is not None:
        record["where"] = place  # kept with it, for the timeline of a replay
        died = ""  # the guest's observer reported it, as the record says
    else:
        died = report.death(status, [t for _, t in machine.lines], [t for _, t in machine.granted], shell=True)
    print("\n".join(closing(crc, record, said, passes, args.picture, died, place)), flush=True)
    if record is not None:
        kept = console.record_file(args.picture)
        console.save(record, kept)
        print(f"Record of what the display showed (scripts/run.sh --replay makes the report again): {kept}", flush=True)
    if crc:
        data = console.run_data(record or console.Record(unavailable="the guest sent none"), status, "vm")
    else:
        data = report.run_data("vm", status, passes)
    if not report.keep(data, args.json):
        return status or 1
    return status


def where(stack, arch=None):
    """The machine's display in words, for its pictures."""
    arch = arch or kernel.native_arch()
    return f"{stack} display in {'an' if arch[0] in 'aeiou' else 'a'} {arch} virtual machine"


def strip_where(place, passes):
    """The line over a strip: the place, the driver and the library."""
    return f"{place}, SDL driver {passes[0].driver}: {screen.library(passes[0].version)}"


def named_library(path):
    """The SDL 1.2 library the first directory of path (LD_LIBRARY_PATH's) holding one names, as
    (implementation, directory), or None."""
    for libdir in filter(None, path.split(":")):
        library = os.path.join(libdir, "libSDL-1.2.so.0")
        if os.path.isfile(library):
            return ("compat" if original.is_compat(library) else "original"), os.path.abspath(libdir)
    return None


def closing(crc, record, said, passes, picture, died="", place=""):
    """The lines after the program's own: how it died, where it did (died; on vkms the record
    says it), what each pass showed, and the picture saved, which names the place it ran; on
    vkms, where the guest could not watch, the guest's reason."""
    if crc and record is None:
        return list(filter(None, [died, "No report of what the screen showed: the guest sent none."]))
    if crc and "unavailable" in record:
        return said or record.report_lines()
    lines = record.report_lines() if crc else list(filter(None, [died] + report.lines(passes)))
    if passes:
        if crc:
            screen.timeline(passes, record.where(passes)).save(picture)
        else:
            screen.strip(passes, strip_where(place, passes)).save(picture)
        lines.append(f"{screen.TIMELINE_LINE if crc else screen.STRIP_LINE}: {picture}")
    return lines


if __name__ == "__main__":
    sys.exit(stopping.run(main, sys.argv[1:], "flicker_test in a virtual machine"))
