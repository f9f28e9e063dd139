#!/usr/bin/env python3
# SPDX-License-Identifier: Zlib
"""Runs the real flicker_test binary on a real SDL 1.2 library.

    e2e.py CASE IMPLEMENTATION

CASE is one of CASES below (vm.STACK runs in a virtual machine, on the
original library only); IMPLEMENTATION is original (SDL 1.2.15) or compat
(the SDL2-backed library), each found by what it is (the original fetched
from Debian 12 where the system has none). FLICKER_TEST names the binary, SDL_LIBDIR the
directory of the system's SDL 1.2 library, GRANTED_SHIM the granted-surface shim,
ARTIFACTS where screenshots and strips go, EMULATOR the qemu-user that runs
another architecture's binary (TARGET_BINARY, which the machine runs),
DEB_ARCH that architecture and SYSROOT the sysroot it was built on. Exit status 77 means the
implementation or the virtual machine is not there; under CI that is a
failure instead.
"""
import collections
import contextlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import arches  # noqa: E402
from harness.desktop import program  # noqa: E402
from harness.desktop import sway, wayland, xserver  # noqa: E402
from harness.judge import compositor as shown_by  # noqa: E402
from harness.guest import consolerecord, drm, fillfronts  # noqa: E402
from harness.judge import charts, classifying, composing, elsewhere, files, image, report, shimline, tally, vmreport  # noqa: E402
from harness.judge.fronts import blank as blank_crc, fill_fronts  # noqa: E402
from harness.machine import original, platforms, stacks, vkms_module, vmachine, vmrun  # noqa: E402
from harness.xcapture import modes, watching  # noqa: E402
import readback  # noqa: E402
from runs import LINES, MIN_SAMPLES, RUN_LIMIT, check_clean_run, check_lines  # noqa: E402
import groups  # noqa: E402
from groups import Skip, check, free_display, require  # noqa: E402

BINARY = os.environ.get("FLICKER_TEST", "")  # required: the binary under test, never one found on PATH
TARGET = os.environ.get("TARGET_BINARY", BINARY)  # the binary itself, where BINARY runs it under qemu-user
LIBDIR = os.environ.get("SDL_LIBDIR", "/usr/lib/x86_64-linux-gnu")
ARTIFACTS = os.environ.get("ARTIFACTS", ".")
SHIM = os.environ.get("GRANTED_SHIM", "libgranted.so")
NICED = os.environ.get("NICED", "niced")  # runs a program at a low priority
REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
DOCS = os.path.join(REPO, "docs")
EMULATED = bool(os.environ.get("EMULATOR"))  # the binary is another architecture's, under qemu-user
ARCH = os.environ.get("DEB_ARCH") or None  # that architecture: the virtual machine's too
SYSROOT = os.environ.get("SYSROOT") or None  # what the binary was built on, and the machine runs on
PICTURE = [(0, 299, (0, 0, 0)), (300, 599, (255, 255, 255))]  # upper half black, lower half white


def start(libdir, **env):
    return program.Program(BINARY, libdir, RUN_LIMIT, **env)


def check_library(prog, libdir):
    check(prog.proc.poll() is None, "the program had ended before its first line arrived")
    want = os.path.realpath(os.path.join(libdir, "libSDL-1.2.so.0"))
    got = prog.mapped_library()
    check(got == {want}, f"loaded {got}, want {want}")


def linked_version(libdir, implementation):
    """The library's own version, asked of it: (major, minor, patch); it must be the implementation's."""
    # In a process of its own, whose loader finds what the library links against as the program's does.
    ask = ("import ctypes; v = ctypes.CDLL('libSDL-1.2.so.0').SDL_Linked_Version; "
           "v.restype = ctypes.POINTER(ctypes.c_uint8 * 3); print(*v().contents)")
    said = subprocess.run([sys.executable, "-c", ask], env=program.program_env(libdir), capture_output=True,
                          text=True, timeout=60)
    check(said.returncode == 0, f"SDL_Linked_Version of the library in {libdir}: {said.stderr.strip()}")
    version = tuple(map(int, said.stdout.split()))
    check((version >= shimline.COMPAT_FROM) == (implementation == "compat"),
          f"the {implementation} library in {libdir} is version {'.'.join(map(str, version))}")
    return version


def library_words(libdir, implementation):
    """The pattern of the library as a pass line names it: SDL 1.2's, and beneath the
    SDL2-backed one each layer, SDL2's own or sdl2-compat on SDL3, each with its version."""
    words = re.escape(shimline.short_library(linked_version(libdir, implementation)))
    return words + (r" on (?:sdl2-compat [0-9.]+ on SDL 3\.[0-9.]+|SDL 2\.[0-9.]+)" if implementation == "compat" else "")


# The run's length as this harness measures it (the monotonic clock): 16 s of count-downs
# and passes, and the start. The original library counts its seconds by the wall clock
# (gettimeofday), which the host may step or slew by some milliseconds: a run measured here
# at 15.99 s was whole.
RUN_LENGTH = (15.9, 19)


def case_headless(libdir, implementation):
    prog = start(libdir, SDL_VIDEODRIVER="dummy")
    prog.wait_line(1)
    check_library(prog, libdir)
    elapsed, rates = check_clean_run(prog)
    check(RUN_LENGTH[0] <= elapsed <= RUN_LENGTH[1], f"run took {elapsed:.2f} s, want 16 to 19")
    check_timing([t for t, _ in prog.lines])
    print(f"{implementation} headless: {elapsed:.2f} s; {rates}")


def check_timing(at, late=0.6):
    """The arrival times of the ten lines: each written when the program prints it. A line
    may arrive late on a busy machine, so each is held to the schedule of its pass (the
    message and "3..." at once, a second between numbers) from the line least behind it,
    not to the gap from the one before. On 2 busy cores a sleeping program wakes up to 0.4 s
    late; a program that printed its count-down at once would be 2 s behind."""
    names = ["message", "'3...'", "'2...'", "'1...'"]
    for first in (0, 5):
        schedule = [0, 0, 1, 2]
        start = min(at[first + n] - due for n, due in enumerate(schedule))
        for n, due in enumerate(schedule):
            behind = at[first + n] - start - due
            check(behind <= late, f"count-down not a line a second: {names[n]} {behind:.2f} s behind the others")
        # The last number is followed by its full second, then the 5 s pass; between them the
        # mode is set, which on a busy machine (the SDL2-backed library's renderer) takes seconds.
        after = at[first + 4] - start - schedule[-1]
        check(5.9 <= after <= 8.5, f"rate line {after:.2f} s after '1...' was due, want 6 and the mode's set-up")


def wait_mid_pass(prog, line_before):
    # The pass starts a second after "1..." and lasts five: wait for its middle.
    time.sleep(max(0, prog.wait_line(line_before) + 1 + 2.5 - (time.monotonic() - prog.started)))


def mid_pass_screenshot(display, prog, line_before, pass_name, first_frame_late=False):
    """The screen in the middle of the pass. With first_frame_late, where the picture is not
    there yet, the first screenshot that shows it before the pass ends."""
    wait_mid_pass(prog, line_before)
    shown = [w for w in xserver.windows(display) if w[1] == "flicker_test" and w[4]]
    check(any(w[2:4] == (800, 600) for w in shown), f"no full-screen window during {pass_name}: {shown}")
    shot = xserver.screenshot(display)
    while first_frame_late and readback.row_runs(shot) != PICTURE and len(prog.lines) == line_before:
        shot = xserver.screenshot(display)
    check(len(prog.lines) == line_before, f"{pass_name} ended before the screenshot was taken")
    return shot


def case_x11(libdir, implementation):
    # Under qemu-user the SDL2-backed library's first frame of a mode comes seconds late (its
    # renderer's set-up, emulated), at times after the middle of the pass.
    late = EMULATED and implementation == "compat"
    with xserver.xvfb() as server:
        display = server.display
        prog = start(libdir, SDL_VIDEODRIVER="x11", DISPLAY=display)
        try:
            prog.wait_line(1)
            check_library(prog, libdir)
            images = [mid_pass_screenshot(display, prog, 4, "the single-buffered pass", late)]
            prog.wait_line(8)  # "2..." of the second count-down
            shown = [w for w in xserver.windows(display) if w[4]]
            check(any(w[1] == "flicker_test" and w[2:4] == (100, 100) for w in shown),
                  f"no 100x100 window during the second count-down: {shown}")
            images.append(mid_pass_screenshot(display, prog, 9, "the double-buffered pass", late))
        except BaseException:
            prog.kill()
            raise
        elapsed, rates = check_clean_run(prog)
        for name, shot in zip(("single", "double"), images):
            shot.save(os.path.join(ARTIFACTS, f"screen-{implementation}-{name}.png"))
            check(readback.row_runs(shot) == PICTURE, f"{name}-buffered pass shows {readback.row_runs(shot)}")
        if implementation == "original":
            check_committed("screen-mid-pass.png", os.path.join(ARTIFACTS, "screen-original-single.png"),
                            lambda img: readback.row_runs(img) == readback.row_runs(images[0]), "is not what the screen showed")
        left = xserver.windows(display)
        check(left == [], f"windows left after the run: {left}")
    print(f"{implementation} x11: {elapsed:.2f} s; {rates}")


@contextlib.contextmanager
def desktop(size, manager, depth=24, more=()):
    """A private Xvfb of that size and depth (and more screens of those sizes), with openbox
    managing its windows if manager is set."""
    with xserver.xvfb(size=f"{size}x{depth}", more=more) as server:
        wm = None
        if manager:
            if shutil.which("openbox") is None:
                raise Skip("no openbox (apt-get install openbox)")
            wm = subprocess.Popen(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=server.display),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if wm:
                wait_for_manager(server.display)
            yield server
        finally:
            if wm:
                wm.kill()
                wm.wait()


def report_run(libdir, strip_path, display, **env):
    """python3 -m harness.x11 on display, the program at a low priority: on a busy machine
    the X server and the sampler keep the processor they need for the samples these cases ask
    for, and the program's own rate is not what they check. Its Program, finished."""
    prog = program.Program([sys.executable, "-m", "harness.x11", NICED, "--shim", SHIM, "--picture", strip_path],
                           libdir, RUN_LIMIT, DISPLAY=display, PYTHONPATH=REPO,
                           NICED_PROGRAM=os.path.abspath(BINARY), **env)
    return prog, prog.finish()


