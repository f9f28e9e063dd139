# SPDX-License-Identifier: Zlib
"""A console run judged from its record alone (guest/consolerecord.Record, as plain data):
the passes of refreshes, each counted by what its entry showed, the processor's shares, and
the report's words of it."""
import math

from . import charts, classifying, composing, report, shimline, tally
from .entries import compositions, period

PARTS = ("workers", "observer", "program", "busy", "idle")  # what a processor reading holds besides its moment


def shares(start, end):
    """What each part took of the processor time between two readings, as shares of the wall
    time on every processor, with the number of processors, the wall time (seconds) and
    "accounted", the kernel's ticks' share of it. A task's time is the scheduler's own clock,
    but an emulated processor kept from the host's cores misses ticks: shares of the ticks
    went over 100 %. None where no time passed."""
    processors = end.get("processors", 1)
    wall = end["at"] - start["at"]
    if wall <= 0:
        return None
    there = wall * processors
    accounted = end["busy"] + end["idle"] - start["busy"] - start["idle"]
    return {"processors": processors, "wall": wall, "accounted": accounted / there,
            **{part: min(1.0, max(0.0, (end[part] - start[part]) / there)) for part in PARTS}}


def computable(record):
    """Whether the record's display is one whose CRCs of the program's frames can be computed:
    vkms, unless its observer was told to take it for another (FLICKER_CRC_UNKNOWN)."""
    return bool(record.get("vkms")) and record.get("computable", True)


def kind(record, crc, fronts):
    """What a refresh's CRC showed: the picture, a frame being drawn (on vkms one of fronts'
    states; elsewhere anything but the picture: the black screen too, which passes() makes the
    mode change where it comes before the program's first other frame or after its last), or
    something else."""
    if crc == record["reference"]:
        return classifying.PICTURE
    if fronts is None or crc in fronts.drawing:
        return classifying.FLICKER
    return classifying.OTHER


def passes(record, fronts, blank=None):
    """The two passes, each a tally.Pass of its refreshes, from the one after its mode
    request's return to the one of its rate line; [] where no report could be made. fronts
    are vkms's fill fronts for the record's screen (None elsewhere), blank the CRC of its
    black screen (computed on vkms, elsewhere measured in the count-down, or None). Each refresh counts as what its CRC entry showed; the display's rate is the
    refresh counter over the pass's own clock; on vkms the compositions are counted from its
    composer's trace, where the record has it, else estimated from the entries read apart."""
    if "unavailable" in record:
        return []
    vkms = bool(record.get("vkms"))
    found, taken = [], processor_shares(record)
    for n, (grant, (began, _, start), (ended, text, end)) in enumerate(
            tally.pass_windows(record["grants"], record["lines"])):
        rate = (end - start) / (ended - began) if ended > began else 0.0
        window = [e for e in record["entries"] if start < e[1] <= end]
        samples = [tally.Sample(frame, frame, kind(record, crc, fronts), None, crc) for _, frame, crc in window]
        switch = ending = max(tally.SWITCH_MIN, round(tally.SWITCH * rate))
        program = [i for i, s in enumerate(samples) if s.crc != blank] if blank else []
        if program:
            # SDL shows the mode change as the black screen: until the program's first other
            # frame, and after its last, that is the mode change however fast the display
            # refreshes, and no more of the pass is left out at its start. Between them it is
            # a frame between its two fills.
            first, last = program[0], program[-1] + 1
            samples[:first] = [s._replace(kind=classifying.OTHER) for s in samples[:first]]
            samples[last:] = [s._replace(kind=classifying.OTHER) for s in samples[last:]]
            switch = samples[first].asked - (start + 1)
            ending = max(ending, end - samples[last - 1].asked)
        # A refresh shown again is one of a burst of entries of one CRC, reported together.
        groups = compositions(window, 1 / rate if rate else None) if vkms else None
        traced = None
        if vkms and "compositions" in record and record.get("compositions_since", began) <= began:
            # How many: counted from the kernel's trace of vkms's composer, at any refresh rate;
            # estimated where the trace began after the pass did.
            traced = composing.summary(composing.of_frames(record["compositions"], record["entries"], start, end))
        found.append(tally.Pass.of(
            grant.flags, samples, start + 1, end, switch, ending, unit=tally.REFRESHES, driver=grant.driver,
            refresh=rate, refreshes=end - start, fps=shimline.frames_per_second(text), version=grant.version,
            layers=grant.layers,
            composed=(traced["count"] if traced else len(groups)) if groups is not None else None,
            again=frozenset(frame for group in groups or [] for _, frame, _ in group[1:]),
            composing=traced, shares=taken[n] if n < len(taken) else None))
    return found


