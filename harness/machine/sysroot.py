# SPDX-License-Identifier: Zlib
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

from .. import arches
from ..common import cache, host


# The architectures a sysroot is made for, by their GNU triples: all but the PC's, whose builds
# are native.
ARCHES = {name: arch.triple for name, arch in arches.ARCHES.items() if name != "amd64"}
PACKAGES = [
    "libsdl1.2-dev", "libsdl1.2-compat",  # building, and both SDL 1.2 implementations to run on
    "libc6-dev",                          # the C development files; the C++ ones follow the compiler
    "busybox-static", "python3", "python3-pil",  # the virtual machine's guest
]
APT_ETC = "/etc/apt"
OS_RELEASE = "/etc/os-release"
LAYOUT = "3"  # of what is built from the packages: a new one builds the sysroot again


def say(text):
    print(f"sysroot: {text}", file=sys.stderr, flush=True)


class Unavailable(RuntimeError):
    """What the sysroot is made of cannot be had here; the message says why."""


def codename(path=OS_RELEASE):
    fields = dict(re.findall(r'^(\w+)="?([^"\n]*)"?$', open(path).read(), re.M)) if os.path.isfile(path) else {}
    return fields.get("VERSION_CODENAME") or None


def entries(etc=APT_ETC):
    """Every enabled 'deb' entry of the apt configuration under etc, one-line (sources.list,
    *.list) and deb822 (*.sources): [(uris, suites, components, signed_by)]."""
    found = []
    lists = [os.path.join(etc, "sources.list")] + sorted(glob.glob(os.path.join(etc, "sources.list.d", "*.list")))
    for path in filter(os.path.isfile, lists):
        for line in open(path):
            m = re.match(r"\s*deb\s+(?:\[([^]]*)\]\s+)?(\S+)\s+(\S+)\s*(.*)", line.split("#", 1)[0])
            if m:
                options = dict(o.split("=", 1) for o in (m.group(1) or "").split() if "=" in o)
                signed_by = options.get("signed-by")
                found.append(([m.group(2)], [m.group(3)], m.group(4).split(), signed_by and " " + signed_by))
    for path in sorted(glob.glob(os.path.join(etc, "sources.list.d", "*.sources"))):
        text = re.sub(r"^#.*\n", "", open(path).read(), flags=re.M)
        for stanza in re.split(r"\n\s*\n", text):
            # A field's value as written, with its continuation lines (an inline Signed-By key).
            fields = {k.lower(): v.rstrip() for k, v in re.findall(r"^([\w-]+):(.*(?:\n[ \t].*)*)", stanza, re.M)}
            if "deb" in fields.get("types", "").split() and fields.get("enabled", "yes").strip().lower() != "no":
                found.append((fields.get("uris", "").split(), fields.get("suites", "").split(),
                              fields.get("components", "").split(), fields.get("signed-by")))
    return found


def debian_sources(etc=APT_ETC, release=None):
    """The entries of this machine's apt configuration that serve its own Debian release (the
    release's suites: trixie, trixie-updates, trixie-security, ...), the packages the sysroot is
    made of; raises Unavailable if there are none."""
    release = release or codename()
    if not release:
        raise Unavailable(f"sysroot: no VERSION_CODENAME in {OS_RELEASE}: which Debian release this is is unknown")
    kept = []
    for uris, suites, components, signed_by in entries(etc):
        suites = [s for s in suites if s == release or s.startswith(release + "-")]
        if uris and suites and components:
            kept.append((uris, suites, components, signed_by))
    if not kept:
        raise Unavailable(f"sysroot: no apt source for Debian {release} in {etc}/sources.list or "
                        f"{etc}/sources.list.d: the sysroot's packages come from there")
    return kept


def deb822(kept):
    return "\n".join(f"Types: deb\nURIs: {' '.join(uris)}\nSuites: {' '.join(suites)}\n"
                     f"Components: {' '.join(components)}\n" + (f"Signed-By:{signed_by}\n" if signed_by else "")
                     for uris, suites, components, signed_by in kept)


def apt(arch, *args, status=None, cwd=None):
    """apt-get for arch with a state, a cache and sources of its own, in cwd; status names the
    dpkg status file of what counts as installed (none, by default)."""
    state = os.path.join(cache.home(), f"apt-{arch}")
    for d in ("etc/sources.list.d", "etc/preferences.d", "lists/partial", "archives/partial"):
        os.makedirs(os.path.join(state, d), exist_ok=True)
    if status is None:
        status = os.path.join(state, "status")
        open(status, "a").close()  # nothing installed: the whole closure is downloaded
    sources = os.path.join(state, "etc", "sources.list.d", "debian.sources")
    text = deb822(debian_sources())
    if not (os.path.isfile(sources) and open(sources).read() == text):
        with open(sources, "w") as f:
            f.write(text)
    options = [f"Dir::Etc={state}/etc", f"Dir::State={state}", f"Dir::State::Lists={state}/lists",
               f"Dir::State::status={status}", f"Dir::Cache={state}", f"Dir::Cache::Archives={state}/archives",
               # This machine's own trusted keys, for sources that name none.
               f"Dir::Etc::TrustedParts={APT_ETC}/trusted.gpg.d", f"Dir::Etc::Trusted={APT_ETC}/trusted.gpg",
               f"APT::Architecture={arch}", f"APT::Architectures::={arch}", "Debug::NoLocking=1",
               "Acquire::Languages=none", "APT::Install-Recommends=0"]
    command = ["apt-get", "-q"] + [a for o in options for a in ("-o", o)] + list(args)
    return (subprocess.run(command, check=True, capture_output=True, text=True, cwd=cwd).stdout,
            os.path.join(state, "archives"))


def packages(arch):
    """PACKAGES, and the C++ development files of the compiler that builds for arch: its major
    version, or this machine's own g++'s where the cross compiler is not installed."""
    for compiler in (f"{ARCHES[arch]}-g++", "g++"):
        if shutil.which(compiler):
            major = subprocess.run([compiler, "-dumpversion"], check=True, capture_output=True,
                                   text=True).stdout.strip().split(".")[0]
            return PACKAGES + [f"libstdc++-{major}-dev"]
    raise Unavailable(f"sysroot: no {ARCHES[arch]}-g++ nor g++, whose version names the C++ development "
                    f"files (apt-get install g++-{ARCHES[arch]})")


def closure(arch):
    """The packages apt would download for packages(arch) on arch: [(name, version)]."""
    try:
        apt(arch, "update")
    except subprocess.CalledProcessError as e:
        say(f"apt-get update for {arch} failed ({e.stderr.strip()[-300:]}); using the lists it had")
    out, _ = apt(arch, "install", "--simulate", *packages(arch))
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
    _, archives = apt(arch, "install", "--download-only", "-y", *(name for name, _ in packages))
    debs = [os.path.join(archives, f"{name}_{version.replace(':', '%3a')}_{a}.deb")
            for name, version in packages for a in (arch, "all")
            if os.path.isfile(os.path.join(archives, f"{name}_{version.replace(':', '%3a')}_{a}.deb"))]
    if len(debs) != len(packages):
        raise Unavailable(f"sysroot: {len(packages) - len(debs)} of the {arch} packages were not downloaded")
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

