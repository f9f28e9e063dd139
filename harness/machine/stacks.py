# SPDX-License-Identifier: Zlib
"""The virtual machine's display stacks for each architecture and its SDL 1.2 libraries, by
name alone: without the rest of the harness (nor Pillow), so that scripts/run.sh checks its
arguments before it installs anything.

    python3 -m harness.stacks ARCH STACK LIBRARY   status 0, or 2 with one line saying why not
"""
import collections

from ..arches import ARCHES

BY_ARCH = {name: arch.stacks for name, arch in ARCHES.items()}
LIBRARIES = ["original", "compat"]


def unknown(arch, stack, library):
    """Why the machine for arch cannot run stack with library, as a sentence, or ""."""
    if arch not in BY_ARCH:
        return f"unknown architecture '{arch}': one of {', '.join(BY_ARCH)}"
    if stack not in BY_ARCH[arch]:
        return f"unknown stack '{stack}' for {arch}: one of {', '.join(BY_ARCH[arch])}"
    if library not in LIBRARIES:
        return f"unknown library '{library}': one of {', '.join(LIBRARIES)}"
    return ""


# crc: watched from inside through the display's frame CRCs, not sampled from outside, on a
# screen of that size.
Stack = collections.namedtuple("Stack", "qemu cmdline modules crc", defaults=(None,))
VKMS_MODULES = [("drm_kms_helper", "drm_fbdev_overalloc=200"), ("vkms", "")]
# The trace events the console observer follows vkms's composer by (guest/composer.py), on from
# the boot: turned on while the guest runs, under TCG, they hung it.
TRACED = "trace_event=workqueue:workqueue_execute_start,workqueue:workqueue_execute_end,sched:sched_switch"


# The display stacks, all from the stock kernel's own modules. Several fbdev
# drivers are blacklisted by modprobe's configuration, so they are loaded by
# hand with their options.
STACKS = {
    # The kernel's virtual display, built here from Debian's kernel source: it composes
    # the visible page at each refresh, follows the pan as a real page flip, and
    # reports a CRC of each frame it composes. 10 Hz: under emulation a composition with
    # CRCs takes 35 to 110 ms of a processor (the more, the busier the host), so at 60 Hz
    # most refreshes go uncomposed. 8 Hz would leave fewer than 40 refreshes a pass.
    "vkms": Stack(["-vga", "none"], ["video=Virtual-1:800x600@10", TRACED], VKMS_MODULES, crc=(800, 600)),
    # A console larger than the program's mode, as real ones are: SDL centres the picture.
    "vkms-1024x768": Stack(["-vga", "none"], ["video=Virtual-1:1024x768@10", TRACED], VKMS_MODULES, crc=(1024, 768)),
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
# The original library on vkms: a flip waits for the composition in flight, and one that takes
# a refresh or more halves pass 2's rate. So two processors, vkms composing on the first: pass 1
# draws there too, each composition a snapshot of it (the kernel is not preempted inside vkms's
# loop), and pass 2 on the second, drawing while the first composes.
LIBRARY_RUNS = {
    "original": {"driver": "fbcon", "cpus": (0, 1)},
    "compat": {"driver": "kmsdrm", "smp": 4, "limit": 300, "options": {"vkms": "enable_cursor=0"},
               "env": ("SDL_RENDER_DRIVER=software", "GALLIVM_PERF=nopt")},
}


class Platform(collections.namedtuple("Platform", "arch machine console cmdline")):
    """What differs between the architectures the machine emulates: QEMU's machine, the serial
    console and the kernel's own options; QEMU itself and the stacks it runs (the emulated cards
    are PC cards) are the architecture's row of arches.tsv."""

    @property
    def qemu(self):
        return ARCHES[self.arch].qemu_system

    @property
    def qemu_package(self):
        return ARCHES[self.arch].qemu_package

    @property
    def stacks(self):
        return ARCHES[self.arch].stacks


PLATFORMS = {platform.arch: platform for platform in [
    # TSC: with the default HPET every clock read is a trip to the emulated device, which
    # stalls while a screendump runs.
    Platform("amd64", ["-machine", "pc"], "ttyS0", ["clocksource=tsc", "tsc=reliable"]),
    # Emulated pointer authentication makes the guest kernel several times slower.
    Platform("arm64", ["-machine", "virt", "-cpu", "max,pauth=off"], "ttyAMA0", []),
    # The armmp kernel reaches no PCI memory above 4 GB.
    Platform("armhf", ["-machine", "virt,highmem=off", "-cpu", "cortex-a15"], "ttyAMA0", []),
]}

