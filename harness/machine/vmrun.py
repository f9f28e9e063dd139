# SPDX-License-Identifier: Zlib
"""A run in the machine for a person: the SDL 1.2 library it runs, and the lines and the
picture after the program's own."""
import os

from ..judge import charts, report, shimline
from . import kernel, original


def where(stack, arch=None):
    """The machine's display in words, for its pictures."""
    arch = arch or kernel.native_arch()
    return f"{stack} display in {'an' if arch[0] in 'aeiou' else 'a'} {arch} virtual machine"


def strip_where(place, passes):
    """The line over a strip: the place, the driver and the library."""
    return f"{place}, SDL driver {passes[0].driver}: {shimline.library(passes[0].version)}"


def named_library(path):
    """The SDL 1.2 library the first directory of path (LD_LIBRARY_PATH's) holding one names, as
    (implementation, directory), or None."""
    for libdir in filter(None, path.split(":")):
        library = os.path.join(libdir, "libSDL-1.2.so.0")
        if os.path.isfile(library):
            return ("compat" if original.is_compat(library) else "original"), os.path.abspath(libdir)
    return None


def closing(crc, record, said, passes, picture, died="", place=""):
    """The lines after the program's own: how it died, where it did (died; on vkms the record
    says it), what each pass showed, and the picture saved, which names the place it ran; on
    vkms, where the guest could not watch, the guest's reason."""
    if crc and record is None:
        return list(filter(None, [died, "No report of what the screen showed: the guest sent none."]))
    if crc and "unavailable" in record:
        return said or record.report_lines()
    lines = record.report_lines() if crc else list(filter(None, [died] + report.lines(passes)))
    if passes:
        if crc:
            charts.timeline(passes, record.where(passes)).save(picture)
        else:
            charts.strip(passes, strip_where(place, passes)).save(picture)
        lines.append(f"{charts.TIMELINE_LINE if crc else charts.STRIP_LINE}: {picture}")
    return lines

