#!/usr/bin/env python3
# SPDX-License-Identifier: Zlib
"""scripts/run.sh and scripts/test.sh where they cannot go on: bad arguments, standard output
closed, a build directory they cannot write, no sudo; their help; and builds started together
in one build directory. One group of cases per call.

    scripts.py --list | GROUP
"""
import ctypes
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, CHECKOUT)
from harness import arches  # noqa: E402
from harness.common import host  # noqa: E402
from harness.desktop import xserver  # noqa: E402
from harness.machine import stacks  # noqa: E402
from harness.xcapture import locate, xlib  # noqa: E402
from groups import check, require  # noqa: E402
import groups  # noqa: E402

SCRIPTS = {name: os.path.join(CHECKOUT, "scripts", f"{name}.sh") for name in ("run", "test")}
NOBODY = [shutil.which("setpriv") or "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


class Stubs:
    """A directory of stand-ins, first on PATH, for what setting up and building run: any of
    them run leaves its name in a log."""
    TOOLS = ("apt-get", "sudo", "cmake", "g++", "make", "pkg-config")

    def __init__(self, tmp):
        self.bin, self.log = os.path.join(tmp, "stubs"), os.path.join(tmp, "ran")
        os.makedirs(self.bin)
        for tool in self.TOOLS:
            path = os.path.join(self.bin, tool)
            with open(path, "w") as f:
                f.write(f"#!/bin/sh\necho {tool} >> {self.log}\nexit 1\n")
            os.chmod(path, 0o755)

    def env(self, **more):
        return dict(os.environ, PATH=f"{self.bin}:{os.environ['PATH']}", **more)

    def ran(self):
        return open(self.log).read().split() if os.path.exists(self.log) else []


def run(argv, env, stdout=subprocess.PIPE, **kw):
    return subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                          text=True, timeout=60, **kw)


def refused(what, done, status, want, stubs):
    """done ended with status and one stderr line holding each of want, having set nothing up."""
    check(done.returncode == status and done.stderr.count("\n") == 1 and all(w in done.stderr for w in want)
          and not done.stdout, f"{what}: status {done.returncode}, {done.stdout!r}, {done.stderr!r}")
    check(not stubs.ran(), f"{what}: ran {stubs.ran()} first")


