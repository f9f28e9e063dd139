#!/usr/bin/env python3
# SPDX-License-Identifier: Zlib
"""Builds the Debian package with CPack and checks it without touching this machine's packages.

    package.py

BUILD_DIR names the configured build directory; for a cross build, SYSROOT
its sysroot, DEB_ARCH its architecture and EMULATOR its qemu-user. The package must pass
lintian with no error or warning, its dependencies must be met here (apt
simulates the install), and it is installed, run headless and purged in a
throw-away root with a dpkg database of its own. The system's package
database is only read: what it holds of this package must be the same
afterwards (other programs may install packages meanwhile).
"""
import glob
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from harness import sysroot  # noqa: E402

BUILD = os.environ.get("BUILD_DIR", "build")
# A cross build's package is checked against its sysroot: the dependencies are those of the
# sysroot's dpkg database, and the installed binary runs under qemu-user on its libraries.
SYSROOT = os.environ.get("SYSROOT", "")
ARCH = os.environ.get("DEB_ARCH") or subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                                    text=True).stdout.strip()
EMULATOR = os.environ.get("EMULATOR", "")
ADMINDIR = os.path.join(SYSROOT, "var", "lib", "dpkg") if SYSROOT else "/var/lib/dpkg"
NAME = "flicker-test"
FILES = {"./usr/bin/flicker_test", "./usr/share/man/man1/flicker_test.1.gz",
         f"./usr/share/doc/{NAME}/copyright", f"./usr/share/doc/{NAME}/changelog.gz"}
SYSTEM_STATUS = "/var/lib/dpkg/status"


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=300, **kw).stdout


def providers(soname):
    """Installed packages that ship soname."""
    found = subprocess.run(["dpkg-query", f"--admindir={ADMINDIR}", "-S", f"*/{soname}"], capture_output=True,
                           text=True).stdout
    return {line.split(":")[0] for line in found.splitlines()}


def check_lintian(deb):
    result = subprocess.run(["lintian", "--display-info", deb], capture_output=True, text=True, timeout=300)
    tags = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:", "I:")]
    bad = [line for line in tags if line[:2] in ("E:", "W:")]
    e2e.check(result.returncode == 0 and not bad,
              f"lintian (status {result.returncode}):\n{result.stdout}{result.stderr}")
    return tags


def check_fields(deb):
    field = {name: run("dpkg-deb", "-f", deb, name).strip()
             for name in ("Package", "Version", "Architecture", "Maintainer", "Description", "Depends")}
    e2e.check(field["Package"] == NAME, f"package name {field['Package']!r}")
    version = open(os.path.join(e2e.DOCS, "..", "packaging", "changelog")).readline().split("(")[1].split(")")[0]
    e2e.check(field["Version"] == version, f"version {field['Version']!r}, the changelog says {version!r}")
    e2e.check(field["Architecture"] == ARCH, f"architecture {field['Architecture']!r}, want {ARCH}")
    depends = {alt.split()[0].split(":")[0] for dep in field["Depends"].split(",") for alt in dep.split("|")}
    sdl = providers("libSDL-1.2.so.0")
    e2e.check(depends & sdl, f"depends on {sorted(depends)}, none of which ships libSDL-1.2.so.0 ({sorted(sdl)})")
    e2e.check("libc6" in depends, f"depends on {sorted(depends)}, not libc6")
    return field


def check_files(deb):
    listing = run("dpkg-deb", "-c", deb).splitlines()
    files = {line.split()[-1] for line in listing if not line.startswith("d")}
    e2e.check(files == FILES, f"files {sorted(files)}, want {sorted(FILES)}")
    mode = next(line.split()[0] for line in listing if line.endswith("usr/bin/flicker_test"))
    e2e.check(mode == "-rwxr-xr-x", f"usr/bin/flicker_test has mode {mode}")


