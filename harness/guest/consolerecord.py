# SPDX-License-Identifier: Zlib
"""What one observed console run saw (Record), as plain data: kept, read back, and judged by
judge/console.py."""
from ..judge import checked, console, fronts
from . import fillfronts

KIND = "console"  # a record's kind where it names none: the console's records have no kind field


def kind_of(path):
    """The kind of record the file at path holds, by its own "kind" field; ValueError
    (checked.Bad) where it holds no JSON object, or is no file a record can be."""
    data = checked.load(path)
    if {"observer", "passes", "program_status"} <= set(data) and "kind" not in data:
        raise ValueError("it is a report's JSON (--json), not a run's record; the record is kept beside "
                         "the run's picture")
    return checked.kind(data) or KIND


class Record(dict):
    """What one observed run saw, as plain data: the program's lines and the shim's, each as
    [seconds, text, refresh count when read]; the reference CRC and the refresh it settled
    at; every CRC entry as [seconds read, refresh number, CRC]; the screen's size, and
    whether the display is vkms, and whether the CRCs of its frames being drawn can be computed
    (vkms's, unless FLICKER_CRC_UNKNOWN): where not, the black screen's CRC measured before the
    picture's, and the refresh it settled at; where
    taken, the processor's readings at each pass's grant and rate line (processor.reading(),
    with its "step"). The virtual machine sends it to the host as JSON."""

    FIELDS = ("reference", "lines", "grants", "entries", "screen")  # what a report is made of
    kept = True  # whether fronts computed for it go into the cache: not for a record read back

    @classmethod
    def load(cls, path):
        """A record kept as JSON, checked (checked.console); ValueError (checked.Bad, naming
        the field) where the file holds none."""
        try:
            data = checked.load(path)
        except checked.Bad as e:
            raise checked.Bad(e.where, f"not a console record: {e.what}") from None
        kind = checked.kind(data)
        if kind not in (None, KIND):
            raise ValueError(f"not a console record: its kind is {kind!r}")
        lacks = [name for name in cls.FIELDS if name not in data]
        if lacks and "unavailable" not in data:
            raise ValueError(f"not a console record: it has no {', '.join(lacks)}")
        record = cls(checked.console(data))
        record.kept = False
        return record

    def fronts(self):
        """vkms's fill fronts for the record's screen (computed once, kept in the cache where
        the run made the record), or None off vkms."""
        if not console.computable(self):
            return None
        return fillfronts.fronts(tuple(self["screen"]), self.get("reference"), keep=self.kept)

    # The record judged (judge/console.py): the passes once, then what is said of them.
    def passes(self):
        if console.computable(self):
            blank = fronts.blank(tuple(self["screen"])) if "screen" in self else None
        else:
            blank = self.get("black")  # measured in the count-down, where it settled
        return console.passes(self, self.fronts(), blank)

    def report_lines(self, passes):
        return console.report_lines(self, passes)

    def data(self, passes, status, observer="console"):
        return console.data(self, passes, status, observer)

    def processor(self):
        return console.processor_shares(self)

    def capture_costs(self, passes):
        return console.capture_costs(self, passes)

    def where(self, passes):
        return console.where(self, passes)

    def mode(self):
        return console.mode(self)

    def refresh_rate(self):
        return console.refresh_rate(self)


def show(record, passes, timeline=None, out=None):
    return console.show(record, passes, timeline, out)
