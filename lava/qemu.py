# SPDX-License-Identifier: Zlib
"""The artefacts of the LAVA job on a QEMU device, made in a directory: the job and the device
dictionary (lava/qemu-job.yaml and lava/qemu-device.yaml with their paths filled in), this
machine's Debian kernel, a busybox ramdisk with vkms (built by the harness), the test
definition as a tarball, and the packages to install.

The ramdisk's init mounts the host's root read-only over 9p, under a tmpfs overlay so that
the test can install the packages and LAVA can mount its overlay disk there, and gives LAVA a
shell in it on the serial console.

  python3 lava/qemu.py DIR PACKAGE.deb..."""
import os
import shlex
import shutil
import stat
import sys
import tarfile

CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, CHECKOUT)
from harness.common import cache, stopping  # noqa: E402
from harness.guest import fillfronts  # noqa: E402
from harness.machine import initrd, platforms, stacks, vkms_module  # noqa: E402

PROMPT = "flicker-lava# "
# LAVA's overlay disk is ext2, mounted by its UUID: the ext4 driver, its checksums (a module
# of their own until Linux made them part of its library), and a /dev/disk/by-uuid that no
# udev makes here.
MODULES = stacks.BASE_MODULES + ["virtio_blk", "ext4", "overlay"]
CHECKSUMS = ["crc32c_generic"]
INIT = initrd.BOOT + r"""{insmod}
mkdir -p /lower /upper /root
{ninep} /lower || poweroff -f
mount -t tmpfs -o size=256m upper /upper
mkdir /upper/data /upper/work
mount -t overlay -o lowerdir=/lower,upperdir=/upper/data,workdir=/upper/work root /root || poweroff -f
mount --move /dev /root/dev
mount -t proc proc /root/proc
mount -t sysfs sysfs /root/sys
mount -t debugfs debugfs /root/sys/kernel/debug
mount -t tmpfs run /root/run
mkdir -p /root/dev/shm /root/dev/pts
mount -t tmpfs shm /root/dev/shm
mount -t devpts devpts /root/dev/pts
# busybox has no blkid: the host's.
mkdir -p /root/dev/disk/by-uuid
for dev in /sys/class/block/*; do
  name=${{dev##*/}}
  uuid=$(chroot /root /sbin/blkid -s UUID -o value "/dev/$name")
  [ -n "$uuid" ] && ln -sf "../../$name" "/root/dev/disk/by-uuid/$uuid"
done
# man-db's index, brought up to date after each install, takes minutes under emulation.
rm -f /root/var/lib/man-db/auto-update
echo "flicker-lava: the host's root is ready"
exec chroot /root /usr/bin/env -i HOME=/root TERM=dumb PATH=/usr/sbin:/usr/bin:/sbin:/bin {env} \
  PS1={prompt} /bin/sh -i
"""


def ramdisk(path, guest):
    """The ramdisk's cpio archive: busybox, the modules in the order they load, the init."""
    stack = stacks.STACKS["vkms"]
    built = vkms_module.module(guest.kernel, lambda text: print(text, file=sys.stderr, flush=True))
    modules = initrd.module_order(guest.kernel.modules, MODULES + [name for name, _ in stack.modules],
                              {"vkms": (built, vkms_module.depends_of(built))}, optional=CHECKSUMS)
    options = dict(stack.modules)
    # The fill fronts are computed here, where it is quick, and read from this machine's cache.
    cache_home = cache.base_of(fillfronts.fronts_file(stack.crc))
    init = INIT.format(
        insmod="\n".join(f"insmod /lib/modules/{name}.ko {options.get(name, '')}" for name, _ in modules),
        ninep=initrd.NINEP, prompt=shlex.quote(PROMPT), env=shlex.quote(f"XDG_CACHE_HOME={cache_home}"))
    entries = [(d, stat.S_IFDIR | 0o755, None) for d in ("bin", "lib", "lib/modules", "proc", "sys", "dev")]
    entries.append(("bin/busybox", stat.S_IFREG | 0o755, open(guest.busybox(), "rb").read()))
    entries.append(("init", stat.S_IFREG | 0o755, init.encode()))
    entries += [(f"lib/modules/{name}.ko", stat.S_IFREG | 0o644, initrd.module_data(p)) for name, p in modules]
    initrd.write_cpio(path, entries)


def values(out, packages, arch):
    """The @NAMES@ of the job and the device, for artefacts in out and packages in packages."""
    platform = stacks.PLATFORMS[arch]
    return {"ARTEFACTS": out, "PACKAGES": packages, "PROMPT": PROMPT, "QEMU": platform.qemu,
            "CMDLINE": " ".join([f"console={platform.console}", "panic=-1"] + platform.cmdline
                                + stacks.STACKS["vkms"].cmdline),
            "ARCH": arch}


def fill(template, out, values):
    text = open(template).read()
    for name, value in values.items():
        text = text.replace(f"@{name}@", value)
    with open(out, "w") as f:
        f.write(text)


def main(argv):
    if len(argv) < 2:
        print("usage: python3 lava/qemu.py DIR PACKAGE.deb...", file=sys.stderr)
        return 2
    out, debs = os.path.abspath(argv[0]), argv[1:]
    guest = platforms.Guest.of()
    packages = os.path.join(out, "packages")
    os.makedirs(packages, exist_ok=True)
    for deb in debs:
        shutil.copy(deb, packages)
    os.symlink(guest.kernel.image, os.path.join(out, "vmlinuz"))
    ramdisk(os.path.join(out, "ramdisk.cpio"), guest)
    with tarfile.open(os.path.join(out, "tests.tar.gz"), "w:gz") as tar:
        tar.add(os.path.join(CHECKOUT, "lava"), "lava", filter=lambda t: None if "__pycache__" in t.name else t)
    for name in ("job", "device"):
        fill(os.path.join(CHECKOUT, "lava", f"qemu-{name}.yaml"), os.path.join(out, f"{name}.yaml"),
             values(out, packages, guest.arch))
    return 0


if __name__ == "__main__":
    sys.exit(stopping.run(main, sys.argv[1:], "the LAVA job's artefacts"))
