# SPDX-License-Identifier: Zlib
"""The virtual machine's report after the program's lines: each pass, how the program died,
and the picture that names where it ran."""
from . import charts, console, report, shimline


def strip_where(place, passes):
    """The line over a strip: the place, the driver and the library."""
    p = passes[0]
    return f"{place}, SDL driver {shimline.drawing(p.driver, p.layers)}: {shimline.library(p.version, p.layers)}"


def closing(crc, record, passes, died=""):
    """The lines after the program's own, from the passes judged once: how it died, where it
    did (died; on vkms the record says it), what each pass showed; on vkms, where the guest
    could not watch, the guest's reason."""
    if crc and record is None:
        return list(filter(None, [died, "No report of what the screen showed: the guest sent none."]))
    return console.report_lines(record, passes) if crc else list(filter(None, [died] + report.lines(passes)))


def picture(crc, record, passes, path, place=""):
    """The run's picture saved at path (on vkms the timeline, else the strip), and the line
    that says so; "" where there is none, or it could not be written (said on stderr)."""
    if not passes or crc and record is None:
        return ""
    if crc:
        img, what, line = charts.timeline(passes, console.where(record, passes)), "timeline", charts.TIMELINE_LINE
    else:
        img, what, line = charts.strip(passes, strip_where(place, passes)), "picture strip", charts.STRIP_LINE
    return f"{line}: {path}" if charts.keep(img, path, what) else ""
