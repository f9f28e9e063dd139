#!/usr/bin/env python3
# SPDX-License-Identifier: Zlib
"""Runs the real flicker_test binary against the SDL stand-in, one case per call.

    scripted.py --list      names of the cases
    scripted.py CASE        runs CASE; exit status 0 when it passes

FLICKER_TEST names the binary; LD_LIBRARY_PATH must put the stand-in first.
"""
import os
import resource
import signal
import subprocess
import sys
import tempfile
import threading

from groups import MSG1, MSG2, check
import groups

BINARY = os.environ.get("FLICKER_TEST", "flicker_test")
PICTURE = "0-299:00000000,300-599:00ffffff"  # upper half black, lower half white
UNPAINTED = "0-599:00123456"  # the stand-in's fresh pixel memory
SINGLE, DOUBLE = 0x80000001, 0xC0000001
STEP_US = 50000  # per flip: 101 frames a pass, the last exactly at 5000 ms


class Run:
    def __init__(self, rc, stdout, stderr, calls):
        self.rc, self.stdout, self.stderr, self.calls = rc, stdout, stderr, calls

    def texts(self):
        return [text for text, _ in self.calls]

    def pass_frames(self):
        """Frames flipped on each full-screen surface, in request order."""
        surfaces = [t.rsplit("= ", 1)[1] for t in self.texts()
                    if t.startswith("SDL_SetVideoMode(800, 600") and not t.endswith("NULL")]
        return [sum(t.startswith(f"SDL_Flip({s})") for t in self.texts()) for s in surfaces]


def run(env=None, args=(), stdout_path=None, stdout_limit=None, reader_gone=False, closed=()):
    """Runs the binary; stdout_limit caps the size of the file it writes to; with reader_gone its
    standard output is a pipe that nobody reads any more, as after `| head`; closed are the
    standard descriptors it starts without, as after `>&-`."""
    with tempfile.TemporaryDirectory() as tmp:
        out_path = stdout_path or os.path.join(tmp, "stdout")
        # The log goes through a pipe, which a file size limit does not touch.
        log_read, log_write = os.pipe()
        full_env = dict(os.environ, STAND_IN_LOG=f"/dev/fd/{log_write}", STAND_IN_FLIP_US=str(STEP_US))
        full_env.update(env or {})

        def limit():
            for fd in closed:
                os.close(fd)
            if stdout_limit is not None:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past it fails instead
                resource.setrlimit(resource.RLIMIT_FSIZE, (stdout_limit, stdout_limit))

        log = []
        with open(out_path, "wb") as out:
            if reader_gone:
                gone, out = os.pipe()
                os.close(gone)
            # SIGPIPE as a shell leaves it: the default action, which Popen restores.
            proc = subprocess.Popen([BINARY, *args], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                                    env=full_env, pass_fds=(log_write,), preexec_fn=limit)
            os.close(log_write)
            if reader_gone:
                os.close(out)
            reader = threading.Thread(target=lambda: log.append(os.fdopen(log_read, "rb").read()))
            reader.start()
            try:
                _, stderr = proc.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                # SIGKILL: the real library would turn SIGTERM into an event the program never reads.
                proc.kill()
                proc.wait()
                raise AssertionError("still running after 60 s: killed")
            reader.join()
        stdout = "" if stdout_path else open(out_path, encoding="utf-8").read()
        calls = []
        for line in log[0].decode().splitlines():
            text, written = line.rsplit(" out=", 1)
            calls.append((text, None if written == "-" else int(written)))
        return Run(proc.returncode, stdout, stderr.decode(), calls)


def expected_output(rates):
    lines = []
    for msg, rate in zip((MSG1, MSG2), rates):
        lines += [msg, "3...", "2...", "1...", f"Frames per second: {rate}"]
    return "".join(line + "\n" for line in lines)


