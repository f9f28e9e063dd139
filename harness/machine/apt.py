# SPDX-License-Identifier: Zlib
"""apt's facts of a machine, for the roots made from its archive: its sources (deb822 .sources
files and one-line sources.list entries), its release codename, and apt run on a state of its own.

A Source's signed_by is "" where the entry names no key, the keyring as written, or an inline
key as armoured text (deb822's "." lines back to blank ones).
"""
import collections
import errno
import glob
import os
import re
import subprocess

ETC = "/etc/apt"
# This machine's hooks, which a state of its own does not run.
HOOKS = ("APT::Update::Post-Invoke", "APT::Update::Post-Invoke-Success", "DPkg::Pre-Invoke", "DPkg::Post-Invoke",
         "DPkg::Pre-Install-Pkgs")
Source = collections.namedtuple("Source", "types uris suites components signed_by")


class Unavailable(RuntimeError):
    """What apt was asked for cannot be had here; the message says why."""


class NoCandidate(Unavailable):
    """apt has no version of some packages to install (names)."""

    def __init__(self, message, names):
        super().__init__(message)
        self.names = names


def deb822(text):
    """The stanzas of a deb822 file: [{field: value}], fields in lower case, comment lines left
    out, continuation lines joined by newlines ("." lines blank)."""
    stanzas = []
    for block in re.split(r"\n[ \t]*\n", re.sub(r"^#.*(?:\n|$)", "", text, flags=re.M)):
        fields, last = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t") and last:
                fields[last] += "\n" + ("" if line.strip() == "." else line.strip())
            elif ":" in line:
                last, value = line.split(":", 1)
                last = last.strip().lower()
                fields[last] = value.strip()
        if fields:
            stanzas.append({k: v.strip("\n") for k, v in fields.items()})
    return stanzas


def one_line(line):
    """The Source of a sources.list line, or None where it is none (a comment, a blank)."""
    m = re.match(r"\s*(deb|deb-src)\s+(?:\[([^]]*)\]\s+)?(\S+)\s+(\S+)\s*(.*)", line.split("#", 1)[0])
    if not m:
        return None
    options = dict(o.split("=", 1) for o in (m[2] or "").split() if "=" in o)
    return Source([m[1]], [m[3]], [m[4]], m[5].split(), options.get("signed-by", ""))


def sources(etc=ETC):
    """Every enabled entry of the apt configuration under etc, in the order apt reads them."""
    found = []
    parts = glob.glob(os.path.join(etc, "sources.list.d", "*.list")) + \
        glob.glob(os.path.join(etc, "sources.list.d", "*.sources"))
    for path in filter(os.path.isfile, [os.path.join(etc, "sources.list")] + sorted(parts)):
        with open(path) as f:
            text = f.read()
        if path.endswith(".sources"):
            found += [Source(s.get("types", "").split(), s.get("uris", "").split(), s.get("suites", "").split(),
                             s.get("components", "").split(), s.get("signed-by", ""))
                      for s in deb822(text) if s.get("enabled", "yes").lower() != "no"]
        else:
            found += filter(None, map(one_line, text.splitlines()))
    return found


def own_suites(suites, codename):
    """Those of suites that are the release's: codename, codename-updates, codename-security, ..."""
    return [s for s in suites if s == codename or s.startswith(codename + "-")]


def release_sources(codename, etc=ETC):
    """The 'deb' entries under etc for the release codename, each with only that release's suites;
    raises Unavailable where there are none."""
    kept = [Source(["deb"], s.uris, own_suites(s.suites, codename), s.components, s.signed_by)
            for s in sources(etc) if "deb" in s.types]
    kept = [s for s in kept if s.uris and s.suites and s.components]
    if not kept:
        raise Unavailable(f"no apt source for Debian {codename} in {etc}/sources.list or {etc}/sources.list.d")
    return kept


def archive(codename, etc=ETC):
    """(uri, signed_by) of the entry under etc for the release's own suite and main component:
    Debian's archive, or the mirror serving it."""
    for s in sources(etc):
        if "deb" in s.types and codename in s.suites and "main" in s.components and s.uris:
            return s.uris[0], s.signed_by
    raise Unavailable(f"no entry for {codename} main in this machine's apt sources ({etc})")


def keyring(signed_by, directory):
    """A path apt and mmdebstrap can read the key of signed_by from: the keyring it names, or the
    inline key written to a file in directory; "" where it names none."""
    if "BEGIN PGP" not in signed_by:
        return signed_by.split()[0] if signed_by.split() else ""
    path = os.path.join(directory, "archive.asc")
    with open(path, "w") as f:
        f.write(signed_by.strip() + "\n")
    return path


def written(entries):
    """entries as a deb822 file apt reads back as the same Sources."""
    def field(name, value):
        if "\n" not in value:
            return f"{name}: {value}\n"
        return f"{name}:\n" + "".join(f" {line or '.'}\n" for line in value.split("\n"))
    return "\n".join(field("Types", " ".join(s.types)) + field("URIs", " ".join(s.uris))
                     + field("Suites", " ".join(s.suites)) + field("Components", " ".join(s.components))
                     + (field("Signed-By", s.signed_by) if s.signed_by else "") for s in entries)


