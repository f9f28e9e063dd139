# SPDX-License-Identifier: Zlib
"""The kernel's virtual display driver, vkms, built from Debian's unchanged kernel source.

Debian does not ship vkms.ko, but its source is in the linux-source package
and builds in seconds against the linux-headers package of the same kernel.
The module is built once per kernel version and kept in the user's cache; for
another architecture's kernel, with Debian's cross compiler."""
import contextlib
import errno
import os
import shutil
import subprocess
import threading
import time

from ..arches import ARCHES
from ..common import cache, scratch, stopping
from ..guest.fillfronts import cache_root


SUBDIR = "drivers/gpu/drm/vkms"
KERNEL_ARCH = {name: arch.kernel_arch for name, arch in ARCHES.items()}  # the kernel build's ARCH=
BUILDING = "build-"  # a build's directory, beside the kernels' in the cache


class Unavailable(RuntimeError):
    """vkms cannot be built for this kernel here; the message says why and what to install."""


def missing(kernel):
    """Why vkms cannot be built for kernel here, as a sentence, or ""."""
    lacks = [tool for tool in ("make", f"{kernel.cross}gcc", "tar", "xz") if shutil.which(tool) is None]
    return f"building vkms needs {', '.join(lacks)}" if lacks else ""


def cached(kernel):
    """The cached module's path for kernel (it need not exist yet)."""
    return os.path.join(cache_root(), f"{kernel.release}_{kernel.version}", "vkms.ko")


def module(kernel, say=None):
    """The path of vkms.ko for kernel (a kernel.Kernel), built first if the cache has none for
    its version, or one that is not what was built (said, with why). say(text) is told of
    each step of a build, since it takes a while."""
    path = cached(kernel)
    scratch.sweep(BUILDING, cache_root())  # builds of any kernel that died
    # A build beside ours: wait for it, said, then use its module.
    with cache.locked(os.path.join(os.path.dirname(path), "lock"),
                      lambda: (say or cache.say)(f"waiting for another run's build of vkms for {kernel.release}")):
        why = unusable(path, kernel)
        if not why:
            return path
        if why != "missing":
            (say or cache.say)(f"{path}: {why}: building it again")
        target = os.path.join(cache.writable(os.path.relpath(os.path.dirname(path), cache.home())), "vkms.ko")
        build(kernel, target, say or (lambda text: None))
        return target


def unusable(path, kernel):
    """Why the module at path cannot be loaded into kernel, or ""."""
    why = cache.sealed(path)
    if why:
        return why
    vermagic = vermagic_of(path)
    return f"it is for {vermagic}, not {kernel.release}" if vermagic != kernel.release else ""


@contextlib.contextmanager
def ticking(say, doing, every=5):
    """Says every few seconds that doing goes on: a slow step is never a silence."""
    stop, started = threading.Event(), time.monotonic()

    def tick():
        while not stop.wait(every):
            say(f"{doing} ({time.monotonic() - started:.0f} s)")
    thread = threading.Thread(target=tick, daemon=True)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join()


def build(kernel, target, say):
    where = os.path.dirname(target)
    started = time.monotonic()
    try:
        with scratch.held(BUILDING, os.path.dirname(where)) as work:
            say(f"Building vkms.ko for {kernel.release} from linux-source {kernel.version} (once per kernel "
                "version): extracting its source from the tarball")
            top = os.path.basename(kernel.source)[:-len(".tar.xz")]
            with ticking(say, "Building vkms.ko: still extracting"):
                run(["tar", "-xJf", kernel.source, "-C", work, f"{top}/{SUBDIR}"], kernel, work)
            extracted = time.monotonic()
            say(f"Building vkms.ko: compiling it against {kernel.headers}")
            tree = os.path.join(work, top, SUBDIR)
            cross = [f"ARCH={KERNEL_ARCH[kernel.arch]}", f"CROSS_COMPILE={kernel.cross}"] if kernel.cross else []
            with ticking(say, "Building vkms.ko: still compiling"):
                run(["make", "-C", kernel.headers, f"M={tree}", "CONFIG_DRM_VKMS=m", *cross, "modules"], kernel, work)
            built = os.path.join(tree, "vkms.ko")
            vermagic = vermagic_of(built)
            if vermagic != kernel.release:
                raise Unavailable(f"the vkms.ko built against {kernel.headers} is for {vermagic}, not {kernel.release}")
            os.replace(built, target)
    except OSError as e:
        if e.errno in (errno.ENOSPC, errno.EDQUOT):
            raise no_room(kernel, where) from None
        raise
    cache.seal(target)
    done = time.monotonic()
    say(f"Built vkms.ko in {done - started:.0f} s (extracting {extracted - started:.0f} s, "
        f"compiling {done - extracted:.0f} s): {target}")


def run(cmd, kernel, work):
    try:
        done = stopping.run_child(cmd, timeout=600)
    except subprocess.TimeoutExpired:
        raise Unavailable(f"{' '.join(cmd)} did not finish within 600 s") from None
    said = (done.stdout + done.stderr).decode(errors="replace").strip()
    if done.returncode != 0:
        full(kernel, work, said)
        raise Unavailable(f"{' '.join(cmd)} failed ({done.returncode}): {said[-2000:]}")


def full(kernel, work, said):
    """Raises NoSpace where the build failed for want of room, make's output kept in a log
    beside the build: said so, or its file system full once it failed (a compiler writing a
    truncated file need not say why)."""
    if "No space left on device" not in said and "Disk quota exceeded" not in said and free(work) >= 64 << 10:
        return
    log = os.path.join(os.path.dirname(work), f"vkms-{kernel.release}.log")
    room = no_room(kernel, work)
    shutil.rmtree(work, ignore_errors=True)  # the room the log needs
    try:
        cache.write(log, said.encode() + b"\n")
    except (OSError, cache.NoSpace):
        raise room from None
    raise cache.NoSpace(f"{room}; its output: {log}")


def free(path):
    """Bytes free to this user on path's file system (a large number where it cannot be told)."""
    try:
        fs = os.statvfs(path)
    except OSError:
        return 1 << 62
    return fs.f_bavail * fs.f_frsize


def no_room(kernel, path):
    return cache.NoSpace(f"building vkms.ko for Linux {kernel.release}: no space left on {mount_of(path)} "
                         f"({free(path) >> 10} KB free)")


def mount_of(path):
    """The mount point of the file system path is on."""
    path = os.path.abspath(path)
    while not os.path.ismount(path):
        path = os.path.dirname(path)
    return path


def modinfo(path, field):
    """A field of a module's .modinfo strings, or None."""
    data = open(path, "rb").read()
    at = data.find(b"\0" + field.encode() + b"=")
    return data[at + len(field) + 2:data.index(b"\0", at + 1)].decode() if at >= 0 else None


def vermagic_of(path):
    """The kernel release a module was built for."""
    vermagic = modinfo(path, "vermagic")
    return vermagic.split()[0] if vermagic else None


def depends_of(path):
    """The modules a module needs loaded first, as the build recorded them (they differ between kernels)."""
    return [name.replace("-", "_") for name in (modinfo(path, "depends") or "").split(",") if name]

