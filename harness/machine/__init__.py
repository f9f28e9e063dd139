# SPDX-License-Identifier: Zlib
"""The host side of the virtual machine and of the roots it runs on: the display stacks and
platforms, the initramfs, QEMU and its QMP monitor, the kernel, the vkms module built from
Debian's source, the ARM sysroots, the original SDL 1.2 library fetched from Debian 12, and
the release roots. Never loaded in the guest. stacks.py stays light (no Pillow, nothing else
of the harness) for scripts/run.sh's argument checks."""
