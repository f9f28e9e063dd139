#!/usr/bin/env python3
# SPDX-License-Identifier: Zlib
"""Benchmark: flicker_test under each SDL 1.2 implementation and display here.

    bench/run.py [--build DIR] [--repeats N] [--only NAME] [--arch ARCH] [--kmsdrm]

Prints four Markdown tables. The first, for every implementation and display
(the dummy driver, a private Xvfb, weston nested in one, and a virtual machine
on each Linux framebuffer stack), gives for each pass what the mode request was granted,
the share of screen samples (on vkms, of composed refreshes) that caught a
frame being drawn (flicker), and the median frame rate. The second compares
the rates with a plain memory fill of the same bytes per frame, measured in
the same run, and gives wall times. The third is the cost of the report that
scripts/run.sh makes on an X display: the rates with it and without, runs
taken in turn. The fourth is the cost of watching vkms through its CRCs in the
virtual machine: the rates with the capture and without, runs taken in turn,
and what the capture took of each pass's processor in the guest, for the
machine as the harness runs it and for the other ways of running it tried
(VARIANTS): each composition's cost, pass 1's share caught mid-draw and pass 2's
whole refreshes. --kmsdrm adds the SDL2-backed library's row on vkms through SDL2's
KMSDRM driver. Runs one program at a time, so the figures do not compete for
the CPU; --shared-cores runs each machine on host cores shared with a busy loop
each, a host half as fast.
"""
import argparse
import contextlib
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from harness import arches  # noqa: E402
from harness.common import stopping  # noqa: E402
from harness.desktop import program  # noqa: E402
from harness.desktop import wayland, xserver  # noqa: E402
from harness.judge import classifying, report, shimline, tally  # noqa: E402
from harness.machine import original, platforms, stacks, vmachine  # noqa: E402
from harness.xcapture import grabbing, sampling, watching  # noqa: E402

REPORT_COST = "Xvfb, with the report and without"  # the display of the report's cost, for --only
CAPTURE_COST = "VM vkms, watched and not watched"  # the display of the CRC capture's cost, for --only
ORIGINAL_RUN = stacks.LIBRARY_RUNS["original"]
# The ways of running the vkms machine tried beside the harness's own (the first), on one stack:
# its name in the table and Machine's options.
VARIANTS = [
    ("two processors, pass 2 on its own", {}),
    ("one processor", {"cpus": None}),
    ("one processor, 8 Hz", {"cpus": None, "cmdline": ["video=Virtual-1:800x600@8", stacks.TRACED]}),
    ("one processor, no cursor nor writeback", {"cpus": None,
                                                "options": {"vkms": "enable_cursor=0 enable_writeback=0"}}),
    ("one processor, -cpu max", {"cpus": None, "qemu": ["-cpu", "max"]}),
    ("one processor, tb-size=512", {"cpus": None, "accel": "tcg,tb-size=512"}),
]
VARIANT_STACK = "vkms"
SHARED = []  # host cores each machine runs on, each shared with a busy loop (--shared-cores)


class Result:
    """One run: the two rates, the wall time and the two passes (flags granted, screen samples);
    in a machine watched through its CRCs, per pass the shares of the processor in the guest
    (Record.processor())."""

    def __init__(self, rates, wall, passes, processor=(), composing=()):
        self.rates, self.wall, self.passes, self.processor = rates, wall, passes, processor
        self.composing = composing  # per pass, the workers' seconds of processor a composition


def run_local(binary, shim, libdir, env, display=None, sampler=None):
    """A run on this machine; with a display, its screen is sampled all through (by sampler(zero),
    where given)."""
    prog = program.Program(binary, libdir, 60, shim=shim, **env)
    if display:
        sampler = sampler(prog.started) if sampler else sampling.Sampler(display, prog.started)
    status, wall, lines, stderr = prog.finish()
    samples = sampler.stop() if sampler else []
    if status != 0:
        raise RuntimeError(f"flicker_test failed ({status}): {stderr.strip()}")
    # Each pass as the report takes it: from its mode request's return to its rate line.
    passes = [tally.Pass.of(g.flags, samples, start, end, tally.SWITCH, driver=g.driver) if display
              else tally.Pass(g.flags, [], driver=g.driver) for g, start, end in tally.windows(prog.grants, prog.lines)]
    return Result(shimline.rates(lines), wall, passes)


