#!/usr/bin/env python3
# SPDX-License-Identifier: Zlib
"""What the harness reads from the machine, on small fixtures laid out as each Debian
release has them: the kernel's modules and the SDL 1.2 libraries, one group per call.

    machine.py --list | GROUP
"""
import collections
import io
import json
import contextlib
import gzip
import lzma
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

CHECKOUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, CHECKOUT)
from harness.common import cache  # noqa: E402
from harness.guest import fillfronts  # noqa: E402
from harness.judge import report  # noqa: E402
from harness.machine import initrd, original, stacks, vkms_module, vmachine  # noqa: E402
from harness.machine import kernel as machine_kernel  # noqa: E402
import groups  # noqa: E402

REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


check = groups.check


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def group_modules():
    """The modules of Debian 12 (plain) and 13 (xz, virtio_pci built in), in load order, each
    written to the initramfs uncompressed."""
    module = b"\x7fELF module\0depends=drm_kms_helper,drm,drm_shmem_helper\0vermagic=6.12.0-1-amd64 SMP\0"
    for suffix, pack, builtin in ((".ko", bytes, []), (".ko.xz", lzma.compress, ["virtio_pci"]),
                                  (".ko.gz", gzip.compress, ["virtio_pci"])):
        with tempfile.TemporaryDirectory() as moddir:
            files = {"virtio_pci": "kernel/drivers/virtio/virtio_pci", "9pnet": "kernel/net/9p/9pnet",
                     "9pnet_virtio": "kernel/net/9p/9pnet_virtio", "9p": "kernel/fs/9p/9p",
                     "netfs": "kernel/fs/netfs/netfs"}
            needs = {"9pnet_virtio": ["9pnet"], "9p": ["9pnet", "netfs"]}
            with open(os.path.join(moddir, "modules.dep"), "w") as dep:
                for name, path in files.items():
                    if name in builtin:
                        continue
                    write(os.path.join(moddir, path + suffix), pack(module))
                    dep.write(f"{path}{suffix}: {' '.join(files[n] + suffix for n in needs.get(name, []))}\n")
            with open(os.path.join(moddir, "modules.builtin"), "w") as f:
                f.write("".join(f"{files[n]}.ko\n" for n in builtin))
            order = initrd.module_order(moddir, stacks.BASE_MODULES, optional=["netfs", "crc32c_generic"])
            names = [name for name, _ in order]
            check(names.count("netfs") == 1, f"{suffix}: an optional module the kernel has, loaded {names.count('netfs')} times")
            want = [n for n in ["virtio_pci", "9pnet", "9pnet_virtio", "netfs", "9p"] if n not in builtin]
            check(sorted(names) == sorted(want) and names.index("9pnet") < names.index("9pnet_virtio")
                  and names.index("netfs") < names.index("9p"), f"{suffix}: loaded in the order {names}")
            check(all(initrd.module_data(path) == module for _, path in order), f"{suffix}: not written uncompressed")
    # What a built module needs comes from its own .modinfo.
    with tempfile.TemporaryDirectory() as work:
        write(os.path.join(work, "vkms.ko"), module)
        check(vkms_module.depends_of(os.path.join(work, "vkms.ko")) == ["drm_kms_helper", "drm", "drm_shmem_helper"],
              f"depends read as {vkms_module.depends_of(os.path.join(work, 'vkms.ko'))}")
        check(vkms_module.vermagic_of(os.path.join(work, "vkms.ko")) == "6.12.0-1-amd64", "vermagic misread")


ORIGINAL = b"\x7fELF SDL 1.2.15\0SDL_VIDEODRIVER\0"
COMPAT = b"\x7fELF sdl12-compat\0SDL12COMPAT_OPENGL_SCALING\0SDL_VIDEODRIVER\0"


def group_libraries():
    """Each library told by what it is, wherever it lies: Debian 12 has the original in the
    library directory and the SDL2-backed one in its sdl12-compat/, Debian 13 the SDL2-backed
    one in the library directory; a library's file name says nothing."""
    layouts = {
        "debian 12": {"libSDL-1.2.so.0.11.4": ORIGINAL, "sdl12-compat/libSDL-1.2.so.1.2.60": COMPAT},
        "debian 13": {"libSDL-1.2.so.1.2.68": COMPAT},
        "misnamed": {"libSDL-1.2.so.1.2.68": ORIGINAL, "sdl12-compat/libSDL-1.2.so.0.11.4": COMPAT},
        "compat only, in sdl12-compat/": {"sdl12-compat/libSDL-1.2.so.0.11.4": COMPAT},
    }
    for layout, files in layouts.items():
        with tempfile.TemporaryDirectory() as root:
            libdir = original.system_dir("amd64", root)
            for name, data in files.items():
                write(os.path.join(libdir, name), data)
                os.symlink(os.path.basename(name), os.path.join(libdir, os.path.dirname(name), "libSDL-1.2.so.0"))
            where = {os.path.dirname(n): d for n, d in files.items()}
            want_compat = next((os.path.join(libdir, d) if d else libdir for d, data in where.items() if data == COMPAT),
                               None)
            got = original.library_dir("compat", "amd64", root)
            check(got == want_compat, f"{layout}: the SDL2-backed library found at {got}, want {want_compat}")
            if where.get("") == ORIGINAL:
                got = original.library_dir("original", "amd64", root)
                check(got == libdir, f"{layout}: the original found at {got}, want the system's {libdir}")
    with tempfile.TemporaryDirectory() as root:
        check(original.library_dir("compat", "amd64", root) is None, "an SDL2-backed library found where there is none")
    # The real ones, where this machine has them.
    for implementation, compat in (("original", False), ("compat", True)):
        try:
            found = original.library_dir(implementation)
        except original.Unavailable:
            continue
        if found:
            library = os.path.join(found, "libSDL-1.2.so.0")
            check(original.is_compat(library) == compat, f"{library} is not the {implementation} library")


