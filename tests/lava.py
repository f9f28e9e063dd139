#!/usr/bin/env python3
# SPDX-License-Identifier: Zlib
"""The LAVA files: the report turned into test cases (lava/lava-cases.py, with a stand-in
lava-test-case), and scripts/lava.sh's job on the QEMU device, read from the cases it recorded
rather than from LAVA's own verdict (which passes a job whose cases failed).

    lava.py cases|schema|qemu

schema checks every LAVA file with LAVA's own schema code, and runs the test definition's steps
as LAVA's run.sh would, with stand-ins.
qemu needs root (or sudo), installs lava-dispatcher where it is missing, and builds in
FLICKER_BUILD_DIR."""
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness.guest import drm  # noqa: E402
from harness.judge import classifying, tally  # noqa: E402
from harness.judge.shimline import HEIGHT, WIDTH  # noqa: E402
from harness.judge.report import run_data  # noqa: E402
import groups  # noqa: E402

CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
check = groups.check


def a_pass(number, buffering, verdict, agrees, flicker):
    return {"pass": number, "buffering": buffering, "driver": "fbcon", "granted": "HWSURFACE|FULLSCREEN",
            "library": "1.2.15", "unit": "refreshes", "samples": 50,
            "counts": {"picture": 50 - flicker, "flicker": flicker, "other": 0}, "refreshes": 50,
            "refresh_hz": 10.0, "composed": 50, "frames_per_second": 12.5, "prediction": "can-flicker",
            "verdict": verdict, "agrees": agrees, "why": None, "line": ""}


STAND_INS = ("lava-test-case", "lava-test-set", "lava-test-raise")


def stand_ins(tmp, log):
    """LAVA's lava-test-* in tmp, each recording its name and arguments a line in log;
    lava-test-raise exits 1, as LAVA's does."""
    for name in STAND_INS:
        with open(os.path.join(tmp, name), "w") as f:
            f.write(f'#!/bin/sh\necho "{name} $*" >> {log}\n' + ("exit 1\n" if name == "lava-test-raise" else ""))
        os.chmod(os.path.join(tmp, name), 0o755)


def recorded(log):
    """The calls of the stand-ins: (set, name, result, measurement, units) a case, set the test
    set open at the time, and ("raise", message) a lava-test-raise."""
    calls, test_set = [], None
    if not os.path.exists(log):
        return calls
    for line in open(log):
        command, _, rest = line.rstrip("\n").partition(" ")
        words = rest.split()
        if command == "lava-test-set":
            calls.append(("set",) + tuple(words))
            test_set = words[1] if words[0] == "start" else None
        elif command == "lava-test-raise":
            calls.append(("raise", rest))
        else:
            named = dict(zip(words[1::2], words[2::2]))
            calls.append((test_set, words[0], named["--result"], named.get("--measurement"), named.get("--units")))
    return calls


def lava_cases(report, status):
    """(exit status, stdout, stderr, calls) of lava-cases.py on report (a dict, or None for no
    file), through stand-ins of LAVA's commands (recorded())."""
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "calls")
        stand_ins(tmp, log)
        path = os.path.join(tmp, "report.json")
        if report is not None:
            with open(path, "w") as f:
                json.dump(report, f)
        done = subprocess.run([sys.executable, os.path.join(CHECKOUT, "lava", "lava-cases.py"), path, str(status)],
                              env=dict(os.environ, PATH=f"{tmp}:{os.environ['PATH']}"), capture_output=True,
                              text=True, timeout=60)
        return done.returncode, done.stdout, done.stderr, recorded(log)


def case_list(calls):
    """The cases of calls, without their sets, as (name, result, measurement, units)."""
    return [call[1:] for call in calls if call[0] not in ("set", "raise")]