def check_replay(lines, picture, command, again, cwd=REPO, env=None):
    """The run's last line says where its record is, beside its picture; command with the
    record after it prints the report's lines again and redraws the picture at again."""
    kept = files.record_file(picture)
    check(lines[-1] == f"{report.RECORD_LINE}: {kept}", f"last line {lines[-1]!r}")
    shown = readback.strip_kinds(image.load(os.path.join(cwd, picture)))
    done = subprocess.run(command + [kept], cwd=cwd, env=env, capture_output=True, text=True, timeout=60)
    said = [line for line in lines[10:-1] if not line.startswith(charts.STRIP_LINE)]
    check(done.returncode == 0 and done.stdout.splitlines() == said + [f"{charts.STRIP_LINE}: {again}"],
          f"replayed {kept}: {done.stdout!r} {done.stderr[-2000:]!r}, the run said {said}")
    check(readback.strip_kinds(image.load(os.path.join(cwd, again))) == shown, "the replay's strip shows other samples")


def report_end(lines, picture):
    """The report's lines but the last, which says where the run's record is kept."""
    check(lines and lines[-1] == f"{report.RECORD_LINE}: {files.record_file(picture)}", f"last line {lines[-1:]!r}")
    return lines[:-1]


def wait_for_manager(display, timeout=15):
    """Until a window manager has claimed the screen (it sets _NET_SUPPORTING_WM_CHECK on the root)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        props = subprocess.run(["xprop", "-root", "-display", display, "_NET_SUPPORTING_WM_CHECK"],
                               capture_output=True, text=True, timeout=timeout).stdout
        if "window id" in props:
            return
        time.sleep(0.05)  # polling an X property: there is no process or line to wait on
    require(False, f"no window manager on {display} after {timeout} s")


# Cases whose outcome under qemu-user says nothing about the program, by architecture, and why:
# they skip there, also under CI.
CANNOT_EMULATE = {
    ("x11", "compat", "armhf"): "under qemu-arm the SDL2-backed library's full-screen window on X shows pass 1's "
                                "frames seconds late and pass 2's never (the screen stays black while the pass "
                                "draws, with SDL2's OpenGL and its software renderer alike)",
}


STILL_SUMMARY = rf"the screen showed {re.escape(tally.STILL)}, in all (\d+) screen samples"
PLACE = r"The picture was on screen (\d) of the X server's (\d)(?:, not on screen \d, the one DISPLAY names)?\."


def x11_report(size="800x600", manager=False, depth=24, more=()):
    """The run a person starts on an X desktop: the program's ten lines as it prints them,
    then a line per pass saying where SDL drew, what it was granted and what the screen
    showed, and the strip; on a screen of that size and depth, with or without a window
    manager; with more screens, DISPLAY names the last and each line says where the picture was."""
    def case(libdir, implementation):
        name = f"x11-report-{implementation}-{size}x{depth}{'-wm' if manager else ''}{len(more) * '-screen'}"
        strip_path = os.path.join(ARTIFACTS, f"{name}.png")
        with desktop(size, manager, depth, more) as server:
            prog, (status, elapsed, lines, stderr) = report_run(
                libdir, strip_path, server.display + (f".{len(more)}" if more else ""))
        check(status == 0 and stderr == "", f"exit status {status}, stderr {stderr!r}")
        check_lines(lines[:10])
        check_timing([t for t, _ in prog.lines[:10]])
        check(len(lines) == 14, f"after the ten lines: {lines[10:]}")
        granted = r"SWSURFACE\|FULLSCREEN(?:\|PREALLOC)?"
        lib = library_words(libdir, implementation)
        # The SDL2-backed library on a larger screen with nobody to make its window full screen
        # shows its first pass misplaced in the window, one frame unchanging, and said so.
        # The same with more screens than one, where the program's is not the first: under load
        # its first pass was shown so too.
        misplaced = implementation == "compat" and (size != "800x600" or bool(more)) and not manager
        for n, (line, kind) in enumerate(zip(lines[10:12], ("single", "double")), 1):
            found = re.fullmatch(rf"Pass {n} \({kind}-buffered, {lib}, SDL driver x11, granted {granted}\): (?:0 of (\d+) "
                                 rf"screen samples showed a frame being drawn \(0\.0 %\)|{STILL_SUMMARY})\."
                                 rf"( {PLACE})?(?: The [^.]*, the mode change, (?:are|is) not counted\.)? "
                                 rf"{re.escape(report.SOFTWARE)}", line)
            # Where the picture is not found, every sample looks everywhere: fewer of them.
            check(found is not None and int(found[1] or found[2]) >= (MIN_SAMPLES // 2 if misplaced else MIN_SAMPLES)
                  and (found[1] or misplaced and n == 1), f"report line {line!r}")
            # On several screens, where the picture was found: SDL's choice, said.
            check((found[1] is None or bool(found[3]) == bool(more)) and (not found[3] or found[5] == "2"),
                  f"report line {line!r}")
        check(lines[12] == f"{charts.STRIP_LINE}: {strip_path}", f"strip line {lines[12]!r}")
        again = os.path.splitext(strip_path)[0] + "-again.png"
        check_replay(lines, strip_path, [sys.executable, "-m", "harness.x11", "--picture", again, "--replay"], again)
        kinds = readback.strip_kinds(image.load(strip_path))
        want = [classifying.PICTURE]
        check(all(k in want or misplaced and n == 0 for n, line in enumerate(kinds) for k in line),
              f"the strip shows {kinds}")
        print(f"{implementation} on {size}x{depth}{' with a window manager' if manager else ''}"
              f"{f' and {len(more)} more screens' if more else ''}: {lines[10]} / {lines[11]}")
    return case


def case_small_report(libdir, implementation):
    """A screen smaller than the mode: the original refuses the mode, and the report says no
    pass was made; the SDL2-backed library shows its picture scaled, or one unchanging frame
    that is not it, or its window partly off the screen, and none is reported as a frame being drawn."""
    strip_path = os.path.join(ARTIFACTS, f"x11-report-640-{implementation}.png")  # each its own record
    with desktop("640x480", False) as server:
        prog, (status, elapsed, lines, stderr) = report_run(libdir, strip_path, server.display)
    lines = report_end(lines, strip_path)
    if implementation == "original":
        check(status == 1 and lines[:4] == LINES[:4], f"exit status {status}, lines {lines}")
        check(lines[-1] == "No report of what the screen showed: the program made no full-screen pass.",
              f"last line {lines[-1]!r}")
        print(f"original on 640x480: {lines[-1]}")
        return
    check(status == 0 and stderr == "", f"exit status {status}, stderr {stderr!r}")
    check_lines(lines[:10])
    for n, line in enumerate(lines[10:12], 1):
        found = re.match(rf"Pass {n} \([^)]*\): (?:0 of (\d+) screen samples showed a frame being drawn \(0\.0 %\)"
                         rf"(?:, \d+ the whole picture and \d+ the picture partly off the screen)?|{STILL_SUMMARY})\.", line)
        check(found is not None and int(found[1] or found[2]) >= MIN_SAMPLES and "Yet" not in line,
              f"report line {line!r}")
    print(f"compat on 640x480: {lines[10]} / {lines[11]}")


def case_edges_report(libdir, implementation):
    """A screen less tall than the mode, 1024 × 576: the SDL2-backed library centres its 800 ×
    600 window on it, at (112, −12), 24 of its rows off the screen, and the samples that show
    it are counted as the picture partly off the screen, never as the whole picture."""
    strip_path = os.path.join(ARTIFACTS, "x11-report-1024x576.png")
    with desktop("1024x576", False) as server:
        prog, (status, elapsed, lines, stderr) = report_run(libdir, strip_path, server.display)
    lines = report_end(lines, strip_path)
    check(status == 0 and stderr == "", f"exit status {status}, stderr {stderr!r}")
    check_lines(lines[:10])
    edge = re.escape("The program's window, 800 × 600 at (112, −12), ran past the edges of the 1024 × 576 screen: "
                     "24 of its 600 rows were off it.")
    # Its first pass is shown misplaced in the window, as on any larger screen with no window manager.
    for n, line in enumerate(lines[10:12], 1):
        found = re.match(rf"Pass {n} \([^)]*\): (?:0 of (\d+) screen samples showed a frame being drawn \(0\.0 %\), "
                         rf"0 the whole picture and (\d+) {re.escape(tally.PARTLY_WORDS)}\. {edge} |"
                         rf"{STILL_SUMMARY}\.)", line)
        # Pass 1 may also catch the misplaced frame and, once, the picture partly off: whatever
        # it shows, nothing in it is a frame being drawn.
        first = n == 1 and (found and found[3] or re.match(r"Pass 1 \([^)]*\): 0 of \d+ screen samples showed a "
                                                           r"frame being drawn \(0\.0 %\),", line) and "Yet" not in line)
        check(found is not None and found[1] is not None and found[1] == found[2] and int(found[1]) >= MIN_SAMPLES
              and "the screen says nothing about this pass" in line or bool(first), f"report line {line!r}")
    print(f"compat on 1024x576: {lines[10]} / {lines[11]}")


def cookie_file(path):
    """An authority file of one new MIT-MAGIC-COOKIE-1 for every display (FamilyWild)."""
    fields = (b"", b"", b"MIT-MAGIC-COOKIE-1", os.urandom(16))
    with open(path, "wb") as f:
        f.write((0xffff).to_bytes(2, "big") + b"".join(len(v).to_bytes(2, "big") + v for v in fields))


# SDL 3 takes its offscreen or dummy driver only when asked, where SDL 2 fell back to one: beneath
# sdl2-compat, SDL_Init fails where nothing else would draw, and the shim's line names the layers.
NO_VIDEO = re.compile(r"sdl12-compat 1\.2\.\d+ on sdl2-compat 2\.\d+\.\d+ on SDL 3\.\d+\.\d+ said "
                      rf'"{shimline.NO_DEVICE}"')


def sdl3_failure(grants):
    """SDL_Init's failure (shimline.Failure) where the shim's lines of a run name SDL 3 as the
    layer that draws; None elsewhere, where SDL falls back to a driver of its own."""
    failure = shimline.init_failure(grants)
    sdl = failure and failure.layers and failure.layers[-1]
    return failure if sdl and sdl.name == "SDL" and sdl.version[0] >= 3 else None


def check_no_video(status, stderr, last, display, refused):
    """SDL_Init failed with no driver to use: the program's status and reason, and the report
    naming the display's refusal and SDL's reason, not a screen."""
    check(status == 1 and stderr.endswith(f"flicker_test: couldn't initialize SDL video: {shimline.NO_DEVICE}\n"),
          f"exit status {status}, stderr {stderr!r}")
    said = (f"the X display DISPLAY={re.escape(display)} {re.escape(refused)}, and SDL found no other "
            if display else "SDL found no ") + rf"video driver it could use \({NO_VIDEO.pattern}\)"
    check(re.fullmatch(f"No report of what the screen showed: {said}\\.", last) is not None, f"last line {last!r}")


def record_grants(picture):
    """The shim's lines in the run's record kept beside picture."""
    with open(files.record_file(picture)) as f:
        return [text for _, text in json.load(f)["grants"]]


def case_refused_display(libdir, implementation):
    """The X server answers but refuses this cookie: the report names the refusal, and the
    program runs all the same wherever SDL can draw (on SDL 3, nowhere: it says so)."""
    with tempfile.TemporaryDirectory() as tmp:
        good, bad = os.path.join(tmp, "server"), os.path.join(tmp, "client")
        for path in (good, bad):
            cookie_file(path)
        with xserver.xvfb(auth=good) as server:
            prog, (status, elapsed, lines, stderr) = report_run(libdir, os.path.join(tmp, "strip.png"),
                                                                server.display, XAUTHORITY=bad)
        lines = report_end(lines, os.path.join(tmp, "strip.png"))
        failure = sdl3_failure(record_grants(os.path.join(tmp, "strip.png")))
    refused = "refused the connection (Invalid MIT-MAGIC-COOKIE-1 key)"
    check(stderr.startswith(f"The X server DISPLAY={server.display} {refused}: the program runs anyway"),
          f"standard error: {stderr!r}")
    if failure and implementation == "compat":
        check_no_video(status, stderr, lines[-1], server.display, refused)
    else:
        check(status == 0, f"exit status {status}, stderr {stderr!r}")
        check(lines[-1].startswith("No report of what the screen showed: SDL drew ")
              and lines[-1].endswith(f", not on the X display DISPLAY={server.display}, which {refused}."),
              f"last line {lines[-1]!r}")
    print(f"{implementation}: {lines[-1]}")


def case_stale_display(libdir, implementation):
    """DISPLAY names an X server that does not answer: the program runs all the same, and the
    report says where SDL drew instead, claiming nothing about a screen."""
    display, picture = free_display(), os.path.join(ARTIFACTS, f"stale-{implementation}.png")
    # The runs' locks of its own: the other library's case may take the same free number.
    with tempfile.TemporaryDirectory() as runtime:
        prog = program.Program([sys.executable, "-m", "harness.x11", BINARY, "--shim", SHIM, "--picture", picture],
                               libdir, RUN_LIMIT, DISPLAY=display, PYTHONPATH=REPO, XDG_RUNTIME_DIR=runtime)
        status, elapsed, lines, stderr = prog.finish()
    lines = report_end(lines, picture)
    check(stderr.startswith(f"The X server DISPLAY={display} does not answer"), f"standard error: {stderr!r}")
    if sdl3_failure(record_grants(picture)) and implementation == "compat":
        check_no_video(status, stderr, lines[-1], display, "does not answer")
        passes = [line for line in lines if line.startswith("Pass ")]
        check(passes == [], f"pass lines {passes}")
        print(f"{implementation}: {lines[-1]}")
        return
    check(status == 0, f"exit status {status}, stderr {stderr!r}")
    where = "as text in this terminal" if implementation == "original" else "into memory only, on no screen"
    check(lines[-1] == f"No report of what the screen showed: SDL drew {where}, not on the X display "
                       f"DISPLAY={display}, which does not answer.", f"last line {lines[-1]!r}")
    passes = [line for line in lines if line.startswith("Pass ")]
    check(len(passes) == 2 and all(line.endswith("no screen samples: SDL did not draw on the screen being watched.")
                                   for line in passes), f"pass lines {passes}")
    print(f"{implementation}: {passes[0]} / {lines[-1]}")


def case_shared_display(libdir, implementation):
    """A second run on a display that a first is watching waits for it, and says so: each
    samples its own program, the verdicts hold, and both records are kept whole."""
    with xserver.xvfb(size="1024x768x24") as server, tempfile.TemporaryDirectory() as tmp:
        runtime = os.path.join(tmp, "runtime")
        os.mkdir(runtime, 0o700)
        env = dict(os.environ, DISPLAY=server.display, LD_LIBRARY_PATH=libdir, XDG_RUNTIME_DIR=runtime)
        pictures = [os.path.join(tmp, f"{name}.png") for name in ("first", "second")]
        first = harness_run("x11", [BINARY, "--shim", SHIM, "--picture", pictures[0]], env)
        try:
            out = [first_line(first.stdout)]  # the program runs: the display is the first run's
            second = harness_run("x11", [BINARY, "--shim", SHIM, "--picture", pictures[1]], env)
            try:
                rest, err = first.communicate(timeout=RUN_LIMIT)
                runs = [(first, out[0] + rest, err), (second, *second.communicate(timeout=RUN_LIMIT))]
            finally:
                second.kill()
                second.wait()
        finally:
            first.kill()
            first.wait()
        said = [f"Another run of flicker_test is watching DISPLAY={server.display} (pid {first.pid}): this run "
                "waits for it to end.\n", ""]
        for n, ((run, out, err), picture) in enumerate(zip(runs, pictures)):
            lines = out.splitlines()
            check(run.returncode == 0 and err == said[1 - n], f"run {n + 1}: status {run.returncode}, said {err!r}")
            check_lines(lines[:10])
            for line in lines[10:12]:
                found = re.match(r"Pass \d \([^)]*\): 0 of (\d+) screen samples showed a frame being drawn", line)
                check(found is not None and int(found[1]) >= MIN_SAMPLES and "Yet" not in line,
                      f"run {n + 1}: report line {line!r}")
            again = os.path.join(tmp, f"again-{n}.png")
            check_replay(lines, picture, [sys.executable, "-m", "harness.x11", "--picture", again, "--replay"], again)
    print(f"{implementation}: {said[0].strip()}")


def first_line(stream):
    """The first line of a child's output, read a byte at a time: what follows is left in the
    pipe for communicate(), which reads the pipe itself, not the stream's buffer."""
    line = b""
    while not line.endswith(b"\n"):
        byte = os.read(stream.fileno(), 1)
        if not byte:
            break
        line += byte
    return line.decode()


