#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
setup test
build ON
ctest --test-dir build --output-on-failure --parallel "$(nproc)"
