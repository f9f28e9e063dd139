#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# Installs what is missing, builds, and runs the flicker test, then says what
# each pass was granted and what the screen showed.
#   scripts/run.sh               on this X display or Linux console; in a virtual
#                                machine where there is neither (over SSH, say)
#   scripts/run.sh --vm [STACK]  in a virtual machine: vkms, the display that flips,
#                                or aty128fb, vesafb or bochs-drm
#   scripts/run.sh --vm --library compat
#                                the SDL2-backed library (sdl12-compat) in the machine on
#                                vkms, through SDL2's own KMSDRM driver (default: original)
#   scripts/run.sh --vm --arch arm64
#                                in an arm64 virtual machine on vkms, the program
#                                cross-built for it
#   scripts/run.sh --plain       the bare program: nothing recorded, nothing sampled
#   scripts/run.sh --replay FILE the report and timeline again from a run's kept record
#                                (build/vm-vkms.json, say), the timeline in build/
# Standard output carries only the program's lines and the report; set-up and build
# output go to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh

on_console() {
  [[ "$(tty 2>/dev/null)" =~ ^/dev/tty[0-9]+$ ]]
}

usage() {
  echo "usage: scripts/run.sh [--plain | --replay RECORD.json | --vm [vkms|vkms-1024x768|aty128fb|vesafb|bochs-drm]" \
    "[--arch ARCH] [--library original|compat]]" >&2
  exit 2
}

shim=build/harness/libgranted.so
case "${1:-}" in
  --plain)
    setup run >&2
    build OFF >&2
    exec build/flicker_test ;;
  --replay)
    [ $# -eq 2 ] || usage
    setup watch >&2
    mkdir -p build
    exec "$PYTHON" -m harness.console --replay "$2" --timeline "build/$(basename "$2" .json).png" ;;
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
stack=vkms arch="$(native_arch)" library=original
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) [ $# -ge 2 ] || usage; arch="$2"; check_arch "$arch" || exit 2; shift 2 ;;
    --library) [ $# -ge 2 ] && [[ "$2" =~ ^(original|compat)$ ]] || usage; library="$2"; shift 2 ;;
    -*) usage ;;
    *) stack="$1"; shift ;;
  esac
done
setup vm "$arch" >&2
if [ "$library" = compat ]; then
  # The SDL2-backed library, and Mesa's drivers, whose kms_swrast SDL2's KMSDRM driver draws with.
  compat=() lib="$(multiarch_libdir)"
  grep -qs SDL12COMPAT "$lib/libSDL-1.2.so.0" "$lib/sdl12-compat/libSDL-1.2.so.0" || compat+=(libsdl1.2-compat)
  [ -e "$lib/dri/kms_swrast_dri.so" ] || compat+=(libgl1-mesa-dri)
  install_missing "${compat[@]}" >&2
fi
build OFF "$arch" >&2
root=()
if [ "$arch" != "$(native_arch)" ]; then
  # The machine runs on the sysroot the program was built on, and its original library.
  root=(--sysroot "$(sed -n 's/^CMAKE_SYSROOT:[A-Z]*=//p' "$build_dir/CMakeCache.txt")")
fi
# The machine finds its library itself: the system's, or Debian 12's original where the system has none.
exec "$PYTHON" -m harness.vm "$build_dir/flicker_test" --arch "$arch" "${root[@]}" --stack "$stack" \
  --library "$library" --shim "$build_dir/harness/libgranted.so" \
  --picture "$build_dir/vm-$stack$([ "$library" = original ] || echo "-$library").png"
