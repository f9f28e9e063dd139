# SPDX-License-Identifier: Zlib
"""This machine, as Debian names it."""
import os
import subprocess

from ..arches import ARCHES


def native_arch():
    """This machine's architecture, dpkg's name (amd64 where dpkg says none)."""
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip() or "amd64"


# Debian's multiarch directory of each architecture the observers may run on: those this
# project builds for, and i386.
TRIPLES = {**{name: arch.triple for name, arch in ARCHES.items()}, "i386": "i386-linux-gnu"}


def system_dir(arch, root="/"):
    """Where root keeps arch's libraries."""
    return os.path.join(root or "/", "usr", "lib", TRIPLES[arch])
