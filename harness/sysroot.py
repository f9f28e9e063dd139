#!/usr/bin/env python3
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

ARCHES = {"arm64": "aarch64-linux-gnu", "armhf": "arm-linux-gnueabihf"}
PACKAGES = [
    "libsdl1.2-dev", "libsdl1.2-compat",  # building, and both SDL 1.2 implementations to run on
    "libc6-dev", "libstdc++-12-dev",      # the C and C++ development files
    "busybox-static", "python3", "python3-pil",  # the virtual machine's guest
]
SOURCES = "/etc/apt/sources.list.d/debian.sources"
LAYOUT = "2"  # of what is built from the packages: a new one builds the sysroot again
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "flicker_test")


def say(text):
    print(f"sysroot: {text}", file=sys.stderr, flush=True)


def apt(arch, *args, status=None, cwd=None):
    """apt-get for arch with a state, a cache and sources of its own, in cwd; status names the
    dpkg status file of what counts as installed (none, by default)."""
    state = os.path.join(CACHE, f"apt-{arch}")
    for d in ("etc/sources.list.d", "etc/preferences.d", "lists/partial", "archives/partial"):
        os.makedirs(os.path.join(state, d), exist_ok=True)
    if status is None:
        status = os.path.join(state, "status")
        open(status, "a").close()  # nothing installed: the whole closure is downloaded
    sources = os.path.join(state, "etc", "sources.list.d", "debian.sources")
    if os.path.isfile(SOURCES) and not (os.path.isfile(sources) and open(sources).read() == open(SOURCES).read()):
        shutil.copyfile(SOURCES, sources)
    elif not os.path.isfile(sources):
        with open(sources, "w") as f:
            f.write("Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm bookworm-updates\n"
                    "Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n")
    options = [f"Dir::Etc={state}/etc", f"Dir::State={state}", f"Dir::State::Lists={state}/lists",
               f"Dir::State::status={status}", f"Dir::Cache={state}", f"Dir::Cache::Archives={state}/archives",
               f"APT::Architecture={arch}", f"APT::Architectures::={arch}", "Debug::NoLocking=1",
               "Acquire::Languages=none", "APT::Install-Recommends=0"]
    command = ["apt-get", "-q"] + [a for o in options for a in ("-o", o)] + list(args)
    return (subprocess.run(command, check=True, capture_output=True, text=True, cwd=cwd).stdout,
            os.path.join(state, "archives"))


def closure(arch):
    """The packages apt would download for PACKAGES on arch: [(name, version)]."""
    try:
        apt(arch, "update")
    except subprocess.CalledProcessError as e:
        say(f"apt-get update for {arch} failed ({e.stderr.strip()[-300:]}); using the lists it had")
    out, _ = apt(arch, "install", "--simulate", *PACKAGES)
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
    _, archives = apt(arch, "install", "--download-only", "-y", *PACKAGES)
    debs = [os.path.join(archives, f"{name}_{version.replace(':', '%3a')}_{a}.deb")
            for name, version in packages for a in (arch, "all")
            if os.path.isfile(os.path.join(archives, f"{name}_{version.replace(':', '%3a')}_{a}.deb"))]
    if len(debs) != len(packages):
        raise SystemExit(f"sysroot: {len(packages) - len(debs)} of the {arch} packages were not downloaded")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    work = tempfile.mkdtemp(prefix=f".{arch}-", dir=os.path.dirname(path))
    try:
        admin = os.path.join(work, "var", "lib", "dpkg")
        info = os.path.join(admin, "info")
        os.makedirs(info)
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
            entries = list(pool.map(lambda deb: unpack(deb, work, info, path), debs))
        with open(os.path.join(admin, "status"), "w") as f:
            f.write("\n\n".join(entries) + "\n")
        with open(os.path.join(info, "format"), "w") as f:
            f.write("1\n")
        native = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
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
    path = os.path.join(CACHE, "sysroot", f"{arch}-{key}")
    if not os.path.isdir(path):
        try:
            build(arch, packages, path)
        except OSError:
            if not os.path.isdir(path):
                raise  # else built meanwhile by another run
    return path


def main(argv):
    if len(argv) != 2 or argv[1] not in ARCHES:
        print(f"usage: {argv[0]} {'|'.join(ARCHES)}", file=sys.stderr)
        return 2
    print(sysroot(argv[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
