#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# Installs what is missing, builds, and runs the flicker test, then says what
# each pass was granted and what the screen showed.
#   scripts/run.sh               on this X display or Linux console; in a virtual
#                                machine where there is neither (over SSH, say)
#   scripts/run.sh --vm [STACK]  in a virtual machine: vkms, the display that flips,
#                                or aty128fb, vesafb or bochs-drm
#   scripts/run.sh --vm --arch arm64
#                                in an arm64 virtual machine on vkms, the program
#                                cross-built for it
#   scripts/run.sh --plain       the bare program: nothing recorded, nothing sampled
# Standard output carries only the program's lines and the report; set-up and build
# output go to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh

on_console() {
  [[ "$(tty 2>/dev/null)" =~ ^/dev/tty[0-9]+$ ]]
}

usage() {
  echo "usage: scripts/run.sh [--plain | --vm [vkms|vkms-1024x768|aty128fb|vesafb|bochs-drm] [--arch ARCH]]" >&2
  exit 2
}

shim=build/harness/libgranted.so
case "${1:-}" in
  --plain)
    setup run >&2
    build OFF >&2
    exec build/flicker_test ;;
  --vm) ;;
  "")
    # A desktop: an X display, or a Wayland one (whose X server, if any, is in DISPLAY).
    if { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } &&
      [[ "${SDL_VIDEODRIVER:-x11}" =~ ^(x11|wayland)$ ]]; then
      setup watch >&2
      build OFF >&2
      exec "$PYTHON" -m harness.x11 build/flicker_test --shim "$shim" --picture build/x11-strip.png
    fi
    if on_console || [ -n "${SDL_VIDEODRIVER:-}" ]; then
      # The console observer says itself why it cannot report, where it cannot.
      setup watch >&2
      build OFF >&2
      exec "$PYTHON" -m harness.console build/flicker_test --shim "$shim" --timeline build/console-timeline.png
    fi ;;
  *) usage ;;
esac
shift || true
stack=vkms arch="$(native_arch)"
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) [ $# -ge 2 ] || usage; arch="$2"; check_arch "$arch" || exit 2; shift 2 ;;
    -*) usage ;;
    *) stack="$1"; shift ;;
  esac
done
setup vm "$arch" >&2
build OFF "$arch" >&2
libdir="$(multiarch_libdir)" root=()
if [ "$arch" != "$(native_arch)" ]; then
  # The machine runs on the sysroot the program was built on.
  sysroot="$(sed -n 's/^CMAKE_SYSROOT:[A-Z]*=//p' "$build_dir/CMakeCache.txt")"
  libdir="$sysroot/usr/lib/${TRIPLE[$arch]}" root=(--sysroot "$sysroot")
fi
exec "$PYTHON" -m harness.vm "$build_dir/flicker_test" --arch "$arch" "${root[@]}" --stack "$stack" \
  --libdir "$libdir" --shim "$build_dir/harness/libgranted.so" --picture "$build_dir/vm-$stack.png"
