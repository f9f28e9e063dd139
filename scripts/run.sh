#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# Installs what is missing, builds, and runs the flicker test, then says what
# each pass was granted and what the screen showed.
#   scripts/run.sh               on this X display or Linux console; in a virtual
#                                machine where there is neither (over SSH, say)
#   scripts/run.sh --vm [STACK]  in a virtual machine: vkms, the display that flips,
#                                or aty128fb, vesafb or bochs-drm
#   scripts/run.sh --plain       the bare program: nothing recorded, nothing sampled
# Standard output carries only the program's lines and the report; set-up and build
# output go to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh

on_console() {
  [[ "$(tty 2>/dev/null)" =~ ^/dev/tty[0-9]+$ ]]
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
  *)
    echo "usage: scripts/run.sh [--plain | --vm [vkms|aty128fb|vesafb|bochs-drm]]" >&2
    exit 2 ;;
esac
stack="${2:-vkms}"
setup vm >&2
build OFF >&2
exec "$PYTHON" -m harness.vm build/flicker_test --stack "$stack" --libdir "$(multiarch_libdir)" \
  --shim "$shim" --picture "build/vm-$stack.png"
