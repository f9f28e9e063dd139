#!/usr/bin/env python3
# SPDX-License-Identifier: Zlib
"""The other release's root: the archive read from apt's sources, the packages setup.sh
lists for it, and scripts/test.sh's arguments, one group of cases per call.

    release.py --list | GROUP
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness.machine import apt, release  # noqa: E402
import groups  # noqa: E402

CHECKOUT = release.CHECKOUT
KEY = "/usr/share/keyrings/debian-archive-keyring.gpg"


check = groups.check


def group_sources():
    deb822 = ("Types: deb\nURIs: http://deb.debian.org/debian-security\nSuites: bookworm-security\n"
              f"Components: main\nSigned-By: {KEY}\n\n"
              "Types: deb\n# a comment\nURIs: http://mirror.example/debian\nSuites: bookworm bookworm-updates\n"
              f"Components: main contrib\nSigned-By: {KEY}\n")
    inline = ("Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\n"
              "Signed-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBGPL\n -----END PGP PUBLIC KEY BLOCK-----\n")
    cases = [  # (name, {file: text}, (uri, keyring) or None where there is no such entry)
        ("deb822, the main suite and not security", {"sources.list.d/debian.sources": deb822},
         ("http://mirror.example/debian", KEY)),
        ("one-line, with options", {"sources.list": "# old\ndeb-src http://src.example/debian bookworm main\n"
                                    f"deb [arch=amd64 signed-by={KEY}] http://deb.debian.org/debian bookworm main\n"},
         ("http://deb.debian.org/debian", KEY)),
        ("one-line, no key named", {"sources.list.d/a.list": "deb http://deb.debian.org/debian bookworm main\n"},
         ("http://deb.debian.org/debian", "")),
        ("a disabled stanza", {"sources.list.d/debian.sources": "Enabled: no\n" + deb822.split("\n\n")[1] +
                               "\nTypes: deb\nURIs: http://b.example/debian\nSuites: bookworm\nComponents: main\n"},
         ("http://b.example/debian", "")),
        ("the key in the entry", {"sources.list.d/debian.sources": inline}, ("http://deb.debian.org/debian", "KEY")),
        ("updates and sources only", {"sources.list": "deb http://deb.debian.org/debian bookworm-updates main\n"
                                      "deb-src http://deb.debian.org/debian bookworm main\n"}, None),
        ("another component only", {"sources.list": "deb http://deb.debian.org/debian bookworm contrib\n"}, None),
    ]
    for name, files, want in cases:
        with tempfile.TemporaryDirectory() as etc, tempfile.TemporaryDirectory() as state:
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(etc, path)), exist_ok=True)
                with open(os.path.join(etc, path), "w") as f:
                    f.write(text)
            try:
                got = release.archive("bookworm", state, etc)
            except apt.Unavailable as e:
                check(want is None, f"{name}: {e}")
                check("bookworm main" in str(e), f"{name}: the failure says {e}")
                continue
            if not check(want is not None, f"{name}: found {got}, want none"):
                continue
            if want[1] == "KEY":
                with open(got[1]) as f:
                    key = f.read()
                check(got[1].startswith(state) and key.startswith("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQINBGPL\n"),
                      f"{name}: the key written is {key!r}")
                got = (got[0], "KEY")
            check(got == want, f"{name}: {got}, want {want}")


def listed(*args, path=None):
    """What `setup list ARGS` prints, with PATH path (this one by default)."""
    env = dict(os.environ, PATH=path or os.environ["PATH"])
    done = subprocess.run(["bash", "-c", '. scripts/setup.sh && setup list "$@"', "bash", *args], cwd=CHECKOUT,
                          env=env, capture_output=True, text=True, timeout=60)
    check(done.returncode == 0 and not done.stderr, f"setup list {' '.join(args)}: {done.returncode} {done.stderr!r}")
    return done.stdout.split()


def group_packages():
    # On this machine, which has all of them: the list is what an empty one lacks.
    common = {"g++", "cmake", "pkg-config", "libsdl1.2-dev", "python3", "python3-pil", "xvfb", "weston",
              "xwayland", "busybox-static", "linux-source", "dpkg-dev", "lintian"}
    cases = [("amd64", {"qemu-system-x86"}, {"g++-aarch64-linux-gnu", "qemu-user-static"}),
             ("arm64", {"qemu-system-arm", "g++-aarch64-linux-gnu", "qemu-user-static"}, {"qemu-system-x86"}),
             ("armhf", {"qemu-system-arm", "g++-arm-linux-gnueabihf", "qemu-user-static"}, {"g++-aarch64-linux-gnu"})]
    for arch, has, lacks in cases:
        got = listed("test", arch)
        check(len(got) == len(set(got)), f"test {arch}: listed twice in {got}")
        check(common | has <= set(got), f"test {arch}: {sorted((common | has) - set(got))} not listed")
        check(not lacks & set(got), f"test {arch}: {sorted(lacks & set(got))} listed")
    check(set(listed("run")) == {"g++", "make", "cmake", "pkg-config", "libsdl1.2-dev"}, "run: " + str(listed("run")))
    # Listing installs nothing: an apt-get that fails is never reached.
    with tempfile.TemporaryDirectory() as stubs:
        with open(os.path.join(stubs, "apt-get"), "w") as f:
            f.write("#!/bin/sh\necho apt-get ran >&2\nexit 1\n")
        os.chmod(os.path.join(stubs, "apt-get"), 0o755)
        check("g++" in listed("test", "arm64", path=f"{stubs}:{os.environ['PATH']}"), "nothing listed with the stub")


def group_arguments():
    cases = [(["--arch"], "usage"), (["--arch", "sparc"], "unknown architecture 'sparc'"), (["--release"], "usage"),
             (["--release", "Trixie"], "usage"), (["--release", "trixie", "--arch", "sparc"], "unknown architecture"),
             (["--arch", "sparc", "--release", "trixie"], "unknown architecture"), (["trixie"], "usage"),
             (["--release", "trixie", "--bogus"], "usage")]
    for args, want in cases:
        done = subprocess.run([os.path.join(CHECKOUT, "scripts", "test.sh"), *args], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=30)
        check(done.returncode == 2 and not done.stdout and done.stderr.count("\n") == 1 and want in done.stderr,
              f"test.sh {' '.join(args)}: {done.returncode}, {done.stdout!r}, {done.stderr!r}")
    # This machine's own release is run here, with the command's exit status.
    own = apt.codename()
    done = subprocess.run([sys.executable, "-m", "harness.release", own, "--", "sh", "-c", "pwd; exit 7"],
                          cwd="/", env=dict(os.environ, PYTHONPATH=CHECKOUT), capture_output=True, text=True,
                          timeout=60)
    check(done.returncode == 7 and done.stdout.strip() == os.path.realpath(CHECKOUT) and own in done.stderr,
          f"release {own}: {done.returncode}, {done.stdout!r}, {done.stderr!r}")
    for args in ([own], [own, "true"], ["", "--", "true"], ["Trixie", "--", "true"]):
        done = subprocess.run([sys.executable, "-m", "harness.release", *args], cwd=CHECKOUT, capture_output=True,
                              text=True, timeout=60)
        check(done.returncode == 2 and "usage" in done.stderr, f"release {args}: {done.returncode} {done.stderr!r}")


if __name__ == "__main__":
    sys.exit(groups.main(groups.of(globals()), sys.argv))