def death(record):
    """Where the program was killed by a signal, the sentence saying so, or ""."""
    return report.death(record.get("status", 0), [line[1] for line in record.get("lines", [])],
                        [grant[1] for grant in record["grants"]] if "grants" in record else None)


def report_lines(record, passes):
    """The report's lines, from the passes judged once (passes()): how the program died,
    where it did; then each pass, or why no report could be made."""
    if "unavailable" in record:
        return list(filter(None, [death(record), f"No report of what the screen showed: {record['unavailable']}.",
                                  console_back(record)]))
    return list(filter(None, [death(record), mode(record)] + report.lines(passes) + notes(record, passes)))


def notes(record, passes):
    """The sentences after the passes: where vkms composed and the program drew, and what the
    capture took of the processor."""
    return [measured(record), numbering(record), placement(record, passes)] + preemptions(record, passes) + \
        capture_costs(record, passes) + \
        [console_back(record)]


def measured(record):
    """Where the display's CRCs of the program's frames cannot be computed, what each count
    means there, from the CRCs measured on it in the first count-down; or "" on vkms."""
    if computable(record) or record.get("reference") is None:
        return ""
    black = record.get("black")
    if black is None:
        return ("This display's CRCs cannot be computed from the picture, and only the picture's was measured on it "
                "in the first count-down (not the black screen's): a refresh with the picture's CRC counts as the "
                "whole picture, and any other CRC as a frame being drawn, the mode change's black screen among them "
                "outside the moments left out.")
    return ("This display's CRCs cannot be computed from the picture, so each refresh is judged by the CRCs "
            "measured on it in the first count-down: the picture's counts as the whole picture, the black screen's "
            "as the mode change (something else) before the program's first other frame and after its last, and "
            "any other CRC as a frame being drawn, the black screen's between those among them (the moment between "
            "the two fills).")


SHOWN = {"picture": "the picture the observer had measured", "program": "a frame of the program's",
         "console": "the console", "other": "a screen that is neither the console nor the program's",
         "unsettled": "nothing steady", None: "nothing steady"}


RESCANS = {"pan": "panned the framebuffer to its next page and back",
           "realign": "told fbdev the display was on the framebuffer's second page and panned it to the first",
           "mode": "set the framebuffer's mode again"}


def console_back(record):
    """Whether the display showed the console again after the program, and what the observer
    did for it; "" where the record does not say."""
    back = record.get("console_back")
    if not back:
        return ""
    put_back = "framebuffer" in back["given_back"]
    done = " (the observer put back the console's text it had written the picture over)" if put_back else ""
    left, then = back["left"], back.get("then")
    if left == "console":
        said = f"After the program, the display showed the console again{done}."
    else:
        kept = f"kept showing {SHOWN[left]}" if left in ("picture", "program") else f"showed {SHOWN.get(left, left)}"
        said = f"After the program, the display {kept}: the console did not come back{done}."
        how = next((RESCANS[g] for g in back["given_back"] if g in RESCANS), None)
        if how:
            said += (f" The observer {how}, and then it showed the console." if then == "console" else
                     f" The observer {how}, and it still showed {SHOWN.get(then, then)}.")
    if back.get("failed"):
        said += f" The observer could not give it back: {back['failed']}."
    return said


def numbering(record):
    """Where the display's CRC entries carried no frame number, how its refreshes were numbered; or ""."""
    if record.get("numbered") == "arrival":
        return ("This display's CRC entries carry no frame number: its refreshes are numbered in the order "
                "the entries came, from the refresh counter at the first.")
    return ""


def data(record, passes, status, observer="console"):
    """The report as data; status None where it is not known (a replay)."""
    data = report.run_data(observer, status, passes, record.get("unavailable", ""),
                           [mode(record)] + notes(record, passes) if passes else [],
                           [t for _, t, *_ in record.get("grants", [])])
    if record.get("reference") is not None:
        data["crcs"] = {"computed": computable(record), "picture": record["reference"],
                        "black": None if computable(record) else record.get("black")}
    back = record.get("console_back")
    if back:
        data["console_back"] = {"came_back": back.get("then") == "console" or back["left"] == "console",
                                "left": back["left"], "then": back.get("then"), "given_back": back["given_back"]}
    return data


def processors(numbers):
    return f"processor{'s' if len(numbers) > 1 else ''} {', '.join(map(str, numbers))}"