def group_cases():
    report = {"version": 1, "observer": "console", "program_status": 0, "unavailable": None, "notes": [],
              "passes": [a_pass(1, "single", "caught", True, 7), a_pass(2, "double", "caught", False, 3)]}
    status, _, _, calls = lava_cases(report, 1)
    by_name = {call[1]: (call[0],) + call[2:] for call in calls if call[0] not in ("set", "raise")}
    for name, expected in [("report", (None, "fail", "1", "status")), ("screen-watched", (None, "pass", None, None)),
                           ("pass1-single-caught", ("pass1-single", "pass", None, None)),
                           ("pass1-single-flicker", ("pass1-single", "pass", "7", "refreshes")),
                           ("pass2-double-caught", ("pass2-double", "fail", None, None)),
                           ("pass2-double-picture", ("pass2-double", "pass", "47", "refreshes")),
                           ("pass2-double-refreshes", ("pass2-double", "pass", "50", "refreshes")),
                           ("pass2-double-frames-per-second", ("pass2-double", "pass", "12.5", "fps")),
                           ("program-exit", (None, "pass", "0", "status"))]:
        check(by_name.get(name) == expected, f"{name}: {by_name.get(name)}, not {expected}; all: {calls}")
    sets = [call for call in calls if call[0] == "set"]
    check(sets == [("set", "start", "pass1-single"), ("set", "stop"), ("set", "start", "pass2-double"),
                   ("set", "stop")], f"each pass a test set of its own, closed: {sets}")
    check(status == 0, f"lava-cases.py exited {status} on a report")
    # No verdict, as the report gives none: too few frames of the program, or none seen. Neither
    # passed nor failed, and the log says why.
    few = [tally.Sample(n, n, classifying.PICTURE if n < 3 else classifying.OTHER, None, "0x1") for n in range(40)]
    unjudged = run_data("console", 0, [tally.Pass(0x80000001, few, tally.REFRESHES, "fbcon"),
                                              tally.Pass(0xc0000001, [], tally.REFRESHES, "fbcon", why="no CRCs")])
    _, stdout, _, calls = lava_cases(unjudged, 0)
    for name in ("pass1-single-too-few", "pass2-double-unseen"):
        check((name, "skip", None, None) in case_list(calls), f"a pass without a verdict: {name} not skipped in {calls}")
    check("pass2-double-unseen skip: no CRCs" in stdout, f"the unseen pass's reason not in the log: {stdout!r}")
    # The screen not watched, where the board cannot be (skipped, the reason in the log) and where
    # it could (failed), with the observer's own words; the program's exit still recorded.
    saved = drm.DRI
    reasons = []
    try:
        with tempfile.TemporaryDirectory() as tmp:
            for made in (None, "dri/0/crtc-0"):
                drm.DRI = os.path.join(tmp, "dri")
                if made:
                    os.makedirs(os.path.join(tmp, made))  # a CRTC without CRCs
                try:
                    drm.crtc_crc()
                except drm.Unavailable as e:
                    reasons.append(str(e))
    finally:
        drm.DRI = saved
    check(len(reasons) == 2, f"the observer's reasons were not found: {reasons}")
    for why, result in [(r, "skip") for r in reasons] + [("the display's CRCs can only be read as root", "skip"),
                                                         ("the display's CRCs did not settle within 5 s", "fail")]:
        _, stdout, _, calls = lava_cases(dict(report, passes=[], unavailable=why, program_status=3), 0)
        check([c[:2] for c in case_list(calls)] == [("report", "pass"), ("screen-watched", result),
                                                     ("console-back", "skip"), ("program-exit", "fail")],
              f"unwatched, {why!r}: {calls}")
        check(f"screen-watched {result}: {why}" in stdout, f"unwatched, {why!r}: the reason not in the log: {stdout!r}")
    # The console given back after the program, or not; skipped where the report does not say.
    for back, result in [({"came_back": True, "left": "picture", "then": "console", "given_back": ["pan"]}, "pass"),
                         ({"came_back": False, "left": "program", "then": "program", "given_back": []}, "fail"),
                         (None, "skip")]:
        _, stdout, _, calls = lava_cases(dict(report, **({"console_back": back} if back else {})), 0)
        found = [c for c in case_list(calls) if c[0] == "console-back"]
        check(found == [("console-back", result, None, None)], f"console_back {back}: {found}, not {result}")
        check(result != "skip" or "console-back skip: " in stdout, f"the skip's reason not in the log: {stdout!r}")
    # No report at all: its case fails, and the script says why.
    status, _, stderr, calls = lava_cases(None, 2)
    check(case_list(calls) == [("report", "fail", "2", "status")] and status == 1 and "no report" in stderr,
          f"no report: status {status}, {stderr!r}, {calls}")


