# SPDX-License-Identifier: Zlib
"""The Debian kernel a virtual machine boots, with what building a module for it needs:
this machine's own for its own architecture, or, for another, Debian's image of the very
version of the installed linux-source, downloaded once and kept in the user's cache."""
import collections
import filecmp
import glob
import os
import re
import shutil
import subprocess
import tempfile

from ..arches import ARCHES
from ..common import cache
from ..common.host import native_arch
from . import sysroot


# release: such as 6.1.0-59-arm64; image, modules, headers: paths; source: linux-source's
# tarball; version: the Debian version of all of them; arch: Debian's name; cross: the
# compiler prefix a module for it is built with ("" for this machine's own).
Kernel = collections.namedtuple("Kernel", "release image modules headers source version arch cross")
FLAVOURS = {name: arch.flavour for name, arch in ARCHES.items()}  # Debian's kernel flavour of each architecture


class Unavailable(RuntimeError):
    """No kernel for that architecture here; the message says why and what to install."""


def version_of(package):
    """The installed version of package, or None."""
    found = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev} ${Version}", package],
                           capture_output=True, text=True)
    fields = found.stdout.split()
    return fields[1] if found.returncode == 0 and len(fields) == 2 and fields[0] == "ii" else None


def owner(path):
    """(package, version) of the Debian package that installed path, or None."""
    found = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True)
    if found.returncode != 0:
        return None
    package = found.stdout.split(":")[0].strip()
    return package, version_of(package)


def of(arch=None):
    """The Kernel the machine for arch (this machine's, by default) boots; raises Unavailable."""
    arch = arch or native_arch()
    if arch not in FLAVOURS:
        raise Unavailable(f"no virtual machine for {arch}: one of {', '.join(FLAVOURS)}")
    return native() if arch == native_arch() else foreign(arch)


def native():
    """The newest /boot kernel whose modules are installed, with its headers and source, of one version."""
    found = []
    for path in glob.glob("/boot/vmlinuz-*"):
        release = path[len("/boot/vmlinuz-"):]
        if os.path.isfile(f"/lib/modules/{release}/modules.dep"):
            found.append(([int(n) for n in re.findall(r"\d+", release)], release))
    if not found:
        raise Unavailable("no kernel in /boot with its modules in /lib/modules "
                          f"(apt-get install linux-image-{FLAVOURS[native_arch()]})")
    release = max(found)[1]
    image = f"/boot/vmlinuz-{release}"
    # Debian's images are often readable by root alone: a readable copy may stand in.
    boots = os.environ.get("FLICKER_KERNEL") or image
    if not os.access(boots, os.R_OK):
        copy = os.path.join(os.path.expanduser("~"), f"vmlinuz-{release}")
        raise Unavailable(f"{boots} is not readable by this user: run as root, or have root copy {image} where "
                          f"you can read it (install -m 644 {image} {copy}) and name the copy in FLICKER_KERNEL="
                          f"{copy}")
    if boots != image and os.path.getsize(boots) != os.path.getsize(image):
        raise Unavailable(f"FLICKER_KERNEL={boots} is not a copy of {image}, the kernel whose modules are installed")
    series = ".".join(release.split(".")[:2])
    paths = {"image": image, "headers": f"/usr/src/linux-headers-{release}",
             "source": f"/usr/src/linux-source-{series}.tar.xz"}
    installs = {"image": f"linux-image-{release}", "headers": f"linux-headers-{release}",
                "source": f"linux-source-{series}"}
    # Since Debian 14 the package holds the image in /usr/lib/modules, and its scripts put
    # the same file in /boot.
    kept = f"/usr/lib/modules/{release}/vmlinuz"
    origins, lacking = {}, []
    for what, path in paths.items():
        origin = owner(path) if os.path.exists(path) else None
        if origin is None and what == "image" and os.path.isfile(kept) and filecmp.cmp(kept, image, shallow=False):
            origin = owner(kept)
        if origin is None:
            lacking.append(installs[what])
        else:
            origins[what] = origin
    if lacking:
        raise Unavailable(f"vkms for {release} needs {' and '.join(lacking)} (apt-get install {' '.join(lacking)})")
    if len({version for _, version in origins.values()}) != 1:
        said = ", ".join(f"{package} {version}" for package, version in origins.values())
        raise Unavailable(f"vkms needs the kernel image, headers and source of one version, but here they are "
                          f"{said}: install the same version of all three")
    return Kernel(release, boots, f"/lib/modules/{release}", paths["headers"], paths["source"],
                  origins["image"][1], native_arch(), "")


