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
from harness import releases  # noqa: E402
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


def group_table():
    head = "# a comment\ncodename\tdebian\toriginal\tci\n"
    cases = [  # (name, table, (codenames, the last with the original library, those for CI) or the error's words)
        ("read", head + "bookworm\t12\tyes\tno\ntrixie\t13\tno\tyes\nforky\t14\tno\tno\n",
         (["bookworm", "trixie", "forky"], "bookworm", ["trixie"])),
        ("a column lacking", "codename\tdebian\tci\nbookworm\t12\tno\n", "no column original"),
        ("a row short", head + "trixie\t13\tno\n", "trixie's row has 3 columns"),
        ("a flag misspelt", head + "trixie\t13\tno\tYes\n", "trixie's ci is 'Yes'"),
    ]
    for name, text, want in cases:
        with tempfile.NamedTemporaryFile("w", suffix=".tsv") as f:
            f.write(text)
            f.flush()
            try:
                table = releases._read(f.name)
            except ValueError as e:
                check(isinstance(want, str) and want in str(e), f"{name}: {e}")
                continue
        if check(not isinstance(want, str), f"{name}: read as {table}"):
            got = (list(table), [r.codename for r in table.values() if r.original == "yes"][-1],
                   [r.codename for r in table.values() if r.ci == "yes"])
            check(got == want, f"{name}: {got}, want {want}")
    # The checkout's own: the releases .ci/run and the harness name.
    done = subprocess.run([sys.executable, "-m", "harness.releases", "ci=yes"], cwd=CHECKOUT, capture_output=True,
                          text=True, timeout=30)
    check(done.returncode == 0 and done.stdout.split() == [r.codename for r in releases.RELEASES.values()
                                                           if r.ci == "yes"], f"releases ci=yes: {done.stdout!r}")
    check(releases.last_original() == "bookworm", f"the original library is fetched from {releases.last_original()}")


def group_expired():
    """apt's error where the archive is a snapshot past its Release file's date: the one line
    said, and nothing for its other errors."""
    cases = [
        ("E: Release file for http://deb.debian.org/debian/dists/forky/InRelease is expired (invalid since 44d 21h "
         "3min 2s). Updates for this repository will not be applied.\nE: mmdebstrap failed to run",
         "the archive's Release file for forky expired 44 days ago (a snapshot): going on without checking its date, "
         "for this root only"),
        ("E: Release file for http://m.example/debian/dists/forky/InRelease is expired (invalid since 3h 2min 1s).",
         "the archive's Release file for forky expired 3h 2min 1s ago (a snapshot): going on without checking its "
         "date, for this root only"),
        ("E: The repository 'http://deb.debian.org/debian forky Release' does not have a Release file.", None),
        ("E: Failed to fetch http://deb.debian.org/debian/dists/forky/InRelease  Could not resolve host", None),
    ]
    for text, want in cases:
        got = release.expired("forky", text)
        check(got == want, f"{text[:40]!r}: {got!r}, want {want!r}")
    state = apt.State("/nonexistent", "forky")
    check("Acquire::Check-Valid-Until" not in state.options(), "a state checks the date unless told not to")
    state.undated = True
    check(state.options().get("Acquire::Check-Valid-Until") == "false", "an undated state checks no date")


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
              "xwayland", "sway", "grim", "busybox-static", "linux-source", "dpkg-dev", "lintian"}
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
    # A release the table does not name is refused before anything is made.
    done = subprocess.run([sys.executable, "-m", "harness.release", "nosuch", "--", "true"], cwd=CHECKOUT,
                          capture_output=True, text=True, timeout=60)
    check(done.returncode == 2 and "releases.tsv" in done.stderr and "trixie" in done.stderr and
          "making" not in done.stderr, f"release nosuch: {done.returncode} {done.stderr!r}")
    for args in ([own], [own, "true"], ["", "--", "true"], ["Trixie", "--", "true"]):
        done = subprocess.run([sys.executable, "-m", "harness.release", *args], cwd=CHECKOUT, capture_output=True,
                              text=True, timeout=60)
        check(done.returncode == 2 and "usage" in done.stderr, f"release {args}: {done.returncode} {done.stderr!r}")


if __name__ == "__main__":
    sys.exit(groups.main(groups.of(globals()), sys.argv))