def run_definition(tmp, packages, apt_status=0, report=True):
    """lava/flicker-test.yaml's steps as LAVA runs them (its run.sh: the parameters, set -e, the
    steps a line), with PACKAGES packages, in tmp, where stand-ins of apt-get, dpkg and
    flicker-test-report record their calls: (exit status, output, calls)."""
    import yaml  # python3-yaml, which lava-dispatcher depends on
    definition = yaml.safe_load(open(os.path.join(CHECKOUT, "lava", "flicker-test.yaml")))
    log = os.path.join(tmp, "calls")
    stand_ins(tmp, log)
    # Nothing of this machine's PATH: only what the steps and the stand-ins use.
    for name, path in [("python3", sys.executable), ("env", "/usr/bin/env"), ("cat", "/bin/cat")]:
        os.symlink(path, os.path.join(tmp, name))
    for name, status in [("apt-get", apt_status), ("dpkg", 0)]:
        with open(os.path.join(tmp, name), "w") as f:
            f.write(f'#!/bin/sh\necho "{name} $*" >> {log}\nexit {status}\n')
        os.chmod(os.path.join(tmp, name), 0o755)
    if report:
        passes = [a_pass(1, "single", "caught", True, 7), a_pass(2, "double", "whole", True, 0)]
        with open(os.path.join(tmp, "flicker-test-report"), "w") as f:
            f.write(f"#!/bin/sh\necho \"flicker-test-report $*\" >> {log}\ncat > report.json <<'EOF'\n"
                    + json.dumps(run_data("console", 0, []) | {"passes": passes}) + "\nEOF\n")
        os.chmod(os.path.join(tmp, "flicker-test-report"), 0o755)
    os.symlink(os.path.join(CHECKOUT, "lava"), os.path.join(tmp, "lava"))
    params = dict(definition["params"], PACKAGES=packages)
    script = "".join(f"{name}='{value}'\n" for name, value in params.items()) + "set -e\n"
    script += "".join(step + "\n" for step in definition["run"]["steps"])
    with open(os.path.join(tmp, "run.sh"), "w") as f:
        f.write(script)
    done = subprocess.run(["/bin/sh", "run.sh"], cwd=tmp, capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PATH=tmp))
    calls = [line.split(" ", 1) for line in open(log).read().splitlines()] if os.path.exists(log) else []
    return done.returncode, done.stdout + done.stderr, calls


def definition_run():
    """The test definition's set-up: the packages installed by apt with what they need, and a
    set-up that fails raised, before any case of the display."""
    with tempfile.TemporaryDirectory() as tmp:
        debs = os.path.join(tmp, "debs")
        os.mkdir(debs)
        for name in ("flicker-test_1.1_amd64.deb", "flicker-test-report_1.1_amd64.deb"):
            open(os.path.join(debs, name), "w").close()
        status, said, calls = run_definition(tmp, debs)
        apt = [words.split() for command, words in calls if command == "apt-get"]
        check(not [c for c in calls if c[0] == "dpkg"] and len(apt) == 1 and "install" in apt[0]
              and all(os.path.join(debs, n) in apt[0] for n in os.listdir(debs)),
              f"the packages not installed by apt-get install, with what they depend on: {calls}")
        names = [words.split()[0] for command, words in calls if command == "lava-test-case"]
        check(status == 0 and names[:2] == ["install", "report"] and "pass2-double-whole" in names,
              f"a run with packages: status {status}, cases {names}: {said[-1500:]}")
    for why, apt_status, report in [("apt-get failed", 100, True), ("no flicker-test-report", 0, False)]:
        with tempfile.TemporaryDirectory() as tmp:
            status, said, calls = run_definition(tmp, "" if not report else tmp, apt_status, report)
            commands = [command for command, _ in calls]
            check(status != 0 and "lava-test-raise" in commands and "flicker-test-report" not in commands
                  and commands[-1] == "lava-test-raise",
                  f"{why}: the set-up's failure not raised, or the run went on: status {status}, {calls}")


def lava_schemas():
    """LAVA's own schema code, of the lava-dispatcher installed here, and its version; skips where
    there is none (Debian 13 has no lava-dispatcher), also under CI: no machine there has it."""
    try:
        from lava_common import schemas
        from lava_common.schemas import device
        from lava_common.schemas.test import testdef
    except ImportError as e:
        print(f"skipped: no lava-dispatcher here, whose lava_common checks LAVA's jobs ({e})", file=sys.stderr)
        sys.exit(groups.SKIP)
    try:
        from lava_common.version import __version__ as version
    except ImportError:
        version = "of unknown version"
    return schemas, device, testdef, version


def crc_device_types():
    """The LAVA device types docs/lava.md's table says give frame CRCs."""
    text = open(os.path.join(CHECKOUT, "docs", "lava.md")).read()
    table = text[text.index("## Displays that give frame CRCs"):]
    table = table[:table.index("\n\n", table.index("| --- |"))]
    return {name for row in table.splitlines()[2:] if row.startswith("| ")
            for name in re.findall(r"`([^`]+)`", row.split(" | ")[-1])}


