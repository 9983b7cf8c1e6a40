#!/bin/bash
# The channel between solvarind and zornfhost against another local user
# (uid 1001, tests/netlink/netlink_intruder) in the client namespace:
# while zornfhost is gone, a squatter of its port that answers look-ups as
# the filter does gets no request (no probe, no registration, no init record
# with the RADIUS login and password the user stored); zornfhost started
# while the port is held serves on a port of its own, names the holder and
# publishes the port, and a connect of uid 1000 succeeds; so does one while
# uid 1001 floods forged replies at every netlink port of the namespace;
# 200,000 look-ups from 2 or from 16 sockets that read no replies give a few
# lines of zornfhost's log.
set -euo pipefail
NETNS_PREFIX=fc
NETNS_DEADLINE=280  # below the time-out in ctest
source "$(dirname "$0")/solvarind_test_env.sh"
intruder=$build/tests/netlink/netlink_intruder
profile=(--gateway 203.0.113.1 --profile-type 1 --tunnel-group sales)
default_port=$((0x7A4E0001))

# netlink_intruder as uid 1001 in the client namespace.
as_other() { ip netns exec "$cli" setpriv --reuid=1001 --regid=1001 --clear-groups "$intruder" "$@"; }
count() { grep -c "$2" "$1" || true; }
# Whether the client namespace reaches the host behind the gateway.
tunnel_works() { ip netns exec "$cli" ping -q -c 2 -i 0.2 -W 2 198.51.100.10 >/dev/null; }

start_network
start_gateway
port_file=/run/zornfhost/control-port.$(stat -L -c %i "/run/netns/$cli")
daemon_start "$build" "$inst" "$cli" || fail "solvarind did not start"
ln -s "$inst/log/SrvLog.csv" "$work/srvlog.log"  # shown with the other logs on failure
expect_eq "the port zornfhost publishes" "$(cat "$port_file")" "$default_port"
cli_start owner "${profile[@]}" || fail "the owner did not register"
# The RADIUS login (at 312) and password (at 376) of command 37, which the
# init record of the next connect carries.
credentials=$(printf 'x%.0s' $(seq 292))alice-login$(printf 'y%.0s' $(seq 53))S3cret-password
expect_fields "the credentials stored" "$(ask owner "request 37 0 0 0 $credentials" 37)" "result=0"

# ---- 1. Another user holds zornfhost's port while zornfhost is gone ----
step "1. Another user holds zornfhost's port while zornfhost is gone"
signal_children TERM "$host_pid"
wait_gone "$host_pid" 10 || fail "zornfhost did not end"
[ ! -e "$port_file" ] || fail "zornfhost left its port published"
as_other squat "$default_port" >"$work/squatter.log" &
pids+=($!)
wait_for "$work/squatter.log" "^bound" 10 || fail "the squatter of uid 1001 did not bind"
wait_for "$work/squatter.log" "^lookup from\|^request" 30 || fail "the daemon never asked at the filter's port"
outcome=$(connect_outcome owner 40)
[ "$outcome" != "0 0" ] || fail "a connect without the filter succeeded"
expect_eq "requests the squatter got" "$(count "$work/squatter.log" "^request")" 0

# ---- 2. zornfhost started while the port is held ----
step "2. zornfhost started while the port is held"
start_host
wait_for "$work/host.log" \
  "netlink port 0x7A4E0001 is held by uid 1001 (process [0-9]*, netlink_intrude): serving on port 0x" 10 ||
  fail "zornfhost did not name the holder and serve on a port of its own"
wait_file "$port_file" 5 || fail "zornfhost did not publish its port"
port=$(cat "$port_file")
[ "$port" != "$default_port" ] || fail "zornfhost published the port another user holds"
wait_for "$inst/log/SrvLog.csv" "The filter answers again" 40 || fail "the daemon did not find zornfhost's port"
expect_eq "a connect beside the squatter" "$(connect_outcome owner 30)" "0 0"
tunnel_works || fail "no tunnel after the connect beside the squatter"
expect_eq "requests the squatter got" "$(count "$work/squatter.log" "^request")" 0

# ---- 3. A connect while another user floods forged replies ----
step "3. A connect while another user floods forged replies"
ask owner disconnect 6 >/dev/null
drops=$(count "$inst/log/SrvLog.csv" "not from the filter")
as_other flood 40 >"$work/flood.log" &
flooder=$!
pids+=($flooder)
wait_more "$inst/log/SrvLog.csv" "not from the filter" "$drops" 15 || fail "the daemon dropped no forged datagram"
expect_eq "a connect under the flood" "$(connect_outcome owner 30)" "0 0"
tunnel_works || fail "no tunnel under the flood"
expect_fields "the state under the flood" "$(ask owner "request 1" 1)" "result=7"
signal_children TERM "$flooder"
reap "$flooder" || true
lines=$(($(count "$inst/log/SrvLog.csv" "not from the filter") - drops))
[ "$lines" -le 8 ] || fail "$lines log lines for the forged datagrams"
expect_eq "requests the squatter got" "$(count "$work/squatter.log" "^request")" 0

# ---- 4. Sockets of another user that read no replies ----
# The first failed reply has a line at once, the rest their count within
# 10 s.
step "4. Sockets of another user that read no replies"
failed="reply to port\|could not be sent"
before=$(count "$work/host.log" "$failed")
for sockets in 2 16; do
  timeout 60 ip netns exec "$cli" setpriv --reuid=1001 --regid=1001 --clear-groups "$intruder" mute "$sockets" 200000 "$port" ||
    fail "the mute sender of $sockets sockets did not end"
done
wait_for "$work/host.log" "replies could not be sent in the last" 15 || fail "zornfhost did not count the failed replies"
lines=$(($(count "$work/host.log" "$failed") - before))
[ "$lines" -le 30 ] || fail "$lines log lines for 400,000 replies to mute sockets"
expect_fields "the state after the mute senders" "$(ask owner "request 1" 1)" "result=7"
tunnel_works || fail "no tunnel after the mute senders"
echo "PASS"