def group_arguments():
    """Every argument is checked before anything is set up; a wrong name is told with the right ones."""
    named = {stack for names in stacks.BY_ARCH.values() for stack in names}  # arches.tsv's
    check(set(stacks.STACKS) == named and set(stacks.LIBRARY_RUNS) == set(stacks.LIBRARIES),
          f"run.sh checks stacks {sorted(named)} and libraries {stacks.LIBRARIES}, the machine runs "
          f"{sorted(stacks.STACKS)} and {sorted(stacks.LIBRARY_RUNS)}")
    cases = [("run", ["--vm", "bogus"], ["unknown stack 'bogus'", *stacks.BY_ARCH[host.native_arch()]]),
             ("run", ["--vm", "vkms", "extra"], ["unexpected argument 'extra'", "usage"]),
             ("run", ["--vm", "--arch", "arm64", "aty128fb"], ["unknown stack 'aty128fb' for arm64: one of vkms"]),
             ("run", ["--vm", "--library", "sdl2"], ["unknown library 'sdl2'", *stacks.LIBRARIES]),
             ("run", ["--vm", "--arch", "sparc"], ["unknown architecture 'sparc'", "arm64"]),
             ("run", ["--arch", "arm64"], ["go with --vm"]),
             ("run", ["--plain", "--vm"], ["--vm with --plain"]),
             ("run", ["--plain", "--json", "out.json"], ["--json", "--plain"]),
             ("run", ["--replay", "/nonexistent/vm-vkms.json"], ["cannot read the record /nonexistent/vm-vkms.json"]),
             ("run", ["--replay"], ["--replay needs a record"]),
             # An empty name is no name, not the checkout's directory nor a file named "".
             ("run", ["--replay", ""], ["--replay needs a record"]),
             ("run", ["--json", ""], ["--json needs a file"]),
             ("run", ["--vm", "--arch", ""], ["--arch needs an architecture"]),
             ("run", ["--vm", "--library", ""], ["--library needs a library"]),
             ("run", ["--bogus"], ["unknown option --bogus"]),
             ("test", ["--bogus"], ["usage"])]
    for script, args, want in cases:
        with tempfile.TemporaryDirectory() as tmp:
            stubs = Stubs(tmp)
            build = os.path.join(tmp, "build")
            done = run([SCRIPTS[script], *args], stubs.env(FLICKER_BUILD_DIR=build))
            refused(f"{script}.sh {' '.join(args)}", done, 2, want, stubs)
            check(not os.path.exists(build), f"{script}.sh {' '.join(args)}: made the build directory")
    # flicker-test-report, from the tree as its installed script calls it, the program a stub.
    report = ("import functools, sys; from harness import command; from harness.common import stopping; "
              "sys.exit(stopping.run(functools.partial(command.main, program=sys.argv[1], shim='libgranted.so'), "
              "sys.argv[2:], 'flicker-test-report'))")
    for args, want in [(["--bogus"], "unrecognized arguments: --bogus"), (["--json"], "argument --json"),
                       (["report.json"], "unrecognized arguments: report.json"),
                       (["--picture"], "argument --picture"), (["--json", ""], "argument --json: an empty name"),
                       (["--picture", ""], "argument --picture: an empty name")]:
        with tempfile.TemporaryDirectory() as tmp:
            stubs = Stubs(tmp)
            program = os.path.join(stubs.bin, "flicker_test")
            with open(program, "w") as f:
                f.write(f"#!/bin/sh\necho flicker_test >> {stubs.log}\n")
            os.chmod(program, 0o755)
            done = run([sys.executable, "-c", report, program, *args], stubs.env(PYTHONPATH=CHECKOUT), cwd=tmp)
            check(done.returncode == 2 and not done.stdout and done.stderr.startswith("usage: flicker-test-report")
                  and want in done.stderr, f"flicker-test-report {' '.join(args)}: status {done.returncode}, "
                                           f"{done.stdout!r}, {done.stderr!r}")
            check(not stubs.ran() and os.listdir(tmp) == ["stubs"], f"flicker-test-report {' '.join(args)}: "
                                                                     f"ran {stubs.ran()}, made {os.listdir(tmp)}")
    # The observers' own command lines, as run.sh and the tests call them; with no program, so
    # that where the name is taken nothing runs (the machine would boot).
    for module, args in [("x11", ["--json", ""]), ("x11", ["--replay", ""]), ("x11", ["--picture", ""]),
                         ("console", ["--json", ""]), ("console", ["--replay", ""]), ("console", ["--timeline", ""]),
                         ("vm", ["--json", ""]), ("vm", ["--picture", ""])]:
        with tempfile.TemporaryDirectory() as tmp:
            done = run([sys.executable, "-m", f"harness.{module}", *args], dict(os.environ, PYTHONPATH=CHECKOUT),
                       cwd=tmp)
            check(done.returncode == 2 and not done.stdout and f"argument {args[0]}: an empty name" in done.stderr
                  and not os.listdir(tmp), f"harness.{module} {args[0]} '': status {done.returncode}, "
                                           f"{done.stdout!r}, {done.stderr!r}, made {os.listdir(tmp)}")


def group_help():
    """--help describes every option of the usage line, on standard output, with status 0."""
    for script, path in SCRIPTS.items():
        for flag in ("--help", "-h"):
            done = run([path, flag], os.environ)
            check(done.returncode == 0 and not done.stderr, f"{script}.sh {flag}: {done.returncode}, {done.stderr!r}")
            usage = re.search(r"^usage: .*(?:\n {10,}\[.*)*", done.stdout, re.M)
            check(usage is not None, f"{script}.sh {flag}: no usage line in {done.stdout!r}")
            options = set(re.findall(r"--[a-z]+", usage[0])) | {"--help"}
            for option in options:
                check(re.search(rf"^ +(?:-\w, )?{option}\b[^\n]* {{2,}}\w", done.stdout, re.M),
                      f"{script}.sh {flag}: {option} not described in {done.stdout!r}")


