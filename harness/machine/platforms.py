# SPDX-License-Identifier: Zlib
"""The machine for each architecture: its QEMU, its kernel, the root it runs on, and what
this machine lacks to run it."""
import collections
import functools
import os
import shutil
import struct
import subprocess
import sys

from .stacks import PLATFORMS, STACKS
from . import kernel, sysroot, vkms_module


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
        lacks.append(f"no {platform.qemu} (apt-get install {platform.qemu_package})")
    try:
        guest = Guest.of(arch, root)
        if not os.path.isfile(guest.busybox()) or not is_static(guest.busybox()):
            lacks.append(f"no static busybox (apt-get install {sysroot.BUSYBOX})")
        if stack in STACKS and STACKS[stack].crc:
            lacks.append(vkms_module.missing(guest.kernel))
    except (RuntimeError, subprocess.CalledProcessError) as e:
        lacks.append(str(e))
    return "; ".join(filter(None, lacks))

