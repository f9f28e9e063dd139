# SPDX-License-Identifier: Zlib
"""What one run on the X display saw (XRecord), as plain data kept beside its strip, and the
report and the strip made from it: after the run, and again from a kept record."""
import base64
import io
import sys

from PIL import Image

from ..judge import charts, checked, report, shimline, tally


KIND, VERSION = "x11", 1  # what a record says it is; the version is raised when a field changes meaning
PASS_FIELDS = ("granted", "driver", "version", "fps", "start", "end", "switch", "failed", "why", "place", "samples")


def _png(img):
    out = io.BytesIO()
    img.save(out, "PNG")
    return base64.b64encode(out.getvalue()).decode("ascii")


def _image(text, where):
    """A thumbnail checked.thumbnail() let through, as a picture; checked.Bad where Pillow cannot read it."""
    try:
        img = Image.open(io.BytesIO(base64.b64decode(text, validate=True)))
        img.load()
    except (OSError, SyntaxError, ValueError, Image.DecompressionBombError):
        raise checked.Bad(where, "a PNG that Pillow cannot read") from None
    return img


def judged(entry, samples):
    """The tally.Pass of a pass's entry, from the samples taken (None where the screen was not
    sampled): the run and its replay judge them alike."""
    fields = dict(driver=entry["driver"], fps=entry["fps"], why=entry["why"], cut=entry.get("cut"),
                  unit=entry.get("unit", tally.SAMPLES),
                  version=tuple(entry["version"]) if entry["version"] else None,
                  layers=shimline.layers_of(entry.get("layers")))  # records made before name none
    if samples is None:
        return tally.Pass(entry["granted"], [], **fields)
    return tally.Pass.of(entry["granted"], samples, entry["start"], entry["end"], entry["switch"],
                         failed=entry["failed"], place=entry["place"], **fields)


def observed(grant, fps, start, end, taken=None, failed=0, why="", place="", screen=None, cut=None,
             unit=tally.SAMPLES):
    """A pass and its entry for the record: its grant and rate, its window (seconds), the
    mode-change allowance, the captures that failed and why, where the picture was, the
    screen watched (Sampler.screen()), what a sample is (tally.SAMPLES, or tally.WINDOW where
    only the program's window was captured; a record kept before it was said is of SAMPLES),
    and every sample taken as [asked, done, kind, CRC, box, thumbnail]; only those its strip
    shows keep their thumbnail (a PNG, in base64). cut: where the run ended before the pass's
    rate line, seconds into the run then."""
    entry = {"granted": grant.flags, "driver": grant.driver, "version": grant.version, "layers": grant.layers,
             "fps": fps, "start": start, "end": end, "switch": tally.SWITCH, "failed": failed, "why": why,
             "place": place, "screen": screen, "unit": unit, "samples": None, "cut": cut}
    p = judged(entry, taken)
    if taken is not None:
        shown = {s.asked for s in p.middle(charts.STRIP_FRAMES)}
        entry["samples"] = [[s.asked, s.done, s.kind, s.crc, s.box, _png(s.thumbnail) if s.asked in shown else None]
                            for s in taken]
    return p, entry