def expected_calls(frames=101, tick_start=0, rate="20.200001"):
    """The complete call log of a normal run: each call with the bytes of
    standard output that must be written by the time it is made."""
    calls, out, clock_us = [], "", 0

    def call(text):
        calls.append((text, len(out.encode())))

    def ticks():
        return (tick_start + clock_us // 1000) % 2**32

    call("SDL_Init(0x00000020) = 0")
    for msg, flags, surface in ((MSG1, SINGLE, 1), (MSG2, DOUBLE, 3)):
        out += msg + "\n"
        for n in (3, 2, 1):
            out += f"{n}...\n"
            call("SDL_Delay(1000)")
            clock_us += 1_000_000
        call(f"SDL_SetVideoMode(800, 600, 32, 0x{flags:08x}) = surface{surface}")
        call(f"SDL_GetTicks() = {ticks()}")
        call(f"SDL_MapRGB(surface{surface}, 0, 0, 0) = 0x00000000")
        call(f"SDL_MapRGB(surface{surface}, 255, 255, 255) = 0x00ffffff")
        for _ in range(frames):
            call(f"SDL_GetTicks() = {ticks()}")
            call(f"SDL_FillRect(surface{surface}, 0, 0, 800, 600, 0x00000000) = 0")
            call(f"SDL_FillRect(surface{surface}, 0, 300, 800, 300, 0x00ffffff) = 0")
            call(f"SDL_Flip(surface{surface}) = 0 picture={PICTURE}")
            clock_us += STEP_US
        call(f"SDL_GetTicks() = {ticks()}")
        out += f"Frames per second: {rate}\n"
        if surface == 1:
            call("SDL_SetVideoMode(100, 100, 32, 0x00000000) = surface2")
    call("SDL_Quit()")
    return calls


def check_equal(got, want, what):
    if got != want:
        if isinstance(got, list) and isinstance(want, list):
            at = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w), min(len(got), len(want)))
            detail = (f"first difference at entry {at} of {len(got)} (want {len(want)}):\n"
                      f"  got  {got[at] if at < len(got) else '<end>'}\n"
                      f"  want {want[at] if at < len(want) else '<end>'}")
        else:
            detail = f"got  {got!r}\nwant {want!r}"
        check(False, f"{what}: {detail}")


def clean_exit(r):
    check_equal(r.rc, 0, "exit status")
    check_equal(r.stderr, "", "standard error")


# --- cases -----------------------------------------------------------------

def case_full_run(args=()):
    r = run(args=args)
    clean_exit(r)
    check_equal(r.stdout, expected_output(["20.200001"] * 2), "standard output")
    check_equal(r.calls, expected_calls(), "calls, with output written by each")


def rate_case(flip_us, frames, rate, tick_start=0):
    def case():
        r = run({"STAND_IN_FLIP_US": str(flip_us), "STAND_IN_TICKS": str(tick_start)})
        clean_exit(r)
        check_equal(r.stdout, expected_output([rate] * 2), "standard output")
        check_equal(r.pass_frames(), [frames] * 2, "frames per pass")
        ticks = sum(t.startswith("SDL_GetTicks()") for t in r.texts())
        check_equal(ticks, 2 * (frames + 2), "tick reads: one start and one per loop test, each pass")
    return case


def case_tick_counter_wraps():
    # The first pass starts 2.5 s before the counter wraps past 0xffffffff.
    start = 2**32 - 3000 - 2500
    rate_case(STEP_US, 101, "20.200001", start)()
    r = run({"STAND_IN_TICKS": str(start)})
    check_equal(r.calls, expected_calls(tick_start=start), "calls across the wrap")


def failure_case(env, stdout_lines, message, calls_end):
    def case():
        r = run(env)
        check_equal(r.rc, 1, "exit status")
        check_equal(r.stderr, message + "\n", "standard error")
        check_equal(r.stdout.splitlines(), expected_output(["20.200001"] * 2).splitlines()[:stdout_lines],
                    "standard output: lines already printed stay")
        check_equal(r.texts()[-len(calls_end):], calls_end, "last calls")
    return case


def case_init_fails():
    r = run({"STAND_IN_FAIL": "init"})
    check_equal(r.rc, 1, "exit status")
    check_equal(r.stdout, "", "standard output")
    check_equal(r.stderr, "flicker_test: couldn't initialize SDL video: stand-in refused init\n", "standard error")
    check_equal(r.texts(), ["SDL_Init(0x00000020) = -1"], "calls")


