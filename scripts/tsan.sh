#!/bin/bash
# The ThreadSanitizer build (clang) and the tests labelled tsan: the unit
# tests of the packet path, host, pipeline and completions and of the daemon
# (IPC and service utilities, engine, service core, DNS, profiles), and the
# namespace tests that start solvarind, zornfhost, the gateway simulator and
# the command-line client, every one of those programs instrumented too.
# Only what those tests need is built. Each test runs under the build's
# tsan-test.sh (cmake/tsan-test.sh.in): the reports of every process it
# starts go to a directory of its own under BUILD/tsan-reports/, and a report
# fails the test and is printed with its output; a program stops at its
# first report. Nothing is suppressed: only what the runtime sees GLib and
# GIO do, which are not instrumented, is left out (tsan-test.sh.in says why),
# and machinery_glib_race shows that a race of ours under GLib is reported.
#
# BUILD_DIR chooses the build directory (default build-tsan).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-tsan}
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DZOR_TSAN=ON >/dev/null
cmake --build "$build" --target tsan_targets -j"$(nproc)"
reports=$build/tsan-reports
rm -rf "$reports"
status=0
(cd "$build" && ctest --output-on-failure -j"$(nproc)" -L tsan) || status=$?
if [ -d "$reports" ] && [ -n "$(ls -A "$reports")" ]; then
  echo "ThreadSanitizer reports: $(find "$reports" -type f | wc -l), printed with their tests' output above"
  exit 1
fi
exit "$status"
