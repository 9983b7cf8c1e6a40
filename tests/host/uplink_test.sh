#!/bin/bash
# What zornfhost makes of its uplink, on a veth pair up0 - up1 in a network
# namespace of its own (unshare), up1 in a second one: a neighbour at
# 192.0.2.1 with 198.51.100.10 behind it. Nothing outside the namespaces is
# touched but the value zornfhost keeps in /run/zornfhost for up0.
#  1. up0 holding an IPv4 address is refused with one line that names it,
#     status 2, before anything changes (arp_ignore as it was, nothing kept,
#     no TAP made);
#  2. its address and route moved onto a TAP made beforehand, as the README
#     says for an installation: served, and the neighbour is reached;
#  3. an address given to the served uplink is logged, once;
#  4. the pair is bound with the smaller MTU of TAP and uplink, and follows a
#     change of the uplink's (the filter's adapter dump);
#  5. a bound MTU below 576 (300 on the way, 68 at start) is logged at once
#     and zornfhost serves on.
set -euo pipefail
build=${1:?usage: uplink_test.sh BUILD_DIR}
source "$(dirname "$0")/own_netns.sh"
source "$(dirname "$0")/../../scripts/children.sh"
zornfhost=$build/host/zornfhost
dump=$build/tests/host/host_adapter_dump
kept=/run/zornfhost/arp_ignore.$(stat -L -c %i /proc/self/ns/net).up0
work=$(mktemp -d)
host=
cleanup() {
  signal_children TERM "${pids[@]}"
  wait 2>/dev/null || true
  rm -f "$kept"
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  tail -n 20 "$work"/*.log
  exit 1
}
expect_eq() {  # what got want
  [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"
}
# Up to SECONDS for a command to succeed.
within() {  # seconds command...
  local tries=$(($1 * 10))
  shift
  for _ in $(seq "$tries"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
logged() { grep -q -F -- "$2" "$work/$1.log"; }  # name text
bound_mtu() { "$dump" | grep -q -x -F "  MTU: $1"; }
floor_lines() { grep -c "is below 576, the least the tunnel" "$work/$1.log" || true; }
arp_ignore() { cat /proc/sys/net/ipv4/conf/up0/arp_ignore; }
# zornfhost on tap0:up0, its log in $work/NAME.log, until its filter is loaded.
serve() {  # name
  "$zornfhost" --adapter tap0:up0 2>"$work/$1.log" &
  host=$!
  pids+=("$host")
  within 10 logged "$1" "init_module: Filter driver loaded" || fail "zornfhost ($1) did not load"
}

ip link set lo up
ip link add up0 type veth peer name up1
# The neighbour's namespace lives as long as its process (unshare execs sleep).
unshare -n sleep 300 &
neighbour=$!
pids+=("$neighbour")
own_ns=$(stat -L -c %i /proc/self/ns/net)
apart() { [ "$(stat -L -c %i "/proc/$neighbour/ns/net")" != "$own_ns" ]; }
within 5 apart || fail "no namespace for the neighbour"
ip link set up1 netns "$neighbour"
nsenter -t "$neighbour" -n sh -e -c '
  ip link set lo up
  ip addr add 198.51.100.10/32 dev lo
  ip addr add 192.0.2.1/24 dev up1
  ip link set up1 up'
ip link set up0 up
ip addr add 192.0.2.2/24 dev up0
ip route add default via 192.0.2.1 dev up0
echo 2 >/proc/sys/net/ipv4/conf/up0/arp_ignore

# 1. The uplink holds an address: refused before anything changes.
status=0
timeout 10 "$zornfhost" --adapter tap0:up0 2>"$work/refused.log" || status=$?
expect_eq "status with an address on the uplink" "$status" 2
expect_eq "lines of the refusal" "$(wc -l <"$work/refused.log")" 1
logged refused "zornfhost: uplink up0 holds 192.0.2.2/24: " || fail "the refusal does not name the address"
logged refused "move the uplink's addresses and routes onto tap0" || fail "the refusal does not say what to do"
expect_eq "arp_ignore after the refusal" "$(arp_ignore)" 2
[ ! -e "$kept" ] || fail "$kept made by a refused zornfhost"
if ip link show tap0 >/dev/null 2>&1; then fail "the refused zornfhost made its TAP"; fi

# 2. The address and the route moved onto the TAP, as for an installation.
ip tuntap add dev tap0 mode tap vnet_hdr
ip addr del 192.0.2.2/24 dev up0
ip addr add 192.0.2.2/24 dev tap0
ip link set tap0 up
ip route add default via 192.0.2.1 dev tap0
ip link set up0 mtu 1400
serve moved
expect_eq "arp_ignore while served" "$(arp_ignore)" 8
# Once the TAP's link is up, no news of it can carry the uplink's changes along.
tap_up() { ip link show tap0 | grep -q " state UP "; }
within 5 tap_up || fail "tap0's link is not up: $(ip link show tap0)"
ping -q -c 1 -W 5 198.51.100.10 >/dev/null || fail "no answer from behind the neighbour through zornfhost"

# 3. An address given to the served uplink is logged once.
ip addr add 192.0.2.7/24 dev up0
within 5 logged moved "zornfhost: uplink up0 now holds 192.0.2.7/24, " || fail "the address added is not logged"
ip addr del 192.0.2.7/24 dev up0
ip addr add 192.0.2.7/24 dev up0
ip addr add 192.0.2.8/24 dev up0
within 5 logged moved "now holds 192.0.2.8/24" || fail "the second address added is not logged"
expect_eq "lines of the address added twice" "$(grep -c "now holds 192.0.2.7/24" "$work/moved.log")" 1
ip addr flush dev up0

# 4. Bound with the uplink's MTU, the smaller; a change of it followed.
bound_mtu 1400 || fail "bound with $("$dump" | grep "MTU:") under an uplink of 1400"
logged moved "zornfhost: tap0 bound with MTU 1400, the uplink up0's (the TAP's is 1500)" || fail "the bound MTU is not logged"
ip link set up0 mtu 1300
within 5 bound_mtu 1300 || fail "an uplink's MTU of 1300 not followed: $("$dump" | grep "MTU:")"
logged moved "zornfhost: tap0 now has MTU 1300, the uplink up0's" || fail "the change is not logged"

# 5. Below 576, on the way and at start: logged at once, served on.
expect_eq "floor lines at 1300" "$(floor_lines moved)" 0
ip link set up0 mtu 300
within 5 logged moved "zornfhost: tap0: MTU 300 is below 576, the least the tunnel is sure to work with" || fail "an MTU of 300 is not logged"
logged moved "give the uplink up0 an MTU of 576 or more" || fail "the line does not say what to do"
ip link set up0 mtu 1500
within 5 logged moved "zornfhost: tap0 now has MTU 1500, the TAP's" || fail "the way back to 1500 is not logged"
expect_eq "floor lines after 1500" "$(floor_lines moved)" 1
stop_child "$host"
ip link set up0 mtu 68
serve narrow
logged narrow "zornfhost: tap0 bound with MTU 68, the uplink up0's" || fail "bound with MTU 68 is not logged"
expect_eq "floor lines at the start at 68" "$(floor_lines narrow)" 1
bound_mtu 68 || fail "bound with $("$dump" | grep "MTU:") under an uplink of 68"
child_running "$host" || fail "zornfhost ended at 68"
stop_child "$host"
echo "zornfhost's uplink: ok"
