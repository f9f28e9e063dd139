#!/usr/bin/env bash
# Installs what is missing, builds, and runs the flicker test on this display.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
setup run
build OFF
exec build/flicker_test