def group_cached():
    """An original library counts as there only where the root has all it links against (a
    cached one that lacks some is fetched anew, not run), and never the SDL2-backed one."""
    if shutil.which("readelf") is None or not os.path.isfile(os.path.join(original.system_dir("amd64"),
                                                                          "libc.so.6")):
        raise groups.Skip("no readelf or no amd64 libc here")
    with tempfile.TemporaryDirectory() as work:
        libc = os.path.join(original.system_dir("amd64"), "libc.so.6")
        shutil.copyfile(libc, os.path.join(work, "libSDL-1.2.so.0"))  # an original that needs only libc
        check(original.lacking(work, "amd64", "/") == set(), "libc lacking on this machine")
        root = os.path.join(work, "root")
        os.makedirs(root)
        check(original.lacking(work, "amd64", root) != set(), "a root without libc lacks nothing")
        write(os.path.join(work, "compat", "libSDL-1.2.so.0"), COMPAT)
        check(original.lacking(os.path.join(work, "compat"), "amd64", "/") == {"libSDL-1.2.so.0"},
              "the SDL2-backed library taken for the original")


def group_resolved():
    """What the original library needs that the root's release has no version of (renamed
    there) comes from Debian 12, with what that needs resolved the same way; the rest from
    the root's release, less what the root has."""
    has, renamed = {"libc6"}, {"libasound2", "libslang2"}
    old_depends = {"libasound2": ["libasound2-data", "libslang2"], "libslang2": ["libc6"]}

    def simulate(names):
        if renamed & set(names):
            raise original.NoCandidate("no candidate", sorted(renamed & set(names)))
        return "".join(f"Inst {n} (2.0 Debian:13/stable [armhf])\n" for n in names if n not in has)

    extra, old = original.resolve(["libc6", "libasound2", "libx11-6"], simulate, old_depends.get)
    check(sorted(extra) == [("libasound2-data", "2.0"), ("libx11-6", "2.0")] and sorted(old) == sorted(renamed),
          f"resolved to {extra} from the root's release and {old} from Debian 12")
    # One that the root's release offers but cannot install is a failure, not a fetch.
    try:
        original.resolve(["libx11-6"], lambda names: simulate(names + ["libasound2"]), old_depends.get)
    except original.NoCandidate:
        pass
    else:
        check(False, "a dependency with no candidate that was not asked for taken from Debian 12")


def read_only(path):
    """path made read-only: a read-only bind mount for root (whom permissions do not stop; the
    group runs in a mount namespace of its own), its mode for anyone else. Returns the undoing."""
    if os.geteuid() != 0:
        os.chmod(path, 0o555)
        return lambda: os.chmod(path, 0o755)
    subprocess.run(["mount", "--bind", path, path], check=True, timeout=30)
    subprocess.run(["mount", "-o", "remount,bind,ro", path], check=True, timeout=30)
    return lambda: subprocess.run(["umount", path], check=True, timeout=30)


