#!/usr/bin/env python3
# SPDX-License-Identifier: Zlib
"""apt's facts as the harness reads them (harness/machine/apt.py), on apt configurations and
roots made here, and apt itself run on a state of its own.

    apt.py --list | GROUP
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness.machine import apt, original  # noqa: E402
import groups  # noqa: E402
from groups import check  # noqa: E402

KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
ARMOURED = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQINBGPL\n-----END PGP PUBLIC KEY BLOCK-----"
INLINE = "Signed-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBGPL\n -----END PGP PUBLIC KEY BLOCK-----\n"
S = apt.Source


def laid_out(top, files):
    """files ({path: text, or ("link", target)}) under directory top."""
    for path, text in files.items():
        path = os.path.join(top, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(text, tuple):
            os.symlink(text[1], path)
        else:
            with open(path, "w") as f:
                f.write(text)
    return top


def group_sources():
    """Both formats read as apt reads them: comments anywhere, a key named or written inline,
    deb-src kept as such, disabled stanzas and files of other names left out, in apt's order."""
    debian = S(["deb"], ["http://deb.debian.org/debian"], ["trixie", "trixie-updates"], ["main"], KEYRING)
    cases = [  # (name, {file under etc: text}, the Sources read)
        ("deb822 with comments", {"sources.list.d/debian.sources":
                                  "# the archive\nTypes: deb\n# mid-stanza\nURIs: http://deb.debian.org/debian\n"
                                  f"Suites: trixie trixie-updates\nComponents: main\nSigned-By: {KEYRING}\n\n# end\n"},
         [debian]),
        ("deb822, fields in any case, deb-src beside", {"sources.list.d/a.sources":
                                                        "types: deb deb-src\nuris: http://a.example/d\n"
                                                        "SUITES: trixie\ncomponents: main non-free\n"},
         [S(["deb", "deb-src"], ["http://a.example/d"], ["trixie"], ["main", "non-free"], "")]),
        ("an inline key", {"sources.list.d/k.sources": "Types: deb\nURIs: http://k.example/\nSuites: trixie\n"
                           f"Components: main\n{INLINE}"},
         [S(["deb"], ["http://k.example/"], ["trixie"], ["main"], ARMOURED)]),
        ("a disabled stanza", {"sources.list.d/d.sources": "Types: deb\nURIs: http://off.example/\nSuites: trixie\n"
                               "Components: main\nEnabled: no\n\nTypes: deb\nURIs: http://deb.debian.org/debian\n"
                               f"Suites: trixie trixie-updates\nComponents: main\nSigned-By: {KEYRING}\n"},
         [debian]),
        ("one-line, options and comments", {"sources.list": "# deb http://old.example/ bookworm main\n\n"
                                            f"deb [arch=amd64 signed-by={KEYRING}] http://deb.debian.org/debian "
                                            "trixie main contrib # the release\n"
                                            "deb-src http://deb.debian.org/debian trixie main\n"},
         [S(["deb"], ["http://deb.debian.org/debian"], ["trixie"], ["main", "contrib"], KEYRING),
          S(["deb-src"], ["http://deb.debian.org/debian"], ["trixie"], ["main"], "")]),
        ("apt's order, other names left out", {
            "sources.list.d/b.list": "deb http://b.example/ trixie main\n",
            "sources.list.d/a.sources": "Types: deb\nURIs: http://a.example/\nSuites: trixie\nComponents: main\n",
            "sources.list.d/c.list.disabled": "deb http://c.example/ trixie main\n",
            "sources.list.d/d.sources.save": "Types: deb\nURIs: http://d.example/\nSuites: trixie\nComponents: main\n",
            "sources.list": "deb http://l.example/ trixie main\n"},
         [S(["deb"], [f"http://{h}.example/"], ["trixie"], ["main"], "") for h in "lab"]),
        ("none at all", {}, []),
    ]
    for name, files, want in cases:
        with tempfile.TemporaryDirectory() as etc:
            got = apt.sources(laid_out(etc, files))
            check(got == want, f"{name}: read {got}, want {want}")


def group_written():
    """The sources a state is given are what apt itself and the reader here find in it, an inline
    key and all; sources it had before are gone."""
    given = [S(["deb"], ["http://deb.debian.org/debian"], ["trixie", "trixie-updates"], ["main", "contrib"], KEYRING),
             S(["deb"], ["http://k.example/debian"], ["trixie-security"], ["main"], ARMOURED)]
    with tempfile.TemporaryDirectory() as top:
        state = apt.State(top, "arm64", arch="arm64")
        laid_out(top, {"etc/sources.list": "deb http://old.example/ bookworm main\n",
                       "etc/sources.list.d/old.list": "deb http://old.example/ bookworm main\n"})
        state.set_sources(given)
        check(apt.sources(os.path.join(top, "etc")) == given, f"read back as {apt.sources(os.path.join(top, 'etc'))}")
        targets = state.run("indextargets", "--no-release-info", "--format", "$(URI)", "Created-By: Packages")
        want = {f"{uri}/dists/{suite}/{component}/binary-{arch}/Packages" for _, uris, suites, components, _ in given
                for uri in uris for suite in suites for component in components for arch in ("arm64", "all")}
        check(set(targets.split()) == want, f"apt reads {sorted(targets.split())}, want {sorted(want)}")


