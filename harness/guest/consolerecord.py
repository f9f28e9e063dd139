# SPDX-License-Identifier: Zlib
"""What one observed console run saw (Record), as plain data, and its report: passes of
refreshes, each counted by what its CRC entry showed."""
import json
import math

from ..judge import charts, classifying, report, shimline, tally
from ..judge import composing as composing_
from .crccapture import compositions, period
from . import fillfronts, processor

record_file = charts.record_file  # beside its picture, as the X observer's
KIND = "console"  # a record's kind where it names none: the console's records have no kind field


def kind_of(path):
    """The kind of record the file at path holds, by its own "kind" field; ValueError where it holds no JSON."""
    with open(path) as f:
        try:
            data = json.load(f)
        except ValueError as e:
            raise ValueError(f"not a record: {e}") from None
    return data.get("kind", KIND) if isinstance(data, dict) else KIND


SWITCH = 0.2       # seconds after a mode request in which the display may still show the mode change
SWITCH_MIN = 2     # refreshes of it, at least, on the slowest display


class Record(dict):
    """What one observed run saw, as plain data: the program's lines and the shim's, each as
    [seconds, text, refresh count when read]; the reference CRC and the refresh it settled
    at; every CRC entry as [seconds read, refresh number, CRC]; the screen's size, and
    whether the display is vkms, whose CRCs of frames being drawn can be computed; where
    taken, the processor's readings at each pass's grant and rate line (processor.reading(),
    with its "step"). The virtual machine sends it to the host as JSON."""

    FIELDS = ("reference", "lines", "grants", "entries", "screen")  # what a report is made of

    @classmethod
    def load(cls, path):
        """A record kept as JSON; ValueError where the file holds none."""
        with open(path) as f:
            try:
                record = cls(json.load(f))
            except (json.JSONDecodeError, TypeError, ValueError) as e:
                raise ValueError(f"not a console record: {e}")
        if record.get("kind", KIND) != KIND:
            raise ValueError(f"not a console record: its kind is {record['kind']!r}")
        lacks = [name for name in cls.FIELDS if name not in record]
        if lacks and "unavailable" not in record:
            raise ValueError(f"not a console record: it has no {', '.join(lacks)}")
        return record

    def kind(self, crc, fronts):
        if crc == self["reference"]:
            return classifying.PICTURE
        if fronts is None or crc in fronts.drawing:
            return classifying.FLICKER  # elsewhere, anything but the whole picture is a frame being drawn
        return classifying.OTHER

    def fronts(self):
        if not self.get("vkms"):
            return None
        return fillfronts.fronts(tuple(self["screen"]), self.get("reference"))

    def passes(self):
        """The two passes, each a tally.Pass of its refreshes, from the one after its mode
        request's return to the one of its rate line; [] where no report could be made. Each
        refresh counts as what its CRC entry showed; the display's rate is the refresh counter
        over the pass's own clock, and on vkms the entries read apart tell about how many
        frames it really composed."""
        if "unavailable" in self:
            return []
        fronts = self.fronts()
        requests = [(at, frame, shimline.full_screen_grant(text)) for at, text, frame in self["grants"]]
        requests = [request for request in requests if request[2] is not None]
        ends = [(at, frame, text) for at, text, frame in self["lines"] if text.startswith(shimline.RATE_LINE)]
        passes, shares = [], self.processor()
        for n, ((began, start, grant), (ended, end, text)) in enumerate(zip(requests, ends)):
            rate = (end - start) / (ended - began) if ended > began else 0.0
            window = [e for e in self["entries"] if start < e[1] <= end]
            samples = [tally.Sample(frame, frame, self.kind(crc, fronts), None, crc) for _, frame, crc in window]
            switch = ending = max(SWITCH_MIN, round(SWITCH * rate))
            blank = fillfronts.blank(tuple(self["screen"])) if self.get("vkms") else None
            program = [i for i, s in enumerate(samples) if s.crc != blank] if blank else []
            if program:
                # vkms shows the mode change as the blank screen: until the program's first other
                # frame, and after its last, that is the mode change however fast the display
                # refreshes, and no more of the pass is left out at its start.
                first, last = program[0], program[-1] + 1
                samples[:first] = [s._replace(kind=classifying.OTHER) for s in samples[:first]]
                samples[last:] = [s._replace(kind=classifying.OTHER) for s in samples[last:]]
                switch = samples[first].asked - (start + 1)
                ending = max(ending, end - samples[last - 1].asked)
            groups, composing = None, None
            if self.get("vkms"):
                # A refresh shown again is one of a burst of entries of one CRC, reported together.
                groups = compositions(window, 1 / rate if rate else None)
            if self.get("vkms") and "compositions" in self:
                # How many: counted from the kernel's trace of vkms's composer, at any refresh rate.
                composing = composing_.summary(composing_.of_frames(self["compositions"], self["entries"], start, end))
            passes.append(tally.Pass.of(
                grant.flags, samples, start + 1, end, switch, ending, unit=tally.REFRESHES, driver=grant.driver,
                refresh=rate, refreshes=end - start, fps=shimline.frames_per_second(text), version=grant.version,
                composed=(composing["count"] if composing else len(groups)) if groups is not None else None,
                again=frozenset(frame for group in groups or [] for _, frame, _ in group[1:]),
                composing=composing, shares=shares[n] if n < len(shares) else None))
        return passes

    def death(self):
        """Where the program was killed by a signal, the sentence saying so, or ""."""
        return report.death(self.get("status", 0), [line[1] for line in self.get("lines", [])],
                            [grant[1] for grant in self["grants"]] if "grants" in self else None)

    def report_lines(self, passes):
        """The report's lines, from the passes judged once (passes()): how the program died,
        where it did; then each pass, or why no report could be made."""
        if "unavailable" in self:
            return list(filter(None, [self.death(), f"No report of what the screen showed: {self['unavailable']}."]))
        return list(filter(None, [self.death(), self.mode()] + report.lines(passes) + self.capture_costs(passes)))

    def data(self, passes, status, observer="console"):
        """The report as data; status None where it is not known (a replay)."""
        return report.run_data(observer, status, passes, self.get("unavailable", ""),
                               [self.mode()] + self.capture_costs(passes) if passes else [])

    def processor(self):
        """Per pass, the share each part took of the processor time in it (processor.shares), from
        the readings at its grant and its rate line; [] in records made before those were taken."""
        readings = self.get("processor", [])
        starts, ends = ([r for r in readings if r["step"] == step] for step in ("grant", "rate"))
        return [processor.shares(start, end) for start, end in zip(starts, ends)]

    def capture_costs(self, passes):
        """A sentence for each pass on vkms saying what its CRC capture took of the processor."""
        if not self.get("vkms"):
            return []
        return [report.capture_cost(n, shares) for n, shares in enumerate(self.processor()[:len(passes)], 1) if shares]

    def where(self, passes):
        """What ran where, for the timeline: the display, its mode, the machine and the library."""
        place = self.get("where") or f"{self.get('display') or 'the console'} display on {self.get('arch') or 'its machine'}"
        columns, rows, hz = self.console_mode()
        return (f"{place}, {columns}x{rows} at {hz:.1f} Hz: "
                f"{shimline.library(passes[0].version if passes else None)}")

    def console_mode(self):
        """The console's mode before the program set its own (columns, rows, refreshes a second),
        where the record has it; else its size and the refresh over the run."""
        return self.get("console") or [*self["screen"], self.refresh_rate()]

    def mode(self):
        """Where the console came up in another mode than the kernel was asked for, a sentence
        saying so, or "". What the program or SDL set later is no refusal: the mode is the
        one the display pipe had before the program started (in a record that has it)."""
        if not self.get("asked") or "screen" not in self:
            return ""
        option, width, height, rate = self["asked"]
        columns, rows, hz = self.console_mode()
        if (columns, rows) == (width, height) and (rate is None or abs(hz - rate) <= 0.05 * rate):
            return ""
        return (f"The console runs at {columns}x{rows}, {hz:.1f} Hz: the kernel refused the mode it was asked for "
                f"({option}).")

    def refresh_rate(self):
        """Refreshes a second, from the refresh counter read with each of the program's lines
        against the clock (over the whole run), or else from the CRC entries."""
        stamps = sorted((at, frame) for at, _, frame in self.get("lines", []) + self.get("grants", []))
        if len(stamps) > 1 and stamps[-1][0] - stamps[0][0] > 1:
            return (stamps[-1][1] - stamps[0][1]) / (stamps[-1][0] - stamps[0][0])
        seconds = period(self["entries"])
        return 0.0 if math.isinf(seconds) else 1 / seconds


def show(record, passes, timeline=None, out=None):
    """The report of a record from its passes, and its timeline saved at timeline, with the
    lines that say so."""
    for line in record.report_lines(passes):
        print(line, file=out, flush=True)
    if timeline and passes:
        charts.timeline(passes, record.where(passes)).save(timeline)
        print(f"{charts.TIMELINE_LINE}: {timeline}", file=out, flush=True)

