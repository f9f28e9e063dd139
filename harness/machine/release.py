# SPDX-License-Identifier: Zlib
"""A command in a root of another Debian release, on a copy of this checkout.

    python3 -m harness.release CODENAME -- CMD...     (as root)

The root is made by mmdebstrap (variant apt, recommends installed as apt installs them
for users) from the archive this machine's apt uses, with the packages scripts/setup.sh
lists for the test suite on an empty machine: this machine's architecture and each
one cross-built for. It is kept in the user's cache under the release and the
versions of its packages, which apt resolves with a state of its own, and made
again only when those change. Each run copies the checkout to /root/flicker_test in
the root and runs CMD there in a chroot, in a mount namespace of its own, with a
clean environment (CI and TERM kept); the exit status is CMD's. For this machine's own release, CMD
runs here.
"""
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from ..common import cache, host
from . import apt, sysroot


LAYOUT = "1"  # of the root and what is in it beyond the packages: a new one makes the root again
CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
INSIDE = "/root/flicker_test"  # where the copy of the checkout is in the root
RUNTIME = "/run/user/0"  # the run's XDG_RUNTIME_DIR in the root, a tmpfs of its own
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class Failure(Exception):
    """What failed: why (the one line main prints)."""


def say(text):
    print(f"release: {text}", file=sys.stderr, flush=True)


class Step:
    """Says what it does, then how long it took."""

    def __init__(self, doing, done):
        self.doing, self.done = doing, done

    def __enter__(self):
        say(self.doing)
        self.start = time.monotonic()
        return self

    def __exit__(self, kind, value, tb):
        if kind is None:
            say(f"{self.done} in {time.monotonic() - self.start:.0f} s")


def archive(codename, state, etc=apt.ETC):
    """(uri, keyring) of the entry of this machine's apt sources for its own release's main
    component: Debian's archive, or the mirror serving it. A key written in the entry itself
    goes to a file in state; keyring is "" where the entry names none."""
    uri, signed_by = apt.archive(codename, etc)
    return uri, apt.keyring(signed_by, state)


def source_line(uri, keyring, codename):
    return f"deb [signed-by={keyring}] {uri} {codename} main" if keyring else f"deb {uri} {codename} main"


# apt's words where the archive's Release file is past its Valid-Until (a snapshot of the archive).
EXPIRED = re.compile(r"Release file for (\S+) is expired \(invalid since ([^)]*)\)")
UNDATED = 'Acquire::Check-Valid-Until "false"'


def expired(codename, text):
    """The line said where apt's text says the archive's Release file has expired, else None."""
    m = EXPIRED.search(text)
    if not m:
        return None
    days = re.match(r"(\d+)d\b", m[2])
    age = f"{days[1]} days ago" if days else f"{m[2]} ago"
    return (f"the archive's Release file for {codename} expired {age} (a snapshot): going on without "
            "checking its date, for this root only")


def update(codename, uri, keyring, state):
    """The state's lists of codename's packages, fetched afresh where the archive answers; the
    state left not checking the Release file's date where apt found it expired."""
    state.set_sources([apt.Source(["deb"], [uri], [codename], ["main"], keyring)])
    try:
        try:
            state.run("update")
        except apt.Unavailable as e:
            line = expired(codename, str(e))
            if not line:
                raise
            say(line)
            state.undated = True
            state.run("update")
    except apt.Unavailable as e:
        if not glob.glob(os.path.join(state.path, "lists", "*_Packages*")):
            raise Failure(str(e))
        say(f"{e}; using the lists it had")


def wanted(arches, state):
    """What scripts/setup.sh installs for the test suite on an empty machine of the state's
    release (what it asks apt is answered from the state), for each of arches."""
    listed = subprocess.run(["bash", "-c", '. scripts/setup.sh && for a; do setup list test "$a" || exit; done',
                             "bash", *arches], cwd=CHECKOUT, capture_output=True, text=True, env=state.env())
    if listed.returncode != 0:
        raise Failure(f"scripts/setup.sh list test failed: {listed.stderr.strip()[-300:]}")
    return sorted(set(listed.stdout.split()))


def essential(state):
    """The release's Essential packages, which mmdebstrap's apt variant starts from."""
    names = set()
    for stanza in state.run("dumpavail", tool="apt-cache").split("\n\n"):
        if re.search(r"^Essential: yes$", stanza, re.M):
            names.update(re.findall(r"^Package: (\S+)", stanza, re.M))
    return sorted(names)


def closure(codename, packages, state):
    """The packages the root is made of: [(name, version)], as apt resolves them from the state's lists."""
    try:
        # The files it would fetch, not a simulated install: as much, and without ordering it all.
        out = state.run("install", "--download-only", "--print-uris", "-y", "apt", *essential(state), *packages)
    except apt.Unavailable as e:
        raise Failure(f"apt cannot install the test suite's packages on {codename}: {e}")
    return sorted((name, version.replace("%3a", ":"))
                  for name, version in re.findall(r"^'\S+' ([^_\s]+)_([^_\s]+)_[^_\s]+\.deb ", out, re.M))


def mounted_under(path):
    """The mount points at or below path, in this mount namespace."""
    path = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        points = [line.split()[4].encode().decode("unicode_escape") for line in f]
    return [p for p in points if p == path or p.startswith(path + "/")]


def remove(path):
    """Removes a root, never through a mount that is still in it."""
    if mounted_under(path):
        raise Failure(f"cannot remove {path}: {', '.join(mounted_under(path))} still mounted there")
    shutil.rmtree(path)


