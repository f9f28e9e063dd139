#!/usr/bin/env python3
# SPDX-License-Identifier: Zlib
"""Builds the Debian packages with CPack and checks them without touching this machine's packages.

    package.py

BUILD_DIR names the configured build directory; for a cross build, SYSROOT
its sysroot, DEB_ARCH its architecture and EMULATOR its qemu-user. Each package must pass
lintian with no error or warning, the program's dependencies must be met here (apt
simulates the install), and both are installed in a throw-away root with a dpkg database of
its own: the program run headless, the installed observer run on it headless and on an
Xvfb, its report on standard output and as JSON, and the replays its manual page shows,
which write nothing into the package's tree (without -B they do, and the purge removes it);
then both are purged and nothing of them is left. The system's
package database is only read: what it holds of these packages must be the same
afterwards (other programs may install packages meanwhile).
"""
import glob
import gzip
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import groups  # noqa: E402
from groups import check  # noqa: E402
from harness import arches  # noqa: E402
from harness.desktop import program  # noqa: E402
from harness.desktop import xserver  # noqa: E402
from harness.judge import report  # noqa: E402
from harness.machine import sysroot  # noqa: E402
from runs import MIN_SAMPLES, RUN_LIMIT, check_clean_run, check_lines  # noqa: E402

REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
LIBDIR = os.environ.get("SDL_LIBDIR", "/usr/lib/x86_64-linux-gnu")

BUILD = os.environ.get("BUILD_DIR", "build")
# A cross build's package is checked against its sysroot: the dependencies are those of the
# sysroot's dpkg database, and the installed binary runs under qemu-user on its libraries.
SYSROOT = os.environ.get("SYSROOT", "")
ARCH = os.environ.get("DEB_ARCH") or subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                                    text=True, timeout=30).stdout.strip()
EMULATOR = os.environ.get("EMULATOR", "")
ADMINDIR = os.path.join(SYSROOT, "var", "lib", "dpkg") if SYSROOT else "/var/lib/dpkg"
NAME, REPORT = "flicker-test", "flicker-test-report"
FILES = {"./usr/bin/flicker_test", "./usr/share/man/man1/flicker_test.1.gz",
         f"./usr/share/doc/{NAME}/copyright", f"./usr/share/doc/{NAME}/changelog.gz"}
TRIPLE = arches.ARCHES[ARCH].triple
SHIM = f"./usr/lib/{TRIPLE}/flicker-test/libgranted.so"
# Beside its modules: the command, its manual page, the shim and the package's own documents.
REPORT_FILES = {"./usr/bin/flicker-test-report", "./usr/share/man/man1/flicker-test-report.1.gz", SHIM,
                f"./usr/share/doc/{REPORT}/copyright", f"./usr/share/doc/{REPORT}/changelog.gz"}
MODULES = "./usr/share/flicker-test/harness/"
SYSTEM_STATUS = "/var/lib/dpkg/status"


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=300, **kw).stdout


def providers(soname):
    """Installed packages that ship soname."""
    found = subprocess.run(["dpkg-query", f"--admindir={ADMINDIR}", "-S", f"*/{soname}"], capture_output=True,
                           text=True, timeout=60).stdout
    return {line.split(":")[0] for line in found.splitlines()}


def check_lintian(deb):
    result = subprocess.run(["lintian", "--display-info", deb], capture_output=True, text=True, timeout=300)
    tags = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:", "I:")]
    bad = [line for line in tags if line[:2] in ("E:", "W:")]
    check(result.returncode == 0 and not bad,
          f"lintian (status {result.returncode}):\n{result.stdout}{result.stderr}")
    return tags