@contextlib.contextmanager
def on_shared_cores(processors):
    """This process and what it starts on as many of SHARED's cores as the machine has processors."""
    if not SHARED:
        yield
        return
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, set(SHARED[:processors]))
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def run_vm(binary, shim, libdir, stack, **machine_options):
    """A run in the virtual machine; watch=False runs it without the screen watched."""
    cpus = machine_options.get("cpus")
    processors = max(machine_options.get("smp", 1), max(cpus) + 1 if cpus and stacks.STACKS[stack].crc else 1)
    with on_shared_cores(processors), vmachine.Machine(stack, binary, libdir, shim, **machine_options) as machine:
        status, lines, stderr, _ = machine.finish()
        if status != 0:
            raise RuntimeError(f"flicker_test failed in the machine ({status}): {stderr.strip()}")
        wall = machine.guest[-1][0] - machine.lines[0][0]
        record = machine.record()
        passes = machine.passes()
        return Result(shimline.rates(lines), wall, passes, record.processor() if record else (),
                      composing(record, passes) if record else ())


def composing(record, passes):
    """Per pass, the kernel's workers' processor seconds over the compositions vkms made in it."""
    readings = record.get("processor", [])
    starts, ends = ([r for r in readings if r["step"] == step] for step in ("grant", "rate"))
    return [(end["workers"] - start["workers"]) / p.composed if p.composed else None
            for start, end, p in zip(starts, ends, passes)]


def memfill_rate(memfill):
    return statistics.median(float(subprocess.run([memfill, "2"], capture_output=True, text=True,
                                                  check=True).stdout) for _ in range(3))


def flicker(results, n):
    """Flicker share of pass n over all runs, with the range of single runs."""
    if not all(r.passes for r in results):
        return "not watched"
    passes = [r.passes[n] for r in results]
    shown = sum(p.shown() for p in passes)
    if not shown:
        return "no screen"
    pooled = 100 * sum(p.count(classifying.FLICKER) for p in passes) / shown
    shares = [100 * p.flicker_share() for p in passes]
    spread = f" ({min(shares):.0f}–{max(shares):.0f})" if len(shares) > 1 else ""
    unit = "refreshes" if passes[0].unit == tally.REFRESHES else "samples"
    return f"**{pooled:.1f} %**{spread} of {shown} {unit}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--only", help="run only the rows whose display contains this")
    ap.add_argument("--arch", help="also the rows of this architecture's build (build-ARCH), emulated: "
                                   "the dummy driver under qemu-user, and its virtual machine on vkms")
    ap.add_argument("--shared-cores", metavar="N,N",
                    help="run each virtual machine on these host cores (as many as it has processors), each shared "
                         "with a busy loop: a host half as fast")
    ap.add_argument("--kmsdrm", action="store_true",
                    help="also the row of the SDL2-backed library on vkms through SDL2's KMSDRM driver "
                         "(about two minutes a run)")
    args = ap.parse_args()
    binary = os.path.join(args.build, "flicker_test")
    shim = os.path.abspath(os.path.join(args.build, "harness", "libgranted.so"))
    memfill = os.path.join(args.build, "bench", "memfill")

    rows = [r for r in build_rows(args, binary, shim) if args.only is None or args.only in r[1]]
    costs = [(implementation, library(implementation)) for implementation in ("original", "compat")
             if args.only is None or args.only in REPORT_COST]
    costs = [(implementation, libdir) for implementation, libdir in costs if libdir is not None]
    watched_stacks = capture_stacks() if args.only is None or args.only in CAPTURE_COST else []

    hogs = []
    for core in map(int, args.shared_cores.split(",")) if args.shared_cores else []:
        SHARED.append(core)
        hogs.append(subprocess.Popen(["sh", "-c", "while :; do :; done"],
                                     preexec_fn=lambda c=core: (os.sched_setaffinity(0, {c}),
                                                                stopping.die_with_parent())))
    try:
        return measure(args, binary, shim, memfill, rows, costs, watched_stacks)
    finally:
        for hog in hogs:
            hog.kill()
            hog.wait()


