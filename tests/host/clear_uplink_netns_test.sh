#!/bin/bash
# Clear traffic under an uplink narrower than its TAP: the routed test
# network with the uplink's link at 1492 (the routers beyond it at 1500) and
# the TAP at 1500. What the filter lets pass from the local stack leaves
# fitted to the uplink, as a router between the two links would fit it:
# datagrams of 1500 bytes without DF in fragments, with DF told of by an ICMP
# "fragmentation needed" naming 1492 that the stack's path MTU cache takes
# (ping, then TCP whose full segments the TAP hands over one by one), UDP of
# 3000 bytes whole, and the handshake of a tunnel that solvarind brings up
# with a certificate profile whose SYN request takes 1500 bytes (and one that
# the stack cuts itself).
set -euo pipefail
NETNS_PREFIX=cu
NETNS_DEADLINE=200  # below the time-out in ctest
source "$(dirname "$0")/../core/solvarind_test_env.sh"

# Certificate material of N bytes for push 58, in hex: with it the SYN
# request of a certificate profile is 109 + N bytes.
material() {  # bytes
  head -c "$1" /dev/zero | tr '\0' '\253' | od -An -v -tx1 | tr -d ' \n'
}
# The path MTU the client's stack keeps for the gateway's address ("" none).
cached_mtu() {
  ip -n "$cli" route get 203.0.113.1 | sed -nE 's/.* mtu ([0-9]+).*/\1/p'
}
forget_mtu() { ip -n "$cli" route flush cache; }

step "the network"
bash "$root/scripts/testnet.sh" routed "$p" 1492 1500
: >"$work/host.log"
start_host
ip netns exec "$cli" $tools wait-host 10 || fail "zornfhost did not answer"
grep -q "tap0 bound with MTU 1492, the uplink wire0's (the TAP's is 1500)" "$work/host.log" || fail "the bound MTU"

step "datagrams of 1500 bytes"
ip netns exec "$cli" ping -q -c 3 -i 0.2 -W 2 -M dont -s 1472 203.0.113.1 >/dev/null || fail "ping -M dont -s 1472"
expect_eq "the path MTU cached after pings without DF" "$(cached_mtu)" ""
ip netns exec "$cli" ping -c 1 -W 2 -M do -s 1472 203.0.113.1 >"$work/ping-do.log" 2>&1 || true
grep -q "From 203.0.113.1 icmp_seq=1 Frag needed and DF set (mtu = 1492)" "$work/ping-do.log" || fail "ping -M do -s 1472 was not told"
expect_eq "the path MTU cached" "$(cached_mtu)" 1492
ip netns exec "$cli" ping -q -c 3 -i 0.2 -W 2 -M do -s 1464 203.0.113.1 >/dev/null || fail "ping -M do at the uplink's MTU"
ip netns exec "$gw" $tools udp-echo 203.0.113.1 7002 >"$work/echo.log" 2>&1 &
pids+=($!)
sleep 0.5
ip netns exec "$cli" $tools udp-check 203.0.113.1 7002 3 3000 >"$work/udp.log" || fail "UDP of 3000 bytes"

step "TCP"
ip netns exec "$gw" $tools sink 203.0.113.1 7001 >"$work/sink.log" 2>&1 &
pids+=($!)
wait_listen "$gw" 7001 5 || fail "no sink at the gateway's address"
forget_mtu
ip netns exec "$cli" ethtool -K tap0 tso off >/dev/null
ip netns exec "$cli" $tools send 203.0.113.1 7001 $((4 << 20)) "$work/nokeychange" >"$work/send.log" 2>&1 || fail "TCP in full segments one by one"
expect_eq "the path MTU cached after TCP in full segments" "$(cached_mtu)" 1492
forget_mtu
ip netns exec "$cli" ethtool -K tap0 tso on >/dev/null
ip netns exec "$cli" $tools send 203.0.113.1 7001 $((4 << 20)) "$work/nokeychange" >"$work/send.log" 2>&1 || fail "TCP in merged segments"
expect_eq "the path MTU cached after TCP in merged segments" "$(cached_mtu)" 1492

step "a certificate profile's handshake of 1500 bytes" 60
forget_mtu
start_gateway
daemon_start "$build" "$inst" "$cli" || fail "solvarind did not start"
ln -s "$inst/log/SrvLog.csv" "$work/srvlog.log"  # shown with the other logs on failure
cli_start cert --gateway 203.0.113.1 --profile-type 0 --tunnel-group sales --sign-answer "$(material 1363)" || fail "the client did not register"
expect_eq "connect with a SYN request of 1472 bytes" "$(connect_outcome cert 20)" "0 0"
grep -q "gwsim: 1472 bytes in, 1 datagrams out" "$work/gwsim.log" || fail "the gateway did not get the SYN request"
ip netns exec "$cli" ping -q -c 3 -i 0.2 -W 2 198.51.100.10 >/dev/null || fail "ping across the tunnel"
ask cert disconnect 6 >/dev/null
cli_stop cert
cli_start large --gateway 203.0.113.1 --profile-type 0 --tunnel-group sales --sign-answer "$(material 2500)" || fail "the client did not register"
expect_eq "connect with a SYN request of 2609 bytes" "$(connect_outcome large 20)" "0 0"
grep -q "gwsim: 2609 bytes in, 1 datagrams out" "$work/gwsim.log" || fail "the gateway did not get the large SYN request"

step "zornfhost's count"
signal_children TERM "$host_pid"
reap "$host_pid" || fail "zornfhost did not end cleanly"
grep -q "frames of the local stack above the uplink wire0's MTU: [1-9][0-9]* cut into fragments, [1-9][0-9]* answered with \"fragmentation needed\", 0 dropped" "$work/host.log" || fail "zornfhost's count"
echo "clear traffic under a narrow uplink: ok"