def group_stdout():
    """Standard output closed or open for reading only: status 1 and one line, before any set-up."""
    for script, args in (("run", []), ("run", ["--help"]), ("run", ["--plain"]), ("run", ["--vm", "bogus"]),
                         ("test", [])):
        for how in (">&-", "1</dev/null"):
            with tempfile.TemporaryDirectory() as tmp:
                stubs = Stubs(tmp)
                done = run(["bash", "-c", f'exec "$@" {how}', "bash", SCRIPTS[script], *args], stubs.env())
                refused(f"{script}.sh {' '.join(args)} {how}", done, 1, ["standard output"], stubs)


def group_build_dir():
    """A build directory this user cannot write: one line naming it and FLICKER_BUILD_DIR, before set-up."""
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)
        # Under a regular file: no one, root neither, can make it.
        with open(os.path.join(tmp, "file"), "w"):
            pass
        cases = [("run", ["--plain"], os.path.join(tmp, "file", "build"), []),
                 ("test", [], os.path.join(tmp, "file", "build"), [])]
        if os.geteuid() == 0:
            # Another user's tree, even one all may write: CMake cannot set its files' times and modes.
            theirs = os.path.join(tmp, "theirs")
            os.makedirs(os.path.join(theirs, "CMakeFiles"))
            open(os.path.join(theirs, "CMakeCache.txt"), "w").close()
            subprocess.run(["chmod", "-R", "a+rwX", theirs], check=True, timeout=30)
            os.chmod(tmp, 0o1777)
            # A copy of the scripts nobody can read, whatever the checkout's place.
            tree = os.path.join(tmp, "tree")
            shutil.copytree(os.path.join(CHECKOUT, "scripts"), os.path.join(tree, "scripts"))
            subprocess.run(["chmod", "-R", "a+rX", tree], check=True, timeout=30)
            cases.append(("run", ["--plain"], theirs, NOBODY))
            # As root in a directory all may write (sticky, as /tmp): nothing another user could
            # have placed or changed is built in or run, and nothing of theirs is written through.
            cases += [("run", ["--plain"], path, []) for path in planted(tmp)]
        for n, (script, args, build, user) in enumerate(cases):
            stubs = Stubs(os.path.join(tmp, f"stubs{n}"))
            path = os.path.join(tree, "scripts", f"{script}.sh") if user else SCRIPTS[script]
            # From a directory that user may enter: a home of mode 0700 (Debian 13's) holds the checkout.
            done = run([*user, path, *args], stubs.env(FLICKER_BUILD_DIR=build, HOME=tmp), cwd=tmp)
            refused(f"{script}.sh {' '.join(args)} in {build}", done, 1, [build, "FLICKER_BUILD_DIR="], stubs)
        if os.geteuid() == 0:
            check(open(os.path.join(tmp, "victim")).read() == "root's\n", "a planted link was written through")
            # Root's own tree, as CMake leaves it (links among its files, whose mode is always 777), is fine.
            built = os.path.join(tmp, "built")
            os.makedirs(built)
            os.symlink("libSDL-1.2.so.0", os.path.join(built, "libSDL-1.2.so"))
            done = run(["bash", "-c", f'. {os.path.join(CHECKOUT, "scripts", "setup.sh")} && check_build_dir {built}'],
                       dict(os.environ), cwd=tmp)
            check(done.returncode == 0 and not done.stderr, f"root's own build directory refused: {done.stderr!r}")


def planted(tmp):
    """Build directories in tmp (mode 1777) that root must refuse, each made as another user
    (nobody) could: theirs with links to root's files in it, a link to root's own tree, root's
    tree holding their program or writable by all, root's tree in a directory all may rename in."""
    victim = os.path.join(tmp, "victim")
    with open(victim, "w") as f:
        f.write("root's\n")

    def own(path, uid=0):
        os.makedirs(path, exist_ok=True)
        os.chown(path, uid, uid)
        return path
    fb = own(os.path.join(tmp, "fb"), 65534)
    for name in ("x11-strip.json.part", "x11-strip.png", ".build.lock", "vm-vkms.json"):
        os.symlink(victim, os.path.join(fb, name))
        os.lchown(os.path.join(fb, name), 65534, 65534)
    roots = own(os.path.join(tmp, "roots"))
    os.symlink(roots, os.path.join(tmp, "link"))
    os.lchown(os.path.join(tmp, "link"), 65534, 65534)
    swapped = own(os.path.join(tmp, "swapped"))
    with open(os.path.join(swapped, "flicker_test"), "w") as f:
        f.write("#!/bin/sh\nid > /tmp/owned\n")
    os.chown(os.path.join(swapped, "flicker_test"), 65534, 65534)
    open_to_all = own(os.path.join(tmp, "open"))
    os.chmod(open_to_all, 0o777)
    loose = own(os.path.join(tmp, "loose"))
    os.chmod(loose, 0o777)  # no sticky bit: anyone may rename what is in it
    return [fb, os.path.join(tmp, "link"), swapped, open_to_all, own(os.path.join(loose, "build"))]


