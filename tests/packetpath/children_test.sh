#!/bin/bash
# The namespace tests' signals to their children (scripts/children.sh), in
# a pid namespace of its own where a pid is handed out again on purpose: a
# child that was reaped, whose pid another process got since, is never
# signalled, neither by name nor from the list the cleanup ends; a child
# not reaped yet is signalled, and reaped with its status and forgotten.
set -euo pipefail
if [ "$(id -u)" != 0 ]; then
  echo "needs root for a pid namespace: skipped"
  exit 77
fi
if [ -z "${CHILDREN_TEST_INSIDE-}" ]; then
  exec env CHILDREN_TEST_INSIDE=1 unshare -m -p --fork --kill-child --mount-proc bash "$0" "$@"
fi
source "$(dirname "$0")/../../scripts/children.sh"
fail() {
  echo "FAIL: $*"
  exit 1
}

# A child that ends and is reaped; its pid stays listed.
true &
old=$!
pids+=("$old")
wait "$old"
# Another process, no child of this shell, gets that pid: the pid after
# the one last handed out is set so that the next fork takes it. It holds
# SIGTERM back, so that one sent to it stays pending, to be seen below.
stranger=$(python3 -c '
import os, signal, sys, time
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
with open("/proc/sys/kernel/ns_last_pid", "w") as f:
    f.write(str(int(sys.argv[1]) - 1))
pid = os.fork()
if pid == 0:
    os.setsid()
    os.closerange(0, 3)
    time.sleep(60)
    os._exit(0)
print(pid)' "$old")
[ "$stranger" = "$old" ] || fail "the pid $old was not handed out again (got $stranger)"

signal_children TERM "$old"
signal_children TERM "${pids[@]}"
child_running "$old" && fail "a reaped child counts as running"
pending=$(sed -n 's/^ShdPnd:\t//p' "/proc/$stranger/status")
[ "$pending" = 0000000000000000 ] ||
  fail "the process that got a reaped child's pid was signalled (pending $pending)"

# A child still running is signalled, reaped with its status, forgotten.
sleep 60 &
live=$!
pids+=("$live")
child_running "$live" || fail "a running child does not count as running"
signal_children TERM "$live"
status=0
reap "$live" || status=$?
[ "$status" = 143 ] || fail "the running child's status: $status, want 143 (SIGTERM)"
case " ${pids[*]} " in *" $live "*) fail "a reaped child is still listed" ;; esac
echo "children: ok"
