#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# Installs what is missing, builds, and runs the whole test suite.
#   scripts/test.sh               for this machine's architecture, in build/
#   scripts/test.sh --arch ARCH   for arm64 or armhf, cross-built in build-ARCH/ and run under
#                                 qemu-user (on a machine of that architecture: natively, in build/)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
arch="$(native_arch)"
case "${1:-}" in
  --arch) arch="${2:?usage: scripts/test.sh [--arch ARCH]}"; check_arch "$arch" || exit 2 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--arch ARCH]" >&2; exit 2 ;;
esac
setup test "$arch"
build ON "$arch"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)"