def unwritable_case(why, calls_end, **where):
    def case():
        r = run(**where)
        check_equal(r.rc, 1, "exit status")
        check_equal(r.stderr, f"flicker_test: couldn't write to standard output: {why}\n", "standard error")
        # It stops at the failed line and gives the library back.
        check_equal(r.texts()[-len(calls_end):], calls_end, "last calls")
    return case


def closed_case(fd):
    """A standard descriptor closed at the start: standard output is an output failure before
    SDL is touched (its first file would take the descriptor and the lines go into it); standard
    input or error is opened on /dev/null, and the run is whole."""
    def case():
        r = run(closed=(fd,), stdout_path="/dev/null" if fd == 1 else None)
        if fd == 1:
            check_equal(r.rc, 1, "exit status")
            check_equal(r.stderr, "flicker_test: couldn't write to standard output: Bad file descriptor\n",
                        "standard error")
            check_equal(r.texts(), [], "library calls with standard output closed")
        else:
            clean_exit(r)
            check_equal(r.stdout, expected_output(["20.200001"] * 2), "standard output")
    return case


def goes_on_case(fail, picture):
    def case():
        r = run({"STAND_IN_FAIL": fail})
        clean_exit(r)
        check_equal(r.stdout, expected_output(["20.200001"] * 2), "standard output: failed frames still count")
        check_equal(r.pass_frames(), [101, 101], "frames per pass")
        flips = [t for t in r.texts() if t.startswith("SDL_Flip")]
        check(all(t.endswith("picture=" + picture) for t in flips), f"every flip shows {picture}")
        check_equal(r.texts()[-1], "SDL_Quit()", "last call")
    return case


CASES = {
    "full_run": case_full_run,
    "arguments_ignored": lambda: case_full_run(["--help", "-v", "800", "x" * 300]),
    "rate_301_frames": rate_case(16650, 301, "60.200001"),
    "rate_300_frames": rate_case(16700, 300, "60.000000"),
    # A flip every 25 ms: a frame starts at exactly 5000 ms, and pass 1's bound is where the tick
    # counter wraps to 0.
    "frame_at_exact_bound": rate_case(25000, 201, "40.200001", 2**32 - 3000 - 5000),
    "tick_counter_wraps": case_tick_counter_wraps,
    "init_fails": case_init_fails,
    "single_buffer_mode_fails": failure_case(
        {"STAND_IN_FAIL": "single"}, 4,
        "flicker_test: couldn't set 800x600x32 full-screen single-buffered hardware video mode: "
        "stand-in refused single",
        ["SDL_Delay(1000)", "SDL_SetVideoMode(800, 600, 32, 0x80000001) = NULL", "SDL_Quit()"]),
    "double_buffer_mode_fails": failure_case(
        {"STAND_IN_FAIL": "double"}, 9,
        "flicker_test: couldn't set 800x600x32 full-screen double-buffered hardware video mode: "
        "stand-in refused double",
        ["SDL_Delay(1000)", "SDL_SetVideoMode(800, 600, 32, 0xc0000001) = NULL", "SDL_Quit()"]),
    "stdout_unwritable": unwritable_case(
        "No space left on device", ["SDL_Init(0x00000020) = 0", "SDL_Quit()"], stdout_path="/dev/full"),
    "stdout_reader_gone": unwritable_case(
        "Broken pipe", ["SDL_Init(0x00000020) = 0", "SDL_Quit()"], reader_gone=True),
    "rate_line_unwritable": unwritable_case(
        "File too large", ["SDL_GetTicks() = 8050", "SDL_Quit()"],
        stdout_limit=len(expected_output(["20.200001"] * 2).split("Frames")[0])),
    **{f"{name}_closed": closed_case(fd) for fd, name in enumerate(("stdin", "stdout", "stderr"))},
    "window_fails": goes_on_case("window", PICTURE),
    "fills_fail": goes_on_case("fill", UNPAINTED),
    "flips_fail": goes_on_case("flip", PICTURE),
}


if __name__ == "__main__":
    sys.exit(groups.main(CASES, sys.argv))