@contextlib.contextmanager
def unanswering_server(display):
    """A socket where the X server display would listen that takes connections and never
    answers them; yields the list of its connections, held open on this side until the end."""
    path = f"/tmp/.X11-unix/X{display[1:]}"
    if not os.path.isdir(os.path.dirname(path)):
        os.mkdir(os.path.dirname(path))
        os.chmod(os.path.dirname(path), 0o1777)  # as X makes it, for every user's servers
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    listener.listen(8)
    taken = []

    def take():
        with contextlib.suppress(OSError):
            while True:
                taken.append(listener.accept()[0])
    threading.Thread(target=take, daemon=True).start()
    try:
        yield taken
    finally:
        listener.close()
        os.remove(path)
        for conn in taken:
            conn.close()


def case_unanswered_display(libdir, implementation):
    """An X server that takes the connection and never answers: the program, stuck in SDL's
    connection, is stopped at the limit said first (FLICKER_X_LIMIT, small here), one line and
    status 1, and none of its connections is left open."""
    display = free_display()
    env = dict(os.environ, DISPLAY=display, LD_LIBRARY_PATH=libdir, FLICKER_X_LIMIT="2")
    with unanswering_server(display) as taken, tempfile.TemporaryDirectory() as tmp:
        run = harness_run("x11", [BINARY, "--shim", SHIM, "--picture", os.path.join(tmp, "strip.png")], env)
        try:
            out, err = run.communicate(timeout=60)  # the probe's 20 s, and the 2
        finally:
            run.kill()
            run.wait()
        check(not os.listdir(tmp), f"left {os.listdir(tmp)}")
        want = [f"The X server DISPLAY={display} does not answer: the program runs anyway, and SDL draws wherever "
                "it can; it is stopped if it has not ended in 2 s.",
                f"flicker_test had not ended 2 s after its start (the X server DISPLAY={display} does not answer): "
                "it was stopped, and nothing is reported."]
        check(run.returncode == 1 and out == "" and err.splitlines() == want,
              f"status {run.returncode}, {out!r}, said {err!r}")
        # The probe's connection and the program's: each closed by its end, the program killed.
        check(len(taken) >= 2, f"{len(taken)} connections")
        for conn in taken:
            conn.settimeout(5)
            check(closed_by_peer(conn), "a connection left open: its process is still running")
    print(f"{implementation}: {err.splitlines()[-1]}")


def closed_by_peer(conn):
    """Whether the other end of conn has closed it, all it sent read."""
    with contextlib.suppress(OSError):
        while conn.recv(65536):
            pass
        return True
    return False


# On a Wayland desktop: the SDL video driver of each road to the compositor, what the library
# may print on standard error there (SDL2's libdecor, where it finds no decoration plugin), and
# whether libdecor gets an empty plugin directory. SDL2's own driver runs both undecorated and
# with the machine's plugins, whatever they are: with Debian 12's cairo plugin the program
# dies at the window's change of size, and only the report of that can be held to.
WAYLAND_ROUTES = {
    "xwayland": ("x11", [], False),
    "wayland": ("wayland", ["Couldn't open plugin directory: No such file or directory",
                            "No plugins found, falling back on no decorations"], True),
    "libdecor": ("wayland", ["No plugins found, falling back on no decorations"], False),
}
# What Mesa says where SDL 3 (Debian 14) tries an EGL renderer on a compositor that offers no GPU,
# before it draws in software; and GTK's image loader in libdecor's GTK plugin, without bwrap.
WAYLAND_NOISE = [r"", r"libEGL warning: .*", r"MESA: error: ZINK: failed to choose pdev",
                 r"WARNING: Glycin running without sandbox\. .*"]


@contextlib.contextmanager
def route_env(route):
    """The program's environment for the route: an empty plugin directory for libdecor where
    the route runs undecorated."""
    with tempfile.TemporaryDirectory() as plugins:
        yield {"LIBDECOR_PLUGIN_DIR": plugins} if WAYLAND_ROUTES[route][2] else {}


def died_of_libdecor(status, env, what):
    """Whether a run of the libdecor route died of a signal (status as Python gives it) with
    libdecor's cairo plugin there, the one death this route allows."""
    if status == 0:
        return False
    check(status < 0 and watching.libdecor_cairo(env) is not None,
          f"{what}: exit status {status} without libdecor's cairo plugin to blame")
    print(f"{what}: killed by {signal.Signals(-status).name}, with {watching.libdecor_cairo(env)}")
    return True


