#!/bin/bash
# The tunnel on a narrow way: two routers between the uplink and the gateway
# (scripts/testnet.sh routed), the TAP at 1500. For an uplink of 1492 and of
# 1280, and for a link of 1280 between the routers with both ends at 1500,
# also with routers that send no ICMP at all: ping -s 1400 and -s 3000 are
# answered, 32 MiB of TCP each way arrive whole, and UDP of 1400 and 4000
# bytes to the gateway at 20 Mbit/s, and of 1400 bytes from it (runs its
# stack merged), lose at most 5 % (a few datagrams of a busy machine's). zornfhost says what MTU it bound and why.
# A link of 1400 between the routers that forwards no IPv4 fragment, under
# an uplink of 1500 and of 1492: 32 MiB of TCP each way arrive whole (the
# tunnel learns the way's MTU from a router's "fragmentation needed" and
# fits its TCP to it), and the log says so once; the same link without ICMP:
# the log says once what zornfhost sees and what to do, and TCP crosses
# once that is said.
# Then the uplink's MTU goes from 1500 to 1400 and back under a tunnel while
# TCP runs each way: every second of it moves data.
set -euo pipefail
build=${1:?usage: narrow_path_netns_test.sh BUILD_DIR}
NETNS_PREFIX=np
NETNS_DEADLINE=${NETNS_DEADLINE:-300}
source "$(dirname "$0")/netns_common.sh"

MiB32=$((32 << 20))
# The lost share of an iperf3 UDP run's JSON report, in percent.
udp_lost() {  # json-file
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["end"]["sum"]["lost_percent"])' "$1"
}
at_most() {  # what value limit
  awk -v v="$2" -v l="$3" 'BEGIN { exit !(v <= l) }' || fail "$1: $2, more than $3"
  echo "$1: $2"
}

# One routed network with its tunnel, the sinks and the iperf3 server.
bring_up() {  # what uplink-mtu path-mtu [quiet] [nofrag]
  bash "$root/scripts/testnet.sh" routed "$p" "${@:2}"
  ZORNFHOST="$build/host/zornfhost" bash "$root/scripts/testnet.sh" host "$p" 2>"$work/host.log" &
  pids+=($!)
  ip netns exec "$cli" $tools wait-host 10 || fail "zornfhost did not answer ($1)"
  start_gateway
  ip netns exec "$corp" $tools sink 198.51.100.10 7001 >"$work/corpsink.log" 2>&1 &
  pids+=($!)
  ip netns exec "$cli" $tools sink 203.0.113.2 7001 >"$work/clisink.log" 2>&1 &
  pids+=($!)
  ip netns exec "$corp" iperf3 -s -B 198.51.100.10 -p 5201 >"$work/iperf.log" 2>&1 &
  pids+=($!)
  wait_listen "$corp" 7001 5 || fail "no sink behind the gateway ($1)"
  wait_listen "$cli" 7001 5 || fail "no sink on the client ($1)"
  wait_listen "$corp" 5201 5 || fail "no iperf3 server ($1)"
  ip netns exec "$cli" "$build/tests/packetpath/tunnel_driver" --gateway 203.0.113.1 \
    --local 203.0.113.2 --adapter tap0 >"$work/driver.log" 2>&1 &
  pids+=($!)
  wait_for "$work/driver.log" "^connected" 10 || fail "no tunnel ($1)"
}

take_down() {
  signal_children TERM "${pids[@]}"
  wait "${pids[@]}" 2>/dev/null || true
  pids=()
  gateway_pid=
  bash "$root/scripts/testnet.sh" down "$p"
}

# 32 MiB of TCP each way, their digests checked; a stall of 20 s fails.
# No key change half way (the sender's file is not the gateway's control):
# the gateway simulator sends its own once, and one lost on a busy machine
# would stall the stream for a reason this test is not about.
tcp_each_way() {  # what
  ip netns exec "$cli" $tools send 198.51.100.10 7001 $MiB32 "$work/nokeychange" >"$work/send.log" 2>&1 ||
    fail "32 MiB of TCP to the gateway ($1): $(cat "$work/send.log")"
  ip netns exec "$corp" $tools send 203.0.113.2 7001 $MiB32 "$work/nokeychange" >"$work/send.log" 2>&1 ||
    fail "32 MiB of TCP from the gateway ($1): $(cat "$work/send.log")"
}

