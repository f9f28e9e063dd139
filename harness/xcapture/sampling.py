# SPDX-License-Identifier: Zlib
"""The screen sampled on a thread while a pass runs."""
import collections
import random
import threading
import time

from ..judge import classifying, report, tally
from .grabbing import Grabber
from .locate import cut_off, find_picture
from .xlib import Refused


class Sampler:
    """Captures taken in a thread until stopped, as screen samples timed in seconds since
    the monotonic time zero, at random moments at most pace seconds apart (the program keeps
    the processor between them). Each looks where the picture was last found; where it is
    not there, every place it may be is looked at, and the first that shows it is kept.
    Captures the server refuses are counted in failed, and why says how; so is what stopped
    the sampling (a connection that cannot be opened, an image that cannot be read)."""
    GRABBER, unit = Grabber, tally.SAMPLES  # what captures, and what its captures are counted as
    refuser = "the X server"  # what refuses captures, in words

    def __init__(self, display, zero, pace=0, hidden=(), pointer=0):
        self.display, self.zero, self.pace, self.hidden, self.pointer = display, zero, pace, hidden, pointer
        self.samples, self.failed, self.refusals, self.error = [], 0, [], ""
        self.screens, self.on_screen, self.watched, self.size = 1, collections.Counter(), 0, None
        self.cut = None  # where the picture ran past the screen's edge: (its window's box, the screen's size)
        self.unchanged = None  # the largest place seen where no picture was found: (its image, its source)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _locate(self, grabber):
        """(an image of the picture, its source, the refusals), looking everywhere it may be:
        the first place that shows it whole, else the first that shows it being drawn. Where
        none does, the image is the largest place seen and the source None."""
        seen, best, refused = None, None, []
        for source in grabber.sources():
            try:
                shot = grabber.grab(source)
            except Refused as e:
                refused.append(str(e))
                continue
            found = find_picture(shot)
            if found is not None:
                _, (x, y, w, h) = found
                box = (source.box[0] + x, source.box[1] + y, w, h)
                cut = cut_off(source.window, box, grabber.screen_size(source.screen))
                whole = found[0] == classifying.PICTURE and not cut  # else another place may show it whole
                if best is None or whole:
                    best = (found[0], shot.crop((x, y, x + w, y + h)),
                            source._replace(box=box, blend=classifying.blend_rows((w, h)), cut=cut))
                if whole:
                    break
            if seen is None or shot.width * shot.height > seen[0].width * seen[0].height:
                seen = shot, source
        if best is not None:
            return best[1], best[2], refused
        self.unchanged = seen
        return seen and seen[0], None, refused

    def _run(self):
        try:
            grabber = self.GRABBER(self.display, self.hidden, self.pointer)
        except Exception as e:  # noqa: BLE001 - whatever it is, the pass's line says it
            self._stopped_by(e)
            return
        self.screens, self.watched, self.size = grabber.screens, grabber.screen, grabber.size
        try:
            self._sample(grabber)
        except Exception as e:  # noqa: BLE001
            self._stopped_by(e)
        finally:
            grabber.close()

    def _stopped_by(self, e):
        self.failed += 1
        self.error = str(e) if isinstance(e, (OSError, ValueError)) and str(e) else f"{type(e).__name__}: {e}"

    def _sample(self, grabber):
        source = None
        while not self.stopped.wait(random.uniform(0, self.pace) if self.pace else 0):
            asked, refused = time.monotonic() - self.zero, []
            if source is None and self.unchanged:
                # Where no picture was found, the place seen largest is looked at first: while it
                # shows the same frame, the screen has not changed, and nothing is looked for.
                last, where = self.unchanged
                try:
                    shot = grabber.grab(where)
                except Refused:
                    shot = None
                if shot is not None and shot.tobytes() == last.tobytes():
                    self.samples.append(tally.Sample.of(shot, asked, time.monotonic() - self.zero, classifying.BLEND))
                    continue
            if source is not None:
                try:
                    sample = tally.Sample.of(grabber.grab(source), asked, time.monotonic() - self.zero,
                                              source.blend, source.box, source.cut)
                    if sample.kind != classifying.OTHER:
                        self._took(sample, source, grabber)
                        continue
                except Refused as e:
                    refused.append(str(e))
            shot, source, refused = self._locate(grabber)
            if shot is None:
                self.failed += 1
                self.refusals.append("; ".join(dict.fromkeys(refused)) or "no window to capture")
                continue
            if source is None:
                self.samples.append(tally.Sample.of(shot, asked, time.monotonic() - self.zero, classifying.BLEND))
            else:
                self._took(tally.Sample.of(shot, asked, time.monotonic() - self.zero, source.blend, source.box,
                                           source.cut), source, grabber)

    def _took(self, sample, source, grabber):
        self.samples.append(sample)
        self.on_screen[source.screen] += 1
        if source.cut:
            self.cut = (source.window, grabber.screen_size(source.screen))

    def stop(self):
        self.stopped.set()
        self.thread.join()
        return self.samples

    def why(self):
        """Why captures failed, in words, or ""."""
        said = []
        if self.refusals:
            said.append(f"{self.refuser} refused them ({collections.Counter(self.refusals).most_common(1)[0][0]})")
        if self.error:
            said.append(f"sampling stopped: {self.error}")
        return "; ".join(said)

    def screen(self):
        """The X screen watched, for the record: its number, the server's screens, its size
        (None where the server was never reached), and how many samples found the picture on each."""
        return {"number": self.watched, "screens": self.screens, "size": self.size,
                "found_on": {str(n): count for n, count in sorted(self.on_screen.items())}}

    def place(self):
        """On an X server of several screens, which one the picture was found on, and where it ran
        past the screen's edge, by how much, in words; or ""."""
        words = []
        if self.screens > 1 and self.on_screen:
            n = self.on_screen.most_common(1)[0][0]
            other = "" if n == self.watched else f", not on screen {self.watched}, the one DISPLAY names"
            words.append(f"The picture was on screen {n} of the X server's {self.screens}{other}.")
        if self.cut:
            words.append(report.off_screen(*self.cut))
        return " ".join(words)