def group_cache():
    """A cache that checks itself: a module is used only where its checksum and its kernel
    match; a read-only cache is used as it is where it has what is needed, and a private one
    made, said once and removed at the end, where something must be written; a full file
    system is one error naming the directory and the room needed, with no partial file."""
    in_mount_namespace()
    kernel = machine_kernel.Kernel("6.1.0-59-amd64", "", "", "", "", "6.1.195-1", "amd64", "")
    module = b"\x7fELF\0vermagic=6.1.0-59-amd64 SMP preempt mod_unload\0" + bytes(4000)
    with tempfile.TemporaryDirectory() as home:
        os.environ["XDG_CACHE_HOME"] = home
        path = vkms_module.cached(kernel)
        wrong = module.replace(b"6.1.0-59-amd64", b"6.1.0-58-amd64")
        # The file, the one its checksum was recorded of (None: none), what is said of it.
        for data, sealed, why in [(module, module, ""),
                                  (module[:2000], module, "its checksum differs from the one recorded when it was made"),
                                  (module, None, "no checksum was recorded when it was made"),
                                  (wrong, wrong, "it is for 6.1.0-58-amd64, not 6.1.0-59-amd64")]:
            if os.path.exists(path + ".sha256"):
                os.remove(path + ".sha256")
            if sealed is not None:
                write(path, sealed)
                cache.seal(path)
            write(path, data)
            check(vkms_module.unusable(path, kernel) == why, f"{why or 'a good module'}: said {vkms_module.unusable(path, kernel)!r}")
        write(path, module)
        cache.seal(path)
        fronts = fillfronts.fronts_file((8, 6))
        check(os.path.dirname(fronts) == fillfronts.cache_root(), f"fronts made at {fronts}")
        check(cache.base_of(fronts) == home, f"the guest is given XDG_CACHE_HOME={cache.base_of(fronts)}")
        made = sorted(os.listdir(os.path.dirname(path)))
        undo = read_only(os.path.join(home, "flicker_test"))
        try:
            said = subprocess.run([sys.executable, "-c", f"""if 1:
                import sys; sys.path.insert(0, {REPO!r})
                from harness.common import cache
                from harness.guest import fillfronts
                from harness.machine import kernel, vkms_module
                k = kernel.Kernel(*{tuple(kernel)!r})
                print(vkms_module.module(k), fillfronts.fronts_file((8, 6)), sep="\\n")
                print(cache.writable("vkms"), cache.writable("kernel"), sep="\\n")
                """], capture_output=True, text=True, timeout=60)
            groups.require(said.returncode == 0, f"on a read-only cache: {said.stderr.strip()}")
            got_module, got_fronts, private, private_kernel = said.stdout.split()
            check((got_module, got_fronts) == (path, fronts), f"a good read-only cache not used as it is: {said.stdout}")
            check(sorted(os.listdir(os.path.dirname(path))) == made, "the read-only cache was written")
            check(not private.startswith(home) and os.path.dirname(os.path.dirname(private)) ==
                  os.path.dirname(os.path.dirname(private_kernel)), f"private cache {private}, {private_kernel}")
            check(said.stderr.count("cannot be written") == 1 and home in said.stderr,
                  f"the private cache said {said.stderr!r}")
            check(not os.path.exists(private), f"the private cache {private} outlived the run")
        finally:
            undo()
    if os.geteuid() == 0:
        with tempfile.TemporaryDirectory() as small:
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "small", small], check=True, timeout=30)
            try:
                try:
                    cache.write(os.path.join(small, "big"), bytes(1 << 20))
                    check(False, "a file larger than the file system was written")
                except cache.NoSpace as e:
                    check(str(e) == f"no space left in {small} for writing big: 1048576 bytes needed, 65536 bytes "
                          "free", f"said {e}")
                check(os.listdir(small) == [], f"the cache's writer left {os.listdir(small)}")
                # The report's JSON (--json) alike: no empty or partial file, the one before kept as it was.
                kept = os.path.join(small, "report.json")
                for before in (None, {"version": 1}):
                    if before:
                        check(report.keep(before, kept), "a small report not written")
                    err = io.StringIO()
                    with contextlib.redirect_stderr(err):
                        written = report.keep({"passes": ["x" * (1 << 20)]}, kept)
                    left = open(kept).read() if os.path.exists(kept) else None
                    check(not written and "No space left on device" in err.getvalue()
                          and left == (before and json.dumps(before, indent=1) + "\n"),
                          f"a report larger than the file system: {written}, said {err.getvalue()!r}, left {left!r}")
                    check(os.listdir(small) == ([] if before is None else ["report.json"]), f"left {os.listdir(small)}")
                os.remove(kept)
            finally:
                check(os.listdir(small) == [], f"left {os.listdir(small)}")
                subprocess.run(["umount", small], check=True, timeout=30)