def mmdebstrap(codename, uri, keyring, packages, work, undated):
    """mmdebstrap's run: the finished process. undated: the root's apt (kept in its
    /etc/apt/apt.conf.d) does not check the Release file's date."""
    # In a mount namespace of its own: what mmdebstrap mounts in the root goes with it. Not
    # --quiet: that hides apt's errors, which say why it stopped.
    return subprocess.run(
        ["unshare", "-m", "--propagation", "private", "mmdebstrap", "--variant=apt",
         '--aptopt=APT::Install-Recommends "true"', *([f"--aptopt={UNDATED}"] if undated else []),
         f"--include={','.join(packages)}", codename, work, source_line(uri, keyring, codename)],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def make(codename, uri, keyring, packages, count, path, undated=False):
    """Makes the root at path, through a directory beside it renamed when complete; without
    checking the Release file's date where undated, or where apt finds it expired."""
    work = tempfile.mkdtemp(prefix=f".{codename}-", dir=os.path.dirname(path))
    try:
        with Step(f"making the {codename} root in {path} ({count} packages)", f"{codename} root made"):
            made = mmdebstrap(codename, uri, keyring, packages, work, undated)
            line = None if undated or made.returncode == 0 else expired(codename, made.stderr)
            if line:
                say(line)
                remove(work)
                os.mkdir(work)
                made = mmdebstrap(codename, uri, keyring, packages, work, True)
            if made.returncode != 0:
                errors = [l for l in made.stderr.splitlines() if l.startswith("E:")] or made.stderr.splitlines()
                raise Failure(f"mmdebstrap of {codename} failed: {chr(10).join(errors)[-600:]}")
        # The root's apt reads the archive with the key this machine's does, at the same path.
        if keyring and not os.path.exists(work + keyring):
            os.makedirs(os.path.dirname(work + keyring), exist_ok=True)
            shutil.copyfile(keyring, work + keyring)
        os.rename(work, path)
    except BaseException:
        if os.path.isdir(work):
            remove(work)
        raise
    size = subprocess.run(["du", "-sh", path], capture_output=True, text=True).stdout.split()[:1]
    say(f"the {codename} root takes {size[0] if size else '?'}")


def root(codename):
    """The root for codename, made or made again where the cache has none of its packages' versions."""
    roots = os.path.join(cache.home(), "release")
    state = apt.State(os.path.join(cache.home(), f"apt-release-{codename}"), codename, recommends=True)
    os.makedirs(roots, exist_ok=True)
    os.makedirs(state.path, exist_ok=True)
    uri, keyring = archive(apt.codename(), state.path)
    native = host.native_arch()
    with Step(f"resolving the {codename} packages from {uri}", "resolved"):
        update(codename, uri, keyring, state)
        packages = wanted([native] + [a for a in sysroot.ARCHES if a != native], state)
        resolved = closure(codename, packages, state)
    key = hashlib.sha256("\n".join([LAYOUT] + packages + [f"{n} {v}" for n, v in resolved]).encode()).hexdigest()[:16]
    path = os.path.join(roots, f"{codename}-{key}")
    if not os.path.isdir(path):
        make(codename, uri, keyring, packages, len(resolved), path, state.undated)
    # What an interrupted make left, and the roots this one replaces.
    for old in glob.glob(os.path.join(roots, f"{codename}-*")) + glob.glob(os.path.join(roots, f".{codename}-*")):
        if old != path and os.path.isdir(old):
            with Step(f"removing {old}", "removed"):
                remove(old)
    return path


def copy_checkout(root_path):
    """The checkout's files, build directories and .git left out, to INSIDE in the root."""
    target = root_path + INSIDE
    if os.path.lexists(target):
        remove(target)
    def left_out(directory, names):
        return [n for n in names if n == "__pycache__" or
                (directory == CHECKOUT and (n == ".git" or n.startswith("build")))]
    shutil.copytree(CHECKOUT, target, symlinks=True, ignore=left_out)


def run_inside(root_path, command):
    """command in a chroot to root_path, in a mount namespace of its own; its exit status."""
    try:
        shutil.copyfile("/etc/resolv.conf", os.path.join(root_path, "etc", "resolv.conf"))
    except OSError:
        pass  # none here: the root keeps its own
    # As the suite runs here, less what is this machine's own; C.UTF-8, the one locale every root has.
    # A runtime directory of the run's own, as a login has: without one, libwayland-client (which
    # SDL 3 tries before X) says so on standard error.
    env = ["HOME=/root", f"PATH={PATH}", "LANG=C.UTF-8", f"XDG_RUNTIME_DIR={RUNTIME}"] + \
        [f"{name}={os.environ[name]}" for name in ("CI", "TERM") if name in os.environ]
    # The root bound onto itself is a mount point, so that a mount namespace can be made inside it too.
    script = ('r="$1"; shift; mount --bind "$r" "$r" && mount -t proc proc "$r/proc" && '
              'mount --rbind /sys "$r/sys" && mount --rbind /dev "$r/dev" && '
              f'mkdir -p "$r{RUNTIME}" && mount -t tmpfs -o mode=700 tmpfs "$r{RUNTIME}" && exec chroot "$r" "$@"')
    inner = ["env", "-i", *env, "sh", "-c", f'cd {INSIDE} && exec "$@"', "sh", *command]
    done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", root_path, *inner])
    return done.returncode if done.returncode >= 0 else 128 - done.returncode