def check_fields(deb, name):
    field = {key: run("dpkg-deb", "-f", deb, key).strip()
             for key in ("Package", "Version", "Architecture", "Maintainer", "Description", "Depends", "Recommends")}
    check(field["Package"] == name, f"package name {field['Package']!r}, want {name}")
    version = open(os.path.join(REPO, "packaging", "changelog")).readline().split("(")[1].split(")")[0]
    check(field["Version"] == version, f"version {field['Version']!r}, the changelog says {version!r}")
    check(field["Architecture"] == ARCH, f"architecture {field['Architecture']!r}, want {ARCH}")
    depends = {alt.split()[0].split(":")[0] for dep in field["Depends"].split(",") for alt in dep.split("|")}
    check("libc6" in depends, f"depends on {sorted(depends)}, not libc6")
    if name == NAME:
        sdl = providers("libSDL-1.2.so.0")
        check(depends & sdl, f"depends on {sorted(depends)}, none of which ships libSDL-1.2.so.0 ({sorted(sdl)})")
    else:
        # The observers need Python with Pillow, and the font their pictures are labelled in.
        want = {NAME, "python3", "python3-pil", "fonts-dejavu-core"}
        check(want <= depends, f"depends on {sorted(depends)}, not on all of {sorted(want)}")
        check(f"{NAME} (= {version})" in field["Depends"], f"depends {field['Depends']!r}: not on this {NAME}")
        # Only what the installed command uses: the X observer loads Xlib, and RandR and XF86VidMode
        # for the display's mode; the tests' xwd and xwininfo are not it.
        recommends = {dep.strip().split()[0] for dep in field["Recommends"].split(",") if dep.strip()}
        loaded = {soname: providers(soname) for soname in ("libX11.so.6", "libXrandr.so.2", "libXxf86vm.so.1")}
        check(all(recommends & shipping for shipping in loaded.values()) and recommends <= set().union(*loaded.values()),
              f"recommends {sorted(recommends)}, want what ships each of {loaded}")
    return field


def check_files(deb, want, executables):
    listing = run("dpkg-deb", "-c", deb).splitlines()
    files = {line.split()[-1] for line in listing if not line.startswith("d")}
    check(files == want, f"files {sorted(files)}, want {sorted(want)}")
    modes = {line.split()[-1]: line.split()[0] for line in listing}
    for path in executables:
        check(modes[path] == "-rwxr-xr-x", f"{path} has mode {modes[path]}")


def check_report_files(deb):
    """The command, the shim, the documents, and the observers' modules: those of the X and the
    console observers, not the virtual machine's nor the tests' desktops and runner."""
    listing = run("dpkg-deb", "-c", deb).splitlines()
    files = {line.split()[-1] for line in listing if not line.startswith("d")}
    modules = {f[len(MODULES):] for f in files if f.startswith(MODULES)}
    check_files(deb, REPORT_FILES | {MODULES + m for m in modules}, ["./usr/bin/flicker-test-report"])
    check({"x11.py", "console.py", "command.py", "judge/report.py", "guest/drm.py"} <= modules
          and "vm.py" not in modules and not any(m.startswith(("machine/", "desktop/")) for m in modules),
          f"modules {sorted(modules)}")


def check_installable(debs):
    """apt, simulating, finds every dependency met and installs only the packages (for another
    architecture: the sysroot's apt, on the sysroot's packages, the program alone, since the
    sysroot has no Python)."""
    if SYSROOT:
        debs = debs[:1]
        out = sysroot.run_apt(ARCH, "--simulate", "install", os.path.abspath(debs[0]),
                              status=os.path.join(ADMINDIR, "status"))
    else:
        out = run("apt-get", "--simulate", "-o", "Debug::NoLocking=1", "install", *map(os.path.abspath, debs))
    changes = [line for line in out.splitlines() if line.split(" ", 1)[0] in ("Inst", "Remv", "Conf")]
    want = [["Inst", name] for name in (NAME, REPORT)[:len(debs)]]
    check(sorted(line.split()[:2] for line in changes if not line.startswith("Conf")) == want,
          f"installing would change more than the packages themselves:\n{out}")


