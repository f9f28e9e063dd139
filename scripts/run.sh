#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# Installs what is missing, builds, and runs the flicker test, then says what each pass was
# granted and what the screen showed.
# usage: scripts/run.sh [--plain | --replay RECORD | --vm [STACK] [--arch ARCH] [--library LIBRARY]]
#                       [--json FILE]
#   (no option)        on this X display or Linux console; in a virtual machine where there
#                      is neither (over SSH, say)
#   --vm [STACK]       in a virtual machine, on STACK: vkms (the default), the display that
#                      flips, or vkms-1024x768, aty128fb, vesafb or bochs-drm
#   --arch ARCH        with --vm: a machine of ARCH (amd64, arm64 or armhf; the ARM ones on
#                      vkms only), the program cross-built for it
#   --library LIBRARY  with --vm: original (the default) or compat, the SDL2-backed library
#                      (sdl12-compat), on vkms through SDL2's own KMSDRM driver
#   --plain            the bare program: nothing recorded, nothing sampled
#   --replay RECORD    the report and picture again from a run's kept record
#                      (build/vm-vkms.json, build/x11-strip.json, say), the picture in the
#                      build directory
#   --json FILE        the report written to FILE as JSON as well (fields in
#                      flicker-test-report(1)); with any of the above but --plain
#   -h, --help         this help
# Standard output carries only the program's lines and the report; set-up and build output
# go to standard error. The environment:
#   FLICKER_BUILD_DIR  the build directory instead of build/ (another architecture's:
#                      FLICKER_BUILD_DIR-ARCH instead of build-ARCH/)
#   FLICKER_KERNEL     for the virtual machine, a readable copy of the kernel image in /boot,
#                      where that is readable by root alone
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
require_stdout || exit 1

on_console() {
  [[ "$(tty 2>/dev/null)" =~ ^/dev/tty[0-9]+$ ]]
}

usage() {
  echo "scripts/run.sh: $1; usage: scripts/run.sh [--plain | --replay RECORD | --vm [STACK] [--arch ARCH]" \
    "[--library LIBRARY]] [--json FILE] (--help describes each)" >&2
  exit 2
}

# Every argument is checked before anything is installed or built.
mode='' stack='' arch='' library='' record='' json=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) { print_help "$0" && exit 0; }; exit 1 ;;
    --plain | --vm) [ -z "$mode" ] || usage "$1 with --$mode"; mode="${1#--}"; shift ;;
    # An empty name is no name: the same usage error as none.
    --replay) [ -z "$mode" ] || usage "$1 with --$mode"; [ -n "${2:-}" ] || usage "--replay needs a record"
      mode=replay record="$(absolute "$2")"; shift 2 ;;
    --arch) [ -n "${2:-}" ] || usage "--arch needs an architecture"; arch="$2"; shift 2 ;;
    --library) [ -n "${2:-}" ] || usage "--library needs a library"; library="$2"; shift 2 ;;
    # The report as JSON too, to a file named from where run.sh was started.
    --json) [ -n "${2:-}" ] || usage "--json needs a file"; json=(--json "$(absolute "$2")"); shift 2 ;;
    -*) usage "unknown option $1" ;;
    *) [ "$mode" = vm ] && [ -z "$stack" ] || usage "unexpected argument '$1'"; stack="$1"; shift ;;
  esac
done
[ "$mode" = vm ] || [ -z "$arch$library" ] || usage "--arch and --library go with --vm"
[ "$mode" != plain ] || [ ${#json[@]} -eq 0 ] || usage "--json goes with any but --plain"
if [ "$mode" = replay ] && ! { [ -f "$record" ] && [ -r "$record" ]; }; then
  echo "scripts/run.sh --replay: cannot read the record $record" >&2
  exit 2
fi
arch="${arch:-$(native_arch)}" stack="${stack:-vkms}"
if [ "$mode" = vm ]; then
  check_arch "$arch" || exit 2
  # The harness names the stacks and libraries; it needs no more than Python to do so.
  [ -x "$PYTHON" ] || install_missing python3 >&2
  "$PYTHON" -m harness.stacks "$arch" "$stack" "${library:-original}" || exit 2
fi
build_dir="$(build_dir_for "$arch")"
check_build_dir "$build_dir" || exit 1

case "$mode" in
  plain)
    setup run >&2
    build OFF >&2
    exec "$build_dir/flicker_test" ;;
  replay)
    setup watch >&2
    exec "$PYTHON" -m harness.console --replay "$record" --timeline "$build_dir/$(basename "$record" .json).png" \
      "${json[@]}" ;;
  "")
    shim="$build_dir/harness/libgranted.so"
    # A desktop: an X display, or a Wayland one (whose X server, if any, is in DISPLAY).
    if { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } &&
      [[ "${SDL_VIDEODRIVER:-x11}" =~ ^(x11|wayland)$ ]]; then
      setup watch >&2
      build OFF >&2
      exec "$PYTHON" -m harness.x11 "$build_dir/flicker_test" --shim "$shim" --picture "$build_dir/x11-strip.png" \
        "${json[@]}"
    fi
    if on_console || [ -n "${SDL_VIDEODRIVER:-}" ]; then
      # The console observer says itself why it cannot report, where it cannot.
      setup watch >&2
      build OFF >&2
      exec "$PYTHON" -m harness.console "$build_dir/flicker_test" --shim "$shim" \
        --timeline "$build_dir/console-timeline.png" "${json[@]}"
    fi ;;
esac
setup vm "$arch" >&2
# Without --library, harness.vm's choice: the one LD_LIBRARY_PATH names, as the program itself
# would load, where the stack runs it (elsewhere harness.vm says it runs the original instead).
library="$("$PYTHON" -m harness.vm --which-library --arch "$arch" --stack "$stack" ${library:+--library "$library"})"
if [ "$library" = compat ]; then
  # The SDL2-backed library, and Mesa's drivers, whose kms_swrast SDL2's KMSDRM driver draws with.
  compat=()
  sdl_library compat || compat+=("$(compat_package)")
  [ -e "$(multiarch_libdir)/dri/kms_swrast_dri.so" ] || compat+=(libgl1-mesa-dri)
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
  --picture "$build_dir/vm-$stack$([ "$library" = original ] || echo "-$library").png" "${json[@]}"
