#!/usr/bin/env python3
# SPDX-License-Identifier: Zlib
"""What the other architectures' sysroot is made from, on apt configurations made here.

    sysroot.py --list | GROUP
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness.machine import apt  # noqa: E402
import groups  # noqa: E402

KEY = " -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mDMEZ\n -----END PGP PUBLIC KEY BLOCK-----"
# This machine's apt configuration, a Debian 13 one: both formats, entries of other releases
# and archives, disabled ones and source ones.
CONFIG = {
    "sources.list": "deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
                    "http://deb.debian.org/debian trixie main contrib # the release\n"
                    "deb-src http://deb.debian.org/debian trixie main\n"
                    "# deb http://deb.debian.org/debian trixie-proposed-updates main\n"
                    "deb http://deb.debian.org/debian bookworm main\n",
    "sources.list.d/cloud.list": "deb https://packages.example/apt cloud-sdk-trixie main\n",
    "sources.list.d/debian.sources": "# security\nTypes: deb deb-src\nURIs: http://deb.debian.org/debian-security\n"
                                     "Suites: trixie-security bookworm-security\nComponents: main\n"
                                     f"Signed-By:{KEY}\n\n"
                                     "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: trixie-updates\n"
                                     "Components: main\nEnabled: no\n",
    "sources.list.d/node.sources": "Types: deb\nURIs: https://node.example/node_20.x\nSuites: nodistro\n"
                                   "Components: main\nArchitectures: amd64\n",
}
WANT = [
    apt.Source(["deb"], ["http://deb.debian.org/debian"], ["trixie"], ["main", "contrib"],
               "/usr/share/keyrings/debian-archive-keyring.gpg"),
    apt.Source(["deb"], ["http://deb.debian.org/debian-security"], ["trixie-security"], ["main"],
               "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmDMEZ\n-----END PGP PUBLIC KEY BLOCK-----"),
]


check = groups.check


def configured(files):
    etc = tempfile.mkdtemp(prefix="apt-etc-")
    os.makedirs(os.path.join(etc, "sources.list.d"))
    for name, text in files.items():
        with open(os.path.join(etc, name), "w") as f:
            f.write(text)
    return etc


def group_sources():
    """The release's own Debian entries, from both formats, and only those; written out for the
    sysroot's apt, they read back the same (an inline key kept whole)."""
    etc = configured(CONFIG)
    kept = apt.release_sources("trixie", etc)
    check(kept == WANT, f"kept {kept}")
    again = configured({"sources.list.d/debian.sources": apt.written(kept)})
    check(apt.sources(again) == WANT, f"written as {apt.written(kept)!r}")


def group_no_sources():
    """No entry of the release: one error that names it, never another release's packages."""
    for files in ({}, {k: v for k, v in CONFIG.items() if k != "sources.list"}):
        etc = configured(files)
        try:
            apt.release_sources("forky", etc)
        except apt.Unavailable as e:
            check("forky" in str(e) and etc in str(e), f"said {e}")
        else:
            check(False, f"sources found for forky in {sorted(files)}")


if __name__ == "__main__":
    sys.exit(groups.main(groups.of(globals()), sys.argv))
