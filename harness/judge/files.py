# SPDX-License-Identifier: Zlib
"""A file written whole or not at all, safely in a directory others can write: through a new
file beside it, made with O_EXCL (a link planted under its name is never followed), renamed
over the path (a link there is replaced, not followed)."""
import argparse
import contextlib
import io
import os
import tempfile


def write_whole(path, data):
    """data written to path whole, or not at all (the half-written file removed); OSError says
    why not. The file gets the mode the umask leaves of 0666, as open() would make it."""
    directory, name = os.path.split(os.path.abspath(path))
    fd, part = tempfile.mkstemp(prefix=f".{name}.", suffix=".part", dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            umask = os.umask(0)
            os.umask(umask)
            os.fchmod(f.fileno(), 0o666 & ~umask)
            f.write(data)
        os.replace(part, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(part)
        raise


def named(text):
    """argparse's type for a file's name: an empty one names no file, and is a usage error."""
    if not text:
        raise argparse.ArgumentTypeError("an empty name names no file")
    return text


def save_png(img, path):
    """A picture saved as PNG at path, whole (write_whole)."""
    out = io.BytesIO()
    img.save(out, "PNG")
    write_whole(path, out.getvalue())


def overwrites(json_path, picture, replayed=None):
    """Where --json would overwrite the run's picture, the record kept beside it or the record
    replayed, a sentence saying so; else ""."""
    if not json_path:
        return ""
    same = os.path.realpath(json_path)
    for path, what in [(picture, "the run's picture"), (picture and record_file(picture), "the run's record"),
                       (replayed, "the record replayed")]:
        if path and os.path.realpath(path) == same:
            return f"--json {json_path} names {what}: give the report's JSON a file of its own"
    return ""


def record_file(picture):
    """Where the record of a run is kept: beside its picture."""
    return os.path.splitext(picture)[0] + ".json"
