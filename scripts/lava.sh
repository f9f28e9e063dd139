#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# Runs the LAVA test definition (lava/flicker-test.yaml) in a LAVA job on a QEMU device of
# this machine, through LAVA's own dispatcher (lava-run, no server): installs what is
# missing, builds the program and its packages, makes the job's artefacts, runs the job and
# prints the test cases it recorded, one a line: NAME RESULT [MEASUREMENT UNITS].
# usage: scripts/lava.sh [--output DIR]
#   --output DIR  keep the artefacts, lava-run's output and its log (log.yaml) in DIR
#   -h, --help    this help
# Exits 0 when the job recorded its cases and every one passed, 77 where the release has no
# lava-dispatcher. Standard output has the cases alone: set-up, build and apt go to standard
# error, the job's log (lava-run's) to a file, and the last line on standard error says what
# the run left installed and enabled, with the command that removes it. Needs root, or sudo
# for apt-get and lava-run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
require_stdout || exit 1

usage() {
  echo "scripts/lava.sh: $1; usage: scripts/lava.sh [--output DIR]" >&2
  exit 2
}

output=
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) { print_help "$0" && exit 0; }; exit 1 ;;
    --output) [ $# -ge 2 ] || usage "--output needs a directory"; output="$(absolute "$2")"; shift 2 ;;
    *) usage "unknown argument '$1'" ;;
  esac
done

# The cases go to the standard output the script was given, everything else to standard error.
exec 3>&1 1>&2

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

# lava_apt ARGUMENT...: apt-get with them, as root, waiting for another apt's lock (setup.sh's apt_get).
lava_apt() {
  apt_get "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q "$@"
}

# What is installed and enabled now, one a line, to tell what this run added (nothing where
# there is no dpkg or no systemd to ask).
installed() {
  { dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' 2>/dev/null || true; } | sed -n 's/^ii *//p' | sort
}
enabled() {
  { systemctl list-unit-files --state=enabled --no-legend --no-pager 2>/dev/null || true; } | awk '{print $1}' | sort
}
installed_before="$(installed)"
enabled_before="$(enabled)"

# left: the line that says what this run left installed and enabled, and how to remove it.
left() {
  local added units asked
  added="$(comm -13 <(echo "$installed_before") <(installed))"
  units="$(comm -13 <(echo "$enabled_before") <(enabled) | tr '\n' ' ')"
  units="${units% }"
  if [ -z "$added" ]; then
    echo "scripts/lava.sh: this run installed nothing${units:+, and enabled $units}"
    return
  fi
  # The packages asked for: purged with --autoremove, what came with them goes too, and the
  # units they enabled with them.
  asked="$(comm -12 <(echo "$added") <(apt-mark showmanual 2>/dev/null | sort) | tr '\n' ' ')"
  asked="${asked% }"
  echo "scripts/lava.sh: this run left installed ${asked:-no package asked for}" \
    "($(echo "$added" | wc -l) packages in all) and enabled ${units:-no unit}" \
    "(lava-worker and lava-dispatcher-host are disabled); to remove them:" \
    "${sudo[*]}${sudo[*]:+ }apt-get purge --autoremove ${asked:-$(echo "$added" | tr '\n' ' ')}"
}

# lava-dispatcher alone: its recommends bring mail, NFS, TFTP and DHCP servers. Its services
# are kept from starting during the install, and left disabled: this machine is no worker.
install_dispatcher() {
  command -v lava-run >/dev/null && return 0
  # Debian 13 ships no lava-dispatcher: say so, as a run that cannot be made here.
  if command -v apt-cache >/dev/null && ! apt-cache show lava-dispatcher >/dev/null 2>&1; then
    lava_apt update >/dev/null 2>&1 || true
    if ! apt-cache show lava-dispatcher >/dev/null 2>&1; then
      echo "scripts/lava.sh: this release's archive has no lava-dispatcher" \
        "($(. /etc/os-release && echo "$PRETTY_NAME")): run LAVA's worker on Debian 12, or from LAVA's own packages" >&2
      exit 77
    fi
  fi
  local policy=/usr/sbin/policy-rc.d made=
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null && "${sudo[@]}" chmod 755 "$policy" &&
      made=1
  fi
  local status=0
  echo "scripts/lava.sh: installing lava-dispatcher" >&2
  { lava_apt update && lava_apt install -y --no-install-recommends lava-dispatcher; } || status=$?
  [ -z "$made" ] || "${sudo[@]}" rm -f "$policy"
  [ $status -eq 0 ] || return $status
  if command -v systemctl >/dev/null; then
    "${sudo[@]}" systemctl disable --now lava-worker.service lava-dispatcher-host.socket >/dev/null 2>&1 || true
  fi
}

trap left EXIT
setup vm
if ! command -v dpkg-shlibdeps >/dev/null; then  # CPack's package dependencies
  lava_apt update && lava_apt install -y dpkg-dev
fi
install_dispatcher
build OFF >&2
rm -f "$build_dir"/flicker-test*.deb
(cd "$build_dir" && cpack -G DEB --config CPackConfig.cmake) >&2

# A job id of this run's own: LAVA's temporary directory is named after it.
job=$$
if [ -n "$output" ]; then
  work="$output"
  rm -rf "$work/artefacts" "$work/lava"
else
  work="$(mktemp -d "${TMPDIR:-/tmp}/flicker-lava.XXXXXX")"
fi
# What LAVA leaves where the job ends early, and libguestfs's appliance (root's, as lava-run runs).
clean() {
  "${sudo[@]}" rm -rf "/var/lib/lava/dispatcher/tmp/$job" /var/tmp/.guestfs-0
  [ -n "$output" ] || rm -rf "$work"
  left
}
trap clean EXIT
mkdir -p "$work/artefacts"
"$PYTHON" lava/qemu.py "$work/artefacts" "$build_dir"/flicker-test*.deb

echo "lava-run: the job runs (a few minutes, under emulation); its log goes to $work/log.yaml" >&2
started=$SECONDS
status=0
# libguestfs, which makes LAVA's overlay disk, hangs on this machine's KVM.
"${sudo[@]}" env LIBGUESTFS_BACKEND_SETTINGS=force_tcg lava-run --job-id "$job" --output-dir "$work/lava" \
  --device "$work/artefacts/device.yaml" "$work/artefacts/job.yaml" >"$work/log.yaml" 2>&1 || status=$?
echo "lava-run: the job took $((SECONDS - started)) s" >&2
if [ $status -ne 0 ]; then
  tail -n 20 "$work/log.yaml" >&2
  echo "lava-run: the job failed (status $status)" >&2
  exit 1
fi
"$PYTHON" lava/recorded.py "$work/log.yaml" >&3
