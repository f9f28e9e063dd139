# SPDX-License-Identifier: Zlib
# Sourced by run.sh and test.sh: installs what is missing, through apt-get.
#   setup run    compiler, CMake, pkg-config and the SDL 1.2 development files
#   setup vm     the same, plus what runs the program in a virtual machine
#   setup test   all of that, plus what the rest of the test suite needs

multiarch_libdir() {
  echo "/usr/lib/$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)"
}

# A kernel in /boot whose modules are installed, for the virtual machine to boot.
have_kernel() {
  local k
  for k in /boot/vmlinuz-*; do
    [ -f "/lib/modules/${k#/boot/vmlinuz-}/modules.dep" ] && return 0
  done
  return 1
}

setup() {
  local missing=()
  command -v g++ >/dev/null || missing+=(g++)
  command -v make >/dev/null || missing+=(make)
  command -v cmake >/dev/null || missing+=(cmake)
  command -v pkg-config >/dev/null || missing+=(pkg-config)
  # Either SDL 1.2 development package will do; they conflict, so keep whichever is there.
  pkg-config --exists sdl 2>/dev/null || missing+=(libsdl1.2-dev)
  if [ "$1" = vm ] || [ "$1" = test ]; then
    command -v python3 >/dev/null || missing+=(python3)
    command -v qemu-system-x86_64 >/dev/null || missing+=(qemu-system-x86)
    have_kernel || missing+=(linux-image-amd64)
    # The initramfs has no libc: busybox must be the static build.
    { [ -x /bin/busybox ] && ! ldd /bin/busybox >/dev/null 2>&1; } || missing+=(busybox-static)
    # The machine runs the original library, which the compatibility -dev package replaces.
    [ -e "$(multiarch_libdir)/libSDL-1.2.so.0" ] || missing+=(libsdl1.2debian)
  fi
  if [ "$1" = test ]; then
    command -v Xvfb >/dev/null || missing+=(xvfb)
    command -v xwd >/dev/null || missing+=(x11-apps)
    command -v xwininfo >/dev/null || missing+=(x11-utils)
    command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)  # the package's dependencies
    command -v lintian >/dev/null || missing+=(lintian)
    # The SDL2-backed implementation, installed beside the original.
    [ -e "$(multiarch_libdir)/sdl12-compat/libSDL-1.2.so.0" ] || missing+=(libsdl1.2-compat)
  fi
  [ ${#missing[@]} -eq 0 ] && return 0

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

# build ON|OFF: with or without the test suite (which needs Python 3 to configure).
build() {
  cmake -S . -B build -DBUILD_TESTING="$1" && cmake --build build --parallel "$(nproc)"
}
