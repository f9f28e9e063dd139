#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# Installs what is missing, builds, and runs the flicker test on this display.
# With no X display and no Linux console to show it on (or with --vm), it runs
# in a virtual machine on a Linux framebuffer instead, and says what the
# screen showed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh

on_console() {
  [[ "$(tty 2>/dev/null)" =~ ^/dev/tty[0-9]+$ ]]
}

if [ "${1:-}" = --vm ] || { [ -z "${DISPLAY:-}" ] && [ -z "${SDL_VIDEODRIVER:-}" ] && ! on_console; }; then
  setup vm
  build OFF
  exec python3 -m harness.vm build/flicker_test --libdir "$(multiarch_libdir)" \
    --shim build/harness/libgranted.so --strip build/vm-aty128fb.png
fi
setup run
build OFF
exec build/flicker_test
