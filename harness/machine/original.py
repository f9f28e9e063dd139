# SPDX-License-Identifier: Zlib
"""The original SDL 1.2 library (1.2.15), where the system has only the SDL2-backed one.

    python3 -m harness.original [ARCH [ROOT]]     prints the directory holding it

Debian 12 is the last release that ships it, as libsdl1.2debian. Where ROOT's own
libSDL-1.2.so.0 is the SDL2-backed library, that binary package is fetched from
Debian 12, with whatever it links against that ROOT lacks from ROOT's own release (from
Debian 12 too where that release has no version of it), by apt with a state and a cache
of its own, and unpacked into the user's cache. Nothing
is installed and the system's apt and dpkg state are not touched.
"""
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

from .. import releases
from ..common import cache
from ..common.host import TRIPLES, native_arch, system_dir
from . import apt


LAST = releases.last_original()
PACKAGE = "libsdl1.2debian"
LIBRARY = "libSDL-1.2.so.0"
MARKER = b"SDL12COMPAT"  # the SDL2-backed library's settings are named so; the original has none


# The errors of fetching it are apt's.
Unavailable, NoCandidate = apt.Unavailable, apt.NoCandidate


def say(text):
    print(f"original: {text}", file=sys.stderr, flush=True)


def is_compat(path):
    """Whether the SDL 1.2 library at path is the SDL2-backed one."""
    with open(path, "rb") as f:
        return MARKER in f.read()


def libdir(arch=None, sysroot=None):
    """The directory whose libSDL-1.2.so.0 is the original library for arch on root sysroot
    (this machine's own, by default): the system's own where it is the original, else the
    one fetched from Debian 12 into the cache. Raises Unavailable."""
    arch = arch or native_arch()
    root = sysroot or "/"
    if arch not in TRIPLES:
        raise Unavailable(f"no original SDL 1.2 library for {arch}")
    own = system_dir(arch, root)
    if os.path.isfile(os.path.join(own, LIBRARY)) and not is_compat(os.path.join(own, LIBRARY)):
        return own
    # A fetch beside ours: wait for it, said, then use what it unpacked.
    with cache.locked(os.path.join(sysroot_cache(), "lock"),
                      lambda: say("waiting for another run's fetch of the original library")):
        for cached in sorted(glob.glob(os.path.join(sysroot_cache(), f"{arch}-*", "lib")), reverse=True):
            if not lacking(cached, arch, root):
                return cached
        return fetch(arch, root)


def sysroot_cache():
    return os.path.join(cache.home(), "original")


def needed(path):
    """The sonames an ELF file links against."""
    if shutil.which("readelf") is None:
        raise Unavailable("reading what the library links against needs readelf (apt-get install binutils)")
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", out)


def search_dirs(arch, root):
    """Where the dynamic linker of root looks for arch's libraries."""
    triple = TRIPLES[arch]
    dirs = [f"/lib/{triple}", f"/usr/lib/{triple}", "/lib", "/usr/lib"]
    for conf in glob.glob(os.path.join(root, "etc", "ld.so.conf.d", "*.conf")):
        dirs += [line.strip() for line in open(conf) if line.startswith("/")]
    return [os.path.join(root, d.lstrip("/")) for d in dirs]


def lacking(directory, arch, root):
    """The sonames the library in directory needs that neither directory nor root has."""
    library = os.path.join(directory, LIBRARY)
    if not os.path.isfile(library) or is_compat(library):
        return {LIBRARY}
    if root == "/" and arch == native_arch():
        # The dynamic linker's own answer.
        out = subprocess.run(["ldd", library], capture_output=True, text=True,
                             env=dict(os.environ, LD_LIBRARY_PATH=directory)).stdout
        return set(re.findall(r"^\s*(\S+) => not found", out, re.M))
    dirs, missing, seen, todo = search_dirs(arch, root), set(), set(), [library]
    while todo:
        for name in needed(todo.pop()):
            if name in seen:
                continue
            seen.add(name)
            if os.path.exists(os.path.join(directory, name)):
                todo.append(os.path.realpath(os.path.join(directory, name)))
            elif not any(os.path.exists(os.path.join(d, name)) for d in dirs):
                missing.add(name)
    return missing


def state(name, arch):
    """apt for arch on a state of its own named name."""
    return apt.State(os.path.join(sysroot_cache(), f"apt-{name}-{arch}"), f"{name} {arch}", arch=arch)


def depends(shown):
    """The package names an apt-cache show stanza depends on (the first of alternatives)."""
    field = (re.search(r"^Depends: (.*)", shown, re.M) or [None, ""])[1]
    return [alt.split("|")[0].split()[0].split(":")[0] for alt in field.split(",") if alt.strip()]