def group_schema():
    schemas, device, testdef, version = lava_schemas()
    import yaml  # python3-yaml, which lava-dispatcher depends on
    import voluptuous  # lava_common's
    print(f"LAVA {version}'s schemas", file=sys.stderr)
    sys.path.insert(0, os.path.join(CHECKOUT, "lava"))
    import qemu
    with tempfile.TemporaryDirectory() as tmp:
        values = qemu.values(tmp, os.path.join(tmp, "packages"), "amd64")
        filled = {}
        for name in ("job", "device"):
            qemu.fill(os.path.join(CHECKOUT, "lava", f"qemu-{name}.yaml"), os.path.join(tmp, name), values)
            filled[name] = open(os.path.join(tmp, name)).read()
    left = [name for name, text in filled.items()
            if any(re.search(r"@[A-Z]+@", line) for line in text.splitlines() if not line.lstrip().startswith("#"))]
    check(not left, f"names left unfilled by lava/qemu.py in {left}")
    board = yaml.safe_load(open(os.path.join(CHECKOUT, "lava", "board-job.yaml")))
    for what, validate, data in [
            ("lava/qemu-job.yaml, filled", lambda d: schemas.validate(d, strict=True), yaml.safe_load(filled["job"])),
            ("lava/qemu-device.yaml, filled", device.validate, yaml.safe_load(filled["device"])),
            ("lava/board-job.yaml", lambda d: schemas.validate(d, strict=True), board),
            ("lava/flicker-test.yaml", lambda d: voluptuous.Schema(testdef.testdef())(d),
             yaml.safe_load(open(os.path.join(CHECKOUT, "lava", "flicker-test.yaml"))))]:
        try:
            validate(data)
        except voluptuous.Invalid as e:
            check(False, f"{what} fails LAVA {version}'s schema: {e}")
    # The board is one whose display gives frame CRCs, booted as pass 2 needs: the console at the
    # program's size on a connector, and a framebuffer with a second page.
    check(board["device_type"] in crc_device_types(),
          f"the board job's {board['device_type']} is none of the device types with frame CRCs in docs/lava.md")
    args = board.get("context", {}).get("extra_kernel_args", "").split()
    check(any(re.fullmatch(rf"video=[A-Za-z]+-[A-Z]?-?\d+:{WIDTH}x{HEIGHT}(@\d+)?", a) for a in args)
          and "drm_kms_helper.drm_fbdev_overalloc=200" in args,
          f"the board's kernel is not asked for the console at {WIDTH}x{HEIGHT} on its connector and a "
          f"framebuffer twice as tall: {args}")
    check(board["actions"][1]["boot"].get("failure_retry", 0) > 1, "the board job's boot is not retried")
    definition_run()


def measured(cases, name):
    """A case's measurement (LAVA records them as decimals), or None."""
    shown = cases.get(name, [])
    return float(shown[1]) if len(shown) > 1 else None


def group_qemu():
    # Bounded below the test's own limit, so that what it said is still reported.
    done = subprocess.run([os.path.join(CHECKOUT, "scripts", "lava.sh")], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=1150)
    if done.returncode == groups.SKIP:  # no lava-dispatcher in this release's archive
        print(done.stderr.strip().splitlines()[-1], file=sys.stderr)
        sys.exit(groups.SKIP)  # also under CI: no machine here can have it
    cases = {}
    for line in done.stdout.splitlines():
        words = line.split()
        cases[words[0]] = words[1:]
    said = f"lava.sh exited {done.returncode}; its cases: {done.stdout!r}; its errors end: {done.stderr[-2000:]}"
    # Standard output holds the cases alone; apt, the build and the rest went to standard error,
    # which ends saying what the run left installed.
    strays = [line for line in done.stdout.splitlines()
              if not re.fullmatch(r"[-\w.]+ (pass|fail|skip|unknown)( \S+ \S*)?", line)]
    check(not strays, f"lava.sh's standard output has lines that are not cases: {strays[:5]}")
    last = done.stderr.strip().splitlines()[-1:] or [""]
    check(last[0].startswith("scripts/lava.sh: this run "), f"lava.sh's last line does not say what it left: {last}")
    check(cases.get("install", [""])[0] == "pass", f"the packages were not installed: {said}")
    check(cases.get("pass1-single-caught", [""])[0] == "pass", f"pass 1 was not caught being drawn: {said}")
    check(cases.get("pass2-double-whole", [""])[0] == "pass", f"pass 2 was not whole: {said}")
    check(measured(cases, "pass2-double-flicker") == 0, f"pass 2 was caught being drawn: {said}")
    refreshes = measured(cases, "pass2-double-refreshes")
    check(refreshes is not None and refreshes >= 40, f"pass 2 over {refreshes} refreshes, not 40 or more: {said}")
    check(cases.get("program-exit", [""])[0] == "pass" and measured(cases, "program-exit") == 0,
          f"the program's exit: {said}")
    check(done.returncode == 0, said)


if __name__ == "__main__":
    sys.exit(groups.main(groups.of(globals()), sys.argv))