def measure(args, binary, shim, memfill, rows, costs, watched_stacks):
    reference = [memfill_rate(memfill)]
    measured = run_rows(rows, args.repeats)
    report_cost = run_report_cost(binary, shim, costs, args.repeats)
    capture_cost = run_capture_cost(binary, shim, watched_stacks, args.repeats)
    # Before and after the runs, so a drift of the machine shows in neither alone.
    reference.append(memfill_rate(memfill))
    reference = statistics.mean(reference)

    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
               platform.processor())
    print(f"Machine: {cpu}, {os.cpu_count()} cores, {platform.system()} {platform.release()}; "
          f"{args.repeats} runs each; rates are medians, flicker is pooled over the runs "
          f"(range of single runs in brackets, then the number of samples); memory fill: {reference:.0f} frames/s"
          + (f"; machines on host cores {args.shared_cores}, each shared with a busy loop" if SHARED else ""))
    print_rates(measured, reference)
    if report_cost:
        print_report_cost(report_cost)
    if capture_cost:
        print_capture_cost(capture_cost)
    return 0


def build_rows(args, binary, shim):
    """The rows of the first tables: (implementation, display, one run)."""
    def xvfb_run(libdir):
        with xserver.xvfb() as server:
            return run_local(binary, shim, libdir, {"SDL_VIDEODRIVER": "x11", "DISPLAY": server.display}, server.display)

    def weston_run(libdir, driver):
        with wayland.desktop() as desk:
            return run_local(binary, shim, libdir, {"SDL_VIDEODRIVER": driver, **desk.env()}, desk.outer,
                             lambda zero: desk.sampler(zero, 0))

    rows = []
    for implementation in ("original", "compat"):
        libdir = library(implementation)
        if libdir is None:
            print(f"skipping {implementation}: not installed", file=sys.stderr)
            continue
        rows.append((implementation, "dummy", lambda d=libdir: run_local(binary, shim, d, {"SDL_VIDEODRIVER": "dummy"})))
        rows.append((implementation, "Xvfb", lambda d=libdir: xvfb_run(d)))
        # On a Wayland desktop, what weston composed: through Xwayland, and SDL2's own driver.
        for driver, road in (("x11", "Xwayland"), ("wayland", "Wayland driver"))[:1 + (implementation == "compat")]:
            if wayland.missing():
                print(f"skipping {implementation} on weston: {wayland.missing()}", file=sys.stderr)
            else:
                rows.append((implementation, f"weston ({road})", lambda d=libdir, v=driver: weston_run(d, v)))
    original = library("original")
    for stack in stacks.STACKS:
        if platforms.missing(stack) or original is None:
            print(f"skipping the virtual machine on {stack}: {platforms.missing(stack) or 'no original library'}",
                  file=sys.stderr)
        else:
            rows.append(("original", f"VM {stack} (fbcon)", lambda s=stack: run_vm(binary, shim, original, s, **ORIGINAL_RUN)))
    compat = library("compat")
    if args.kmsdrm and (platforms.missing("vkms") or compat is None):
        print(f"skipping the virtual machine on KMSDRM: {platforms.missing('vkms') or 'no SDL2-backed library'}",
              file=sys.stderr)
    elif args.kmsdrm:
        rows.append(("compat", "VM vkms (KMSDRM)",
                     lambda: run_vm(binary, shim, compat, "vkms", **stacks.LIBRARY_RUNS["compat"])))
    if args.arch:
        rows += emulated_rows(args.arch, os.path.join(args.build, "..", f"build-{args.arch}"))
    return rows


