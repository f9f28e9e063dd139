# shellcheck shell=bash
# SPDX-License-Identifier: Zlib
# Sourced by run.sh and test.sh: installs what is missing, through apt-get.
#   setup run    compiler, CMake, pkg-config and the SDL 1.2 development files
#   setup watch  the same, plus what reports what the screen showed (Debian's Python 3 and Pillow)
#   setup vm     the same, plus what runs the program in a virtual machine, vkms built for its kernel
#   setup test   all of that, plus what the rest of the test suite needs
#   setup list MODE [ARCH]  prints what setup MODE would install on an empty machine, one a line
# A second argument names the architecture built for (arm64, armhf): then also its cross
# compiler and qemu-user, and QEMU for its machine.

# Debian's own Python, which sees Debian's Pillow (python3-pil), whatever python3 is first on PATH.
PYTHON=/usr/bin/python3

multiarch_libdir() {
  echo "/usr/lib/$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)"
}

# The newest kernel in /boot whose modules are installed: the one the virtual machine boots.
kernel_release() {
  local k found=()
  for k in /boot/vmlinuz-*; do
    [ -f "/lib/modules/${k#/boot/vmlinuz-}/modules.dep" ] && found+=("${k#/boot/vmlinuz-}")
  done
  [ ${#found[@]} -gt 0 ] && printf '%s\n' "${found[@]}" | sort -V | tail -n 1
}

setup() {
  local listing=
  if [ "$1" = list ]; then listing=1; shift; fi
  local missing=() release arch="${2:-$(native_arch)}"
  arches || return 1
  has command -v g++ >/dev/null || missing+=(g++)
  has command -v make >/dev/null || missing+=(make)
  has command -v cmake >/dev/null || missing+=(cmake)
  has command -v pkg-config >/dev/null || missing+=(pkg-config)
  # Either SDL 1.2 development package will do; they conflict, so keep whichever is there.
  has pkg-config --exists sdl 2>/dev/null || missing+=(libsdl1.2-dev)
  if [ "$1" != run ]; then
    has [ -x "$PYTHON" ] || missing+=(python3)
    { has [ -x "$PYTHON" ] && "$PYTHON" -c "import PIL" 2>/dev/null; } || missing+=(python3-pil)
    has [ -f /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf ] || missing+=(fonts-dejavu-core)  # the pictures' text
  fi
  if [ "$1" = test ]; then
    has command -v xwd >/dev/null || missing+=(x11-apps)
    has command -v xwininfo >/dev/null || missing+=(x11-utils)
    has command -v openbox >/dev/null || missing+=(openbox)  # a window manager, for the desktop cases
    has command -v weston >/dev/null || missing+=(weston)      # a Wayland desktop, nested in Xvfb
    has command -v Xwayland >/dev/null || missing+=(xwayland)
    has command -v sway >/dev/null || missing+=(sway)          # a wlroots desktop, headless
    has command -v grim >/dev/null || missing+=(grim)          # its output, through screencopy
    has command -v xhost >/dev/null || missing+=(x11-xserver-utils)  # sway's Xwayland opened to the tests' user
    has command -v Xorg >/dev/null || missing+=(xserver-xorg-core)  # a real X server, whose mode a library changes
    has [ -f /usr/lib/xorg/modules/drivers/dummy_drv.so ] || missing+=(xserver-xorg-video-dummy)
  fi
  if [ "$1" = vm ] || [ "$1" = test ]; then
    has command -v "${QEMU_SYSTEM[$arch]%%:*}" >/dev/null || missing+=("${QEMU_SYSTEM[$arch]#*:}")
    # vkms is built from Debian's source of the very kernel the machine boots.
    if release="$(has kernel_release)"; then
      [ -d "/usr/src/linux-headers-$release" ] || missing+=("linux-headers-$release")
      [ -f "/usr/src/linux-source-$(echo "$release" | cut -d. -f1,2).tar.xz" ] ||
        missing+=("linux-source-$(echo "$release" | cut -d. -f1,2)")
    else
      missing+=("linux-image-${KERNEL_FLAVOUR[$(native_arch)]}" "linux-headers-${KERNEL_FLAVOUR[$(native_arch)]}"
        linux-source)
    fi
    has command -v xz >/dev/null || missing+=(xz-utils)
    # The initramfs has no libc: busybox must be the static build.
    { has [ -x /bin/busybox ] && ! ldd /bin/busybox >/dev/null 2>&1; } || missing+=(busybox-static)
    # The machine runs the original library, where this release has it (else it is fetched
    # from Debian 12 when the machine starts); the compatibility -dev package replaces it.
    { has sdl_library original || [ "$(package_source libsdl1.2debian)" != libsdl1.2 ]; } ||
      missing+=(libsdl1.2debian)
  fi
  if [ "$1" = test ]; then
    has command -v Xvfb >/dev/null || missing+=(xvfb)
    has command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)  # the package's dependencies
    has command -v lintian >/dev/null || missing+=(lintian)
    has command -v shellcheck >/dev/null || missing+=(shellcheck)  # the suite's lint of the scripts
    has command -v pyflakes3 >/dev/null || missing+=(pyflakes3)    # and of the harness
    # The SDL2-backed implementation: beside the original (Debian 12), or the release's own
    # libsdl1.2debian (Debian 13).
    if ! has sdl_library compat; then
      missing+=("$(compat_package)")
    fi
    # A root of another release gets LAVA's dispatcher, whose schemas lava.schema reads, where
    # its archive has one (Debian 13's has none). Here lava.sh installs it, its services kept
    # from starting.
    if [ -n "${listing:-}" ] && [ -n "$(package_source lava-dispatcher)" ]; then
      missing+=(lava-dispatcher)
    fi
  fi
  provide "${missing[@]}" || return 1
  [ "$arch" = "$(native_arch)" ] || setup_cross "$arch"
}

# sdl_library original|compat: whether this system has that SDL 1.2 library, told by what it
# is: the SDL2-backed one names its settings SDL12COMPAT_*.
sdl_library() {
  local lib
  for lib in "$(multiarch_libdir)/libSDL-1.2.so.0" "$(multiarch_libdir)/sdl12-compat/libSDL-1.2.so.0"; do
    [ -f "$lib" ] || continue
    if grep -q SDL12COMPAT "$lib"; then [ "$1" = compat ] && return 0
    else [ "$1" = original ] && return 0; fi
  done
  return 1
}

# The source package this release builds package $1 from (libsdl1.2debian: libsdl1.2 up to
# Debian 12, sdl12-compat since).
package_source() {
  apt-cache show --no-all-versions "$1" 2>/dev/null | sed -n 's/^Source: \([^ ]*\).*/\1/p' | head -n 1
}

# The package of the SDL2-backed library on this release: libsdl1.2debian itself where sdl12-compat
# builds it (Debian 13), libsdl1.2-compat beside the original before.
compat_package() {
  if [ "$(package_source libsdl1.2debian)" = sdl12-compat ]; then echo libsdl1.2debian; else echo libsdl1.2-compat; fi
}

# Whether a check passes; in `setup list`, none does.
has() {
  [ -z "${listing:-}" ] && "$@"
}

# Installs what is missing; in `setup list`, prints it.
provide() {
  if [ -n "${listing:-}" ]; then
    [ $# -eq 0 ] || printf '%s\n' "$@"
  else
    install_missing "$@"
  fi
}

# How long apt-get waits for another apt's lock, in seconds: dpkg's lock is waited for by apt
# itself (DPkg::Lock::Timeout); the package lists' (apt-get update) is not, so the command is
# tried again every 5 s while it says the lock is held.
APT_LOCK_WAIT=300

# apt_get COMMAND...: COMMAND (apt-get with its arguments, after sudo or env) with the lock's wait.
apt_get() {
  local waited=0 err status
  while :; do
    status=0
    { err="$("$@" -o DPkg::Lock::Timeout="$APT_LOCK_WAIT" 2>&1 1>&3 3>&-)"; } 3>&1 || status=$?
    if [ "$status" -ne 0 ] && [[ "$err" == *"Could not get lock"* ]] && [ "$waited" -lt "$APT_LOCK_WAIT" ]; then
      sleep 5
      waited=$((waited + 5))
      continue
    fi
    [ -z "$err" ] || printf '%s\n' "$err" >&2
    return "$status"
  done
}

# install_missing [--no-install-recommends] PACKAGE...
install_missing() {
  local options=()
  if [ "${1:-}" = --no-install-recommends ]; then options=("$1"); shift; fi
  [ $# -eq 0 ] && return 0
  local missing=("$@")
  if ! command -v apt-get >/dev/null; then
    echo "setup: missing ${missing[*]}, and no apt-get to install them with" >&2
    return 1
  fi
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "setup: missing ${missing[*]}, and no sudo to install them with: as root, run" \
        "apt-get install ${missing[*]}" >&2
      return 1
    fi
    sudo=(sudo)
  fi
  echo "setup: installing ${missing[*]}" >&2
  # Recommends too unless told, as a person's apt installs them: the suite runs on what people
  # have (on Debian 12 that brings libdecor's cairo plugin with the SDL2-backed library, say).
  apt_get "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q &&
    apt_get "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${options[@]}" "${missing[@]}"
}

# arches: each architecture's facts, from the table the harness and CMake read too (read where
# first needed, from the checkout the scripts run in): the GNU triple (the cross compiler's
# prefix and the name of the toolchain file in cmake/), QEMU for its virtual machine
# (command:package), its qemu-user and Debian's kernel flavour.
# Each column is read by its name in the table's first row.
declare -A TRIPLE=() QEMU_SYSTEM=() QEMU_USER=() KERNEL_FLAVOUR=()
arches() {
  [ ${#TRIPLE[@]} -eq 0 ] || return 0
  local line fields names=() name i arch
  local -A at=()
  while IFS= read -r line; do
    [[ -z "$line" || "$line" == \#* ]] && continue
    IFS=$'\t' read -r -a fields <<<"$line"
    if [ ${#names[@]} -eq 0 ]; then
      names=("${fields[@]}")
      for i in "${!names[@]}"; do at[${names[$i]}]=$i; done
      for name in debian triple flavour qemu_system qemu_package qemu_user; do
        [ -n "${at[$name]:-}" ] || { echo "harness/arches.tsv: no column $name in its first row" >&2; return 1; }
      done
      continue
    fi
    arch=${fields[${at[debian]}]}
    TRIPLE[$arch]=${fields[${at[triple]}]} QEMU_USER[$arch]=${fields[${at[qemu_user]}]}
    QEMU_SYSTEM[$arch]=${fields[${at[qemu_system]}]}:${fields[${at[qemu_package]}]}
    KERNEL_FLAVOUR[$arch]=${fields[${at[flavour]}]}
  done <harness/arches.tsv
}

native_arch() {
  dpkg --print-architecture 2>/dev/null || echo amd64
}

# setup_cross ARCH: the cross compiler and qemu-user for ARCH.
setup_cross() {
  local missing=()
  arches || return 1
  has command -v "${TRIPLE[$1]}-g++" >/dev/null || missing+=("g++-${TRIPLE[$1]}")
  has command -v "${QEMU_USER[$1]}" >/dev/null || missing+=(qemu-user-static)
  has command -v dpkg-deb >/dev/null || missing+=(dpkg)
  provide "${missing[@]}"
}

# build_dir_for [ARCH]: the build directory, FLICKER_BUILD_DIR (build/ by default) for this
# machine's architecture, and that with -ARCH for another.
build_dir_for() {
  local dir=build
  # Its links kept: check_build_dir looks at whose they are.
  [ -z "${FLICKER_BUILD_DIR:-}" ] || dir="$(cd "${OLDPWD:-.}" && realpath -m -s -- "$FLICKER_BUILD_DIR")"
  [ "${1:-$(native_arch)}" = "$(native_arch)" ] || dir="$dir-$1"
  echo "$dir"
}

# check_build_dir DIR: whether this user can build in DIR (and lock it there); says what to
# do where not. CMake cannot reuse a tree of another user's, even one writable by all. As root,
# nothing is built or run from a directory another user could have placed or changed: DIR and
# all in it root's, writable by nobody else, not a link, in a directory others cannot rename it in.
check_build_dir() {
  local why='' other parent
  if [ "$(id -u)" -eq 0 ] && other="$(foreign_link "$1")" && [ -n "$other" ]; then
    why="passes through $other, a link another user owns"
  elif ! mkdir -p "$1" 2>/dev/null; then
    why="cannot be made"
  elif [ ! -w "$1" ] || [ ! -w "$(dirname "$1")" ]; then
    why="is not writable by this user"
  elif [ "$(id -u)" -ne 0 ] && other="$(find "$1" ! -user "$(id -u)" -printf '%u\n' -quit 2>/dev/null)" &&
    [ -n "$other" ]; then
    why="holds files owned by $other"
  elif [ "$(id -u)" -eq 0 ]; then
    parent="$(dirname "$1")"
    # A link's own mode says nothing: whose it is does.
    if other="$(find "$1" \( ! -user 0 -o ! -type l -perm /022 \) -printf '%p (%u, %M)\n' -quit 2>/dev/null)" &&
      [ -n "$other" ]; then
      why="holds $other, which another user owns or can write"
    elif [ -n "$(find "$parent" -maxdepth 0 -perm /022 ! -perm -1000 2>/dev/null)" ]; then
      why="is in $parent, where others can rename it"
    fi
  fi
  [ -z "$why" ] && return 0
  echo "build: the build directory $1 $why: name one of your own in FLICKER_BUILD_DIR" \
    "(FLICKER_BUILD_DIR=~/flicker-build $0)" >&2
  return 1
}

# foreign_link PATH: the first link on PATH (itself or a directory above it) owned by someone
# other than root, with its owner; nothing where there is none.
foreign_link() {
  local at=""
  local -a parts
  IFS=/ read -r -a parts <<<"${1#/}"
  for part in "${parts[@]}"; do
    at="$at/$part"
    if [ -L "$at" ] && [ "$(stat -c %u "$at")" -ne 0 ]; then
      echo "$at ($(stat -c %U "$at"))"
      return
    fi
  done
}

# build ON|OFF [ARCH]: with or without the test suite (which needs Python 3 to configure), in
# build_dir_for ARCH, cross-compiled for another architecture on a sysroot of Debian's packages
# for it. Runs one at a time in each build directory. Sets build_dir.
build() {
  local arch="${2:-$(native_arch)}" options=() sysroot lock status=0
  build_dir="$(build_dir_for "$arch")"
  check_build_dir "$build_dir" || return 1
  # Inside the directory just checked: a lock beside it, in a directory others can write,
  # could be a link they planted.
  exec {lock}>>"$build_dir/.build.lock"
  if ! flock -n "$lock"; then
    echo "build: waiting for another build in $build_dir" >&2
    flock "$lock"
  fi
  [ "$1" = OFF ] || options=("-DPython3_EXECUTABLE=$PYTHON")
  if [ "$arch" != "$(native_arch)" ]; then
    # Configured afresh: what pkg-config found in an older sysroot would be kept otherwise.
    arches && sysroot="$("$PYTHON" -m harness.sysroot "$arch")" &&
      options+=(--fresh "-DCMAKE_TOOLCHAIN_FILE=cmake/${TRIPLE[$arch]}.cmake" "-DCMAKE_SYSROOT=$sysroot")
  fi &&
    cmake -S . -B "$build_dir" -DBUILD_TESTING="$1" "${options[@]}" &&
    cmake --build "$build_dir" --parallel "$(nproc)" || status=$?
  exec {lock}>&-
  return $status
}

# require_stdout: whether standard output is open for writing, where the program's lines and
# the report go; says so where not.
require_stdout() {
  local flags
  if { true >&1; } 2>/dev/null; then
    # Open, but perhaps for reading only: the access mode is the low bits of the flags.
    flags="$(sed -n 's/^flags:[[:space:]]*//p' "/proc/$$/fdinfo/1" 2>/dev/null)"
    [ -z "$flags" ] || (( (8#$flags & 3) != 0 )) && return 0
  fi
  echo "$0: standard output is not open for writing: it is where the results go" >&2
  return 1
}

# absolute PATH: PATH as given where the script was started, before its cd to the checkout.
absolute() {
  (cd "${OLDPWD:-.}" && realpath -m -- "$1")
}

# print_help SCRIPT: the option lines of SCRIPT's opening comment, on standard output.
print_help() {
  sed -n '3,/^[^#]/s/^# \?//p' "$1"
}

# check_arch ARCH: whether ARCH is one this project builds for; says so where not.
check_arch() {
  arches || return 1
  [ -n "${TRIPLE[$1]:-}" ] && return 0
  echo "unknown architecture '$1': one of ${!TRIPLE[*]}" >&2
  return 1
}
