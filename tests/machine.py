#!/usr/bin/env python3
# SPDX-License-Identifier: Zlib
"""What the harness reads from the machine, on small fixtures laid out as each Debian
release has them: the kernel's modules and the SDL 1.2 libraries, one group per call.

    machine.py --list | GROUP
"""
import gzip
import lzma
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import original, program, vkms, vm  # noqa: E402


def check(cond, what):
    if not cond:
        raise AssertionError(what)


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
            order = vm.module_order(moddir, vm.BASE_MODULES)
            names = [name for name, _ in order]
            want = [n for n in ["virtio_pci", "9pnet", "9pnet_virtio", "netfs", "9p"] if n not in builtin]
            check(sorted(names) == sorted(want) and names.index("9pnet") < names.index("9pnet_virtio")
                  and names.index("netfs") < names.index("9p"), f"{suffix}: loaded in the order {names}")
            check(all(vm.module_data(path) == module for _, path in order), f"{suffix}: not written uncompressed")
    # What a built module needs comes from its own .modinfo.
    with tempfile.TemporaryDirectory() as work:
        write(os.path.join(work, "vkms.ko"), module)
        check(vkms.depends_of(os.path.join(work, "vkms.ko")) == ["drm_kms_helper", "drm", "drm_shmem_helper"],
              f"depends read as {vkms.depends_of(os.path.join(work, 'vkms.ko'))}")
        check(vkms.vermagic_of(os.path.join(work, "vkms.ko")) == "6.12.0-1-amd64", "vermagic misread")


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
            got = program.library_dir("compat", "amd64", root)
            check(got == want_compat, f"{layout}: the SDL2-backed library found at {got}, want {want_compat}")
            if where.get("") == ORIGINAL:
                got = program.library_dir("original", "amd64", root)
                check(got == libdir, f"{layout}: the original found at {got}, want the system's {libdir}")
    with tempfile.TemporaryDirectory() as root:
        check(program.library_dir("compat", "amd64", root) is None, "an SDL2-backed library found where there is none")
    # The real ones, where this machine has them.
    for implementation, compat in (("original", False), ("compat", True)):
        try:
            found = program.library_dir(implementation)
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
        print("skipped: no readelf or no amd64 libc here")
        return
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


GROUPS = {name[len("group_"):]: f for name, f in globals().items() if name.startswith("group_")}


def main(argv):
    if argv[1:] == ["--list"]:
        print(";".join(GROUPS))
        return 0
    if len(argv) != 2 or argv[1] not in GROUPS:
        print(f"usage: {argv[0]} --list | {'|'.join(GROUPS)}", file=sys.stderr)
        return 2
    try:
        GROUPS[argv[1]]()
    except AssertionError as e:
        print(f"FAIL {argv[1]}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