def launcher(root, out):
    """For another architecture, the installed program under qemu-user on the sysroot, as one
    executable built for this machine: the observer, Python of this machine, runs it as it is."""
    path = os.path.join(out, "flicker_test")
    run(os.environ.get("HOST_CC", "cc"), "-static", "-O2", f"-DEMULATOR=\"{EMULATOR}\"", f"-DSYSROOT=\"{SYSROOT}\"",
        f"-DTARGET=\"{os.path.join(root, 'usr', 'bin', 'flicker_test')}\"",
        os.path.join(os.path.dirname(os.path.abspath(__file__)), "launcher", "launcher.c"), "-o", path)
    return path


def observed(root, out, name, picture=False, **env):
    """The installed observer run on the installed program: its exit status, lines and data.
    With picture, its picture and record are kept in out (NAME-picture.png, NAME-picture.json)."""
    command = [os.path.join(root, "usr", "bin", "flicker-test-report"), "--json", os.path.join(out, f"{name}.json")]
    if picture:
        command += ["--picture", os.path.join(out, f"{name}-picture.png")]
    if EMULATOR:
        command += ["--program", launcher(root, out)]
    # Not from the source tree: from elsewhere, with no path to the harness but the package's own.
    prog = program.Program(command, LIBDIR, 3 * RUN_LIMIT if EMULATOR else RUN_LIMIT, **env)
    status, _, lines, stderr = prog.finish()
    with open(os.path.join(out, f"{name}.json")) as f:
        data = json.load(f)
    # The emulated program's loader may warn that the host's qemu took no preload.
    stderr = "".join(line for line in stderr.splitlines(True) if not re.search(r"cannot be preloaded", line))
    check(stderr == "", f"{name}: standard error {stderr!r}")
    check_lines(lines[:10])
    check(data["version"] == report.DATA_VERSION and data["program_status"] == 0,
          f"{name}: data {data}")
    return status, lines[10:], data


def check_observer(root, out):
    """Headless the observer says why it made no report; on an Xvfb it reports both passes, its
    lines and its data alike, and exits as its data say: natively 0, the software surfaces X grants
    seen whole."""
    status, after, data = observed(root, out, "headless", SDL_VIDEODRIVER="dummy")
    why = "SDL_VIDEODRIVER=dummy does not draw on this console's framebuffer"
    check(status == 0 and after == [f"No report of what the screen showed: {why}."],
          f"headless: exit status {status}, after the ten lines {after}")
    check(data["observer"] == "console" and data["passes"] == [] and data["unavailable"] == why,
          f"headless: data {data}")
    with xserver.xvfb() as server:
        status, after, data = observed(root, out, "x11", picture=True, DISPLAY=server.display)
    # Under qemu-user the SDL2-backed library's X window is sometimes caught mid-copy: a fact the
    # report must give, with the exit status it implies, but no fault of the package's.
    check(status == report.outcome(data) and (status == 0 or EMULATOR),
          f"on Xvfb: exit status {status}, after the ten lines {after}")
    check(data["observer"] == "x11" and len(data["passes"]) == 2, f"on Xvfb: data {data}")
    for p, line in zip(data["passes"], after):
        check(p["line"] == line, f"pass {p['pass']}: data says {p['line']!r}, the report {line!r}")
        check(p["driver"] == "x11" and p["unit"] == "screen samples"
                  and sum(p["counts"].values()) == p["samples"] >= MIN_SAMPLES // (4 if EMULATOR else 1)
              and p["prediction"] == "no-flicker" and (p["verdict"] == "whole" and p["agrees"] or EMULATOR)
              and re.fullmatch(r"\d+\.\d+\.\d+", p["library"] or ""), f"pass {p['pass']}: {p}")
    return data


def manual(root):
    """The installed manual page of the command, its dashes unescaped."""
    with gzip.open(os.path.join(root, "usr", "share", "man", "man1", f"{REPORT}.1.gz"), "rt") as f:
        return f.read().replace("\\-", "-")