def os_release(root="/"):
    """The fields of root's os-release ({} where it has none). Read in root only: a link there
    is not followed, so a root's file never becomes this machine's."""
    for name in ("etc/os-release", "usr/lib/os-release"):
        try:
            fd = os.open(os.path.join(root, name), os.O_RDONLY | os.O_NOFOLLOW)
        except OSError as e:
            if e.errno in (errno.ENOENT, errno.ELOOP, errno.ENOTDIR):
                continue  # usr/lib/os-release is the file /etc/os-release links to
            raise
        with os.fdopen(fd) as f:
            return dict(re.findall(r'^(\w+)=["\']?([^"\'\n]*)["\']?$', f.read(), re.M))
    return {}


def codename(root="/"):
    """The codename of root's Debian release; raises Unavailable where its os-release names none."""
    found = os_release(root).get("VERSION_CODENAME")
    if not found:
        raise Unavailable(f"no VERSION_CODENAME in {os.path.join(root, 'etc/os-release')}: "
                          f"which Debian release {root} is is unknown")
    return found


def replace(path, text):
    """Writes path where it differs, whole: runs beside this one read the old text or the new."""
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(f"{path}.{os.getpid()}", "w") as f:
        f.write(text)
    os.rename(f"{path}.{os.getpid()}", path)


class State:
    """apt with sources, lists, a cache and a dpkg status of its own in directory path (nothing
    installed, by default), for arch (this machine's, by default); what this machine's own apt
    configures beyond them (a proxy, say) holds, but not its hooks, and its keys are trusted.
    undated: the Release file's date is not checked (an archive's snapshot)."""

    def __init__(self, path, what, arch=None, recommends=False, undated=False):
        self.path, self.what, self.arch, self.recommends, self.undated = path, what, arch, recommends, undated
        self.archives = os.path.join(path, "archives")

    def options(self):
        state = self.path
        options = {"Dir::Etc": f"{state}/etc", "Dir::State": state, "Dir::State::Lists": f"{state}/lists",
                   "Dir::State::status": f"{state}/status", "Dir::Cache": state, "Dir::Cache::Archives": self.archives,
                   "Dir::Etc::Trusted": f"{ETC}/trusted.gpg", "Dir::Etc::TrustedParts": f"{ETC}/trusted.gpg.d",
                   "Debug::NoLocking": "1", "Acquire::Languages": "none",
                   "APT::Install-Recommends": "1" if self.recommends else "0"}
        if self.undated:
            options["Acquire::Check-Valid-Until"] = "false"
        if self.arch:  # arch's packages alone, whatever dpkg here has been told of
            options.update({"APT::Architecture": self.arch, "APT::Architectures::": self.arch})
        return options

    def config(self):
        """The state's directories and its apt.conf (APT_CONFIG's file), made where missing."""
        for d in ("etc/sources.list.d", "etc/preferences.d", "etc/apt.conf.d", "lists/partial", "archives/partial"):
            os.makedirs(os.path.join(self.path, d), exist_ok=True)
        open(os.path.join(self.path, "status"), "a").close()
        parts = os.path.join(ETC, "apt.conf.d")
        cleared = HOOKS + (("APT::Architectures",) if self.arch else ())
        text = (f'#include "{parts}/";\n' if os.path.isdir(parts) else "") + \
            "".join(f"#clear {name};\n" for name in cleared) + \
            "".join(f'{name} "{value}";\n' for name, value in self.options().items())
        path = os.path.join(self.path, "apt.conf")
        replace(path, text)
        return path

    def env(self):
        """The environment of a program that runs apt on this state."""
        return dict(os.environ, APT_CONFIG=self.config())

    def set_sources(self, entries):
        """The state's sources: entries, and nothing else."""
        self.config()
        etc = os.path.join(self.path, "etc")
        for old in [os.path.join(etc, "sources.list")] + glob.glob(os.path.join(etc, "sources.list.d", "*")):
            if os.path.basename(old) != "debian.sources" and os.path.isfile(old):
                os.remove(old)
        replace(os.path.join(etc, "sources.list.d", "debian.sources"), written(entries))

    def run(self, *args, status=None, cwd=None, tool="apt-get"):
        """tool (apt-get, apt-cache) with args on the state; status names another dpkg status file
        of what counts as installed. Its output; raises NoCandidate or Unavailable where it fails."""
        extra = ["-o", f"Dir::State::status={status}"] if status else []
        done = subprocess.run([tool, "-q", *extra, *args], capture_output=True, text=True, cwd=cwd, env=self.env(),
                              stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            message = f"{tool} {args[0]} for {self.what} failed: {done.stderr.strip()[-300:]}"
            missing = re.findall(r"Package '([^']+)' has no installation candidate", done.stderr)
            raise NoCandidate(message, missing) if missing else Unavailable(message)
        return done.stdout
