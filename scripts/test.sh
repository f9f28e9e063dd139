#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# Installs what is missing, builds, and runs the whole test suite.
# usage: scripts/test.sh [--release CODENAME] [--arch ARCH]
#   (no option)          for this machine's architecture, in build/
#   --arch ARCH          for arm64 or armhf, cross-built in build-ARCH/ and run under qemu-user
#                        (on a machine of that architecture: natively, in build/)
#   --release CODENAME   the same in a root of that Debian release (as root), made with
#                        mmdebstrap and kept in the user's cache
#   -h, --help           this help
# The environment:
#   FLICKER_BUILD_DIR    the build directory instead of build/ (another architecture's:
#                        FLICKER_BUILD_DIR-ARCH instead of build-ARCH/)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
require_stdout || exit 1
usage="usage: scripts/test.sh [--release CODENAME] [--arch ARCH] (--help describes each)"
arch="$(native_arch)" inside=() release=
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) { print_help "$0" && exit 0; }; exit 1 ;;
    --arch) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
      arch="$2" inside=(--arch "$2"); check_arch "$arch" || exit 2; shift 2 ;;
    --release) [ $# -ge 2 ] && [[ "$2" =~ ^[a-z][a-z0-9-]*$ ]] || { echo "$usage" >&2; exit 2; }
      release="$2"; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
if [ -n "$release" ]; then
  [ -x "$PYTHON" ] || install_missing python3
  exec "$PYTHON" -m harness.release "$release" -- scripts/test.sh "${inside[@]}"
fi
check_build_dir "$(build_dir_for "$arch")" || exit 1
setup test "$arch"
build ON "$arch"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)"