def check_help(root):
    """--help describes the command as its manual page names it, in whole."""
    named = re.search(rf"^{REPORT} - (.+)$", manual(root), re.M)
    said = run(os.path.join(root, "usr", "bin", REPORT), "--help")
    check(named and named[1] in said.replace("\n", " "), f"--help does not say what the manual page names it "
          f"({named and named[1]!r}):\n{said}")


def caches(root):
    return [os.path.relpath(d, root) for d, dirs, _ in os.walk(root) if os.path.basename(d) == "__pycache__"]


def check_modules(root):
    """Every module installed is one the installed command imports, where it starts or later on
    the way (those that load Pillow wait for the program's end): no test fixture among them."""
    tree = os.path.join(root, MODULES)
    probe = ("import json, modulefinder, sys; f = modulefinder.ModuleFinder(path=[sys.argv[1]]); "
             "f.import_hook('harness.command'); print(json.dumps("
             "[m.__file__ for n, m in f.modules.items() if n == 'harness' or n.startswith('harness.')]))")
    imported = {os.path.relpath(f, tree) for f in json.loads(run(sys.executable, "-I", "-B", "-c", probe,
                                                                  os.path.dirname(os.path.normpath(tree))))}
    installed = {os.path.relpath(os.path.join(d, f), tree) for d, _, names in os.walk(tree) for f in names
                 if f.endswith(".py")}
    check(installed == imported, f"installed but not imported by the command: {sorted(installed - imported)}; "
          f"imported from elsewhere: {sorted(imported - installed)}")


def check_replays(root, x11_record, said):
    """The replays the manual page shows, run as it says in the package's tree (as root would,
    the tree writable): the report the source tree's replay makes, the X one the run's, and no
    byte code written. Without -B Python writes its byte code there: the purge must remove it."""
    data_dir = os.path.join(root, "usr", "share", "flicker-test")
    page = manual(root)
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    console_record = os.path.join(REPO, "tests", "data", "vkms-10hz-record.json")
    for observer, record in (("x11", x11_record), ("console", console_record)):
        shown = f"python3 -B -m harness.{observer} --replay"
        check(shown in page, f"the manual page shows no {shown!r}")
        replays = {}
        for where, flags in (("source", ["-B"]), ("package", ["-B"]), ("package without -B", [])):
            before = caches(root)
            done = subprocess.run([sys.executable, *flags, "-m", f"harness.{observer}", "--replay", record],
                                  cwd=REPO if where == "source" else data_dir, env=env, capture_output=True,
                                  text=True, timeout=120, stdin=subprocess.DEVNULL)
            check(done.returncode == 0 and done.stderr == "" and done.stdout,
                  f"{observer} replay in the {where}: status {done.returncode}, {done.stdout!r}, {done.stderr!r}")
            replays[where] = done.stdout.splitlines()
            if flags:
                check(caches(root) == before, f"{observer} replay with -B wrote byte code: {caches(root)}")
        check(replays["package"] == replays["source"] == replays["package without -B"],
              f"{observer} replays differ: {replays}")
        check(observer != "x11" or replays["package"][:len(said)] == said,
              f"the X replay says {replays['package']}, the run {said}")
    check(caches(root) != [], "no byte code written without -B: its removal is not tested")