def resolve(names, simulate, last):
    """What a root lacks of packages names: ([(name, version)] from its own release,
    [name] from Debian 12). simulate(names) is apt's plan of installing names from the
    root's release, or raises NoCandidate; last(name) the names Debian 12's package name
    depends on. A package the root's release has no version of (renamed there, as the
    libraries whose ABI the 64-bit time_t changed) comes from Debian 12, and what it
    depends on is resolved the same way."""
    names, old = list(dict.fromkeys(names)), []
    while True:
        try:
            plan = simulate(names)
        except NoCandidate as e:
            if not set(e.names) <= set(names):
                raise
            for name in e.names:
                names.remove(name)
                old.append(name)
                names += [n for n in last(name) if n not in names and n not in old]
            continue
        # "Inst name [old] (new" is an upgrade of one the root has.
        return re.findall(r"^Inst (\S+) \((\S+)", plan, re.M), old


def fetch(arch, root):
    own = apt.codename(root)
    uri, signed = apt.archive(own)
    last, release = state(LAST, arch), state(own, arch)
    # The release's own updates and security fixes, wherever this machine gets them; where it is
    # Debian 12, the one state has its archive among them.
    if own != LAST:
        last.set_sources([apt.Source(["deb"], [uri], [LAST], ["main"], signed)])
    release.set_sources(apt.release_sources(own))
    last.run("update")
    versions = {}

    def shown(name):
        stanza = last.run("show", "--no-all-versions", name, tool="apt-cache")
        versions[name] = re.search(r"^Version: (\S+)", stanza, re.M)[1]
        return depends(stanza)

    names = shown(PACKAGE)
    status = os.path.join(root, "var", "lib", "dpkg", "status")
    if not os.path.isfile(status):
        raise Unavailable(f"no dpkg status in {root} to tell what it lacks")
    release.run("update")
    # What root lacks of what the library links against.
    extra, old = resolve(names, lambda names: release.run("install", "--simulate", *names, status=status), shown)
    fetched = [(PACKAGE, versions[PACKAGE])] + [(n, versions[n]) for n in old]
    path = os.path.join(sysroot_cache(), f"{arch}-{versions[PACKAGE]}")
    if extra or old:
        path += "-" + hashlib.sha256(" ".join(f"{n}={v}" for n, v in extra + fetched[1:]).encode()).hexdigest()[:8]
    say(f"fetching Debian 12's {', '.join(f'{n} {v}' for n, v in fetched)} for {arch} into {path}"
        + (f", with {own}'s {', '.join(f'{n} {v}' for n, v in extra)}, which {root} lacks" if extra else ""))
    work = tempfile.mkdtemp(prefix=f".{arch}-", dir=sysroot_cache())
    try:
        debs = os.path.join(work, "debs")
        os.makedirs(debs)
        last.run("download", *(f"{n}={v}" for n, v in fetched), cwd=debs)
        if extra:
            release.run("download", *(f"{n}={v}" for n, v in extra), cwd=debs)
        tree = os.path.join(work, "root")
        for deb in glob.glob(os.path.join(debs, "*.deb")):
            subprocess.run(["dpkg-deb", "-x", deb, tree], check=True)
        shutil.rmtree(debs)
        # One directory for LD_LIBRARY_PATH: every shared object of the packages, linked in.
        lib = os.path.join(work, "lib")
        os.makedirs(lib)
        for found in glob.glob(os.path.join(tree, "**", "*.so*"), recursive=True):
            if os.path.basename(found) not in os.listdir(lib) and (os.path.isfile(found) or os.path.islink(found)):
                os.symlink(os.path.relpath(found, lib), os.path.join(lib, os.path.basename(found)))
        still = lacking(lib, arch, root)
        if still:
            raise Unavailable(f"Debian 12's {PACKAGE} for {arch} still lacks {', '.join(sorted(still))} on {root}")
        shutil.rmtree(path, ignore_errors=True)  # one of the same name that did not fit root
        os.rename(work, path)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    return os.path.join(path, "lib")


def library_dir(implementation, arch=None, root=None):
    """Directory whose libSDL-1.2.so.0 is that implementation ("original" or "compat") for arch
    (this machine's, by default) on root (this machine's own, by default), or None; each told
    by what the library is. The SDL2-backed one is the system's own where the original is not
    (Debian 13), else in its sdl12-compat/ (Debian 12); the original is the system's own, or
    where it is not, fetched from Debian 12 (which raises Unavailable if it cannot be)."""
    if implementation == "original":
        return libdir(arch, root)
    own = system_dir(arch or native_arch(), root)
    for path in (own, os.path.join(own, "sdl12-compat")):
        if os.path.isfile(os.path.join(path, "libSDL-1.2.so.0")) and is_compat(
                os.path.join(path, "libSDL-1.2.so.0")):
            return path
    return None

