#!/bin/bash
# Runs every unit test program of a build once as one process, its tests in
# a shuffled order, so that a test that leans on what an earlier one left
# behind (or breaks what a later one needs) fails. The programs are the
# gtest programs that ctest knows, less the namespace tests (label netns);
# several run at once, each in its own directory. One seed serves them all
# and is printed: the same order comes back with SEED=that seed, and a
# failed program's line says how to run it alone.
#
# BUILD_DIR chooses the build (default build), SEED the seed (1..99999,
# default a random one), JOBS how many programs run at once (default the
# processors). Other arguments go to every program (e.g. --gtest_repeat=3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
seed=${SEED:-$(( (RANDOM * 32768 + RANDOM) % 99999 + 1 ))}
jobs=${JOBS:-$(nproc)}
# A program that runs longer than this is ended (ctest gives each test 300 s).
bound=900

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# Every program that a test command runs with --gtest_filter, once.
(cd "$build" && ctest -N -V -LE netns) >"$logs/tests"
mapfile -t programs < <(sed -n 's/^[0-9]*: Test command: \([^ ]*\) "--gtest_filter=.*/\1/p' "$logs/tests" | sort -u)
if [ "${#programs[@]}" -eq 0 ]; then
  echo "shuffle-units: no unit test program in $build" >&2
  exit 1
fi
echo "Unit test programs shuffled with seed $seed (SEED=$seed $0${*:+ $*} repeats this order)"
start=$SECONDS

run() {
  local program=$1 log=$logs/$(basename "$1")
  shift
  local status=0 began=$SECONDS
  (cd "$(dirname "$program")" &&
    timeout --kill-after=10 "$bound" "$program" --gtest_shuffle --gtest_random_seed="$seed" "$@") \
    >"$log" 2>&1 || status=$?
  echo "$status" >"$log.status"
  echo "$(basename "$program"): status $status in $((SECONDS - began)) s"
}

for program in "${programs[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run "$program" "$@" &
done
wait

failed=0
for program in "${programs[@]}"; do
  log=$logs/$(basename "$program")
  status=$(cat "$log.status")
  if [ "$status" != 0 ]; then
    failed=$((failed + 1))
    cat "$log"
    echo "FAILED (status $status): (cd $(dirname "$program") && $program --gtest_shuffle --gtest_random_seed=$seed${*:+ $*})"
  fi
done
echo "${#programs[@]} unit test programs shuffled with seed $seed in $((SECONDS - start)) s; $failed failed"
[ "$failed" -eq 0 ]