def check_installable(deb):
    """apt, simulating, finds every dependency met and installs only the package (for another
    architecture: the sysroot's apt, on the sysroot's packages)."""
    if SYSROOT:
        out, _ = sysroot.apt(ARCH, "--simulate", "install", os.path.abspath(deb),
                             status=os.path.join(ADMINDIR, "status"))
    else:
        out = run("apt-get", "--simulate", "-o", "Debug::NoLocking=1", "install", os.path.abspath(deb))
    changes = [line for line in out.splitlines() if line.split(" ", 1)[0] in ("Inst", "Remv", "Conf")]
    e2e.check([line.split()[:2] for line in changes if not line.startswith("Conf")] == [["Inst", NAME]],
              f"installing would change more than the package itself:\n{out}")


def install_run_purge(deb, root):
    """dpkg with its own root and database: install, run the installed binary, purge."""
    admin = os.path.join(root, "var", "lib", "dpkg")
    for d in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, d))
    # A copy of the database, so that dpkg sees the dependencies as they are installed there.
    shutil.copyfile(os.path.join(ADMINDIR, "status"), os.path.join(admin, "status"))
    if os.path.isfile(os.path.join(ADMINDIR, "arch")):
        shutil.copyfile(os.path.join(ADMINDIR, "arch"), os.path.join(admin, "arch"))
    dpkg = ["dpkg", f"--root={root}", "--force-not-root", f"--log={os.path.join(root, 'dpkg.log')}"]
    run(*dpkg, "--install", deb)
    binary = [os.path.join(root, "usr", "bin", "flicker_test")]
    if EMULATOR:
        binary = [EMULATOR, "-L", SYSROOT] + binary
    prog = e2e.program.Program(binary, e2e.LIBDIR, e2e.RUN_LIMIT, SDL_VIDEODRIVER="dummy")
    prog.wait_line(1)
    e2e.check(prog.mapped_library() != set(), "the installed binary loaded no libSDL")
    e2e.check_clean_run(prog)
    e2e.check(os.path.isfile(os.path.join(root, "usr/share/man/man1/flicker_test.1.gz")),
              "the man page was not installed")
    run(*dpkg, "--purge", NAME)
    left = [os.path.relpath(os.path.join(d, f), root) for d, _, names in os.walk(root) for f in names
            if not os.path.join(d, f).startswith(admin) and f != "dpkg.log"]
    e2e.check(left == [], f"left behind after the purge: {left}")
    known = subprocess.run(["dpkg-query", f"--admindir={admin}", "-W", NAME], capture_output=True)
    e2e.check(known.returncode != 0, "dpkg still knows the package after it was purged")


def own_entry():
    """What the system's package database holds of this package: its status stanza and its
    info files, with their digests."""
    stanzas = open(SYSTEM_STATUS).read().split("\n\n")
    mine = [s for s in stanzas if s.lstrip("\n").startswith(f"Package: {NAME}\n")]
    info = {path: hashlib.sha256(open(path, "rb").read()).hexdigest()
            for path in glob.glob(os.path.join("/var/lib/dpkg/info", f"{NAME}.*"))
            + glob.glob(os.path.join("/var/lib/dpkg/info", f"{NAME}:*"))}
    return mine, info


def main():
    before = own_entry()
    try:
        with tempfile.TemporaryDirectory() as out:
            run("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out)
            debs = glob.glob(os.path.join(out, "*.deb"))
            e2e.check(len(debs) == 1, f"cpack made {debs}")
            tags = check_lintian(debs[0])
            field = check_fields(debs[0])
            check_files(debs[0])
            check_installable(debs[0])
            install_run_purge(debs[0], os.path.join(out, "root"))
        print(f"{os.path.basename(debs[0])}: Depends: {field['Depends']}; lintian: {tags or 'nothing'}; "
              "installed in a throw-away root, ran the ten lines headless, purged")
        return 0
    except subprocess.CalledProcessError as e:
        print(f"FAIL {' '.join(e.cmd)}: {e.stdout}{e.stderr}", file=sys.stderr)
    except AssertionError as e:
        print(f"FAIL package: {e}", file=sys.stderr)
    finally:
        if own_entry() != before:
            print(f"FAIL package: the system's package database changed what it holds of {NAME} during the test",
                  file=sys.stderr)
            return 1
    return 1


if __name__ == "__main__":
    sys.exit(main())