narrow_way() {  # what uplink-mtu path-mtu [quiet]
  local what=$1 loss
  step "$what" 90
  bring_up "$@"
  ip netns exec "$cli" ping -q -c 3 -i 0.2 -W 2 -s 1400 198.51.100.10 >/dev/null || fail "ping -s 1400 ($what)"
  ip netns exec "$cli" ping -q -c 3 -i 0.2 -W 2 -s 3000 198.51.100.10 >/dev/null || fail "ping -s 3000 ($what)"
  tcp_each_way "$what"
  for size in 1400 4000; do
    ip netns exec "$cli" iperf3 -c 198.51.100.10 -p 5201 -u -b 20M -l $size -t 3 -J >"$work/udp.json" 2>>"$work/iperf-client.log" ||
      fail "UDP of $size bytes to the gateway ($what)"
    at_most "UDP of $size bytes lost to the gateway, % ($what)" "$(udp_lost "$work/udp.json")" 5
  done
  ip netns exec "$cli" iperf3 -c 198.51.100.10 -p 5201 -u -b 20M -l 1400 -t 3 -R -J >"$work/udp.json" 2>>"$work/iperf-client.log" ||
    fail "UDP of 1400 bytes from the gateway ($what)"
  at_most "UDP of 1400 bytes lost from the gateway, % ($what)" "$(udp_lost "$work/udp.json")" 5
  grep -q "bound with MTU $(($2 < 1500 ? $2 : 1500))" "$work/host.log" ||
    fail "zornfhost's bound MTU ($what): $(grep MTU "$work/host.log")"
  take_down
}

narrow_way "uplink 1492" 1492 1500
narrow_way "uplink 1280" 1280 1500
narrow_way "1280 between the routers" 1500 1280
narrow_way "1280 between the routers, no ICMP" 1500 1280 quiet

# The lines of zornfhost's log that match, counted.
said() {  # pattern
  grep -c "$1" "$work/host.log" || true
}

# A link of 1400 between the routers that forwards no fragment; its router
# says "fragmentation needed".
no_fragments() {  # what uplink-mtu
  step "$1" 60
  bring_up "$1" "$2" 1400 nofrag
  wait_for "$work/host.log" "carries datagrams of 1400 bytes at most" 5 ||
    fail "no word of the way's MTU ($1): $(grep ZORNFFLT "$work/host.log")"
  tcp_each_way "$1"
  expect_eq "lines about the way ($1)" "$(said "the way to the gateway")" 1
  take_down
}
no_fragments "1400 without fragments, uplink 1500" 1500
no_fragments "1400 without fragments, uplink 1492" 1492

# The same link, and no ICMP either: found by probes alone, said once.
step "1400 without fragments or ICMP" 90
bring_up "no fragments, no ICMP" 1500 1400 quiet nofrag
wait_for "$work/host.log" "drops IPv4 fragments and ICMP" 40 ||
  fail "no word of a way without fragments or ICMP: $(grep ZORNFFLT "$work/host.log")"
grep "drops IPv4 fragments and ICMP" "$work/host.log" | grep -q "An MTU of 13[0-9][0-9] on tap0" ||
  fail "no TAP MTU said: $(grep "the way to the gateway" "$work/host.log")"
tcp_each_way "no fragments, no ICMP"
expect_eq "lines about the way (no fragments, no ICMP)" "$(said "the way to the gateway")" 1
take_down

# The uplink's MTU changes under a running tunnel (both ends of its link, as
# a renegotiated link does): TCP each way moves data in every second.
step "the uplink's MTU changing under TCP" 60
bring_up "MTU change" 1500 1500
ip netns exec "$cli" iperf3 -c 198.51.100.10 -p 5201 --bidir -t 8 -i 1 -J >"$work/tcp.json" &
iperf=$!
pids+=($iperf)
sleep 2.5
ip -n "$cli" link set wire0 mtu 1400
ip -n "${p}ra" link set ra0 mtu 1400
sleep 3
ip -n "$cli" link set wire0 mtu 1500
ip -n "${p}ra" link set ra0 mtu 1500
reap "$iperf" || fail "TCP across the MTU change: $(tail -5 "$work/tcp.json")"
still=$(python3 -c '
import json, sys
ivs = json.load(open(sys.argv[1]))["intervals"]
print(" ".join("%d:%d/%d" % (i, iv["sum"]["bytes"], iv["sum_bidir_reverse"]["bytes"])
               for i, iv in enumerate(ivs) if not iv["sum"]["bytes"] or not iv["sum_bidir_reverse"]["bytes"]))
' "$work/tcp.json")
expect_eq "the seconds in which TCP stood still (second:to/from)" "$still" ""
grep -q "MTU 1400" "$work/host.log" || fail "zornfhost did not follow the uplink to 1400: $(grep MTU "$work/host.log")"
take_down
echo "narrow way: ok"