def group_no_sudo():
    """Not root, and no sudo: the packages, and the command to run as root."""
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)
        stubs = Stubs(tmp)
        os.remove(os.path.join(stubs.bin, "sudo"))
        os.symlink(shutil.which("id"), os.path.join(stubs.bin, "id"))
        user = NOBODY if os.geteuid() == 0 else []
        setup = os.path.join(tmp, "setup.sh")
        shutil.copy(os.path.join(CHECKOUT, "scripts", "setup.sh"), setup)
        os.chmod(setup, 0o644)
        done = run([*user, shutil.which("bash"), "-c", f'. {setup} && install_missing g++ libsdl1.2-dev'],
                   dict(os.environ, PATH=stubs.bin))
        refused("install_missing without sudo", done, 1, ["no sudo", "apt-get install g++ libsdl1.2-dev"], stubs)


def group_concurrent():
    """Three builds at once in one fresh build directory: each waits for the one before, all succeed,
    and none warns of the project's own making."""
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, FLICKER_BUILD_DIR=os.path.join(tmp, "build"))
        builds = [subprocess.Popen(["bash", "-c", ". scripts/setup.sh && build OFF"], cwd=CHECKOUT, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True) for _ in range(3)]
        for n, build in enumerate(builds):
            out = build.communicate(timeout=600)[0]
            check(build.returncode == 0, f"build {n}: status {build.returncode}: {out[-2000:]}")
            check("CMake Warning" not in out, f"build {n} warns: {out}")
        binary = os.path.join(tmp, "build", "flicker_test")
        check(os.stat(binary).st_mode & stat.S_IXUSR, f"no {binary}")


def read_arches(table):
    """What the harness, setup.sh and CMake read from table: {reader: its facts, one architecture
    a line}, or {reader: None, reader + " said": its error} where it fails."""
    read = {}
    try:
        read["python"] = "".join(f"{a.debian} {a.triple} {a.processor} {a.flavour} {a.qemu_system} {a.qemu_package} "
                                 f"{a.qemu_user} {','.join(a.stacks)}\n" for a in arches._read(table).values())
    except ValueError as e:
        read["python"], read["python said"] = None, str(e)
    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, "harness"))
        shutil.copyfile(table, os.path.join(tmp, "harness", "arches.tsv"))  # setup.sh reads the checkout's
        script = os.path.join(tmp, "read.cmake")
        with open(script, "w") as f:
            f.write(f"include({CHECKOUT}/cmake/arches.cmake)\nset(ARCHES_TABLE {table})\n"
                    "foreach(a amd64 arm64 armhf)\n  arch_facts(x DEBIAN ${a})\n"
                    "  arch_facts(y PROCESSOR ${x_PROCESSOR})\n"
                    '  message("${y_DEBIAN} ${y_TRIPLE} ${y_PROCESSOR} ${y_QEMU_USER} ${y_STACKS}")\nendforeach()\n')
        for reader, done in (
                ("shell", run(["bash", "-c", f'. {CHECKOUT}/scripts/setup.sh && arches && for a in "${{!TRIPLE[@]}}"; '
                               'do echo "$a ${TRIPLE[$a]} ${KERNEL_FLAVOUR[$a]} ${QEMU_SYSTEM[$a]} ${QEMU_USER[$a]}"; '
                               'done | sort'], env=dict(os.environ), cwd=tmp)),
                ("cmake", run(["cmake", "-P", script], env=dict(os.environ)))):
            ok = done.returncode == 0
            read[reader] = (done.stdout + done.stderr) if ok else None  # CMake's messages go to standard error
            if not ok:
                read[reader + " said"] = done.stderr
    return read