def source():
    """The installed linux-source: (tarball, series, version); raises Unavailable."""
    for tarball in sorted(glob.glob("/usr/src/linux-source-*.tar.xz"), reverse=True):
        series = tarball[len("/usr/src/linux-source-"):-len(".tar.xz")]
        version = version_of(f"linux-source-{series}")
        if version:
            return tarball, series, version
    raise Unavailable("no kernel source (apt-get install linux-source)")


def foreign(arch):
    """Debian's kernel for arch of the installed linux-source's version, from the cache, fetched
    and unpacked there first (the image with its modules, and the headers, which build on this
    machine's own linux-headers-*-common and linux-kbuild of that version)."""
    tarball, series, version = source()
    common = [p for p in glob.glob("/usr/src/linux-headers-*-common") if owner(p) and owner(p)[1] == version]
    # Named after the series (linux-kbuild-6.1) or the ABI (linux-kbuild-6.12.117+deb13).
    kbuild = [p for p in glob.glob("/usr/lib/linux-kbuild-*") if owner(p) and owner(p)[1] == version]
    if not common or not kbuild:
        raise Unavailable(f"building for Debian's {arch} kernel {version} needs this machine's linux-headers "
                          f"of {version} (apt-get install linux-headers-{FLAVOURS[native_arch()]}, with "
                          f"linux-source-{series} {version})")
    abi = os.path.basename(common[0])[len("linux-headers-"):-len("-common")]
    release = f"{abi}-{FLAVOURS[arch]}"
    root = os.path.join(cache.home(), "kernel", f"{release}_{version}")
    image, modules = f"{root}/boot/vmlinuz-{release}", f"{root}/lib/modules/{release}"
    headers = f"{root}/usr/src/linux-headers-{release}"
    os.makedirs(os.path.dirname(root), exist_ok=True)
    # A fetch beside ours: wait for it, said, then use what it unpacked.
    with cache.locked(f"{root}.lock", lambda: sysroot.say(f"waiting for another run's fetch of the {arch} kernel")):
        if not os.path.isfile(os.path.join(modules, "modules.dep")):
            fetch(arch, release, version, root, series)
    return Kernel(release, image, modules, headers, tarball, version, arch, sysroot.ARCHES[arch] + "-")


def fetch(arch, release, version, root, series):
    packages = [f"linux-image-{release}", f"linux-headers-{release}"]
    sysroot.say(f"fetching Debian's {arch} kernel {release} {version} into {root}")
    with tempfile.TemporaryDirectory() as work:
        try:
            sysroot.run_apt(arch, "update")
            sysroot.run_apt(arch, "download", *(f"{p}={version}" for p in packages), cwd=work)
        except sysroot.Unavailable as e:
            raise Unavailable(f"Debian's {arch} kernel {release} {version}, of the installed linux-source-{series}, "
                              f"cannot be fetched: {e}") from None
        shutil.rmtree(root, ignore_errors=True)
        for deb in glob.glob(os.path.join(work, "*.deb")):
            subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    if not os.path.lexists(os.path.join(root, "lib")):
        os.symlink("usr/lib", os.path.join(root, "lib"))  # merged /usr: the modules are in usr/lib/modules
    # The headers' scripts are this machine's own linux-kbuild of that version (built for it),
    # under the name the headers' links give it.
    link = os.readlink(os.path.join(root, "usr", "src", f"linux-headers-{release}", "scripts"))
    name = next(part for part in link.split("/") if part.startswith("linux-kbuild-"))
    kbuild = os.path.join(root, "usr", "lib", name)
    os.makedirs(os.path.dirname(kbuild), exist_ok=True)
    os.symlink(f"/usr/lib/{name}", kbuild)
    subprocess.run([shutil.which("depmod") or "/sbin/depmod", "-b", root, release], check=True)