class XRecord(dict):
    """What one run on the X display saw, as plain data: its kind and version; the program's
    lines and the shim's, each as [seconds, text]; the program's exit status; the X display and
    this machine's architecture; each pass's entry (observed()); the run's words for where
    SDL drew instead, for the desktop, and for libdecor where the program died of it; and the
    display server that went away during the run (watching.Seen's lost), where one did."""

    FIELDS = ("lines", "grants", "status", "display", "arch", "passes", "elsewhere", "desktop", "libdecor")

    @classmethod
    def of(cls, status, lines, grants, display, arch, entries, elsewhere, desktop, libdecor, lost=None):
        return cls(kind=KIND, version=VERSION, lines=lines, grants=grants, status=status, display=display, arch=arch,
                   passes=entries, elsewhere=elsewhere, desktop=desktop, libdecor=libdecor, lost=lost)

    @classmethod
    def load(cls, path):
        """A record kept as JSON, checked (checked.x11); ValueError (checked.Bad, naming the
        field) where the file holds none of this kind and version."""
        try:
            record = checked.load(path)
        except checked.Bad as e:
            raise checked.Bad(e.where, f"not an X record: {e.what}") from None
        kind = checked.kind(record)
        if kind is None:
            raise ValueError("not an X record: it names no kind (a console record is replayed by harness.console)")
        if kind != KIND:
            raise ValueError(f"a record of kind {kind!r}, which neither the X observer nor the console's reads")
        version = record.get("version")
        if version != VERSION or isinstance(version, bool):
            raise ValueError(f"an X record of version {checked.shown(repr(version)[:32])}, which this harness does "
                             f"not read (it reads version {VERSION})")
        passes = record.get("passes")
        if passes is not None and (not isinstance(passes, list) or len(passes) > checked.MAX_PASSES):
            raise checked.Bad("passes", f"not a list of at most {checked.MAX_PASSES} passes")
        lacks = [name for name in cls.FIELDS if name not in record]
        lacks += [f"pass {n}'s {name}" for n, entry in enumerate(passes or [], 1)
                  for name in PASS_FIELDS if not isinstance(entry, dict) or name not in entry]
        if lacks:
            raise ValueError(f"not a whole X record: it has no {', '.join(lacks[:8])}")
        return cls(checked.x11(record))

    def passes(self):
        return [judged(entry, None if entry["samples"] is None else [
            tally.Sample(asked, done, kind, _image(thumbnail, f"pass {n}'s samples[{i}][5]") if thumbnail else None,
                         crc, tuple(box) if box else None)
            for i, (asked, done, kind, crc, box, thumbnail) in enumerate(entry["samples"])])
            for n, entry in enumerate(self["passes"], 1)]

    def death(self):
        return report.death(self["status"], [t for _, t in self["lines"]], [t for _, t in self["grants"]])

    def unavailable(self, passes):
        return self["elsewhere"] or ("" if passes else "the program made no full-screen pass")

    def notes(self):
        """The report's sentences beside the passes: the display server that went away, how the
        program died, libdecor's part in it, the desktop's."""
        died = self.death()
        return [report.gone(self.get("lost"), self["lines"], self["grants"]), died, died and self["libdecor"],
                self["desktop"]]

    def report_lines(self, passes):
        gone, died, libdecor, desktop = self.notes()
        unavailable = self.unavailable(passes)
        lines = [gone, died, libdecor] + report.lines(passes) + [desktop] + \
            [f"No report of what the screen showed: {unavailable}." if unavailable else ""]
        return [line for line in lines if line]

    def data(self, passes, status):
        """The report as data; status None where it is not known (a replay)."""
        return report.run_data(KIND, status, passes, self.unavailable(passes), self.notes(),
                               [t for _, t in self["grants"]])

    def where(self, passes):
        """What ran where, for the strip."""
        library = shimline.library(passes[0].version, passes[0].layers)
        return f"On the X display DISPLAY={self['display']}, {self['arch']}: {library}"


def show(record, passes, picture=None, out=None):
    """The report's lines, and the strip saved at picture where every pass was sampled, with
    the line that says so; False where the strip could not be written (said on stderr)."""
    for line in record.report_lines(passes):
        print(line, file=out, flush=True)
    if picture and passes and all(p.samples for p in passes):
        if not charts.keep(charts.strip(passes, record.where(passes)), picture, "picture strip"):
            return False
        print(f"{charts.STRIP_LINE}: {picture}", file=out, flush=True)
    return True


def replay(path, picture=None, json_path=None):
    """The report and the strip of a kept record again; the exit status."""
    try:
        record = XRecord.load(path)
        passes = record.passes()
    except (OSError, ValueError) as e:
        print(f"replaying {checked.shown(path)}: {checked.shown(str(e))}", file=sys.stderr)
        return 2
    shown = show(record, passes, picture)
    return 0 if report.keep(record.data(passes, None), json_path) and shown else 1