def run_rows(rows, repeats):
    """Each row run repeats times: (implementation, display, results)."""
    measured = []
    for implementation, display, run in rows:
        results = []
        for _ in range(repeats):
            results.append(run())
            r = results[-1]
            print(f"{implementation} {display}: {r.rates} in {r.wall:.2f} s; "
                  f"{'; '.join(report.lines(r.passes))}", file=sys.stderr)
        measured.append((implementation, display, results))
    return measured


def run_report_cost(binary, shim, costs, repeats):
    """For each (implementation, libdir): its runs on Xvfb bare, with the report, and with one pass sampled."""
    report_cost = []
    for implementation, libdir in costs:
        bare, watched, split = [], [], []
        for _ in range(repeats):  # in turn, so that both see the same machine
            bare.append(xvfb_rates(binary, libdir, None))
            watched.append(xvfb_rates(binary, libdir, shim))
            split.append([one_pass_sampled(binary, libdir, n) for n in (1, 2)])
            print(f"{implementation} Xvfb: bare {bare[-1]}, with the report {watched[-1]}, "
                  f"one pass sampled {split[-1]}", file=sys.stderr)
        report_cost.append((implementation, bare, watched, split))
    return report_cost


def capture_stacks():
    """The stacks watched through their CRCs whose machine this one can run, with the original library."""
    original = library("original")
    if original is None:
        return []
    return [(stack, original) for stack in stacks.STACKS if stacks.STACKS[stack].crc and not platforms.missing(stack)]


def run_capture_cost(binary, shim, watched_stacks, repeats):
    """For each (stack, libdir) and each of its variants: the machine's runs watched and not
    watched, all of a repeat taken in turn, so that all see the same host."""
    runs = [(stack, libdir, name, {**ORIGINAL_RUN, **options}) for stack, libdir in watched_stacks
            for name, options in (VARIANTS if stack == VARIANT_STACK else VARIANTS[:1])]
    results = {n: ([], []) for n in range(len(runs))}
    for _ in range(repeats):
        for n, (stack, libdir, name, options) in enumerate(runs):
            watched, bare = results[n]
            watched.append(run_vm(binary, shim, libdir, stack, **options))
            bare.append(run_vm(binary, shim, libdir, stack, watch=False, **options))
            print(f"VM {stack}, {name}: watched {watched[-1].rates}, not watched {bare[-1].rates}; capture's share "
                  f"{[round(capture_share(c), 3) for c in watched[-1].processor if c]}; "
                  f"{'; '.join(report.lines(watched[-1].passes))}", file=sys.stderr)
    return [(stack, name, *results[n]) for n, (stack, _, name, _) in enumerate(runs)]


def capture_share(shares):
    """What the CRC capture took of a pass's processor: the kernel's workers, where vkms composes, and the observer."""
    return shares["workers"] + shares["observer"]


def print_rates(measured, reference):
    print()
    print("| implementation | display | pass 1 flicker | pass 2 flicker | pass 1 granted | pass 2 granted "
          "| pass 1 frames/s | pass 2 frames/s |")
    print("|---|---|---|---|---|---|---:|---:|")
    for implementation, display, results in measured:
        rates = [statistics.median(r.rates[i] for r in results) for i in (0, 1)]
        granted = [shimline.describe(results[0].passes[i].granted).replace("|", "\\|") if results[0].passes else "–"
                   for i in (0, 1)]
        print(f"| {implementation} | {display} | {flicker(results, 0)} | {flicker(results, 1)} "
              f"| {granted[0]} | {granted[1]} | {rates[0]:.0f} | {rates[1]:.0f} |")
    print()
    print("| implementation | display | pass 1 / memory fill | pass 2 / memory fill | wall s |")
    print("|---|---|---:|---:|---:|")
    for implementation, display, results in measured:
        rates = [statistics.median(r.rates[i] for r in results) for i in (0, 1)]
        print(f"| {implementation} | {display} | {rates[0] / reference:.3f} | {rates[1] / reference:.3f} "
              f"| {statistics.median(r.wall for r in results):.2f} |")


