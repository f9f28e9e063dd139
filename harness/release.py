# SPDX-License-Identifier: Zlib
"""A command in a root of another Debian release, on a copy of this checkout (the root and
its making: harness.machine.release).

    python3 -m harness.release CODENAME -- CMD...     (as root)
"""
import os
import re
import shutil
import subprocess
import sys
import time

from . import releases
from .common import cache
from .machine import apt
from .machine.release import CHECKOUT, Failure, INSIDE, copy_checkout, root, run_inside, say


def main(argv):
    usage = "usage: python3 -m harness.release CODENAME -- CMD..."
    if len(argv) < 4 or argv[2] != "--" or not re.fullmatch(r"[a-z][a-z0-9-]*", argv[1]):
        print(usage, file=sys.stderr)
        return 2
    codename, command = argv[1], argv[3:]
    if codename == apt.os_release().get("VERSION_CODENAME"):
        say(f"{codename} is this machine's own release: running {' '.join(command)} here")
        return subprocess.run(command, cwd=CHECKOUT).returncode
    if codename not in releases.RELEASES:
        print(f"release: {codename} is no release of harness/releases.tsv ({', '.join(releases.RELEASES)}): "
              "a release is added there", file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print(f"release: making and entering the {codename} root needs root: run this as root "
              "(e.g. with sudo)", file=sys.stderr)
        return 1
    try:
        if not shutil.which("mmdebstrap"):
            subprocess.run(["bash", "-c", ". scripts/setup.sh && install_missing mmdebstrap"], cwd=CHECKOUT,
                           check=True, stdin=subprocess.DEVNULL)
        os.makedirs(cache.home(), exist_ok=True)
        with cache.locked(os.path.join(cache.home(), f"release-{codename}.lock"),
                          lambda: say(f"waiting for another run in the {codename} root")):
            path = root(codename)
            copy_checkout(path)
            say(f"running {' '.join(command)} in the {codename} root, in {INSIDE}")
            start = time.monotonic()
            status = run_inside(path, command)
            say(f"{' '.join(command)} on {codename} ended with exit status {status} after "
                f"{time.monotonic() - start:.0f} s")
            return status
    except subprocess.CalledProcessError as e:
        print(f"release: {' '.join(e.cmd)} failed: exit status {e.returncode}", file=sys.stderr)
        return 1
    except (Failure, apt.Unavailable, OSError) as e:
        print(f"release: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