def wayland_case(route):
    """On weston, through Xwayland or SDL2's own Wayland driver: the ten lines on time, a
    software surface for each pass, and what the compositor shows, sampled at random moments:
    the whole picture scaled to the output every time (below the panel, which lies over a
    window the shell did not make full screen)."""
    def case(libdir, implementation):
        driver, known, _ = WAYLAND_ROUTES[route]
        if wayland.missing():
            raise Skip(wayland.missing())
        with wayland.desktop() as desk, tempfile.TemporaryDirectory() as tmp, route_env(route) as env:
            log = os.path.join(tmp, "granted")
            prog = start(libdir, SDL_VIDEODRIVER=driver, LD_PRELOAD=os.path.abspath(SHIM), GRANTED_LOG=log,
                         **desk.env(), **env)
            sampler = desk.sampler(prog.started, watching.PACE)
            try:
                wait_mid_pass(prog, 4)
                shot = desk.grab()
                status, elapsed, lines, stderr = prog.finish()
            finally:
                samples = sampler.stop()
            with open(log) as f:
                grants = [g for g in map(shimline.full_screen_grant, f.read().splitlines()) if g]
            if route == "libdecor" and died_of_libdecor(status, program.program_env(libdir, **env), route):
                check(shot.size == wayland.OUTPUT, "no screen grabbed mid-pass")
                return
        check(status == 0, f"exit status {status}, stderr {stderr!r}")
        check(all(line in known or driver == "wayland" and any(re.fullmatch(p, line) for p in WAYLAND_NOISE)
                  for line in stderr.splitlines()), f"standard error: {stderr!r}")
        check_lines(lines)
        check(RUN_LENGTH[0] <= elapsed <= RUN_LENGTH[1], f"run took {elapsed:.2f} s, want 16 to 19")
        at = [t for t, _ in prog.lines]
        check_timing(at)
        check([(g.driver, g.version) for g in grants] == [(driver, linked_version(libdir, implementation))] * 2,
              f"granted {grants}")
        for n, grant in enumerate(grants, 1):
            # The mode is set a second after "1...", and the rate line ends the pass. The shell
            # shows the window as it maps it, decorated, until it has made it full screen: a
            # busy machine draws that out past the switch of an X server. The mode change lasts
            # till the first whole picture, a second at most, and shows no frame being drawn. A
            # black screen there is the window just mapped, before its first frame, though it is
            # also a frame between its two fills.
            begin, end = at[5 * n - 2] + 1, at[5 * n - 1]
            first = next((s.asked for s in samples if begin <= s.asked <= end and s.kind == classifying.PICTURE), end)
            shown = max(begin, min(first, begin + 1))
            changing = [s.kind for s in samples if begin <= s.asked < shown
                        and s.thumbnail.convert("L").getextrema() != (0, 0)]
            check(classifying.FLICKER not in changing, f"pass {n}: a frame being drawn in the mode change: {changing}")
            p = tally.Pass.of(grant.flags, samples, shown, end, tally.SWITCH)
            check(not grant.flags & shimline.HWSURFACE, f"pass {n} granted {shimline.describe(grant.flags)}")
            check(len(p.samples) >= MIN_SAMPLES and p.count(classifying.PICTURE) == len(p.samples),
                  f"pass {n}: {p.summary() or 'no samples'}")
            places = {s.box for s in p.samples}
            check(places == {(0, 0) + wayland.OUTPUT}, f"pass {n}: the picture was found at {places}")
            print(f"{implementation} through {route}, pass {n}: granted {shimline.describe(grant.flags)}; "
                  f"{p.summary()}; {lines[5 * n - 1]}")
        hidden = shot.copy()
        hidden.paste(classifying.BLACK, (0, 0, wayland.OUTPUT[0], wayland.PANEL))
        hidden = classifying.hide_pointer(hidden, wayland.POINTER)
        check(shot.size == wayland.OUTPUT and classifying.classify(hidden, 0, 2) == classifying.PICTURE,
              "mid-pass, the compositor showed no whole picture")
        produced = os.path.join(ARTIFACTS, f"wayland-{implementation}-{route}.png")
        shot.save(produced)
        if (implementation, route) == ("original", "xwayland"):
            check_committed("wayland-mid-pass.png", produced,
                            lambda img: img.size == shot.size and same_halves(img.crop((0, wayland.PANEL) + img.size),
                                                                              hidden.crop((0, wayland.PANEL) + shot.size)),
                            "is not what weston showed")
    return case


def same_halves(a, b, blend=2):
    """Whether two screens show the black and the white rows at the same places, but for the
    blend rows between them that a compositor's scaling may or may not make (weston 14 does)."""
    def halves(img):
        return [r for r in readback.row_runs(img) if r[2] in (classifying.BLACK, classifying.WHITE)]
    ha, hb = halves(a), halves(b)
    return len(ha) == len(hb) and all(ra[2] == rb[2] and abs(ra[0] - rb[0]) <= blend and abs(ra[1] - rb[1]) <= blend
                                      for ra, rb in zip(ha, hb))


# The compositors the report reads the output of: weston where it draws it (nested in Xvfb),
# sway through wlroots' screencopy protocol.
COMPOSITORS = {"weston": (wayland, lambda desk: shown_by.sampled("weston", desk.outer)),
               "sway": (sway, lambda desk: shown_by.sampled("sway"))}


def wayland_run(route, on="weston"):
    """scripts/run.sh as a person on that desktop starts it: the ten lines, then a report of what
    the compositor composed, sampled where it draws its output or through screencopy, by either
    road to it."""
    def case(libdir, implementation):
        driver, known, _ = WAYLAND_ROUTES[route]
        fixture, sampled = COMPOSITORS[on]
        if fixture.missing():
            raise Skip(fixture.missing())
        with fixture.desktop() as desk, tempfile.TemporaryDirectory() as tree, route_env(route) as env:
            # A tree of its own: run.sh builds in the tree's build/, not the one under test (nor
            # the FLICKER_BUILD_DIR it may be in).
            shutil.copytree(REPO, tree, dirs_exist_ok=True,
                            ignore=lambda d, names: [n for n in names if n in (".git",) or n.startswith("build")])
            prog = program.Program([os.path.join(tree, "scripts", "run.sh")], libdir, RUN_LIMIT + 60,
                                   SDL_VIDEODRIVER=driver, FLICKER_BUILD_DIR="", **desk.env(), **env)
            status, elapsed, lines, stderr = prog.finish()
            if status == 0:
                # run.sh --replay of the run's record says the same, and draws the strip again where the run did.
                check_replay(lines, "build/x11-strip.png", [os.path.join(tree, "scripts", "run.sh"), "--replay"],
                             "build/x11-strip.png", tree, dict(os.environ, FLICKER_BUILD_DIR=""))
                kept = os.path.join(tree, "build", "x11-strip.json")
                with open(kept) as f:
                    layers = shimline.layers_of(json.load(f)["passes"][0].get("layers"))
                shutil.copyfile(kept, os.path.join(ARTIFACTS, f"wayland-run-{on}-{implementation}-{route}.json"))
            env = program.program_env(libdir, SDL_VIDEODRIVER=driver, **env)
        # The harness exits with the program's status, which a shell takes modulo 256.
        if route == "libdecor" and died_of_libdecor(128 - status if status > 128 else status, env, route):
            return check_death_report(lines, env)
        check(status == 0, f"exit status {status}, stderr {stderr[-2000:]!r}")
        check_lines(lines[:10])
        check_timing([t for t, _ in prog.lines[:10]])
        # The layers beneath as the run's record has them, SDL2's version its own library's.
        which = shimline.library(linked_version(libdir, implementation), layers)
        check(bool(layers) == (implementation == "compat"), f"the layers beneath SDL 1.2: {layers}")
        # Both roads are sampled where the compositor's output is read, as screen samples.
        said = elsewhere.desktop(driver, desk.env(), which, sampled(desk))
        lib = library_words(libdir, implementation)
        placed = r"at 1024 × 768, scaled ×1\.28 from the program's 800 × 600, filling its 1024 × 768 output"
        if (on, driver) == ("sway", "wayland"):
            # Now and then sway shows SDL2's surface at its own size for most of a pass before
            # it scales it to the output; either is what it showed, and said so.
            placed = rf"(?:{placed}|at 800 × 600, at the program's own size, in its 1024 × 768 output, with the rest of " \
                     r"the output around it)"
        for n, line in enumerate(lines[10:12], 1):
            found = re.fullmatch(rf"Pass {n} \(\w+-buffered, {lib}, SDL driver {driver}, granted SWSURFACE\|FULLSCREEN"
                                 rf"(?:\|PREALLOC)?\): 0 of (\d+) screen samples showed a frame being drawn "
                                 rf"\(0\.0 %\)\. {on} showed the picture {placed}\. (?:The [\w ]+ screen samples?, the mode change, (?:is|are) "
                                 rf"not counted\. )?{re.escape(report.SOFTWARE)}", line)
            check(found is not None and int(found[1]) >= MIN_SAMPLES, f"report line {line!r}")
        check(lines[12:14] == [said, f"{charts.STRIP_LINE}: build/x11-strip.png"], f"after the pass lines: {lines[12:]}")
        check(all(" 0 of 0 " not in line for line in lines), "a report of 0 of 0 samples")
        print(f"{implementation} through {route} on {on}: " + " / ".join(lines[10:]))
    return case


def check_death_report(lines, env):
    """After the lines the program printed, the report says how it died and in which step, then
    libdecor's part and the ways round it, then the passes that ended."""
    printed = next(i for i, line in enumerate(lines) if line.startswith("flicker_test was killed by "))
    check_lines(lines[:printed], prefix=True)
    check(re.fullmatch(r"flicker_test was killed by SIG[A-Z]+ (at|during|on) .+\.", lines[printed]) is not None,
          f"the death said as {lines[printed]!r}")
    check(lines[printed + 1] == elsewhere.libdecor_death("wayland", watching.libdecor_cairo(env)), f"after the death: {lines[printed + 1]!r}")
    rates = sum(map(shimline.is_rate_line, lines[:printed]))
    passes = [line for line in lines[printed + 2:] if line.startswith("Pass ")]
    check(len(passes) == rates, f"{rates} passes ended, but the report has {passes}")
    print("the report: " + " / ".join(lines[printed:]))


def case_console_no_report(libdir, implementation):
    """Where the console observer can make no report, the bare program runs as it is and one
    line after its ten says why."""
    prog = program.Program([sys.executable, "-m", "harness.console", BINARY, "--shim", SHIM], libdir, RUN_LIMIT,
                           SDL_VIDEODRIVER="dummy", PYTHONPATH=REPO)
    status, elapsed, lines, stderr = prog.finish()
    check(status == 0 and stderr == "", f"exit status {status}, stderr {stderr!r}")
    check_lines(lines[:10])
    why = "No report of what the screen showed: SDL_VIDEODRIVER=dummy does not draw on this console's framebuffer."
    check(lines[10:] == [why], f"after the ten lines: {lines[10:]}")
    print(f"{implementation}: {lines[10]}")