def print_report_cost(report_cost):
    print()
    print("| implementation | display | pass 1 frames/s bare | with the report | ratio "
          "| pass 2 frames/s bare | with the report | ratio |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for implementation, bare, watched, _ in report_cost:
        print(f"| {implementation} | Xvfb | {' | '.join(ratio_cells(bare, watched))} |")
    # Within one run: the sampled pass's rate over the other's. A run with pass 1 sampled and
    # one with pass 2 sampled, multiplied, cancel what differs between the passes themselves.
    print()
    print("| implementation | display | pass 1 sampled: pass 1 / pass 2 | pass 2 sampled: pass 2 / pass 1 "
          "| sampled / not sampled | samples a second |")
    print("|---|---|---:|---:|---:|---:|")
    for implementation, _, _, split in report_cost:
        first = statistics.median(run[0][0] / run[0][1] for run in split)
        second = statistics.median(run[1][1] / run[1][0] for run in split)
        pace = statistics.median(run[n][2] for run in split for n in (0, 1))
        print(f"| {implementation} | Xvfb | {first:.3f} | {second:.3f} | {(first * second) ** 0.5:.3f} "
              f"| {pace:.1f} |")
    cost = capture_cost()
    rate = max(statistics.median(r[i] for r in watched) for i in (2, 3) for _, _, watched, _ in report_cost)
    print()
    print(f"One capture of the whole screen costs an idle Xvfb {1000 * cost:.3f} ms of processor time; "
          f"at the report's {rate:.1f} samples a second (the most of a pass above) that is "
          f"{100 * cost * rate:.2f} % of the server's time.")


def ratio_cells(bare, watched):
    """Per pass: the median rate without, the median with, and their ratio, as table cells."""
    cells = []
    for i in (0, 1):
        b, w = statistics.median(r[i] for r in bare), statistics.median(r[i] for r in watched)
        cells += [f"{b:.0f}" if b >= 100 else f"{b:.1f}", f"{w:.0f}" if w >= 100 else f"{w:.1f}", f"{w / b:.3f}"]
    return cells


def print_capture_cost(capture_cost):
    # The same machine watched through its CRCs and not, in turn; then what the capture took of
    # each pass's processor in the guest (the kernel's workers and the observer, over its wall time).
    print()
    print("| display | machine | pass 1 frames/s not watched | watched | ratio | pass 2 frames/s not watched | watched "
          "| ratio | pass 1 capture's share of the processor | pass 2 |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for stack, name, watched, bare in capture_cost:
        shares = [statistics.median(capture_share(r.processor[i]) for r in watched) if all(
            len(r.processor) > i and r.processor[i] for r in watched) else None for i in (0, 1)]
        cells = ratio_cells([r.rates for r in bare], [r.rates for r in watched])
        cells += ["–" if share is None else f"{100 * share:.0f} %" for share in shares]
        print(f"| VM {stack} (fbcon) | {name} | {' | '.join(cells)} |")
    # What each way showed, watched: a composition's cost, pass 1 caught, pass 2 whole.
    print()
    print("| display | machine | ms of processor a composition, pass 1 | pass 2 | pass 1 caught mid-draw "
          "| pass 2 whole | pass 2 something else | pass 2 frames/s over its refresh |")
    print("|---|---|---:|---:|---|---|---:|---:|")
    for stack, name, watched, _ in capture_cost:
        ms = [median_of([r.composing[i] for r in watched if len(r.composing) > i]) for i in (0, 1)]
        second = [r.passes[1] for r in watched if len(r.passes) > 1]
        whole = " ".join(f"{p.count(classifying.PICTURE)}/{p.shown()}" for p in second)
        other = sum(p.count(classifying.OTHER) for p in second)
        paced = median_of([r.rates[1] / p.refresh for r, p in zip(watched, second) if p.refresh])
        print(f"| VM {stack} (fbcon) | {name} | {cell(ms[0], 1000)} | {cell(ms[1], 1000)} | {flicker(watched, 0)} "
              f"| {whole} | {other} | {cell(paced, 1, '.2f')} |")


def median_of(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def cell(value, scale, form=".0f"):
    return "–" if value is None else format(value * scale, form)


def emulated_rows(arch, build):
    """Rows for another architecture's build on the sysroot it was built on: the dummy driver
    under qemu-user, and the virtual machine on vkms, each labelled as emulated."""
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        root = next(line.split("=", 1)[1].strip() for line in cache if line.startswith("CMAKE_SYSROOT:"))
    binary, shim = os.path.join(build, "flicker_test"), os.path.abspath(os.path.join(build, "harness", "libgranted.so"))
    emulator = os.path.join("/usr/bin", arches.ARCHES[arch].qemu_user)
    rows = []
    for implementation in ("original", "compat"):
        libdir = library(implementation, arch, root)
        rows.append((implementation, f"dummy, {arch} under qemu-user", lambda d=libdir: run_local(
            [emulator, "-L", root, binary], shim, d, {"SDL_VIDEODRIVER": "dummy"})))
    original = library("original", arch, root)
    if platforms.missing("vkms", arch, root):
        print(f"skipping the {arch} virtual machine: {platforms.missing('vkms', arch, root)}", file=sys.stderr)
    else:
        rows.append(("original", f"VM vkms (fbcon), {arch} emulated",
                     lambda: run_vm(binary, shim, original, "vkms", arch=arch, root=root,
                                                **ORIGINAL_RUN)))
    return rows


def library(implementation, arch=None, root=None):
    """original.library_dir, or None with the reason on standard error."""
    try:
        return original.library_dir(implementation, arch, root)
    except original.Unavailable as e:
        print(f"no original SDL 1.2 library: {e}", file=sys.stderr)
        return None


def xvfb_rates(binary, libdir, shim):
    """The two rates of a run on a private Xvfb: bare, or with shim as scripts/run.sh runs it,
    its screen sampled and the report made (harness.x11); then the samples a second of each pass."""
    with xserver.xvfb() as server, tempfile.TemporaryDirectory() as tmp:
        command = binary if shim is None else [sys.executable, "-m", "harness.x11", binary, "--shim", shim,
                                               "--picture", os.path.join(tmp, "strip.png")]
        prog = program.Program(command, libdir, 60, DISPLAY=server.display, PYTHONPATH=os.path.join(HERE, ".."))
        status, _, lines, stderr = prog.finish()
    if status != 0:
        raise RuntimeError(f"flicker_test failed ({status}): {stderr.strip()}")
    counted = [int(n) for n in re.findall(r"of (\d+) screen samples", "\n".join(lines))]
    return shimline.rates(lines) + [n / 5 for n in counted]


def one_pass_sampled(binary, libdir, sampled):
    """The two rates of a run on a private Xvfb with only pass sampled (1 or 2) captured as the
    report captures it, from its last count-down line to its rate line; then the samples a
    second. The other pass, in the same run, is the rate without the capture."""
    with xserver.xvfb() as server:
        prog = program.Program(binary, libdir, 60, SDL_VIDEODRIVER="x11", DISPLAY=server.display)
        prog.wait_line(5 * sampled - 1)
        sampler = sampling.Sampler(server.display, prog.started, watching.PACE)
        prog.wait_line(5 * sampled)
        samples = sampler.stop()
        status, _, lines, stderr = prog.finish()
    if status != 0:
        raise RuntimeError(f"flicker_test failed ({status}): {stderr.strip()}")
    return shimline.rates(lines) + [len(samples) / 6]


def capture_cost(captures=2000):
    """The processor time an idle Xvfb spends on one capture of its whole 800 x 600 screen, in
    seconds: what the report takes from the server that draws the program."""
    with xserver.xvfb() as server:
        grabber = grabbing.Grabber(server.display)
        try:
            whole = grabber.whole()
            before = process_seconds(server.process.pid)
            for _ in range(captures):
                grabber.grab(whole)
            return (process_seconds(server.process.pid) - before) / captures
        finally:
            grabber.close()


def process_seconds(pid):
    """User and system time of process pid so far."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


if __name__ == "__main__":
    sys.exit(main())
