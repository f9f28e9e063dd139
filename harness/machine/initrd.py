# SPDX-License-Identifier: Zlib
"""The guest's initramfs: busybox, its init script, the stack's kernel modules, as a newc cpio."""
import gzip
import lzma
import os
import shlex
import shutil
import stat
import subprocess

from ..common import cache
from ..guest import fillfronts
from ..judge import files
from .stacks import BASE_MODULES
from . import vkms_module


CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # harness/ is in it
MARK = "@@ "  # the guest's own lines on the serial console; the program's have none


# The start of every init here: busybox's commands, and the kernel's file systems.
BOOT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
echo 1 > /proc/sys/kernel/printk
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
"""
INIT = BOOT + r"""echo "{mark}init"
{composer}
{insmod}
echo "{mark}modules"
{root}
mount -t proc proc /host/proc
mount -t sysfs sysfs /host/sys
mount -t devtmpfs dev /host/dev
mkdir -p /host/dev/shm && mount -t tmpfs shm /host/dev/shm
echo "{mark}fb $(cat /sys/class/graphics/fb0/name 2>/dev/null) $(cat /sys/class/graphics/fb0/virtual_size 2>/dev/null)"
mount -t debugfs debugfs /host/sys/kernel/debug
# Text on the console, so that its picture is its own and not a blank screen's.
echo "The console of flicker_test's machine, before the run" > /dev/tty1
echo "{mark}run"
chroot /host {env_command} -i {env} {command} </dev/tty1 2>/host/dev/shm/stderr
echo "{mark}status $?"
sed 's/^/{mark}stderr /' /host/dev/shm/stderr
echo "{mark}end"
poweroff -f
"""
# Nothing on the host's root changes while the machine runs: cached, each file crosses 9p once
# (Python's start took 2.6 s uncached, 0.4 s cached). Safe only with QEMU's multidevs=remap
# (vmachine.py): without it inodes of the host's file systems collide, and the guest's cache
# lost the mount on /proc mid-run.
NINEP = "mount -t 9p -o ro,trans=virtio,version=9p2000.L,msize=1048576,cache=loose hostroot"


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


def module_name(path):
    """A module's name from its file's: kernel/fs/9p/9p.ko.xz is 9p."""
    return os.path.basename(path).split(".ko")[0].replace("-", "_")


def module_order(moddir, names, extra=None, optional=()):
    """Module files for names and their dependencies, each after what it needs; extra gives
    modules the kernel does not ship, as {name: (path, [dependencies])}. Names the kernel has
    built in (modules.builtin) need no file and are left out. Optional names are loaded where
    the kernel has them as modules: a soft dependency a later kernel built into its library."""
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
    for name in optional:
        if name.replace("-", "_") in deps:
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


class Unwritable(RuntimeError):
    """The initramfs could not be written; the message names the file and why."""


def write_cpio(path, entries):
    """A newc cpio archive of (name, mode, data) entries (directories have data None), written
    whole or not at all; Unwritable where it cannot be."""
    parts = []
    for ino, (name, mode, data) in enumerate(entries + [("TRAILER!!!", 0, b"")], 1):
        data = data or b""
        field = (ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0)
        header = b"070701" + b"".join(b"%08X" % v for v in field) + name.encode() + b"\0"
        parts += [header, b"\0" * (-len(header) % 4), data, b"\0" * (-len(data) % 4)]
    try:
        files.write_whole(path, b"".join(parts))
    except OSError as e:
        raise Unwritable(f"writing the guest's initrd {path}: {e.strerror}") from None


def initramfs(path, guest, stack, binary, libdir, shim, say=None, driver="fbcon", watch=True, env=(), options=None,
              cpus=None):
    """env: more of the program's environment ("NAME=value"); options: more module options,
    {module: "name=value ..."}; cpus: on a display watched through its CRCs, the processor the
    program runs on in each pass, vkms composing on the first alone."""
    options = {name: " ".join(filter(None, [o, (options or {}).get(name)])) for name, o in stack.modules}
    extra = {}
    sdl = [f"SDL_VIDEODRIVER={driver}", "SDL_NOMOUSE=1", *env]
    binary, libdir, shim = guest.path(binary), guest.path(libdir), guest.path(shim)
    if stack.crc:
        built = vkms_module.module(guest.kernel, say)
        extra["vkms"] = (built, vkms_module.depends_of(built))
    if stack.crc and watch:
        # The guest reads it from the host's cache (this run's private one, where that cannot be
        # written), which it cannot write itself.
        fronts = fillfronts.fronts_file(stack.crc)
        # The console observer, from this checkout, on the guest root's Python.
        env = sdl + [f"PYTHONPATH={guest.path(CHECKOUT)}",
                     "PYTHONDONTWRITEBYTECODE=1",
                     f"XDG_CACHE_HOME={guest.path(cache.base_of(fronts))}"]
        command = [guest.python(), "-m", "harness.console", binary, "--shim", shim, "--libdir", libdir,
                   "--record", MARK] + (["--cpus", ",".join(map(str, cpus))] if cpus else [])
    else:
        env = sdl + [f"LD_LIBRARY_PATH={libdir}", f"LD_PRELOAD={shim}", f"GRANTED_LOG=/dev/{guest.platform.console}"]
        command = [binary]
    modules = module_order(guest.kernel.modules, BASE_MODULES + [name for name, _ in stack.modules], extra)
    root = SYSROOT_ROOT.format(sysroot=guest.sysroot) if guest.sysroot else HOST_ROOT
    # vkms's composer is an ordered workqueue: it takes the unbound workqueues' processors as
    # they are when it is made (Linux 6.1 leaves ordered ones out of later changes), so they
    # are set before vkms is loaded.
    composer = (f"echo {1 << cpus[0]:x} > /sys/devices/virtual/workqueue/cpumask "
                f"|| echo '{MARK}failed the composer on processor {cpus[0]}'") if stack.crc and watch and cpus else ""
    init = INIT.format(
        composer=composer, mark=MARK, env=" ".join(map(shlex.quote, env)), command=" ".join(map(shlex.quote, command)),
        root=root, env_command=guest.env_command(),
        insmod="\n".join(f"insmod /lib/modules/{name}.ko {options.get(name, '')} 2>&1 | sed 's/^/{MARK}failed /'"
                          for name, _ in modules))
    entries = [(d, stat.S_IFDIR | 0o755, None)
               for d in ("bin", "lib", "lib/modules", "proc", "sys", "dev", "host", "hostfs")]
    entries.append(("bin/busybox", stat.S_IFREG | 0o755, open(guest.busybox(), "rb").read()))
    entries.append(("init", stat.S_IFREG | 0o755, init.encode()))
    entries += [(f"lib/modules/{name}.ko", stat.S_IFREG | 0o644, module_data(p)) for name, p in modules]
    write_cpio(path, entries)