def case_fallback_report(libdir, implementation):
    """flicker-test-report with no display, no console it can watch and no driver asked for:
    SDL falls back to a driver of its own choice (caca or aalib for the original, offscreen or
    dummy for the SDL2-backed one here), and that driver, named by the shim, is the reason
    given, not the console's CRCs. SDL 3 beneath falls back to none: its failure is the reason."""
    if os.geteuid() == 0 and os.path.isdir(drm.DRI):
        raise Skip(f"{drm.DRI} is there: the console observer would watch this machine's display")
    env = {k: v for k, v in program.program_env(libdir, PYTHONPATH=REPO).items() if k != "WAYLAND_DISPLAY"}
    run = ("import sys; from harness import command; from harness.common import stopping; "
           "sys.exit(stopping.run(lambda a: command.main(a, sys.argv[1], sys.argv[2]), sys.argv[3:], 'report'))")
    with tempfile.TemporaryDirectory() as tmp:
        kept = os.path.join(tmp, "report.json")
        done = subprocess.run([sys.executable, "-c", run, BINARY, os.path.abspath(SHIM), "--json", kept], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=RUN_LIMIT)
        data = json.load(open(kept)) if os.path.isfile(kept) else {}
    last = done.stdout.splitlines()[-1:]
    failed = data.get("init_failed")
    layers = failed and failed["layers"]
    if implementation == "compat" and layers and layers[-1]["library"] == "SDL" and layers[-1]["version"][:2] == "3.":
        # The report's status is the program's, which could not start.
        check_no_video(done.returncode, done.stderr, last[0] if last else "", "", "")
        check(failed["error"] == shimline.NO_DEVICE and data.get("unavailable") == (last[0].split(": ", 1)[1][:-1]
              if last else None), f"the JSON: {data}")
        print(f"{implementation}: {last[0]}")
        return
    found = re.fullmatch(r"No report of what the screen showed: SDL drew with its (\w+) driver \([^)]*\), "
                         r"which no observer watches\.", last[0]) if last else None
    check(done.returncode == 0, f"exit status {done.returncode}, stderr {done.stderr[-2000:]!r}")
    fallbacks = {"original": ("caca", "aalib"), "compat": ("offscreen", "dummy")}[implementation]
    check(found is not None and found[1] in fallbacks, f"last line {last!r}")
    check(data.get("unavailable") == (last[0].split(": ", 1)[1][:-1] if found else None),
          f"the JSON's reason: {data.get('unavailable')!r}")
    check(sum(map(shimline.is_rate_line, done.stdout.splitlines())) == 2, f"standard output {done.stdout[-3000:]!r}")
    print(f"{implementation}: {last[0]}")


def display_killed(when):
    """The X server killed in a pass or a count-down: the run must end on its own as soon as
    it next uses the display, with a failure status, a reason on standard error and the
    lines so far intact."""
    def case(libdir, implementation):
        with xserver.xvfb() as server:
            prog = start(libdir, SDL_VIDEODRIVER="x11", DISPLAY=server.display)
            try:
                if when == "pass":
                    wait_mid_pass(prog, 4)
                else:
                    prog.wait_line(2)  # "3...": before any mode is set
                printed = len(prog.lines)
                server.kill()
                killed = time.monotonic() - prog.started
            except BaseException:
                prog.kill()
                raise
            status, elapsed, lines, stderr = prog.finish()
        # As soon as it next used the display (a frame of the pass, or the mode request after the
        # count-down): before that pass could end, with no rate line after the kill, however slow this host.
        after = lines[printed:]
        check(not any(shimline.is_rate_line(line) for line in after),
              f"ran on {elapsed - killed:.1f} s after the X server was killed, printing {after}")
        check(status == 1, f"exit status {status} with the display gone, want Xlib's 1")
        check(stderr.strip() != "", "nothing on standard error")
        check(len(lines) >= printed, f"lost lines: {printed} printed before the kill, {len(lines)} after")
        check_lines(lines, prefix=True)
        print(f"{implementation}: status {status} {elapsed - killed:.2f} s after the kill; "
              f"{len(lines)} lines; stderr {stderr.strip()!r}")
    return case


def case_small_screen(libdir, implementation):
    """A screen smaller than the mode: the original refuses it, the SDL2-backed one scales."""
    with xserver.xvfb(size="640x480x24") as server:
        prog = start(libdir, SDL_VIDEODRIVER="x11", DISPLAY=server.display)
        if implementation == "compat":
            elapsed, rates = check_clean_run(prog)
            print(f"compat on 640x480: {elapsed:.2f} s; {rates}")
            return
        status, elapsed, lines, stderr = prog.finish()
    check(status == 1, f"exit status {status}, want 1")
    check(lines == LINES[:4], f"standard output: {lines}")
    check(re.fullmatch(r"flicker_test: couldn't set 800x600x32 full-screen single-buffered hardware video mode: "
                       r"\S.*\n", stderr) is not None, f"standard error: {stderr!r}")
    print(f"original on 640x480: {stderr.strip()}")


def steady(first, second):
    """A software surface copied whole at each flip: the screen never shows a frame being drawn."""
    return second.count(classifying.FLICKER) == 0 or f"pass 2 flickered in {second.count(classifying.FLICKER)} samples"


def every_other_frame(first, second):
    """The display stays on the first page whatever the flip pans to (QEMU before 11.0), so
    the program draws in view every other frame: about half of pass 1's flicker."""
    ratio = second.flicker_share() / first.flicker_share()
    return 0.2 <= ratio <= 0.8 or (
        f"pass 2 flickered in {100 * second.flicker_share():.1f} % of samples, pass 1 in "
        f"{100 * first.flicker_share():.1f} %: a ratio of {ratio:.2f}, want about one half")


def copied_out(first, second):
    """The kernel copies the pages from a shadow to the screen on its own schedule and shows
    no flip, so frames being drawn reach the screen."""
    return second.count(classifying.FLICKER) > 0 or "pass 2 never flickered"


def qemu_version():
    out = subprocess.run(["qemu-system-x86_64", "--version"], capture_output=True, text=True, timeout=30).stdout
    found = re.search(r"version (\d+)\.(\d+)", out)
    return (int(found[1]), int(found[2])) if found else (0, 0)


def rage128():
    """QEMU 11.0 made the Rage 128 follow the pan (CRTC_OFFSET): steady from then on."""
    return steady if qemu_version() >= (11, 0) else every_other_frame


# What each stack grants the two full-screen requests, in the bits that decide
# whether the fills land in visible memory, and what pass 2 must show (chosen when
# the test runs, since that can depend on the emulator).
HW, DOUBLE = shimline.HWSURFACE, shimline.DOUBLEBUF
MODE = shimline.WIDTH, shimline.HEIGHT  # the program's picture
VM_STACKS = {
    "aty128fb": (HW, HW | DOUBLE, rage128),
    "vesafb": (HW, 0, lambda: steady),  # no panning: a software surface
    "bochs-drm": (HW, HW | DOUBLE, lambda: copied_out),
}


def vm_case(stack):
    def case(libdir, implementation):
        single, double, claim = VM_STACKS[stack]
        pass2 = claim()
        with vmachine.Machine(stack, BINARY, libdir, SHIM) as machine:
            status, lines, stderr, granted = machine.finish()
            passes = machine.passes()
        check(machine.proc.returncode is not None and not os.path.exists(machine.tmp),
              "the machine's process or temporary directory outlived it")
        check(status == 0, f"exit status {status}, stderr {stderr!r}")
        check(stderr == "", f"standard error: {stderr!r}")
        check_lines(lines)
        require(len(passes) == 2, f"granted {granted}")
        for n, (p, want) in enumerate(zip(passes, (single, double)), 1):
            got = p.granted & (HW | DOUBLE)
            check(got == want, f"pass {n} was granted {p.granted:#010x}, want the bits {want:#x} of {HW | DOUBLE:#x}")
            check(len(p.samples) >= MIN_SAMPLES, f"pass {n}: only {len(p.samples)} samples")
            print(f"{stack} pass {n}: granted {shimline.describe(p.granted)}; {p.summary()}; {lines[5 * n - 1]}")
        first, second = passes
        # Both the whole picture and the lower half caught black: the fills land in visible memory, in order.
        check(first.count(classifying.PICTURE) > 0 and first.count(classifying.FLICKER) > 0,
              f"pass 1 showed {first.count(classifying.PICTURE)} whole pictures and {first.count(classifying.FLICKER)} flickers")
        verdict = pass2(first, second)
        check(verdict is True, verdict)
        # The report says what the granted surface means, and where this display contradicts it.
        said = report.pass_line(2, second)
        check((report.contradiction(second) != "") == (second.count(classifying.FLICKER) > 0)
              and said.endswith(report.contradiction(second)), f"the report says {said!r}")
        produced = os.path.join(ARTIFACTS, f"vm-{stack}.png")
        charts.strip(passes, vmreport.strip_where(vmrun.where(stack), passes)).save(produced)
        check_committed(f"vm-{stack}.png", produced, lambda img: strip_agrees(img, passes, pass2),
                        "does not show what this run saw")
    return case


MIN_COMPOSITIONS = 40  # pass 2's whole pictures must be this many looks at the screen, at least


