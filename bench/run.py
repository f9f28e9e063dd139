#!/usr/bin/env python3
"""Benchmark: flicker_test under each SDL 1.2 implementation and driver here.

    bench/run.py [--build DIR] [--repeats N]

Prints one Markdown table: what each mode request was granted, the median
rate of each pass, that rate as a share of a plain memory fill of the same
bytes per frame (measured in the same run), and the median wall time.
Runs one program at a time, so the figures do not compete for the CPU.
"""
import argparse
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from harness import program, xserver  # noqa: E402

FLAGS = [(0x80000000, "FULLSCREEN"), (0x40000000, "DOUBLEBUF"), (0x01000000, "PREALLOC"),
         (0x00000100, "HWACCEL"), (0x00000020, "NOFRAME"), (0x00000001, "HWSURFACE")]


def describe(granted):
    value = int(granted, 16)
    names = [name for bit, name in FLAGS if value & bit]
    if not value & 1:
        names.insert(0, "SWSURFACE")
    return "\\|".join(names)


def run_once(binary, shim, libdir, env):
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "granted")
        full = program.program_env(libdir, LD_PRELOAD=shim, GRANTED_LOG=log, **env)
        start = time.monotonic()
        proc = subprocess.run([binary], env=full, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=60)
        wall = time.monotonic() - start
        if proc.returncode != 0:
            raise RuntimeError(f"flicker_test failed ({proc.returncode}): {proc.stderr.strip()}")
        rates = [float(r) for r in re.findall(r"Frames per second: (\S+)", proc.stdout)]
        granted = [line.split("granted=")[1].strip() for line in open(log)
                   if line.startswith("800x600")]
    return rates, wall, granted


def memfill_rate(memfill):
    return statistics.median(float(subprocess.run([memfill, "2"], capture_output=True, text=True,
                                                  check=True).stdout) for _ in range(3))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    binary = os.path.join(args.build, "flicker_test")
    shim = os.path.abspath(os.path.join(args.build, "harness", "libgranted.so"))
    memfill = os.path.join(args.build, "bench", "memfill")
    sdl_libdir = subprocess.run(["pkg-config", "--variable=libdir", "sdl"], capture_output=True,
                                text=True).stdout.strip() or "/usr/lib/x86_64-linux-gnu"

    measured = []
    reference = [memfill_rate(memfill)]
    for implementation in ("original", "compat"):
        libdir = program.library_dir(sdl_libdir, implementation)
        if libdir is None:
            print(f"skipping {implementation}: not installed", file=sys.stderr)
            continue
        for driver in ("dummy", "x11"):
            results = []
            for _ in range(args.repeats):
                if driver == "x11":
                    with xserver.xvfb() as display:
                        results.append(run_once(binary, shim, libdir, {"SDL_VIDEODRIVER": "x11", "DISPLAY": display}))
                else:
                    results.append(run_once(binary, shim, libdir, {"SDL_VIDEODRIVER": "dummy"}))
                print(f"{implementation} {driver}: {results[-1][0]} in {results[-1][1]:.2f} s", file=sys.stderr)
            measured.append((implementation, driver, results))
    # Before and after the runs, so a drift of the machine shows in neither alone.
    reference.append(memfill_rate(memfill))
    reference = statistics.mean(reference)

    rows = []
    for implementation, driver, results in measured:
        rate = [statistics.median(r[0][i] for r in results) for i in (0, 1)]
        rows.append((implementation, driver if driver == "dummy" else "x11 (Xvfb)",
                     describe(results[0][2][0]), describe(results[0][2][1]),
                     f"{rate[0]:.0f}", f"{rate[1]:.0f}",
                     f"{rate[0] / reference:.3f}", f"{rate[1] / reference:.3f}",
                     f"{statistics.median(r[1] for r in results):.2f}"))

    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
               platform.processor())
    print(f"Machine: {cpu}, {os.cpu_count()} cores, {platform.system()} {platform.release()}; "
          f"{args.repeats} runs each, medians; memory fill: {reference:.0f} frames/s")
    print()
    print("| implementation | driver | single-buffered request granted | double-buffered request granted "
          "| pass 1 frames/s | pass 2 frames/s | pass 1 / memory fill | pass 2 / memory fill | wall s |")
    print("|---|---|---|---|---:|---:|---:|---:|---:|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
