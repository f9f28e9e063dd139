# SPDX-License-Identifier: Zlib
"""A sysroot for another architecture, made of Debian's own packages for it.

    python3 -m harness.sysroot ARCH      (arm64 or armhf)

Prints the sysroot's path. apt, with a state and a cache of its own, resolves
the closure of PACKAGES for ARCH and downloads it; each package is unpacked
with dpkg-deb and entered in the sysroot's own dpkg database (what
dpkg-shlibdeps reads). Nothing is installed on this machine and its own apt
and dpkg state are not touched. The sysroot is kept in the user's cache under
the architecture and the packages' versions, and built again only when those
change.
"""
import concurrent.futures
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

from .. import arches
from ..common import cache, host
from . import apt


# The architectures a sysroot is made for, by their GNU triples: all but the PC's, whose builds
# are native.
ARCHES = {name: arch.triple for name, arch in arches.ARCHES.items() if name != "amd64"}
BUSYBOX = "busybox-static"  # the initramfs has no libc: busybox must be the static build
PACKAGES = [
    "libsdl1.2-dev", "libsdl1.2-compat",  # building, and both SDL 1.2 implementations to run on
    "libc6-dev",                          # the C development files; the C++ ones follow the compiler
    BUSYBOX, "python3", "python3-pil",    # the virtual machine's guest
]
LAYOUT = "4"  # of what is built from the packages: a new one builds the sysroot again


def say(text):
    print(f"sysroot: {text}", file=sys.stderr, flush=True)


# What it is made of cannot be had here: apt's error.
Unavailable = apt.Unavailable


def apt_state(arch):
    """apt for arch on a state of its own, on this machine's sources of its own release."""
    state = apt.State(os.path.join(cache.home(), f"apt-{arch}"), arch, arch=arch)
    state.set_sources(apt.release_sources(apt.codename()))
    return state


def run_apt(arch, *args, status=None, cwd=None):
    """apt-get for arch on its state, in cwd; status names the dpkg status file of what counts as
    installed (none, by default)."""
    return apt_state(arch).run(*args, status=status, cwd=cwd)


def packages(arch):
    """PACKAGES, and the C++ development files of the compiler that builds for arch: its major
    version, or this machine's own g++'s where the cross compiler is not installed."""
    for compiler in (f"{ARCHES[arch]}-g++", "g++"):
        if shutil.which(compiler):
            major = subprocess.run([compiler, "-dumpversion"], check=True, capture_output=True,
                                   text=True).stdout.strip().split(".")[0]
            return PACKAGES + [f"libstdc++-{major}-dev"]
    raise Unavailable(f"no {ARCHES[arch]}-g++ nor g++, whose version names the C++ development "
                    f"files (apt-get install g++-{ARCHES[arch]})")


def closure(arch):
    """The packages apt would download for packages(arch) on arch: [(name, version)]."""
    try:
        run_apt(arch, "update")
    except apt.Unavailable as e:
        say(f"{e}; using the lists it had")
    out = run_apt(arch, "install", "--simulate", *packages(arch))
    return sorted(re.findall(r"^Inst (\S+) \((\S+)", out, re.M))


def unpack(deb, root, info, path):
    """Unpacks deb into root and returns its status entry; its file list and shared-library
    files go to info, named as dpkg names them. The list holds each file twice: where the
    package puts it, and where it lies here under the sysroot's path, which is what
    dpkg-shlibdeps asks dpkg-query to find when it reads a library from the sysroot."""
    control = subprocess.run(["dpkg-deb", "-f", deb], check=True, capture_output=True, text=True).stdout
    fields = dict(re.findall(r"^([\w-]+): (.*)$", control, re.M))
    name = fields["Package"] + (f":{fields['Architecture']}" if fields.get("Multi-Arch") == "same" else "")
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    listing = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], check=True, capture_output=True).stdout
    paths = subprocess.run(["tar", "-t"], input=listing, check=True, capture_output=True).stdout.decode()
    with open(os.path.join(info, f"{name}.list"), "w") as f:
        for name_in in paths.splitlines():
            name_in = "/" + name_in.lstrip("./").rstrip("/")
            f.write(("/." if name_in == "/" else name_in) + "\n")
            if name_in != "/":
                f.write(path + name_in + "\n")
    with tempfile.TemporaryDirectory() as meta:
        subprocess.run(["dpkg-deb", "-e", deb, meta], check=True)
        for part in ("shlibs", "symbols"):
            if os.path.isfile(os.path.join(meta, part)):
                shutil.copyfile(os.path.join(meta, part), os.path.join(info, f"{name}.{part}"))
    return re.sub(r"^(Package: .*)$", r"\1\nStatus: install ok installed", control.rstrip("\n"), count=1, flags=re.M)


def build(arch, packages, path):
    say(f"building the {arch} sysroot from {len(packages)} Debian packages in {path}")
    run_apt(arch, "install", "--download-only", "-y", *(name for name, _ in packages))
    archives = apt_state(arch).archives
    debs = [os.path.join(archives, f"{name}_{version.replace(':', '%3a')}_{a}.deb")
            for name, version in packages for a in (arch, "all")
            if os.path.isfile(os.path.join(archives, f"{name}_{version.replace(':', '%3a')}_{a}.deb"))]
    if len(debs) != len(packages):
        raise Unavailable(f"{len(packages) - len(debs)} of the {arch} packages were not downloaded")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    work = tempfile.mkdtemp(prefix=f".{arch}-", dir=os.path.dirname(path))
    try:
        admin = os.path.join(work, "var", "lib", "dpkg")
        info = os.path.join(admin, "info")
        os.makedirs(info)
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
            entries = list(pool.map(lambda deb: unpack(deb, work, info, path), debs))
        # Merged /usr, as the packages of newer releases expect (/lib/ld-linux-*.so.* is the
        # programs' interpreter), where they put nothing in /bin, /sbin or /lib themselves.
        for top in ("bin", "sbin", "lib"):
            if not os.path.lexists(os.path.join(work, top)) and os.path.isdir(os.path.join(work, "usr", top)):
                os.symlink(f"usr/{top}", os.path.join(work, top))
        # The release it is made of, where no package of it names it (base-files is not among them).
        os.makedirs(os.path.join(work, "etc"), exist_ok=True)
        if not os.path.lexists(os.path.join(work, "etc", "os-release")):
            with open(os.path.join(work, "etc", "os-release"), "w") as f:
                f.write("".join(f'{name}="{value}"\n' for name, value in apt.os_release().items()))
        with open(os.path.join(admin, "status"), "w") as f:
            f.write("\n\n".join(entries) + "\n")
        with open(os.path.join(info, "format"), "w") as f:
            f.write("1\n")
        native = host.native_arch()
        with open(os.path.join(admin, "arch"), "w") as f:
            f.write("\n".join(dict.fromkeys(filter(None, [native, arch]))) + "\n")
        os.rename(work, path)
        for old in glob.glob(os.path.join(os.path.dirname(path), f"{arch}-*")):
            if old != path:
                say(f"removing the {arch} sysroot it replaces, {old}")
                shutil.rmtree(old, ignore_errors=True)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise


def sysroot(arch):
    packages = closure(arch)
    key = hashlib.sha256("\n".join([LAYOUT] + [f"{n} {v}" for n, v in packages]).encode()).hexdigest()[:16]
    path = os.path.join(cache.home(), "sysroot", f"{arch}-{key}")
    if not os.path.isdir(path):
        try:
            build(arch, packages, path)
        except OSError:
            if not os.path.isdir(path):
                raise  # else built meanwhile by another run
    return path