def group_release():
    """The release's own entries and archive: its suites alone, deb-src and other releases left
    out; none is one error that names the release."""
    etc = {"sources.list": f"deb [signed-by={KEYRING}] http://m.example/debian trixie main\n"
                           "deb-src http://deb.debian.org/debian trixie main\n"
                           "deb http://deb.debian.org/debian bookworm main\n"
                           "deb http://deb.debian.org/debian trixie-backports contrib\n",
           "sources.list.d/s.sources": "Types: deb\nURIs: http://deb.debian.org/debian-security\n"
                                       "Suites: trixie-security bookworm-security\nComponents: main\n"}
    with tempfile.TemporaryDirectory() as top:
        laid_out(top, etc)
        got = apt.release_sources("trixie", top)
        want = [S(["deb"], ["http://m.example/debian"], ["trixie"], ["main"], KEYRING),
                S(["deb"], ["http://deb.debian.org/debian"], ["trixie-backports"], ["contrib"], ""),
                S(["deb"], ["http://deb.debian.org/debian-security"], ["trixie-security"], ["main"], "")]
        check(got == want, f"trixie's sources {got}")
        check(apt.archive("trixie", top) == ("http://m.example/debian", KEYRING), f"{apt.archive('trixie', top)}")
        for call in (apt.release_sources, apt.archive):
            try:
                call("forky", top)
            except apt.Unavailable as e:
                check("forky" in str(e), f"{call.__name__}: said {e}")
            else:
                raise AssertionError(f"{call.__name__} found forky's")


def group_codename():
    """The release is the one the root's own os-release names, quoted or not, by way of
    usr/lib/os-release where etc/os-release links to it; a root that names none is an error,
    never this machine's release, a link out of the root included."""
    fields = 'PRETTY_NAME="Debian GNU/Linux 13 (trixie)"\nVERSION_CODENAME=trixie\n'
    cases = [  # (name, files of the root, its codename or None)
        ("unquoted", {"etc/os-release": fields}, "trixie"),
        ("quoted", {"etc/os-release": 'VERSION_CODENAME="bookworm"\nID=debian\n'}, "bookworm"),
        ("single-quoted", {"etc/os-release": "VERSION_CODENAME='forky'\n"}, "forky"),
        ("Debian's link", {"usr/lib/os-release": fields, "etc/os-release": ("link", "../usr/lib/os-release")},
         "trixie"),
        ("etc's first", {"usr/lib/os-release": fields, "etc/os-release": 'VERSION_CODENAME=sid\n'}, "sid"),
        ("no codename", {"etc/os-release": "ID=debian\nVERSION_CODENAME=\n"}, None),
        ("a link out of the root", {"etc/os-release": ("link", "/etc/os-release")}, None),
        ("no os-release", {"etc/hostname": "x\n"}, None),
    ]
    for name, files, want in cases:
        with tempfile.TemporaryDirectory() as root:
            laid_out(root, files)
            try:
                got = apt.codename(root)
            except apt.Unavailable as e:
                check(want is None, f"{name}: {e}")
                check(root in str(e) and "VERSION_CODENAME" in str(e), f"{name}: said {e}")
                continue
            check(got == want, f"{name}: {got}, want {want}")
    # The original library is fetched for the root's release: one that names none is not fetched for.
    with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as home:
        os.environ["XDG_CACHE_HOME"] = home
        try:
            found = original.libdir("amd64", root)
        except original.Unavailable as e:
            check(root in str(e) and "VERSION_CODENAME" in str(e), f"the original for a root of no release: {e}")
        else:
            raise AssertionError(f"the original for a root of no release: {found}")


def group_state():
    """apt on a state is that state's, for its architecture alone, with this machine's hooks left
    out; a failure is an error that says which, with the packages apt has no version of."""
    with tempfile.TemporaryDirectory() as top:
        for arch, recommends in (("armhf", False), (None, True)):
            state = apt.State(top, "the test's", arch=arch, recommends=recommends)
            dump = subprocess.run(["apt-config", "dump"], env=state.env(), capture_output=True, text=True,
                                  check=True).stdout
            lines = set(dump.splitlines())
            want = {f'Dir::State "{top}";', f'Dir::Etc "{top}/etc";', f'Dir::State::status "{top}/status";',
                    f'APT::Install-Recommends "{int(recommends)}";'}
            check(want <= lines, f"{arch}: apt's configuration lacks {sorted(want - lines)}")
            check(not any(line.startswith(hook + ':: ') for line in lines for hook in apt.HOOKS), f"{arch}: hooks")
            architectures = [line.split('"')[1] for line in lines if line.startswith('APT::Architectures:: ')]
            check(architectures == [arch] if arch else True, f"{arch}: architectures {architectures}")
        # What counts as installed refers to a package no source has.
        status = os.path.join(top, "other-status")
        with open(status, "w") as f:
            f.write("Package: a\nStatus: install ok installed\nVersion: 1\nArchitecture: all\nMaintainer: m\n"
                    "Depends: gone\nDescription: d\n")
        try:
            state.run("install", "--simulate", "gone", status=status)
        except apt.NoCandidate as e:
            check(e.names == ["gone"] and "for the test's" in str(e), f"said {e}, names {e.names}")
        else:
            raise AssertionError("a package of no version installed")
        try:
            state.run("show", "nothing-of-the-name", tool="apt-cache")
        except apt.NoCandidate as e:
            raise AssertionError(f"no candidate said for an unknown package: {e}")
        except apt.Unavailable as e:
            check(str(e).startswith("apt-cache show for the test's failed: "), f"said {e}")
        else:
            raise AssertionError("an unknown package shown")


if __name__ == "__main__":
    sys.exit(groups.main(groups.of(globals()), sys.argv))
