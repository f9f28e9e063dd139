# SPDX-License-Identifier: Zlib
# Sourced by run.sh and test.sh: installs what is missing, through apt-get.
#   setup run    compiler, CMake, pkg-config and the SDL 1.2 development files
#   setup watch  the same, plus what reports what the screen showed (Debian's Python 3 and Pillow)
#   setup vm     the same, plus what runs the program in a virtual machine, vkms built for its kernel
#   setup test   all of that, plus what the rest of the test suite needs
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
  local missing=() release arch="${2:-$(native_arch)}"
  command -v g++ >/dev/null || missing+=(g++)
  command -v make >/dev/null || missing+=(make)
  command -v cmake >/dev/null || missing+=(cmake)
  command -v pkg-config >/dev/null || missing+=(pkg-config)
  # Either SDL 1.2 development package will do; they conflict, so keep whichever is there.
  pkg-config --exists sdl 2>/dev/null || missing+=(libsdl1.2-dev)
  if [ "$1" != run ]; then
    [ -x "$PYTHON" ] || missing+=(python3)
    { [ -x "$PYTHON" ] && "$PYTHON" -c "import PIL" 2>/dev/null; } || missing+=(python3-pil)
    [ -f /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf ] || missing+=(fonts-dejavu-core)  # the pictures' text
  fi
  if [ "$1" = test ]; then
    command -v xwd >/dev/null || missing+=(x11-apps)
    command -v xwininfo >/dev/null || missing+=(x11-utils)
    command -v openbox >/dev/null || missing+=(openbox)  # a window manager, for the desktop cases
    command -v weston >/dev/null || missing+=(weston)      # a Wayland desktop, nested in Xvfb
    command -v Xwayland >/dev/null || missing+=(xwayland)
  fi
  if [ "$1" = vm ] || [ "$1" = test ]; then
    command -v "${QEMU_SYSTEM[$arch]%%:*}" >/dev/null || missing+=("${QEMU_SYSTEM[$arch]#*:}")
    # vkms is built from Debian's source of the very kernel the machine boots.
    if release="$(kernel_release)"; then
      [ -d "/usr/src/linux-headers-$release" ] || missing+=("linux-headers-$release")
      [ -f "/usr/src/linux-source-$(echo "$release" | cut -d. -f1,2).tar.xz" ] ||
        missing+=("linux-source-$(echo "$release" | cut -d. -f1,2)")
    else
      missing+=(linux-image-amd64 linux-headers-amd64 linux-source)
    fi
    command -v xz >/dev/null || missing+=(xz-utils)
    # The initramfs has no libc: busybox must be the static build.
    { [ -x /bin/busybox ] && ! ldd /bin/busybox >/dev/null 2>&1; } || missing+=(busybox-static)
    # The machine runs the original library, which the compatibility -dev package replaces.
    [ -e "$(multiarch_libdir)/libSDL-1.2.so.0" ] || missing+=(libsdl1.2debian)
  fi
  if [ "$1" = test ]; then
    command -v Xvfb >/dev/null || missing+=(xvfb)
    command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)  # the package's dependencies
    command -v lintian >/dev/null || missing+=(lintian)
    # The SDL2-backed implementation, installed beside the original.
    [ -e "$(multiarch_libdir)/sdl12-compat/libSDL-1.2.so.0" ] || missing+=(libsdl1.2-compat)
  fi
  install_missing "${missing[@]}" || return 1
  [ "$arch" = "$(native_arch)" ] || setup_cross "$arch"
}

install_missing() {
  [ $# -eq 0 ] && return 0
  local missing=("$@")
  if ! command -v apt-get >/dev/null; then
    echo "setup: missing ${missing[*]}, and no apt-get to install them with" >&2
    return 1
  fi
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "setup: installing ${missing[*]}" >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q &&
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# The architectures built for from another one: Debian's name, the GNU triple (the cross
# compiler's prefix and the name of the toolchain file in cmake/).
declare -A TRIPLE=([amd64]=x86_64-linux-gnu [arm64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf)
# QEMU for each architecture's virtual machine: its command and its package.
declare -A QEMU_SYSTEM=([amd64]=qemu-system-x86_64:qemu-system-x86 [arm64]=qemu-system-aarch64:qemu-system-arm
  [armhf]=qemu-system-arm:qemu-system-arm)

native_arch() {
  dpkg --print-architecture 2>/dev/null || echo amd64
}

# setup_cross ARCH: the cross compiler and qemu-user for ARCH.
setup_cross() {
  local missing=()
  command -v "${TRIPLE[$1]}-g++" >/dev/null || missing+=("g++-${TRIPLE[$1]}")
  command -v qemu-aarch64-static >/dev/null || missing+=(qemu-user-static)
  command -v dpkg-deb >/dev/null || missing+=(dpkg)
  install_missing "${missing[@]}"
}

# build ON|OFF [ARCH]: with or without the test suite (which needs Python 3 to configure), in
# build/ for this machine's architecture or in build-ARCH/ for another, cross-compiled on a
# sysroot of Debian's packages for it. Sets build_dir.
build() {
  local arch="${2:-$(native_arch)}" cross=() sysroot
  build_dir=build
  if [ "$arch" != "$(native_arch)" ]; then
    build_dir="build-$arch"
    sysroot="$("$PYTHON" -m harness.sysroot "$arch")" || return 1
    # Configured afresh: what pkg-config found in an older sysroot would be kept otherwise.
    cross=(--fresh "-DCMAKE_TOOLCHAIN_FILE=cmake/${TRIPLE[$arch]}.cmake" "-DCMAKE_SYSROOT=$sysroot")
  fi
  cmake -S . -B "$build_dir" -DBUILD_TESTING="$1" -DPython3_EXECUTABLE="$PYTHON" "${cross[@]}" &&
    cmake --build "$build_dir" --parallel "$(nproc)"
}

# check_arch ARCH: whether ARCH is one this project builds for; says so where not.
check_arch() {
  [ -n "${TRIPLE[$1]:-}" ] && return 0
  echo "unknown architecture '$1': one of ${!TRIPLE[*]}" >&2
  return 1
}