def group_lock():
    """A cache entry's lock held by another process: the second waits, says so through its
    waiting callback, and gets the lock once the first lets go; free, it is taken at once."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "entry", "lock")
        holder = subprocess.Popen([sys.executable, "-c", f"""if 1:
            import sys; sys.path.insert(0, {REPO!r})
            from harness.common import cache
            with cache.locked({path!r}):
                print("held", flush=True)
                sys.stdin.readline()  # until told to let go
            print("let go", flush=True)
            """], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            groups.require(holder.stdout.readline() == "held\n", "the first process never held the lock")
            said, told = [], threading.Lock()

            def let_go():
                if told.acquire(blocking=False):
                    holder.stdin.write("\n")
                    holder.stdin.flush()

            def waiting():
                said.append("waiting")
                let_go()  # now that we wait
            # Where the wait is never said, the first is told all the same: a failure, not a hang.
            bound = threading.Timer(10, let_go)
            bound.start()
            try:
                with cache.locked(path, waiting):
                    said.append("got it")
                    inode = f":{os.stat(path).st_ino} "
                    owners = {int(line.split()[4]) for line in open("/proc/locks") if "FLOCK" in line and inode in line}
                    check(owners == {os.getpid()}, f"in the block, the lock is held by {owners}, not by this process "
                                                   f"({os.getpid()}; the other is {holder.pid})")
                    check(holder.stdout.readline() == "let go\n", "the first process did not let go")
            finally:
                bound.cancel()
            check(said == ["waiting", "got it"], f"the second process: {said}")
            check(holder.wait(timeout=30) == 0, f"the first process ended {holder.returncode}")
        finally:
            if holder.poll() is None:
                holder.kill()
                holder.wait()
        said.clear()
        with cache.locked(path, lambda: said.append("waiting")):
            check(said == [], "waited for a lock nobody held")


def group_run_lock():
    """A run's picture and record held by one run: the next with the same names says who holds
    them and waits, and so does one that comes once that has them (after the first removed the
    lock's file); never two hold them at once, and the last removes the file; the display's
    lock names the server, not the screen; a directory for the locks others could write is not used."""
    from harness.common import runlock
    with tempfile.TemporaryDirectory() as tmp:
        runtime, log = os.path.join(tmp, "runtime"), os.path.join(tmp, "log")
        os.mkdir(runtime, 0o700)
        picture = os.path.join(tmp, "build", "vm-vkms.png")
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        run = f"""if 1:
            import os, sys, time; sys.path.insert(0, {REPO!r})
            from harness.common import runlock
            def note(what):
                with open({log!r}, "a") as f:
                    f.write(f"{{what}} {{os.getpid()}}\\n")
            with runlock.outputs({picture!r}):
                note("in")
                print("held", flush=True)
                sys.stdin.readline() if sys.argv[1:] == ["hold"] else time.sleep(0.3)
                note("out")
            """

        def start(*how):
            return subprocess.Popen([sys.executable, "-c", run, *how], env=env, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def let_go(p):
            p.stdin.write("\n")
            p.stdin.flush()
        runs = [start("hold")]
        try:
            groups.require(runs[0].stdout.readline() == "held\n", "the first run never held the lock")
            said = []
            for how in (["hold"], []):
                runs.append(start(*how))
                said.append(line_within(runs[-1].stderr, 10))  # once waiting
                let_go(runs[-2])
                check(line_within(runs[-1].stdout, 10) == "held\n", f"run {len(runs)} never held the lock")
            want = [f"Another run of flicker_test is writing {picture} and {picture[:-4]}.json (pid {p.pid}): "
                    "this run waits for it to end, then replaces them.\n" for p in runs[:2]]
            ended = [p.communicate(timeout=30) and p.returncode for p in runs]
            check(said == want, f"the waiting runs said {said}, want {want}")
            check(ended == [0, 0, 0], f"the runs ended {ended}")
        finally:
            for p in runs:
                if p.poll() is None:
                    p.kill()
                    p.wait()
        notes = [line.split() for line in open(log)]
        check(len(notes) == 6 and all(a == ["in", b[1]] and b[0] == "out" for a, b in zip(notes[::2], notes[1::2])),
              f"more than one run held the lock at once: {notes}")
        check(os.listdir(runtime) == ["flicker_test"] and os.listdir(os.path.join(runtime, "flicker_test")) == [],
              f"left {os.listdir(os.path.join(runtime, 'flicker_test'))}")
        names = {d: runlock.display_name(d) for d in (":5", ":5.1", "unix:5", "host:5", ":6")}
        check(len({names[":5"], names[":5.1"], names["unix:5"]}) == 1 and len(set(names.values())) == 3,
              f"the displays' locks: {names}")
        # A server on the number of one that died is another display: its own lock.
        sockets = os.path.join(tmp, "sockets")
        os.mkdir(sockets)
        import socket
        with socket.socket(socket.AF_UNIX) as dead, socket.socket(socket.AF_UNIX) as new:
            dead.bind(os.path.join(sockets, "X5"))
            first = [runlock.display_name(d, sockets) for d in (":5", ":5.0")]
            new.bind(os.path.join(sockets, "X5.new"))
            os.rename(os.path.join(sockets, "X5.new"), os.path.join(sockets, "X5"))
            again = runlock.display_name(":5", sockets)
        check(first[0] == first[1] and again != first[0], f"a server after another on :5: {first}, then {again}")
        os.chmod(runtime, 0o777)
        with mock_env(XDG_RUNTIME_DIR=runtime, XDG_CACHE_HOME=os.path.join(tmp, "cache")):
            got = runlock.directory()
        check(got == os.path.join(tmp, "cache", "flicker_test", "runs"), f"locks kept in {got}, open to others")


def line_within(stream, seconds):
    """The next line of a child's stream, or "" where none comes within seconds."""
    import select
    return stream.readline() if select.select([stream], [], [], seconds)[0] else ""


@contextlib.contextmanager
def mock_env(**env):
    """os.environ with env set while the block runs."""
    old = {name: os.environ.get(name) for name in env}
    os.environ.update(env)
    try:
        yield
    finally:
        for name, value in old.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def group_planted():
    """Every file the harness writes is made whole beside its name and renamed over it: a link
    planted at the name, or at the old temporary's, is replaced, its target left as it was; a
    lock is never taken through one. A picture or report that cannot be written is one line on
    standard error and no file. As root, a cache that another user could have placed or changed
    is left for a private one, said once."""
    from PIL import Image
    from harness.judge import charts
    with tempfile.TemporaryDirectory() as tmp:
        victim = os.path.join(tmp, "victim")

        def link(name):
            with open(victim, "w") as f:
                f.write("root's\n")
            path = os.path.join(tmp, name)
            os.symlink(victim, path)
            return path
        writes = [
            ("the cache's writer", "entry", lambda path: cache.write(path, b"new")),
            ("its old temporary's name", "entry.part", lambda path: cache.write(path[:-len(".part")] + "2", b"new")),
            ("a picture", "strip.png", lambda path: charts.keep(Image.new("RGB", (2, 2)), path, "picture strip")),
        ]
        for what, name, write in writes:
            path = link(name)
            write(path)
            written = path[:-len(".part")] + "2" if name.endswith(".part") else path
            check(open(victim).read() == "root's\n" and os.path.isfile(written) and not os.path.islink(written),
                  f"{what}: the link's target written through")
        # The report's JSON goes where a person names it: a link there is refused, not replaced.
        path = link("report.json")
        with contextlib.redirect_stderr(io.StringIO()) as said:
            kept = report.keep({"version": 1}, path)
        check(not kept and open(victim).read() == "root's\n" and os.path.islink(path)
              and said.getvalue().count("\n") == 1, f"the report's JSON through a link: {said.getvalue()!r}")
        path = link("entry.lock")
        with cache.locked(path):
            pass
        check(open(victim).read() == "root's\n" and os.path.islink(path), "a lock taken through a link")
        check([n for n in os.listdir(tmp) if n.startswith(".")] == [], f"temporaries left: {os.listdir(tmp)}")
        # Cannot be written: one line naming it, and nothing left.
        for what, write in [("picture strip", lambda p: charts.keep(Image.new("RGB", (2, 2)), p, "picture strip")),
                            ("report's data", lambda p: report.keep({}, p))]:
            missing = os.path.join(tmp, "no-such-dir", "x")
            err = io.StringIO()
            with contextlib.redirect_stderr(err):
                kept = write(missing)
            check(kept is False and err.getvalue().count("\n") == 1 and missing in err.getvalue()
                  and what in err.getvalue(), f"{what}: {kept}, said {err.getvalue()!r}")
        if os.geteuid() != 0:
            return
        shared = os.path.join(tmp, "shared")
        os.makedirs(shared)
        os.chmod(shared, 0o1777)
        theirs = os.path.join(shared, "flicker_test")
        os.makedirs(theirs)
        for uid, mode, foreign in [(65534, 0o755, True), (0, 0o777, True), (0, 0o755, False)]:
            os.chown(theirs, uid, uid)
            os.chmod(theirs, mode)
            done = subprocess.run([sys.executable, "-c", "from harness.common import cache; print(cache.home())"],
                                  env=dict(os.environ, XDG_CACHE_HOME=shared, PYTHONPATH=CHECKOUT),
                                  capture_output=True, text=True, timeout=30)
            said = done.stdout.strip()
            check((said != theirs) == foreign and done.stderr.count("\n") == int(foreign)
                  and (not foreign or theirs in done.stderr), f"{uid} {mode:o}: {said!r}, {done.stderr!r}")


def in_mount_namespace():
    """As root, the group re-run in a mount namespace of its own, where its mounts stay."""
    if os.geteuid() == 0 and os.environ.get("MACHINE_TEST_NAMESPACE") != "1":
        os.environ["MACHINE_TEST_NAMESPACE"] = "1"
        os.execvp("unshare", ["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv)


@contextlib.contextmanager
def tmpfs(size):
    """A small tmpfs of size (mount's words) mounted on a new directory, unmounted after."""
    with tempfile.TemporaryDirectory() as where:
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "small", where], check=True, timeout=30)
        try:
            yield where
        finally:
            subprocess.run(["umount", "-l", where], check=True, timeout=30)


KERNEL = machine_kernel.Kernel("6.1.0-59-amd64", "", "", "", "", "6.1.195-1", "amd64", "")


def stand_in_kernel(top, recipe):
    """KERNEL with a source tarball of vkms's directory alone and headers whose make runs the
    shell recipe in place of the module's build."""
    import tarfile
    source = os.path.join(top, "linux-source-6.1.tar.xz")
    if not os.path.exists(source):
        with tarfile.open(source, "w:xz") as tar:
            info = tarfile.TarInfo(f"linux-source-6.1/{vkms_module.SUBDIR}/Makefile")
            tar.addfile(info, io.BytesIO(b""))
    headers = tempfile.mkdtemp(dir=top, prefix="headers.")
    with open(os.path.join(headers, "Makefile"), "w") as f:
        f.write(f"modules:\n\t{recipe}\n")
    return KERNEL._replace(source=source, headers=headers)


# The start of each run's code: HOLD, whether the run holds its directory (it says "held" and
# waits) or is the next start, which goes on to its end.
PRELUDE = """import sys; sys.path.insert(0, sys.argv[1])
def held():
    print("held", flush=True)
    sys.stdin.readline()
"""

# Each kind of the harness's temporary directory: its name, where it is made (from the test's
# directory), its prefix, and the code of a run that makes it.
SWEPT = [
    ("the vkms build", lambda top: os.path.join(top, "cache", "flicker_test", "vkms"), vkms_module.BUILDING, """
        import os
        from harness.common import cache
        from harness.machine import kernel, vkms_module
        k = kernel.Kernel(*eval(os.environ["KERNEL"]))
        if not HOLD:  # this start has the module
            os.makedirs(os.path.dirname(vkms_module.cached(k)), exist_ok=True)
            cache.write(vkms_module.cached(k), b"\\0vermagic=6.1.0-59-amd64 SMP\\0")
            cache.seal(vkms_module.cached(k))
        vkms_module.module(k, lambda text: "compiling" in text and held())
        """),
    ("the private cache", lambda top: os.path.join(top, "tmp"), "flicker-cache-", """
        from harness.common import cache
        cache.private("the test")
        HOLD and held()
        """),
    ("flicker-test-report's", lambda top: os.path.join(top, "tmp"), "flicker-test-report.", """
        from harness import command, console
        console.main = lambda argv: HOLD and held()
        command.main([], "flicker_test", "libgranted.so")
        """),
    ("the machine's", lambda top: "/dev/shm", "flicker-vm-", """
        from harness.machine import vmachine
        def guest(arch, root):
            HOLD and held()
            raise RuntimeError("no guest")
        vmachine.Guest.of = guest
        try:
            vmachine.Machine("vkms", "flicker_test", "lib", "libgranted.so")
        except RuntimeError:
            pass
        """),
]


def group_swept():
    """Every temporary directory of the harness is held by its run for its life (a flock): one
    whose run was killed with SIGKILL is removed at the next start of its kind, one whose run is
    alive in another PID namespace is not; a look-alike of another user's, or a link, is left."""
    if os.geteuid() != 0:
        raise groups.Skip("PID namespaces and another user's directories need root")
    in_mount_namespace()
    with tmpfs("64m") as shm, tempfile.TemporaryDirectory() as top:
        subprocess.run(["mount", "--bind", shm, "/dev/shm"], check=True, timeout=30)
        try:
            swept(top)
        finally:
            subprocess.run(["umount", "-l", "/dev/shm"], check=True, timeout=30)


def swept(top):
    os.makedirs(os.path.join(top, "tmp"))
    env = dict(os.environ, XDG_CACHE_HOME=os.path.join(top, "cache"), TMPDIR=os.path.join(top, "tmp"),
               KERNEL=repr(tuple(stand_in_kernel(top, "true"))), PYTHONDONTWRITEBYTECODE="1")
    victim = os.path.join(top, "victim")
    write(os.path.join(victim, "kept"), b"")

    def theirs(where, prefix):
        return sorted(n for n in os.listdir(where) if n.startswith(prefix)) if os.path.isdir(where) else []

    def start(kind, code, hold, namespace=()):
        """A run of code: held (its process, once it holds its directory), or to its end."""
        proc = subprocess.Popen([*namespace, sys.executable, "-c", PRELUDE + f"HOLD = {hold}\n" + textwrap.dedent(code),
                                 REPO], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        if not hold:
            out, err = proc.communicate(timeout=60)
            check(proc.returncode == 0, f"{kind}: the next start ended {proc.returncode}: {err}")
        elif proc.stdout.readline() != "held\n":
            proc.kill()
            raise AssertionError(f"{kind}: the run never held its directory: {proc.communicate()}")
        return proc

    def killed(proc):
        os.killpg(proc.pid, signal.SIGKILL)  # unshare's --kill-child takes its namespace's with it
        proc.communicate()

    for kind, place, prefix, code in SWEPT:
        where = place(top)
        left = theirs(where, prefix)
        killed(start(kind, code, True))
        left = [n for n in theirs(where, prefix) if n not in left]
        check(len(left) == 1, f"{kind}: the killed run left {left}")
        # Look-alikes: another user's, and a link to a directory of ours.
        foreign, link = os.path.join(where, prefix + "nobody00"), os.path.join(where, prefix + "linked00")
        os.makedirs(foreign)
        os.chown(foreign, 65534, 65534)
        os.symlink(victim, link)
        start(kind, code, False)
        check(theirs(where, prefix) == sorted([prefix + "nobody00", prefix + "linked00"]),
              f"{kind}: after the next start, {theirs(where, prefix)}")
        check(os.listdir(victim) == ["kept"], f"{kind}: swept through a link")
        shutil.rmtree(foreign, ignore_errors=True)
        with contextlib.suppress(FileNotFoundError):
            os.remove(link)
    # Alive in another PID namespace, at a pid no process here has: held, so left; swept once it died.
    pid = next(n for n in range(30000, 20000, -1) if not os.path.exists(f"/proc/{n + 1}"))
    kind, place, prefix, code = SWEPT[-1]
    holder = start(kind, f"open('/proc/sys/kernel/ns_last_pid', 'w').write('{pid}')\nimport os\n"
                         "if os.fork():\n    os.wait()\n    raise SystemExit\n" + textwrap.dedent(code), True,
                   ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child"])
    try:
        held = theirs("/dev/shm", prefix)
        start(kind, code, False)
        check(len(held) == 1 and theirs("/dev/shm", prefix) == held,
              f"a live run's in another PID namespace: {held}, then {theirs('/dev/shm', prefix)}")
    finally:
        killed(holder)
    start(kind, code, False)
    check(theirs("/dev/shm", prefix) == [], f"once its run in another namespace died: {theirs('/dev/shm', prefix)}")


def group_full():
    """A full file system is one line naming it: the vkms build's (make's output kept in a log
    named there, whether make said why or the compiler only left a truncated file), and the
    guest's initrd's, with no partial file; a build that fails with room to spare is no such line."""
    if os.geteuid() != 0:
        raise groups.Skip("mounting a small file system needs root")
    in_mount_namespace()
    with tempfile.TemporaryDirectory() as top:
        # make's recipe, and whether the build is out of room.
        for recipe, full in [("dd if=/dev/zero of=$(M)/vkms.o bs=64k count=64", True),
                             ("head -c 4194304 /dev/zero >$(M)/vkms.o 2>/dev/null; echo 'vkms.o: file truncated'; "
                              "exit 1", True),
                             ("echo 'vkms_drv.c:1:1: error: expected declaration'; exit 1", False)]:
            kernel = stand_in_kernel(top, recipe)
            with tmpfs("512k") as small:
                os.environ["XDG_CACHE_HOME"] = small
                try:
                    vkms_module.module(kernel)
                    check(False, f"{recipe}: built")
                except (cache.NoSpace, vkms_module.Unavailable) as e:
                    said, log = str(e), os.path.join(small, "flicker_test", "vkms", f"vkms-{KERNEL.release}.log")
                    head = f"building vkms.ko for Linux {KERNEL.release}: no space left on {small} ("
                    if full:
                        check(isinstance(e, cache.NoSpace) and said.startswith(head) and "\n" not in said
                              and said.endswith(f" KB free); its output: {log}"), f"{recipe}: said {said!r}")
                        check(os.path.isfile(log) and ("No space" in open(log).read() or "truncated" in open(log).read()),
                              f"{recipe}: no log of make's output at {log}")
                    else:
                        check(isinstance(e, vkms_module.Unavailable) and "expected declaration" in said,
                              f"{recipe}: said {said!r}")
                check(not [n for n in os.listdir(os.path.join(small, "flicker_test", "vkms"))
                           if n.startswith(vkms_module.BUILDING)], f"{recipe}: the build's directory left")
        with tmpfs("64k") as small:
            path = os.path.join(small, "initramfs.cpio")
            try:
                initrd.write_cpio(path, [("init", 0o100755, bytes(1 << 20))])
                check(False, "an initrd larger than its file system written")
            except initrd.Unwritable as e:
                check(str(e) == f"writing the guest's initrd {path}: No space left on device", f"said {e}")
            check(os.listdir(small) == [], f"left {os.listdir(small)}")
        # The machine's run on a full /dev/shm: that line, status 1 (no guest is booted).
        from harness.machine import platforms
        lacks = platforms.missing("bochs-drm", None, None)
        if lacks:
            raise groups.Skip(f"the machine's run: {lacks}")
        with tmpfs("64k") as small:
            subprocess.run(["mount", "--bind", small, "/dev/shm"], check=True, timeout=30)
            try:
                done = subprocess.run([sys.executable, "-m", "harness.vm", "--stack", "bochs-drm",
                                       os.path.join(top, "flicker_test"), "--shim", os.path.join(top, "libgranted.so"),
                                       "--picture", os.path.join(top, "strip.png")], cwd=REPO, capture_output=True,
                                      text=True, timeout=120)
                last = done.stderr.strip().splitlines()[-1:]
                check(done.returncode == 1 and last and last[0].startswith("flicker_test in a virtual machine: writing "
                                                                           "the guest's initrd /dev/shm/flicker-vm-")
                      and last[0].endswith("/initramfs.cpio: No space left on device")
                      and "Traceback" not in done.stderr, f"the machine's run: {done.returncode}, {done.stderr!r}")
                check(os.listdir(small) == [], f"the machine's run left {os.listdir(small)}")
            finally:
                subprocess.run(["umount", "-l", "/dev/shm"], check=True, timeout=30)


def group_sampling():
    """A screendump that fails lets the paused guest run again, and ends sampling with its
    reason in the line of each pass it cut short."""
    class QMP:
        sent = []

        def command(self, name, **arguments):
            self.sent.append(name)
            if name == "screendump":
                raise RuntimeError("QMP screendump: no display")
    machine = vmachine.Machine.__new__(vmachine.Machine)
    machine.stack, machine.qmp, machine.say, machine.samples, machine.unsampled = \
        stacks.STACKS["bochs-drm"], QMP(), lambda text: None, [], None
    machine._sampling, machine._stop = threading.Event(), threading.Event()
    machine._sampling.set()
    machine.started = time.monotonic()
    with tempfile.TemporaryDirectory() as machine.tmp:
        machine._sample()
    check(QMP.sent == ["stop", "screendump", "cont"], f"sent {QMP.sent}")
    machine.granted = [(-2.0, "800x600x32 asked=0x80000001 granted=0x80000001 driver=fbcon")]
    machine.lines = [(-1.0, "Frames per second: 59.900002"), (machine.elapsed() + 1, "Frames per second: 59.900002")]
    machine.granted.append((machine.elapsed() + 0.5, "800x600x32 asked=0xc0000001 granted=0xc0000001 driver=fbcon"))
    lines = report.lines(machine.passes())
    check(len(lines) == 2 and "sampling stopped" not in lines[0]
          and lines[1].endswith(": no screen samples: sampling stopped: QMP screendump: no display."), f"{lines}")


def group_telling():
    """The host says the step the guest is at where it has said nothing for a while, from the
    guest's marked lines, and stops saying so once the guest's run has ended."""
    said = []
    machine = vmachine.Machine.__new__(vmachine.Machine)
    machine.say, machine._stop, machine.changed = said.append, threading.Event(), threading.Condition()
    machine.started, machine._heard, machine._ended = time.monotonic(), time.monotonic(), None
    machine._step, machine._observed = "the guest's kernel boots", True
    quiet, vmachine.QUIET = vmachine.QUIET, 0
    try:
        ticker = threading.Thread(target=machine._keep_telling, daemon=True)
        ticker.start()
        time.sleep(1.5)
        machine._tell("init")
        time.sleep(1.5)
        machine._tell("end")
        ticker.join(timeout=3)
    finally:
        vmachine.QUIET = quiet
    check(not ticker.is_alive(), "still telling after the guest's end")
    steps = [text.split(": ", 1)[1] for text in said if text.startswith("Still at it")]
    check(steps[:1] == ["the guest's kernel boots"] and steps[-1:] == ["the guest loads its modules"], f"said {said}")
    check(any(text.startswith("The guest's init runs") for text in said), f"said {said}")


def group_kernel_fault():
    """A guest whose kernel stops is ended with the kernel's own line, as soon as it says it again
    (a lockup said once may be the host starving a processor), and not at the machine's limit;
    a lockup said once, then the guest's end, is a run like any other."""
    LOCKUP = "[   84.434358] watchdog: BUG: soft lockup - CPU#0 stuck for 48s! [python3.11:132]"
    cases = [  # (the console's lines after the program's, the fault wanted, or None)
        ([LOCKUP, LOCKUP.replace("48s", "74s")], "watchdog: BUG: soft lockup - CPU#0 stuck for 48s! [python3.11:132]"),
        (["[   90.1] Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000009"],
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000009"),
        ([LOCKUP, initrd.MARK + "status 0", initrd.MARK + "end"], None),
    ]
    for lines, wanted in cases:
        machine = vmachine.Machine.__new__(vmachine.Machine)
        machine.changed, machine._stop, machine._sampling = threading.Condition(), threading.Event(), threading.Event()
        machine.console, machine.guest, machine.granted, machine.lines, machine.faults = [], [], [], [], []
        machine.started = machine._heard = time.monotonic()
        machine._step, machine._observed, machine._ended, machine.say = None, True, None, lambda text: None
        machine.limit, machine.stack = 60, stacks.STACKS["vkms"]

        def serial(lines=lines):
            for line in [initrd.MARK + "run", "Frames per second: 10.200000"] + lines:
                yield (line + "\n").encode()
            threading.Event().wait()  # the console stays open, and says nothing more
        machine.proc = collections.namedtuple("Proc", "stdout")(serial())
        threading.Thread(target=machine._read_serial, daemon=True).start()
        started = time.monotonic()
        try:
            machine.wait(lambda: any(t == "end" for _, t in machine.guest), "the end")
            fault = None
        except vmachine.KernelFault as e:
            fault = str(e)
        took = time.monotonic() - started
        check(took < 10, f"{lines}: waited {took:.0f} s")
        check((fault is None) == (wanted is None) and (wanted is None or f"({wanted})" in fault), f"{lines}: {fault}")


def group_traced_from_boot():
    """The machine's kernel is booted with every trace event the console observer follows on,
    so that the observer turns none on or off while the guest runs."""
    from harness.guest import composer
    for name, stack in stacks.STACKS.items():
        if stack.crc:
            booted = {event.replace(":", "/") for option in stack.cmdline if option.startswith("trace_event=")
                      for event in option.split("=", 1)[1].split(",")}
            check(booted == set(composer.EVENTS) | {composer.SWITCH}, f"{name} boots with {booted}")


def group_shared_root():
    """The host's root is cached in the guest only where QEMU keeps its file systems' inodes
    apart (multidevs=remap): with them mixed, the guest's cache lost the mount on /proc mid-run."""
    guest = collections.namedtuple("Guest", "platform kernel")(stacks.PLATFORMS["amd64"],
                                                               collections.namedtuple("Kernel", "image")("vmlinuz"))
    machine = vmachine.Machine.__new__(vmachine.Machine)
    machine.tmp, machine.stack, machine.accel, machine.qemu = "/nonexistent", stacks.STACKS["vkms"], "tcg", []
    command = machine._qemu_command(guest, "initrd", 1)
    virtfs = command[command.index("-virtfs") + 1].split(",")
    check("cache=loose" not in initrd.NINEP or "multidevs=remap" in virtfs, f"9p: {initrd.NINEP}; QEMU: {virtfs}")
    # The LAVA device's QEMU mounts the same root with the same options (lava/qemu.py): there
    # /proc/stat went missing under flicker-test-report.
    device = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lava", "qemu-device.yaml")).read()
    shares = re.findall(r"-virtfs (\S+)", device)
    check(shares and all("cache=loose" not in initrd.NINEP or "multidevs=remap" in v.split(",") for v in shares),
          f"9p: {initrd.NINEP}; the LAVA device's QEMU: {shares}")


def group_guest_start():
    """The console observer starts the program before it loads Pillow, which takes the guest a
    second under emulation: only the report after the run needs it."""
    loaded = subprocess.run([sys.executable, "-c", "import sys, harness.console; print('PIL' in sys.modules)"],
                            cwd=REPO, capture_output=True, text=True, check=True).stdout.strip()
    check(loaded == "False", "harness.console loads Pillow before the run")


if __name__ == "__main__":
    sys.exit(groups.main(groups.of(globals()), sys.argv))
