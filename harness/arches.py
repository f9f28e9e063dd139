# SPDX-License-Identifier: Zlib
"""The architectures this project builds for, from arches.tsv beside this file (which the shell
scripts and CMake read too): Debian's name of each, and its facts, each column by its name in
the table's first row."""
import collections
import os

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "arches.tsv")
Arch = collections.namedtuple("Arch", "debian triple processor flavour kernel_arch qemu_system qemu_package "
                                      "qemu_user stacks")


def _read(path=TABLE):
    found, names = {}, None
    with open(path) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            if names is None:
                names = fields
                lacking = set(Arch._fields) - set(names)
                if lacking:
                    raise ValueError(f"{path}: no column {', '.join(sorted(lacking))} in its first row")
                continue
            row = dict(zip(names, fields))
            if len(fields) != len(names):
                raise ValueError(f"{path}: {fields[0]}'s row has {len(fields)} columns, not {len(names)}")
            found[row["debian"]] = Arch(**{**{name: row[name] for name in Arch._fields},
                                           "stacks": row["stacks"].split(",")})
    return found


ARCHES = _read()
