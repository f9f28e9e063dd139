#!/usr/bin/env python3
"""Builds the Debian package with CPack and checks it; as root, installs, runs and removes it.

    package.py

BUILD_DIR names the configured build directory. The install step is skipped
(and said so) when not root, or when the package is already installed here,
so that a user's own installation is never touched.
"""
import glob
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402

BUILD = os.environ.get("BUILD_DIR", "build")
NAME = "flicker-test"
FILES = {"./usr/bin/flicker_test", "./usr/share/man/man1/flicker_test.1"}


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=120, **kw).stdout


def providers(soname):
    """Installed packages that ship soname."""
    found = subprocess.run(["dpkg-query", "-S", f"*/{soname}"], capture_output=True, text=True).stdout
    return {line.split(":")[0] for line in found.splitlines()}


def check_fields(deb):
    field = {name: run("dpkg-deb", "-f", deb, name).strip()
             for name in ("Package", "Version", "Architecture", "Maintainer", "Description", "Depends")}
    e2e.check(field["Package"] == NAME, f"package name {field['Package']!r}")
    e2e.check(field["Version"].startswith("1.0"), f"version {field['Version']!r}")
    e2e.check(field["Architecture"] == run("dpkg", "--print-architecture").strip(),
              f"architecture {field['Architecture']!r}")
    e2e.check("<" in field["Maintainer"] and field["Maintainer"].endswith(">"),
              f"maintainer {field['Maintainer']!r}")
    summary, _, long = field["Description"].partition("\n")
    e2e.check(summary.strip() and long.strip(), f"description {field['Description']!r}")
    depends = {alt.split()[0].split(":")[0] for dep in field["Depends"].split(",") for alt in dep.split("|")}
    sdl = providers("libSDL-1.2.so.0")
    e2e.check(depends & sdl, f"depends on {sorted(depends)}, none of which ships libSDL-1.2.so.0 ({sorted(sdl)})")
    e2e.check("libc6" in depends, f"depends on {sorted(depends)}, not libc6")
    return field


def check_files(deb):
    listing = run("dpkg-deb", "-c", deb).splitlines()
    files = {line.split()[-1] for line in listing if not line.startswith("d")}
    e2e.check(files == FILES, f"files {sorted(files)}, want {sorted(FILES)}")
    e2e.check(all(line.split()[-1].startswith("./usr/") or line.split()[-1] == "./" for line in listing),
              f"something outside /usr: {listing}")
    mode = next(line.split()[0] for line in listing if line.endswith("usr/bin/flicker_test"))
    e2e.check(mode == "-rwxr-xr-x", f"usr/bin/flicker_test has mode {mode}")


def install_run_remove(deb):
    if os.geteuid() != 0:
        return "not root: install, run and remove skipped"
    if subprocess.run(["dpkg-query", "-W", NAME], capture_output=True).returncode == 0:
        return f"{NAME} is already installed here: install, run and remove skipped"
    run("dpkg", "-i", deb)
    try:
        prog = e2e.program.Program("/usr/bin/flicker_test", e2e.LIBDIR, e2e.RUN_LIMIT, SDL_VIDEODRIVER="dummy")
        prog.wait_line(1)
        e2e.check(prog.mapped_library() != set(), "the installed binary loaded no libSDL")
        e2e.check_clean_run(prog)
        e2e.check(os.path.isfile("/usr/share/man/man1/flicker_test.1"), "the man page was not installed")
    finally:
        run("dpkg", "--purge", NAME)
    left = [f[1:] for f in FILES if os.path.exists(f[1:])]
    e2e.check(left == [], f"left behind after removal: {left}")
    e2e.check(subprocess.run(["dpkg-query", "-W", NAME], capture_output=True).returncode != 0,
              "dpkg still knows the package after it was purged")
    return "installed, ran the ten lines headless, removed"


def main():
    with tempfile.TemporaryDirectory() as out:
        try:
            run("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out)
        except subprocess.CalledProcessError as e:
            print(f"FAIL cpack: {e.stdout}{e.stderr}", file=sys.stderr)
            return 1
        debs = glob.glob(os.path.join(out, "*.deb"))
        try:
            e2e.check(len(debs) == 1, f"cpack made {debs}")
            field = check_fields(debs[0])
            check_files(debs[0])
            done = install_run_remove(debs[0])
        except AssertionError as e:
            print(f"FAIL package: {e}", file=sys.stderr)
            return 1
        print(f"{os.path.basename(debs[0])}: Depends: {field['Depends']}; {done}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