def vkms_case(stack):
    """The display that flips: pass 1 is caught mid-draw, pass 2 shows the whole picture at
    every refresh vkms composes and draws no faster than the refresh; the report the host
    makes of the guest's record says so, in its lines and its JSON alike. How many refreshes
    vkms composes is the host's speed, the benchmark's to measure. On a larger console SDL
    grants pass 2 no double buffer: it only has to be reported."""
    def case(libdir, implementation):
        if implementation == "compat":
            return kmsdrm_case(stack, libdir)
        size = stacks.STACKS[stack].crc
        with vmachine.Machine(stack, TARGET, libdir, SHIM, say=print, arch=ARCH, root=SYSROOT,
                              **stacks.LIBRARY_RUNS["original"]) as machine:
            status, lines, stderr, granted = machine.finish()
            record, passes = machine.record(), machine.passes()
        check(machine.proc.returncode is not None and not os.path.exists(machine.tmp),
              "the machine's process or temporary directory outlived it")
        check(status == 0, f"exit status {status}, stderr {stderr!r}")
        check(stderr == "", f"standard error: {stderr!r}")
        check_lines(lines)
        require(record is not None, f"no record from the guest: {machine.console[-5:]}")
        with open(os.path.join(ARTIFACTS, f"vm-{stack}-record.json"), "w") as f:
            json.dump(record, f)  # for whoever has to find out why a run failed
        require("unavailable" not in record, f"the guest could not watch: {record.get('unavailable')}")
        require(len(passes) == 2, f"granted {granted}")
        first, second = passes
        wants = (HW, HW | DOUBLE) if size == MODE else (HW, 0)
        for n, (p, want) in enumerate(zip(passes, wants), 1):
            check(p.granted & (HW | DOUBLE) == want, f"pass {n} was granted {p.granted:#010x}, want the bits {want:#x}")
            print(f"{stack} pass {n}: {report.pass_line(n, p)}; {lines[5 * n - 1]}")
        # The CRCs follow from the picture: what was measured must be what vkms computes for it,
        fronts = fill_fronts(size)
        check(record["reference"] == fronts.whole,
              f"the picture measured {record['reference']}, but vkms gives the whole picture {fronts.whole}")
        # and every frame pass 1 showed is either whole or the picture at some fill front, but
        # for a frame of the mode change that is neither (0x36483e3d at 800 x 600, in the kept
        # records too), which under load falls on the pass's first counted refresh: 1 in 51;
        # and but for the refreshes whose composition the kernel preempted midway (a
        # preemptible kernel, Linux 7.2's), which may mix moments of the drawing: the report says how many.
        found = composing.mixed(record, first.start - 1, first.end)
        require(found is not None, "the record does not say whether vkms's composer was preempted")
        snapshots = [s for s in first.samples if s.asked not in found[2]]
        others = sum(s.kind == classifying.OTHER for s in snapshots)
        check(others <= len(first.samples) // 10,
              f"pass 1 showed {others} frames that are neither whole nor being drawn, in compositions not "
              f"preempted: {first.summary()}")
        kinds = {s.kind for s in snapshots}
        check(len(snapshots) < 10 or {classifying.PICTURE, classifying.FLICKER} <= kinds,
              f"pass 1, of {len(snapshots)} snapshots: {first.summary()}")
        said = " ".join(record.report_lines(passes))
        check(not found[1] or f"preempted vkms's composer for the program in the middle of {found[1]} of its {found[0]}" in said,
              f"the report does not say that {found[1]} of pass 1's compositions were preempted: {said}")
        check_counts(record, passes)
        check_console_back(record, passes)
        # vkms composes every refresh of both passes for its CRC, in the kernel's workers.
        costs = record.processor()
        check(len(costs) == 2 and all(c and 0 < c["workers"] < 1 for c in costs), f"the processor's shares: {costs}")
        # vkms composed on the first processor alone; the program drew pass 1 there, beside it, and
        # pass 2 on the second, from its grant to its rate line.
        cpus = [r["cpus"] for r in record["processor"]]
        check(record["composer"] == [0] and cpus == [[0], [0], [1], [1]],
              f"vkms composed on {record['composer']}, the program ran on {cpus} (grant and rate line of each pass)")
        if size != MODE:
            return
        check(second.count(classifying.FLICKER) == 0 and second.count(classifying.OTHER) == 0, f"pass 2: {second.summary()}")
        check(second.shown() >= MIN_COMPOSITIONS, f"pass 2: only {second.shown()} composed refreshes")
        rate, refresh = float(lines[9].split()[-1]), record.refresh_rate()
        # A frame waits for the refresh; the last may start at the bound and end a refresh later.
        check(rate <= refresh + 2 / 5, f"pass 2 drew {rate} frames/s on a display refreshed {refresh:.3f} times a second")
        name = f"vm-vkms{'-' + ARCH if ARCH else ''}.png"
        produced = os.path.join(ARTIFACTS, name)
        record["where"] = vmrun.where(stack, ARCH)
        charts.timeline(passes, record.where(passes)).save(produced)
        if found[1]:
            print(f"pass 1's compositions preempted: {found[1]} of {found[0]}; the committed timeline is of snapshots")
            return
        check_committed(name, produced, lambda img: timeline_agrees(img, passes), "does not show what this run saw")
    return case


def check_counts(record, passes):
    """Each pass's counts are its record's entries, one a refresh of its window, and the lines
    agree with the JSON made from the same passes."""
    said, data = record.report_lines(passes), record.data(passes, 0, "vm")
    for n, (p, d) in enumerate(zip(passes, data["passes"]), 1):
        window = [e for e in record["entries"] if p.start <= e[1] <= p.end]
        first, last = p.skipped
        check(len(p.samples) + first + last == len(window) and len(window) <= p.refreshes,
              f"pass {n}: {len(p.samples)} counted and {first} + {last} left out, but {len(window)} entries in "
              f"{p.refreshes} refreshes")
        check(d["line"] in said and d["samples"] == len(p.samples) and sum(d["counts"].values()) == len(p.samples),
              f"pass {n}: the JSON {d} is not the line")


def check_console_back(record, passes):
    """After the program the record says what the display showed (on vkms the console is its
    own CRC, from the framebuffer the observer put back, not a blank screen's), and the report
    says the same: the console back, or that it did not come back and what the observer did.
    Whether the library gives the console back is the run's to report, not this test's to
    require: the original library on fbcon leaves it on its second page in some runs."""
    back = record.get("console_back")
    require(back is not None, "the record says nothing of the display after the program")
    check(back.get("console_crc") != blank_crc(tuple(record["screen"])), f"the console is a blank screen: {back}")
    came = "console" in (back["left"], back["then"])
    said = [line for line in record.report_lines(passes) if line.startswith("After the program")]
    agrees = (said and said[0].startswith("After the program, the display showed the console again")
              or "and then it showed the console" in said[0]) if came else \
        (said and "the console did not come back" in said[0] and "then it showed the console" not in said[0])
    check(bool(agrees), f"the report says {said}, the record {back}")
    print(f"after the program: {said[0] if said else None}")


def aided_run(libdir, aid, kept):
    """The original library on vkms with a test aid of the guest's (aid, its variable) set:
    (status, stderr, the guest's record, its passes), the record kept as ARTIFACTS/kept; the
    guest must have watched both passes."""
    lacks = platforms.missing("vkms", ARCH, SYSROOT)
    if lacks:
        raise Skip(f"no virtual machine here: {lacks}")
    with vmachine.Machine("vkms", TARGET, libdir, SHIM, say=print, arch=ARCH, root=SYSROOT,
                          env=(f"{aid}=1",), **stacks.LIBRARY_RUNS["original"]) as machine:
        status, lines, stderr, granted = machine.finish()
        record, passes = machine.record(), machine.passes()
    check_lines(lines)
    require(record is not None, f"no record from the guest: {machine.console[-5:]}")
    with open(os.path.join(ARTIFACTS, kept), "w") as f:
        json.dump(record, f)
    require("unavailable" not in record, f"the guest could not watch: {record.get('unavailable')}")
    require(len(passes) == 2, f"granted {granted}")
    return status, stderr, record, passes


def case_vm_measured(libdir, implementation):
    """vkms judged as a display whose CRCs cannot be computed (FLICKER_CRC_UNKNOWN=1, as on a
    board): the black screen and the picture measured in the first count-down are the CRCs vkms
    gives them; judged by those alone, each refresh is what vkms's own judgement of the same
    record makes it, but for what vkms cannot place, a frame being drawn here; the report says
    what a frame being drawn means there."""
    status, stderr, record, passes = aided_run(libdir, drm.UNKNOWN, "vm-vkms-measured-record.json")
    check(status == 0, f"exit status {status}, stderr {stderr!r}")
    screen, fronts = tuple(record["screen"]), fill_fronts(tuple(record["screen"]))
    check(record["vkms"] is True and record["computable"] is False, f"vkms {record['vkms']}, computable "
          f"{record.get('computable')}")
    check(record.get("black") == blank_crc(screen) and record["reference"] == fronts.whole,
          f"measured: black {record.get('black')} ({record.get('black_unavailable')}), picture {record['reference']}; "
          f"vkms gives {blank_crc(screen)} and {fronts.whole}")
    # In refreshes: the first line, when each settled, the first mode request's return.
    first_line, grant = record["lines"][0], record["grants"][0]
    print(f"count-down: first line at refresh {first_line[2]}, black settled at {record['black_settled']}, the picture "
          f"at {record['settled']}, the first grant at {grant[2]} ({record.refresh_rate():.1f} Hz)")
    computed = consolerecord.Record(record, computable=True).passes()
    first, second = passes
    check(second.count(classifying.FLICKER) == 0, f"pass 2: {second.summary()}")
    check(first.count(classifying.PICTURE) > 0 and first.count(classifying.FLICKER) > 0, f"pass 1: {first.summary()}")
    # Refresh by refresh, the classes of vkms's own judgement, but for what it cannot place (a
    # composition that read the rows while the fills moved, a mixture of fronts): with neither
    # the picture's CRC nor the black screen's, that is a frame being drawn here.
    for n, (p, q) in enumerate(zip(passes, computed), 1):
        ours, its = ({s.asked: s for s in x.samples} for x in (p, q))
        wrong = [(at, s.kind, its[at].kind) for at, s in ours.items() if at in its and s.kind != (
            classifying.FLICKER if its[at].kind == classifying.OTHER and its[at].crc not in (fronts.whole, record["black"])
            else its[at].kind)]
        apart = [(at, (ours.get(at) or its.get(at)).kind) for at in set(ours) ^ set(its)
                 if at not in its or its[at].kind != classifying.OTHER]
        check(not wrong and not apart, f"pass {n}: {p.summary()}, where vkms's judgement says {q.summary()}: "
              f"(refresh, here, vkms's) {wrong[:5]}, counted by one alone {apart[:5]}")
    said, data = record.report_lines(passes), record.data(passes, 0, "vm")
    meant = [line for line in said if "cannot be computed" in line]
    check(len(meant) == 1 and "any other CRC as a frame being drawn" in meant[0] and meant[0] in data["notes"],
          f"the report does not say what a frame being drawn means: {said}")
    check(data["crcs"] == {"computed": False, "picture": fronts.whole, "black": blank_crc(screen)}, f"{data['crcs']}")
    check_counts(record, passes)
    check_console_back(record, passes)
    for n, p in enumerate(passes, 1):
        print(f"measured pass {n}: {report.pass_line(n, p)}")
    print(meant[0] if meant else "")


