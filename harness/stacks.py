# SPDX-License-Identifier: Zlib
"""The virtual machine's display stacks for each architecture and its SDL 1.2 libraries, by
name alone: without the rest of the harness (nor Pillow), so that scripts/run.sh checks its
arguments before it installs anything.

    python3 -m harness.stacks ARCH STACK LIBRARY   status 0, or 2 with one line saying why not
"""
import sys

# The PC runs every stack; the ARM machines have no emulated card, only vkms.
ALL = ["vkms", "vkms-1024x768", "aty128fb", "vesafb", "bochs-drm"]
BY_ARCH = {"amd64": ALL, "arm64": ["vkms"], "armhf": ["vkms"]}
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


def main(argv):
    if len(argv) != 4:
        print("usage: python3 -m harness.stacks ARCH STACK LIBRARY", file=sys.stderr)
        return 2
    why = unknown(*argv[1:])
    if why:
        print(why, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