def group_arches():
    """The architectures' table is read by its columns' names: in another order, the harness,
    setup.sh and CMake read the same facts from it; without a column, each says which."""
    with open(arches.TABLE) as f:
        rows = [line.split("\t") for line in f.read().splitlines() if line and not line.startswith("#")]
    want = read_arches(arches.TABLE)
    check("armhf arm-linux-gnueabihf armmp qemu-system-arm:qemu-system-arm qemu-arm-static\n" in (want["shell"] or "")
          and "arm64 aarch64-linux-gnu aarch64 qemu-aarch64-static vkms\n" in (want["cmake"] or ""), f"read {want}")
    triple = rows[0].index("triple")
    tables = {"reversed": ["# a comment"] + ["\t".join(row[::-1]) for row in rows],
              "lacking": ["\t".join(row[:triple] + row[triple + 1:]) for row in rows]}
    with tempfile.TemporaryDirectory() as tmp:
        for name, lines in tables.items():
            with open(os.path.join(tmp, name), "w") as f:
                f.write("\n".join(lines) + "\n")
        got = read_arches(os.path.join(tmp, "reversed"))
        check(got == want, f"with the columns reversed: {got}, want {want}")
        got = read_arches(os.path.join(tmp, "lacking"))
        for reader in ("python", "shell", "cmake"):
            check(got[reader] is None and "triple" in got.get(reader + " said", "").lower(),
                  f"{reader}, without the triple column: {got}")


