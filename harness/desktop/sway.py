# SPDX-License-Identifier: Zlib
"""A private sway for a test: wlroots' headless backend drawing with pixman at a known output
size, with Xwayland for X clients. sway refuses to run as root, so as root it runs as nobody,
in a runtime directory of nobody's alone, and lets this user on its Xwayland."""
import collections
import contextlib
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import time

OUTPUT = (1024, 768)
CONFIG = f"output HEADLESS-1 mode {OUTPUT[0]}x{OUTPUT[1]}\nxwayland enable\n"
USER = "nobody"
X_SOCKET = re.compile(r"@?/tmp/\.X11-unix/X(\d+)$")


class Desktop(collections.namedtuple("Desktop", "display wayland_display runtime user")):
    """display: Xwayland's; wayland_display and runtime: WAYLAND_DISPLAY and XDG_RUNTIME_DIR
    for Wayland clients; user: whom sway runs as."""

    def env(self):
        return {"DISPLAY": self.display, "WAYLAND_DISPLAY": self.wayland_display, "XDG_RUNTIME_DIR": self.runtime}


def missing():
    """What this machine lacks for the desktop, in words, or ""."""
    lacking = [name for name in ("sway", "grim", "Xwayland", "xhost") if shutil.which(name) is None]
    return f"no {', '.join(lacking)} (apt-get install sway grim xwayland x11-xserver-utils)" if lacking else ""


def _listening_x(pid):
    """The X display whose socket process pid listens on (sway's Xwayland, started on demand), or None."""
    inodes = set()
    with contextlib.suppress(OSError):
        for fd in os.listdir(f"/proc/{pid}/fd"):
            with contextlib.suppress(OSError):
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
    with open("/proc/net/unix") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if len(fields) >= 8 and fields[6] in inodes:
                found = X_SOCKET.match(fields[7])
                if found:
                    return f":{found[1]}"
    return None


def _wayland_socket(runtime):
    names = sorted(n for n in os.listdir(runtime) if re.fullmatch(r"wayland-\d+", n))
    return names[0] if names else None


@contextlib.contextmanager
def desktop(timeout=15):
    """Starts sway; yields the Desktop once its Wayland socket and Xwayland's display are up and
    this user may use Xwayland; always stops sway's process group (Xwayland with it)."""
    root = os.geteuid() == 0
    who = pwd.getpwnam(USER) if root else pwd.getpwuid(os.geteuid())
    as_user = {"user": who.pw_uid, "group": who.pw_gid, "extra_groups": []} if root else {}
    with tempfile.TemporaryDirectory(prefix="flicker-sway-") as runtime, tempfile.TemporaryFile() as log:
        config = os.path.join(runtime, "config")
        with open(config, "w") as f:
            f.write(CONFIG)
        os.chmod(config, 0o644)
        os.chown(runtime, who.pw_uid, who.pw_gid)
        os.chmod(runtime, 0o700)
        env = {"PATH": "/usr/bin:/bin", "HOME": runtime, "XDG_RUNTIME_DIR": runtime, "WLR_BACKENDS": "headless",
               "WLR_RENDERER": "pixman", "WLR_LIBINPUT_NO_DEVICES": "1"}
        sway = subprocess.Popen(["sway", "-c", config], env=env, cwd=runtime, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=log, start_new_session=True, **as_user)
        try:
            deadline, wayland, display = time.monotonic() + timeout, None, None
            while not (wayland and display):
                if sway.poll() is not None or time.monotonic() > deadline:
                    log.seek(0)
                    raise RuntimeError("sway did not start: " + log.read().decode(errors="replace")[-2000:])
                time.sleep(0.1)
                wayland, display = _wayland_socket(runtime), _listening_x(sway.pid)
            if root:  # Xwayland lets in its own user alone; the run's programs are this user's
                subprocess.run(["xhost", f"+si:localuser:{pwd.getpwuid(os.geteuid()).pw_name}"],
                               env={"PATH": env["PATH"], "DISPLAY": display}, cwd=runtime, check=True, timeout=timeout,
                               stdout=subprocess.DEVNULL, **as_user)
            yield Desktop(display, wayland, runtime, who.pw_name)
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(sway.pid, signal.SIGKILL)
            sway.wait(timeout=10)