def case_vm_second_page(libdir, implementation):
    """The display left on fbdev's second page while fbdev says it is on the first, as the
    original library leaves it where its last flip showed that page (drm.STRANDED): a pan
    from there falls outside the framebuffer, and the observer gives the console back all the
    same, says how, and the program's run is its own."""
    status, stderr, record, passes = aided_run(libdir, drm.STRANDED, "vm-vkms-second-page-record.json")
    check(status == 0 and stderr == "", f"exit status {status}, stderr {stderr!r}")
    back = record.get("console_back") or {}
    check(back.get("left") not in (None, "console") and back.get("then") == "console" and "failed" not in back
          and back.get("given_back") == ["framebuffer", "realign"], f"the console was not given back: {back}")
    data = record.data(passes, 0, "vm")
    check(data.get("console_back", {}).get("came_back") is True, f"the JSON says {data.get('console_back')}")
    check_console_back(record, passes)


def kmsdrm_case(stack, libdir):
    """The SDL2-backed library through SDL2's KMSDRM driver: both passes get a software surface,
    copied into buffers that are flipped, so every composition of both passes shows the whole
    picture, and no pass draws faster than the display refreshes."""
    check(stacks.STACKS[stack].crc == MODE, f"the SDL2-backed library is proven on vkms at 800x600, not {stack}")
    with vmachine.Machine(stack, TARGET, libdir, SHIM, say=print, arch=ARCH, root=SYSROOT,
                    **stacks.LIBRARY_RUNS["compat"]) as machine:
        status, lines, stderr, granted = machine.finish()
        record, passes = machine.record(), machine.passes()
    check(status == 0, f"exit status {status}, stderr {stderr!r}")
    check_lines(lines)
    require(record is not None, f"no record from the guest: {machine.console[-5:]}")
    with open(os.path.join(ARTIFACTS, f"vm-{stack}-compat-record.json"), "w") as f:
        json.dump(record, f)
    require("unavailable" not in record, f"the guest could not watch: {record.get('unavailable')}")
    check(record["reference"] == fill_fronts().whole, f"the picture measured {record['reference']}")
    require(len(passes) == 2, f"granted {granted}")
    check_counts(record, passes)
    check_console_back(record, passes)
    for n, p in enumerate(passes, 1):
        print(f"{stack} compat pass {n}: {report.pass_line(n, p)}; {lines[5 * n - 1]}")
        check(p.driver.lower() == "kmsdrm", f"pass {n} drew through {p.driver}")
        check(not p.granted & HW and report.meaning(p.granted, p.driver) == report.FLIPPED,
              f"pass {n} was granted {shimline.describe(p.granted)}")
        check(p.count(classifying.FLICKER) == 0 and p.count(classifying.OTHER) == 0, f"pass {n}: {p.summary()}")
        # Enough for a verdict: how many refreshes the mode change took, and vkms composed, is
        # this host's speed (on 2 loaded cores pass 2's mode change took 20 of its 51).
        check(p.shown() >= MIN_SAMPLES, f"pass {n}: only {p.shown()} refreshes showed the picture")
        # Each flip waits for a refresh; the last may start at the bound and end a refresh later.
        check(p.fps <= p.refresh + 2 / 5, f"pass {n} drew {p.fps} frames/s on a {p.refresh:.1f} Hz display")


def timeline_agrees(img, passes):
    """A timeline shows only kinds seen in each pass, pass 1 both, pass 2 whole pictures only."""
    lines = [set(kinds) for kinds in readback.timeline_kinds(img)]
    return (len(lines) == 2 and all(kinds <= {s.kind for s in p.samples} for kinds, p in zip(lines, passes))
            and lines[0] == {classifying.PICTURE, classifying.FLICKER} and lines[1] == {classifying.PICTURE})


def strip_agrees(img, passes, pass2):
    """Each line of a strip shows only kinds of sample seen in its pass, and what the test asserts of it:
    pass 1 flickering beside whole pictures, pass 2 flickering or not."""
    lines = [set(kinds) for kinds in readback.strip_kinds(img)]
    return (all(kinds <= p.shown_kinds() for kinds, p in zip(lines, passes))
            and {classifying.PICTURE, classifying.FLICKER} <= lines[0]
            and (classifying.FLICKER in lines[1]) == (pass2 is not steady))


def check_committed(name, produced, agrees, what):
    """A picture the README shows must be what this test sees."""
    path = os.path.join(DOCS, name)
    require(os.path.isfile(path), f"{path} is missing: copy {produced} there")
    check(agrees(image.load(path)), f"{path} {what}; this run's is {produced}")


def failure_case(**env):
    def case(libdir, implementation):
        prog = start(libdir, **env)
        status, elapsed, lines, stderr = prog.finish()
        check(status == 1, f"exit status {status}, want 1")
        check(lines == [], f"standard output: {lines}")
        check(re.fullmatch(r"flicker_test: couldn't initialize SDL video: \S.*\n", stderr) is not None,
              f"standard error: {stderr!r}")
        check(elapsed < 2, f"took {elapsed:.2f} s to fail")
        print(f"{implementation}: {stderr.strip()} ({elapsed:.2f} s)")
    return case


def descendants(pid):
    """The processes pid started, and theirs."""
    children = {}
    for stat in os.listdir("/proc"):
        if stat.isdigit():
            try:
                fields = open(f"/proc/{stat}/stat").read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            children.setdefault(int(fields[1]), []).append(int(stat))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def gone_soon(pids, seconds=3):
    """The pids still alive seconds after (none, at once where all are gone)."""
    deadline = time.monotonic() + seconds
    while True:
        alive = [p for p in pids if os.path.exists(f"/proc/{p}") and
                 open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()[0] != "Z"]
        if not alive or time.monotonic() > deadline:
            return alive
        time.sleep(0.05)


def harness_run(module, args, env, stdout=subprocess.PIPE, preexec_fn=None):
    return subprocess.Popen([sys.executable, "-m", f"harness.{module}", *args], cwd=REPO, env=env, stdout=stdout,
                            stderr=subprocess.PIPE, text=True, preexec_fn=preexec_fn)


def stopped_case(signum):
    """The X run stopped by a signal mid-run: one line, the shell's status for it, and
    nothing it started left (the program, which the library keeps from ending on SIGINT or
    SIGTERM, above all)."""
    def case(libdir, implementation):
        with xserver.xvfb() as server, tempfile.TemporaryDirectory() as picture:
            env = dict(os.environ, DISPLAY=server.display, LD_LIBRARY_PATH=libdir)
            run = harness_run("x11", [BINARY, "--shim", SHIM, "--picture", os.path.join(picture, "strip.png")], env)
            for line in run.stdout:  # until the first pass starts
                if line.strip() == "1...":
                    break
            started = descendants(run.pid)
            check(started, "the harness started nothing")
            run.send_signal(signum)
            _, err = run.communicate(timeout=10)
            check(run.returncode == 128 + signum, f"status {run.returncode}, want {128 + signum}")
            want = f"interrupted: {signal.Signals(signum).name} (the run was stopped, and what it had started with it)\n"
            check(err == want, f"standard error: {err!r}")
            left = gone_soon(started)
            check(not left, f"still running 3 s after: {left}")
            print(f"{implementation}: {err.strip()}, status {run.returncode}; stopped: {started}")
    return case


def case_mode_given_back(libdir, implementation):
    """Ctrl+C in pass 1 on a real Xorg at 1920 × 1080: the program is killed before SDL_Quit
    can set the mode back, so the observer does, and says so where the mode had changed (the
    original switches it through XF86VidMode; sdl12-compat scales instead)."""
    if os.geteuid() != 0 or shutil.which("Xorg") is None or not os.path.isdir("/usr/lib/xorg/modules/drivers") \
            or "dummy_drv.so" not in os.listdir("/usr/lib/xorg/modules/drivers"):
        raise Skip("a real Xorg needs root, Xorg and its dummy driver (apt-get install xserver-xorg-video-dummy)")
    with xserver.xorg_dummy() as server, tempfile.TemporaryDirectory() as picture:
        before = modes.taken(server.display)
        require(before is not None and modes.size(before) == "1920 × 1080", f"Xorg's mode at the start: {before}")
        env = dict(os.environ, DISPLAY=server.display, LD_LIBRARY_PATH=libdir)
        run = harness_run("x11", [BINARY, "--shim", SHIM, "--picture", os.path.join(picture, "strip.png")], env)
        for line in run.stdout:  # until pass 1's count-down ends, then until the mode is set
            if line.strip() == "1...":
                break
        deadline = time.monotonic() + 2.5
        while modes.size(modes.taken(server.display)) == "1920 × 1080" and time.monotonic() < deadline:
            time.sleep(0.05)  # polling the server: no line says when the library has set the mode
        mid = modes.size(modes.taken(server.display))
        run.send_signal(signal.SIGINT)
        _, err = run.communicate(timeout=20)
        after = modes.taken(server.display)
    check(run.returncode == 130, f"status {run.returncode}")
    check(implementation == "compat" or mid == "800 × 600", f"the original left the mode at {mid} in pass 1")
    said = "" if mid == "1920 × 1080" else \
        f"The display's mode was {mid} after the program was stopped: set back to 1920 × 1080\n"
    check(err == said + "interrupted: SIGINT (the run was stopped, and what it had started with it)\n",
          f"standard error: {err!r}")
    check(after == before, f"the mode after the run: {after}, before it {before}")
    print(f"{implementation}: {mid} in pass 1, {modes.size(after)} after; {err.strip()}")


def output_case(how):
    """Standard output closed, or unwritable (a full device): status 1 and one line."""
    def case(libdir, implementation):
        with xserver.xvfb() as server, tempfile.TemporaryDirectory() as picture, open("/dev/full", "w") as full:
            env = dict(os.environ, DISPLAY=server.display, LD_LIBRARY_PATH=libdir)
            run = harness_run("x11", [BINARY, "--shim", SHIM, "--picture", os.path.join(picture, "strip.png")], env,
                              stdout=full if how == "full" else subprocess.DEVNULL,
                              preexec_fn=(lambda: os.close(1)) if how == "closed" else None)
            _, err = run.communicate(timeout=RUN_LIMIT)
            started = descendants(run.pid)
        said = {"closed": "standard output is closed: nothing could be reported",
                "full": "couldn't write to standard output: No space left on device"}[how]
        check(run.returncode == 1, f"status {run.returncode}, want 1")
        check(err == f"flicker_test on the X display: {said}\n", f"standard error: {err!r}")
        check(not started, f"left running: {started}")
        print(f"{implementation}: {err.strip()}")
    return case


