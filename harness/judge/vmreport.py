# SPDX-License-Identifier: Zlib
"""The virtual machine's report after the program's lines: each pass, how the program died,
and the picture that names where it ran."""
from . import charts, console, report, shimline


def strip_where(place, passes):
    """The line over a strip: the place, the driver and the library."""
    return f"{place}, SDL driver {passes[0].driver}: {shimline.library(passes[0].version)}"


def closing(crc, record, passes, picture, died="", place=""):
    """The lines after the program's own, from the passes judged once: how it died, where it
    did (died; on vkms the record says it), what each pass showed, and the picture saved, which
    names the place it ran; on vkms, where the guest could not watch, the guest's reason."""
    if crc and record is None:
        return list(filter(None, [died, "No report of what the screen showed: the guest sent none."]))
    lines = console.report_lines(record, passes) if crc else list(filter(None, [died] + report.lines(passes)))
    if passes:
        if crc:
            charts.timeline(passes, console.where(record, passes)).save(picture)
        else:
            charts.strip(passes, strip_where(place, passes)).save(picture)
        lines.append(f"{charts.TIMELINE_LINE if crc else charts.STRIP_LINE}: {picture}")
    return lines