def install_run_purge(debs, root, out):
    """dpkg with its own root and database: install, run the installed binary and the observer, purge."""
    admin = os.path.join(root, "var", "lib", "dpkg")
    for d in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, d))
    # A copy of the database, so that dpkg sees the dependencies as they are installed there.
    shutil.copyfile(os.path.join(ADMINDIR, "status"), os.path.join(admin, "status"))
    if os.path.isfile(os.path.join(ADMINDIR, "arch")):
        shutil.copyfile(os.path.join(ADMINDIR, "arch"), os.path.join(admin, "arch"))
    # Its maintainer scripts run here, not chrooted: they act on DPKG_ROOT.
    dpkg = ["dpkg", f"--root={root}", "--force-not-root", "--force-script-chrootless",
            f"--log={os.path.join(root, 'dpkg.log')}"]
    # The observer runs on this machine's Python, which another architecture's sysroot lacks.
    run(*dpkg, *(["--force-depends"] if SYSROOT else []), "--install", *debs)
    binary = [os.path.join(root, "usr", "bin", "flicker_test")]
    if EMULATOR:
        binary = [EMULATOR, "-L", SYSROOT] + binary
    prog = program.Program(binary, LIBDIR, RUN_LIMIT, SDL_VIDEODRIVER="dummy")
    prog.wait_line(1)
    check(prog.mapped_library() != set(), "the installed binary loaded no libSDL")
    check_clean_run(prog)
    check(os.path.isfile(os.path.join(root, "usr/share/man/man1/flicker_test.1.gz")),
          "the man page was not installed")
    data = check_observer(root, out)
    check_help(root)
    check_modules(root)
    check_replays(root, os.path.join(out, "x11-picture.json"), [p["line"] for p in data["passes"]])
    run(*dpkg, "--purge", REPORT, NAME)
    left = [os.path.relpath(os.path.join(d, f), root) for d, _, names in os.walk(root) for f in names
            if not os.path.join(d, f).startswith(admin) and f != "dpkg.log"]
    check(left == [], f"left behind after the purge: {left}")
    for name in (NAME, REPORT):
        known = subprocess.run(["dpkg-query", f"--admindir={admin}", "-W", name], capture_output=True, timeout=60)
        check(known.returncode != 0, f"dpkg still knows {name} after it was purged")
    return data


def own_entry():
    """What the system's package database holds of these packages: their status stanzas and
    their info files, with their digests."""
    stanzas = open(SYSTEM_STATUS).read().split("\n\n")
    mine = [s for s in stanzas for name in (NAME, REPORT) if s.lstrip("\n").startswith(f"Package: {name}\n")]
    info = {path: hashlib.sha256(open(path, "rb").read()).hexdigest() for name in (NAME, REPORT)
            for path in glob.glob(os.path.join("/var/lib/dpkg/info", f"{name}.*"))
            + glob.glob(os.path.join("/var/lib/dpkg/info", f"{name}:*"))}
    return mine, info


def built_installed_purged():
    try:
        with tempfile.TemporaryDirectory() as out:
            run("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out)
            made = {os.path.basename(d).split("_")[0]: d for d in glob.glob(os.path.join(out, "*.deb"))}
            groups.require(sorted(made) == sorted([NAME, REPORT]), f"cpack made {sorted(made.values())}")
            debs = [made[NAME], made[REPORT]]
            tags = [check_lintian(deb) for deb in debs]
            fields = [check_fields(deb, name) for deb, name in zip(debs, (NAME, REPORT))]
            check_files(debs[0], FILES, ["./usr/bin/flicker_test"])
            check_report_files(debs[1])
            check_installable(debs)
            data = install_run_purge(debs, os.path.join(out, "root"), out)
        for deb, field, tag in zip(debs, fields, tags):
            print(f"{os.path.basename(deb)}: Depends: {field['Depends']}; lintian: {tag or 'nothing'}")
        print("installed in a throw-away root: the program ran its ten lines headless; the observer said why it "
              f"made no report headless, and on Xvfb: {' / '.join(p['line'] for p in data['passes'])}; purged")
    except subprocess.CalledProcessError as e:
        groups.require(False, f"{' '.join(e.cmd)}: {e.stdout}{e.stderr}")


def main():
    before = own_entry()
    status = groups.run("package", built_installed_purged)
    if own_entry() != before:
        print(f"FAIL package: the system's package database changed what it holds of {NAME} during the test",
              file=sys.stderr)
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
