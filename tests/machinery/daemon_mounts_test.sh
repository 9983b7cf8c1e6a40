#!/bin/bash
# The daemon's mounts of the namespace tests (daemon_mounts in
# scripts/solvarind-ns.sh) with the source tree and the build in /tmp, as
# in a clone there, and under a directory that other users may not search
# (mode 0700, as a home directory is) outside /tmp. This test binds the
# tree and the build in each place in turn, in a mount namespace of its
# own; in the daemon's mounts, everything the namespace tests give a
# program there must then be there for the user they run it as: the
# files the sanitizers' options name (a suppressions file, the reports'
# directory), the build's programs (each run once, under those options and
# through another program, as the tests run them), the tree's data files
# and the work directory.
set -euo pipefail
fail() {
  echo "FAIL: $*"
  exit 1
}
as_user() {  # uid command...
  setpriv --reuid="$1" --regid="$1" --clear-groups "${@:2}"
}
# Runs a command that must end with status WANT.
expect_status() {  # what want command...
  local status=0
  "${@:3}" >"$work/out" 2>&1 </dev/null || status=$?
  [ "$status" = "$2" ] || fail "$1: exit status $status, want $2: $(head -c 600 "$work/out")"
}

# In the daemon's mounts: TREE, BUILD and WORK are where the tree, the build
# and the work directory lie there, the sanitizers' options name them so.
if [ "${1-}" = inside ]; then
  tree=$2 build=$3 work=$4
  echo seen >"$work/written-inside"
  for var in $(compgen -v | grep 'SAN_OPTIONS$' || true); do
    for option in ${!var//:/ }; do
      case $option in
        suppressions=*) as_user 1000 test -r "${option#*=}" || fail "$var: ${option#*=} is not readable" ;;
        log_path=*) as_user 1000 test -w "$(dirname "${option#*=}")" || fail "$var: ${option#*=}: no directory to write in" ;;
      esac
    done
  done
  expect_status "the daemon" 0 timeout 10 /run/solvarin-inst/solvarind --version
  expect_status "the client as uid 1000" 0 as_user 1000 timeout 10 "$build/tools/solvarin-cli/solvarin-cli" --version
  expect_status "the neighbour as uid 1001" 2 as_user 1001 timeout 10 "$build/tools/ipc-neighbour/ipc-neighbour"
  mapfile -t data < <(find "$tree/tests" -path '*/data/*' -type f)
  [ "${#data[@]}" -gt 0 ] || fail "no data files in $tree/tests"
  for f in "${data[@]}"; do as_user 1000 test -r "$f" || fail "$f is not readable by uid 1000"; done
  as_user 1000 test -r "$work/inst/solvarind" || fail "the work directory is not readable by uid 1000"
  exit 0
fi

tree=$(cd "$(dirname "$0")/../.." && pwd)
# In a mount namespace of this test's own, the tree and the build bound
# under AT; the tests' files there, as the daemon's mounts show them.
if [ "${1-}" = bound ]; then
  at=$2 build=$3
  mkdir "$at/tree" "$at/build"
  mount --bind "$tree" "$at/tree"
  mount --bind "$build" "$at/build"
  work=$(mktemp -d -p "$at/build" daemon-mounts-test.XXXXXX)  # as the namespace tests make theirs
  trap 'rm -rf "$work"' EXIT
  chmod 755 "$work"
  source "$at/tree/scripts/solvarind-ns.sh"
  daemon_install "$at/build" "$work/inst"
  daemon_mounts "" "$work/inst" "$at/build"
  # The sanitizers' options of this run, their paths where the tree and the
  # build lie now.
  for var in $(compgen -v | grep 'SAN_OPTIONS$' || true); do
    value=${!var//"$build"/"$at/build"}
    export "$var=${value//"$tree"/"$at/tree"}"
  done
  # This script's text: its file may lie where the mounts show nothing.
  "${DAEMON_MOUNTED[@]}" bash -c "$(cat "$0")" daemon_mounts_test inside "$at/tree" "$at/build" "$work"
  [ -e "$work/written-inside" ] || fail "what was written in the work directory inside is not there outside"
  exit 0
fi

build=$(realpath "${1:?usage: daemon_mounts_test.sh BUILD_DIR}")
if [ "$(id -u)" != 0 ]; then
  echo "needs root for mount namespaces: skipped"
  exit 77
fi
# Each place in turn; mktemp -d makes its directory 0700.
for parent in /tmp /var/tmp; do
  at=$(mktemp -d "$parent/daemon-mounts.XXXXXX")
  status=0
  unshare -m --propagation private bash "$0" bound "$at" "$build" || status=$?
  # Empty once the namespace with the binds has gone: rmdir, never rm -r.
  for d in "$at/tree" "$at/build" "$at"; do [ ! -d "$d" ] || rmdir "$d"; done
  [ "$status" = 0 ] || fail "with the tree and the build in $at (above)"
done
echo PASS