def case_vm_stopped(libdir, implementation):
    """The one virtual machine of these: a truncated vkms.ko in a copy of the cache is built
    again, with a line saying why, the boot says where it is and under which accelerator (KVM
    tried where /dev/kvm is open, and where it hangs, as here, TCG after a line saying so and
    noted in the cache), and SIGTERM during the boot ends the run with one line, QEMU and the
    machine's temporary directory gone, the cache holding the new module and no half-made entry."""
    lacks = platforms.missing("vkms", ARCH, SYSROOT)
    if lacks:
        raise Skip(f"no virtual machine here: {lacks}")
    guest = platforms.Guest.of(ARCH, SYSROOT)
    with tempfile.TemporaryDirectory() as home, tempfile.TemporaryDirectory() as picture:
        env = dict(os.environ, XDG_CACHE_HOME=home, LD_LIBRARY_PATH=libdir, FLICKER_ACCEL="kvm")
        os.environ["XDG_CACHE_HOME"] = home
        try:
            path = vkms_module.cached(guest.kernel)
            fronts = fillfronts.fronts_file(MODE)
            hung, (accels, _) = vmachine.kvm_hung_mark(), vmachine.accelerators(guest)
        finally:
            del os.environ["XDG_CACHE_HOME"]
        real = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                            os.path.relpath(path, home))
        os.makedirs(os.path.dirname(path))
        if os.path.isfile(real):
            shutil.copyfile(real, path)
            for extra in (".sha256",):
                if os.path.isfile(real + extra):
                    shutil.copyfile(real + extra, path + extra)
            with open(path, "r+b") as f:
                f.truncate(os.path.getsize(path) // 2)
        else:
            open(path, "wb").close()
        run = harness_run("vm", [TARGET, "--shim", SHIM, "--picture", os.path.join(picture, "vm.png")], env)
        said = []
        for line in run.stderr:
            said.append(line)
            if line.startswith("The guest's init runs"):
                break
        qemu = [p for p in descendants(run.pid) if "qemu" in open(f"/proc/{p}/comm").read()]
        require(len(qemu) == 1, f"QEMU processes {qemu}; said {said}")
        initrd = open(f"/proc/{qemu[0]}/cmdline").read().split("\0")
        tmp = os.path.dirname(initrd[initrd.index("-initrd") + 1])
        run.send_signal(signal.SIGTERM)
        out, err = run.communicate(timeout=10)
        check(any(line.startswith(f"{path}: ") and line.endswith(": building it again\n") for line in said),
              f"the damaged module not said: {said}")
        check(any(line.startswith("Built vkms.ko in ") for line in said), f"no build said: {said}")
        check(run.returncode == 128 + signal.SIGTERM, f"status {run.returncode}")
        check(err == "interrupted: SIGTERM (the run was stopped, and what it had started with it)\n",
              f"standard error after the signal: {err!r}")
        check(not gone_soon(qemu), "QEMU outlived the run by 3 s")
        boot = next((line for line in said if line.startswith("Booting a virtual machine")), "")
        check(f") under {accels[0].upper()}" in boot, f"the boot line {boot!r}, want {accels}")
        fell = f"KVM did not boot the guest: no line from its kernel within {vmachine.KVM_WAIT} s; going on under TCG\n" \
            in said
        check(initrd[initrd.index("-accel") + 1] == ("tcg" if fell or accels == ["tcg"] else "kvm")
              and fell == os.path.exists(hung), f"QEMU ran {initrd}, after {said}")
        check(not os.path.exists(tmp), f"{tmp} outlived the run")
        check(vkms_module.unusable(path, guest.kernel) == "", f"the new module: {vkms_module.unusable(path, guest.kernel)}")
        check(sorted(os.listdir(os.path.dirname(path))) == ["lock", "vkms.ko", "vkms.ko.sha256"],
              f"the cache holds {os.listdir(os.path.dirname(path))}")
        check(os.path.isfile(fronts), "no fill fronts")
        print("".join(said) + err, end="")


# What each case needs beside it: its implementations, the processors it keeps busy, its time
# limit (s), and the builds it runs in: every architecture's ("all"), this machine's own ("native":
# the harness is the same Python everywhere) or this machine's own on a PC ("pc"). The machines'
# stacks run where the architectures' table gives them.
Needs = collections.namedtuple("Needs", "implementations processors timeout builds")
BOTH, ORIGINAL = ("original", "compat"), ("original",)
PROGRAM = Needs(BOTH, 1, 90, "all")
FULL = PROGRAM._replace(processors=2)  # a full run keeps a core busy drawing, and the X server or SDL2 another
REPORT = Needs(BOTH, 2, 90, "native")
# weston with Xwayland composing the program, beside it.
ON_WESTON = {"xwayland": BOTH, "wayland": ("compat",), "libdecor": ("compat",)}
# The emulated processor, and the screen sampler beside it; twice the machine's limit, for
# once_more().
MACHINE = Needs(ORIGINAL, 2, 480, "stacks")

CASES = {
    "headless": (case_headless, FULL),
    "x11": (case_x11, FULL),
    "unknown_driver": (failure_case(SDL_VIDEODRIVER="no-such-driver"), PROGRAM),
    "no_display": (lambda *a: failure_case(SDL_VIDEODRIVER="x11", DISPLAY=free_display())(*a), PROGRAM),
    "display_killed_in_countdown": (display_killed("countdown"), PROGRAM),
    "display_killed_in_pass": (display_killed("pass"), PROGRAM),
    "small_screen": (case_small_screen, PROGRAM),
    "x11_report": (x11_report(), REPORT),
    **{f"x11_report.{size}{'.wm' if wm else ''}": (x11_report(size, wm), REPORT)
       for size in ("1024x768", "1920x1080") for wm in (False, True)},
    "x11_report.depth16": (x11_report(depth=16), REPORT),
    "x11_report.two_screens": (x11_report("1024x768", more=("800x600x24",)), REPORT),
    "x11_report.640x480": (case_small_report, REPORT),
    "x11_report.1024x576": (case_edges_report, REPORT._replace(implementations=("compat",))),
    "refused_display": (case_refused_display, REPORT._replace(processors=1)),
    "stale_display": (case_stale_display, REPORT._replace(processors=1)),
    "shared_display": (case_shared_display, Needs(ORIGINAL, 2, 120, "native")),
    "unanswered_display": (case_unanswered_display, Needs(ORIGINAL, 1, 90, "native")),
    **{f"wayland.{route}": (wayland_case(route), Needs(ON_WESTON[route], 2, 150, "native")) for route in WAYLAND_ROUTES},
    **{f"wayland_run.{route}": (wayland_run(route), Needs(ON_WESTON[route], 2, 150, "native"))
       for route in WAYLAND_ROUTES},
    **{f"wayland_run.sway.{route}": (wayland_run(route, "sway"), Needs(ON_WESTON[route], 2, 150, "native"))
       for route in ("xwayland", "wayland")},
    "console_no_report": (case_console_no_report, Needs(ORIGINAL, 1, 90, "all")),
    "fallback_report": (case_fallback_report, Needs(BOTH, 1, 90, "native")),
    **{f"stopped.{name}": (stopped_case(getattr(signal, name)), Needs(ORIGINAL, 1, 90, "native"))
       for name in ("SIGTERM", "SIGINT", "SIGHUP")},
    "mode_given_back": (case_mode_given_back, Needs(BOTH, 2, 90, "native")),
    **{f"output.{how}": (output_case(how), Needs(ORIGINAL, 1, 90, "native")) for how in ("closed", "full")},
    "vm_stopped": (case_vm_stopped, Needs(ORIGINAL, 2, 240, "native")),
    "vm_measured": (case_vm_measured, MACHINE._replace(builds="native")),
    "vm_second_page": (case_vm_second_page, MACHINE._replace(builds="native")),
    **{f"vm.{stack}": (vm_case(stack), MACHINE) for stack in VM_STACKS},
    **{f"vm.{stack}": (vkms_case(stack), MACHINE) for stack in stacks.STACKS if stacks.STACKS[stack].crc},
}
# The SDL2-backed library on vkms through SDL2's KMSDRM driver, on four emulated processors.
KMSDRM = Needs(("compat",), 4, 720, "pc")


def once_more(run):
    """run(), and again where the guest's own kernel stopped in it (in CI once, Debian 12's
    kernel locked up under emulation as the program ended on vkms): that says nothing of the
    program or the harness, and the run it spoiled is said."""
    try:
        return run()
    except vmachine.KernelFault as e:
        print(f"The virtual machine's run is void, so once more: {e}", flush=True)
        return run()


def listing(arch, emulated):
    """The tests of a build for arch (emulated: a cross build, run under qemu-user), as CMake
    registers them: test name, case, implementation, processors and time limit, one a line."""
    wanted = {"all": True, "native": not emulated, "pc": not emulated and arch == "amd64"}
    for case, (_, needs) in CASES.items():
        if needs.builds == "stacks":
            if case[3:] in arches.ARCHES[arch].stacks:
                yield f"e2e.{case}{'.' + arch if emulated else ''}", case, "original", needs
            if case == "vm.vkms" and wanted[KMSDRM.builds]:
                yield "e2e.vm.vkms.compat", case, "compat", KMSDRM
        elif wanted[needs.builds]:
            for implementation in needs.implementations:
                yield f"e2e.{case}.{implementation}", case, implementation, needs

def main(argv):
    if argv[1:2] == ["--list"] and len(argv) == 4 and argv[2] in arches.ARCHES and argv[3] in ("native", "emulated"):
        for name, case, implementation, needs in listing(argv[2], argv[3] == "emulated"):
            print(f"{name}|{case}|{implementation}|{needs.processors}|{needs.timeout}")
        return 0
    if len(argv) != 3 or argv[1] not in CASES or argv[2] not in ("original", "compat"):
        print(f"usage: {argv[0]} {'|'.join(CASES)} original|compat, or {argv[0]} --list ARCH native|emulated",
              file=sys.stderr)
        return 2
    if not BINARY:
        print("e2e: FLICKER_TEST is not set: it names the flicker_test binary under test", file=sys.stderr)
        return 2
    case, implementation = argv[1:]
    lacks = platforms.missing(case[3:], ARCH, SYSROOT) if case.startswith("vm.") else ""
    if lacks:
        return groups.skipped(f"no virtual machine here: {lacks}")
    if EMULATED and (case, implementation, ARCH) in CANNOT_EMULATE:
        print(f"skipped under emulation: {CANNOT_EMULATE[case, implementation, ARCH]}", file=sys.stderr)
        return groups.SKIP
    try:
        libdir = original.library_dir(implementation, ARCH, SYSROOT)
    except original.Unavailable as e:
        return groups.skipped(f"no original SDL 1.2 library: {e}")
    if libdir is None:
        return groups.skipped(f"the {implementation} SDL 1.2 library is not installed")
    try:
        return groups.run(f"{case} {implementation}", lambda: once_more(lambda: CASES[case][0](libdir, implementation)))
    except Skip as e:
        return groups.skipped(e)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
