#!/bin/bash
# The zornfhost program as a service manager and a user meet it, on a veth
# pair in a network namespace of its own (unshare: no named namespace, and
# nothing outside it touched but its kept value in /run/zornfhost). The
# uplink's arp_ignore is 2 before: SIGHUP ends zornfhost as SIGTERM does and
# puts it back; after kill -9 it stays 8, its value kept, until the next
# zornfhost's clean end; a second zornfhost on the served uplink is refused
# with one line and status 4; the TAP or the uplink deleted ends zornfhost
# with status 3.
set -euo pipefail
build=${1:?usage: lifecycle_test.sh BUILD_DIR}
source "$(dirname "$0")/own_netns.sh"
source "$(dirname "$0")/../../scripts/children.sh"
zornfhost=$build/host/zornfhost
kept=/run/zornfhost/arp_ignore.$(stat -L -c %i /proc/self/ns/net).up0
work=$(mktemp -d)
host=
status=
cleanup() {
  if [ -n "$host" ]; then stop_child "$host"; fi
  # The namespace ends with this script: what was kept for it means nothing.
  rm -f "$kept"
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log; do
    echo "== $f"
    cat "$f"
  done
  exit 1
}
expect_eq() {  # what got want
  [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"
}
arp_ignore() { cat /proc/sys/net/ipv4/conf/up0/arp_ignore; }
# Starts zornfhost on tap0:up0, its log in $work/NAME.log; returns once the
# filter is loaded.
start() {  # name
  "$zornfhost" --adapter tap0:up0 2>"$work/$1.log" &
  host=$!
  for _ in $(seq 100); do
    grep -q "init_module: Filter driver loaded" "$work/$1.log" && return 0
    child_running "$host" || fail "zornfhost ($1) ended before it loaded"
    sleep 0.1
  done
  fail "zornfhost ($1) did not load within 10 s"
}
# Waits up to 5 s for zornfhost to end: its exit status in $status.
wait_end() {
  for _ in $(seq 50); do
    child_running "$host" || break
    sleep 0.1
  done
  if child_running "$host"; then fail "zornfhost still runs 5 s later"; fi
  status=0
  reap "$host" || status=$?
  host=
}

ip link set lo up
ip link add up0 type veth peer name up1
ip link set up0 up
ip link set up1 up
echo 2 >/proc/sys/net/ipv4/conf/up0/arp_ignore

# 1. SIGHUP ends it as SIGTERM does.
start hangup
expect_eq "arp_ignore while served" "$(arp_ignore)" 8
signal_children HUP "$host"
wait_end
expect_eq "status after SIGHUP" "$status" 0
grep -q "cleanup_module: Filter driver unloaded" "$work/hangup.log" || fail "no unload after SIGHUP"
expect_eq "arp_ignore after SIGHUP" "$(arp_ignore)" 2
[ ! -e "$kept" ] || fail "$kept is left after a clean end"

# 2. kill -9 leaves the setting silenced and its value kept.
start killed
signal_children KILL "$host"
wait_end
expect_eq "status after kill -9" "$status" 137
expect_eq "arp_ignore after kill -9" "$(arp_ignore)" 8
expect_eq "the value kept" "$(cat "$kept")" 2

# 3. The next zornfhost puts it back at its end; a second one on the uplink
# meanwhile is refused and changes nothing.
start next
grep -q "was 2 before a zornfhost that did not end cleanly" "$work/next.log" || fail "the kept value is not named"
"$zornfhost" --adapter tap1:up0 2>"$work/second.log" && status=0 || status=$?
expect_eq "status of a second zornfhost on up0" "$status" 4
expect_eq "lines of the second" "$(wc -l <"$work/second.log")" 1
grep -q "^zornfhost: uplink up0 is served by another zornfhost already" "$work/second.log" || fail "the second's line"
if ip link show tap1 >/dev/null 2>&1; then fail "the second made its TAP"; fi
expect_eq "arp_ignore after the second" "$(arp_ignore)" 8
expect_eq "the value kept after the second" "$(cat "$kept")" 2
child_running "$host" || fail "the first ended with the second"
signal_children TERM "$host"
wait_end
expect_eq "status after SIGTERM" "$status" 0
expect_eq "arp_ignore after the next one's end" "$(arp_ignore)" 2
[ ! -e "$kept" ] || fail "$kept is left after a clean end"

# 4. The TAP deleted: status 3, the uplink's setting back.
start tap-gone
ip link del tap0
wait_end
expect_eq "status after the TAP's removal" "$status" 3
expect_eq "arp_ignore after the TAP's removal" "$(arp_ignore)" 2

# 5. The uplink deleted: status 3, nothing kept for a device that is gone.
start uplink-gone
ip link del up0
wait_end
expect_eq "status after the uplink's removal" "$status" 3
[ ! -e "$kept" ] || fail "$kept is left for an uplink that is gone"
echo "zornfhost lifecycle: ok"
