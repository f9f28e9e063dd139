# SPDX-License-Identifier: Zlib
"""The architectures this project builds for, from arches.tsv beside this file (which the shell
scripts and CMake read too): Debian's name of each, and its facts."""
import collections
import os

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "arches.tsv")
Arch = collections.namedtuple("Arch", "debian triple processor flavour kernel_arch qemu_system qemu_package "
                                      "qemu_user stacks")


def _read(path=TABLE):
    found = {}
    with open(path) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                fields = line.rstrip("\n").split("\t")
                found[fields[0]] = Arch(*fields[:-1], fields[-1].split(","))
    return found


ARCHES = _read()
