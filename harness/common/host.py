# SPDX-License-Identifier: Zlib
"""This machine, as Debian names it."""
import os
import subprocess


def native_arch():
    """This machine's architecture, dpkg's name (amd64 where dpkg says none)."""
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip() or "amd64"


# Debian's multiarch directory of each architecture the observers may run on.
TRIPLES = {"amd64": "x86_64-linux-gnu", "i386": "i386-linux-gnu", "arm64": "aarch64-linux-gnu",
           "armhf": "arm-linux-gnueabihf"}


def system_dir(arch, root="/"):
    """Where root keeps arch's libraries."""
    return os.path.join(root or "/", "usr", "lib", TRIPLES[arch])