def placement(record, passes):
    """Where the machine had more than one processor: which ones vkms composed on (the unbound
    workqueues' mask) and which the program had in each pass, from the readings at its grant;
    or ""."""
    grants = [r.get("cpus") for r in record.get("processor", []) if r["step"] == "grant"][:len(passes)]
    if not record.get("vkms") or not record.get("composer") or not grants or not all(grants):
        return ""
    if all(r.get("processors", 1) == 1 for r in record["processor"]):
        return ""
    where = ", ".join(f"pass {n} {'there' if cpus == record['composer'] else f'on {processors(cpus)}'}"
                      for n, cpus in enumerate(grants, 1))
    return f"vkms composed on {processors(record['composer'])}; the program drew {where}."


def preemptions(record, passes):
    """A sentence for each pass on vkms in which the kernel preempted its composer midway."""
    said = []
    for n, p in enumerate(passes, 1):
        found = composing.mixed(record, p.start - 1, p.end) if record.get("vkms") else None
        if not found or not found[1]:
            continue
        composed, cut, frames = found
        counted = [s for s in p.samples if s.asked in frames]
        other = sum(s.kind == classifying.OTHER for s in counted)
        said.append(f"In pass {n} the kernel preempted vkms's composer for the program in the middle of {cut} of its "
                    f"{composed} compositions: the program drew while each was composed, a row at a time, so each of "
                    f"their {len(counted)} counted refreshes may mix several moments of the drawing; {other} of them "
                    f"count as something else.")
    return said


def processor_shares(record):
    """Per pass, the share each part took of the processor time in it (shares()), from the
    readings at its grant and its rate line; [] in records made before those were taken."""
    readings = record.get("processor", [])
    starts, ends = ([r for r in readings if r["step"] == step] for step in ("grant", "rate"))
    return [shares(start, end) for start, end in zip(starts, ends)]


def capture_costs(record, passes):
    """A sentence for each pass on vkms saying what its CRC capture took of the processor."""
    if not record.get("vkms"):
        return []
    return [report.capture_cost(n, s) for n, s in enumerate(processor_shares(record)[:len(passes)], 1) if s]


def where(record, passes):
    """What ran where, for the timeline: the display, its mode, the machine and the library."""
    place = record.get("where") or \
        f"{record.get('display') or 'the console'} display on {record.get('arch') or 'its machine'}"
    columns, rows, hz = console_mode(record)
    library = shimline.library(passes[0].version, passes[0].layers) if passes else shimline.library(None)
    return f"{place}, {columns}x{rows} at {hz:.1f} Hz: {library}"


def console_mode(record):
    """The console's mode before the program set its own (columns, rows, refreshes a second),
    where the record has it; else its size and the refresh over the run."""
    return record.get("console") or [*record["screen"], refresh_rate(record)]


MODE_TOLERANCE = 0.05  # of the refresh asked for: a display's own clock is not exact


def mode(record):
    """Where the console came up in another mode than the kernel was asked for, a sentence
    saying so, or "". What the program or SDL set later is no refusal: the mode is the one
    the display pipe had before the program started (in a record that has it)."""
    if not record.get("asked") or "screen" not in record:
        return ""
    option, width, height, rate = record["asked"]
    columns, rows, hz = console_mode(record)
    if (columns, rows) == (width, height) and (rate is None or abs(hz - rate) <= MODE_TOLERANCE * rate):
        return ""
    return (f"The console runs at {columns}x{rows}, {hz:.1f} Hz: the kernel refused the mode it was asked for "
            f"({option}).")


def refresh_rate(record):
    """Refreshes a second, from the refresh counter read with each of the program's lines
    against the clock (over the whole run), or else from the CRC entries."""
    stamps = sorted((at, frame) for at, _, frame in record.get("lines", []) + record.get("grants", []))
    if len(stamps) > 1 and stamps[-1][0] - stamps[0][0] > 1:
        return (stamps[-1][1] - stamps[0][1]) / (stamps[-1][0] - stamps[0][0])
    seconds = period(record["entries"])
    return 0.0 if math.isinf(seconds) else 1 / seconds


def show(record, passes, timeline=None, out=None):
    """The report of a record from its passes, and its timeline saved at timeline, with the
    lines that say so; False where the timeline could not be written (said on stderr)."""
    for line in report_lines(record, passes):
        print(line, file=out, flush=True)
    if timeline and passes:
        if not charts.keep(charts.timeline(passes, where(record, passes)), timeline, "timeline"):
            return False
        print(f"{charts.TIMELINE_LINE}: {timeline}", file=out, flush=True)
    return True