def observer(module, env, *args, **kw):
    return subprocess.Popen([sys.executable, "-m", module, *args], cwd=CHECKOUT, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def program_env(**more):
    """The real program's environment for the observers; Skip where the build gave none."""
    if not os.environ.get("FLICKER_TEST") or not os.environ.get("GRANTED_SHIM"):
        raise groups.Skip("no FLICKER_TEST and GRANTED_SHIM (run through ctest)")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER")}
    return dict(env, **more)


def group_signal_status():
    """A program killed by signal N: the observers exit 128 + N, as a shell gives it, and say by which."""
    env = program_env(LD_LIBRARY_PATH=os.path.join(os.path.dirname(os.environ.get("GRANTED_SHIM", "")), "..",
                                                   "tests", "stand_in"), SDL_VIDEODRIVER="dummy")
    for number, status in [(11, 139), (6, 134), (9, 137), (15, 143)]:
        for module in ("harness.x11", "harness.console"):
            with tempfile.TemporaryDirectory() as tmp:
                done = observer(module, dict(env, STAND_IN_SIGNAL=str(number)), os.environ["FLICKER_TEST"], "--shim",
                                os.environ["GRANTED_SHIM"], "--json", os.path.join(tmp, "r.json"))
                out, err = done.communicate(timeout=60)
                name = signal.Signals(number).name
                check(done.returncode == status and f"killed by {name} at its start" in out,
                      f"{module}, {name}: status {done.returncode}, want {status}: {out!r} {err!r}")


def watched_run(server, kill_at, tmp):
    """harness.x11 run on server, which is killed where kill_at(line, picture on screen) says; (status, stdout
    lines, stderr, the strip's path)."""
    picture = os.path.join(tmp, "x11-strip.png")
    env = program_env(DISPLAY=server.display)
    run = observer("harness.x11", env, os.environ["FLICKER_TEST"], "--shim", os.environ["GRANTED_SHIM"],
                   "--picture", picture)
    lines, killed = [], False
    try:
        for line in run.stdout:
            lines.append(line.rstrip("\n"))
            if not killed and kill_at(lines[-1], server):
                server.kill()
                killed = True
        err = run.stderr.read()
        run.wait(timeout=60)
    finally:
        run.kill()
        run.wait()
    return run.returncode, lines, err, picture


def shows_picture(server):
    """Polls the screen until the program's picture is on it (the pass's sampler is connected by then)."""
    for _ in range(200):
        if locate.find_picture(xserver.screenshot(server.display)):
            return True
    return False


def group_display_lost():
    """The X server killed mid-pass, or at pass 2's start line: the observer says so after the
    program's lines, with when and in which step, reports the passes from what was sampled (a
    pass cut short said to be), keeps the record whose replay says the same, and exits 1."""
    cases = [("mid-pass", lambda line, server: line == "1..." and shows_picture(server),
              "during pass 1, after its full-screen mode was set", 1),
             ("pass 2's start", lambda line, server: line == groups.MSG2,
              "during pass 2's count-down, before its full-screen mode was set", 1)]
    for name, kill_at, step, passes in cases:
        with tempfile.TemporaryDirectory() as tmp, xserver.xvfb() as server:
            status, lines, err, picture = watched_run(server, kill_at, tmp)
            gone = [n for n, line in enumerate(lines) if line.startswith(f"The X server DISPLAY={server.display} went away")]
            check(status == 1, f"{name}: status {status}, {lines}, {err!r}")
            check(len(gone) == 1 and re.search(rf"went away \d+\.\d s into the run, {step}:", lines[gone[0]])
                  and not any(line.startswith(("Testing", "3...", "Frames")) for line in lines[gone[0]:]),
                  f"{name}: {lines}")
            said = [line for line in lines if line.startswith("Pass ")]
            check(len(said) == passes and (name != "mid-pass" or "cut short" in said[0]), f"{name}: {said}")
            check(err.count("\n") <= 2 and "Traceback" not in err and err.count("X connection") <= 1,
                  f"{name}: the observer's standard error: {err!r}")  # the program's own line alone
            record = os.path.splitext(picture)[0] + ".json"
            if check(os.path.exists(record), f"{name}: no record"):
                again = subprocess.run([sys.executable, "-m", "harness.x11", "--replay", record], cwd=CHECKOUT,
                                       capture_output=True, text=True, timeout=60)
                check(again.stdout.splitlines() == lines[gone[0]:gone[0] + 1 + passes], f"{name}: replayed "
                      f"{again.stdout!r}")


def group_no_reset():
    """The observer's check of the X server holds its connection until told: on an Xvfb that resets
    when its last client leaves, the server does not reset between the check and the program's
    connection (an atom interned before is still there)."""
    x = xlib._xlib()
    x.XInternAtom.restype, x.XInternAtom.argtypes = ctypes.c_ulong, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    with xserver.xvfb(reset=True) as server:
        first = x.XOpenDisplay(server.display.encode())
        require(first, "no connection")
        check(x.XInternAtom(first, b"FLICKER_TEST_MARK", 0), "no atom interned")
        x.XSync(first, 0)
        held = []
        check(xlib.refusal(server.display, held) == "" and len(held) == 1, f"the check refused: {held}")
        x.XCloseDisplay(first)  # the check's connection is the server's only one now
        # A reset follows a last client's leaving at once; the program connects within this.
        for _ in range(10):
            time.sleep(0.1)
            program = x.XOpenDisplay(server.display.encode())
            require(program, "no connection for the program")
            there = x.XInternAtom(program, b"FLICKER_TEST_MARK", 1)
            x.XCloseDisplay(program)
            if not check(there, "the server reset between the check and the program"):
                break
        for h in held:
            h.close()


def group_json_target():
    """--json naming a directory, a dangling link, or a file in a directory gone: one line, status 1, nothing left."""
    kept = os.path.join(CHECKOUT, "tests", "data", "vkms-60hz.json")
    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, "dir"))
        os.symlink(os.path.join(tmp, "nowhere"), os.path.join(tmp, "dangling"))
        cases = [("a directory", os.path.join(tmp, "dir")), ("a dangling link", os.path.join(tmp, "dangling")),
                 ("a directory gone", os.path.join(tmp, "gone", "report.json"))]
        for what, path in cases:
            before = sorted(os.listdir(tmp))
            done = observer("harness.console", dict(os.environ), "--replay", kept, "--json", path)
            out, err = done.communicate(timeout=60)
            check(done.returncode == 1 and err.count("\n") == 1 and path in err and out,
                  f"--json to {what}: status {done.returncode}, {err!r}")
            check(sorted(os.listdir(tmp)) == before and not os.path.exists(os.path.join(tmp, "nowhere"))
                  and os.listdir(os.path.join(tmp, "dir")) == [], f"--json to {what}: left {os.listdir(tmp)}")


if __name__ == "__main__":
    sys.exit(groups.main(groups.of(globals()),
                         sys.argv))
