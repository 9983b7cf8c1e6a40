#!/bin/bash
# The ThreadSanitizer stage reports a race of ours whose one side runs under
# a GLib callback (glib_race): nothing in the stage's settings hides it.
# Run by the stage's launcher like every test there, so the program gets
# the stage's options; only its report goes to a directory of this test's
# own, which the launcher does not read: the report this test wants must
# not fail it.
set -euo pipefail
program=${1:?usage: glib_race_test.sh GLIB_RACE_PROGRAM}
[ -n "${TSAN_OPTIONS-}" ] || { echo "FAIL: run by the ThreadSanitizer stage's launcher (no TSAN_OPTIONS)"; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
TSAN_OPTIONS="$TSAN_OPTIONS log_path=$out/report" "$program" || status=$?
report=$(cat "$out"/report.* 2>/dev/null || true)
fail() {
  echo "FAIL: $*"
  printf '%s\n' "$report"
  exit 1
}
[ "$status" = 66 ] || fail "exit status $status, not the stage's 66 of a report"
grep -q "WARNING: ThreadSanitizer: data race" <<<"$report" || fail "no data race reported"
grep -q "bump_from_idle" <<<"$report" || fail "the report lacks the side under the GLib callback"
grep -q "bump_from_thread" <<<"$report" || fail "the report lacks the thread's side"
grep -q "libglib-2.0.so" <<<"$report" || fail "the report shows no GLib frame"
