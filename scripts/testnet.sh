#!/bin/bash
# The test network in namespaces, all named after PREFIX so that runs do not
# collide (documentation address ranges only; nothing outside the namespaces
# is touched):
#
#   PREFIXcli:  tap0 203.0.113.2/24 (stack side) --zornfhost-- wire0 (no address)
#                                                               | veth
#   PREFIXgw:   gw0 203.0.113.1/24, forwarding to gwcorp0 198.51.100.1/24
#                                                               | veth
#   PREFIXcorp: corp0 198.51.100.10/24
#
# The client routes 198.51.100.0/24 through tap0 via 203.0.113.1.
#
# The routed network puts two routers between wire0 and gw0, as a user's way
# to a gateway rarely is one link (proxy ARP on both, so 203.0.113.0/24 stays
# one subnet; each router's own address, 203.0.113.251 and .252, is the
# source of the ICMP errors it sends):
#
#   PREFIXcli: wire0 (MTU UPLINK) | veth | ra0 (MTU UPLINK) PREFIXra ra1 (MTU PATH)
#   | veth | rb1 (MTU PATH) PREFIXrb rb0 | veth | gw0 in PREFIXgw
#
# There, the gateway's link keeps its UDP segmentation offload on, as a
# gateway in a local VM or container has it: runs of datagrams its stack
# merged reach the uplink merged.
#
#   testnet.sh up PREFIX          build the network
#   testnet.sh routed PREFIX UPLINK PATH [quiet] [nofrag]
#                                 build the routed network with those MTUs;
#                                 quiet: the routers send no ICMP at all;
#                                 nofrag: they forward no IPv4 fragment
#   testnet.sh down PREFIX        remove it (also a half-built one)
#   testnet.sh host PREFIX [ARG]  run zornfhost on tap0:wire0 in PREFIXcli
#                                 (foreground; extra arguments are passed on)
#   testnet.sh tunnel PREFIX      once the gateway simulator's TUN device gwtun0
#                                 exists in PREFIXgw: the corporate host's answers
#                                 go into it, and what comes from the uplink in
#                                 clear is refused the corporate network, so that
#                                 only the tunnel reaches it (repeatable)
#   testnet.sh plain-up PREFIX    a plain veth pair for comparison:
#                                 PREFIXpa veth0 192.0.2.1/24 -- PREFIXpb veth0 192.0.2.2/24
set -euo pipefail

usage() {
  cat >&2 <<'EOF'
usage: testnet.sh COMMAND PREFIX [ARG...]   (as root; PREFIX names the namespaces)
  up PREFIX           build the test network: PREFIXcli, PREFIXgw, PREFIXcorp
  routed PREFIX UPLINK PATH [quiet] [nofrag]
                      the same with two routers before the gateway, with those
                      MTUs (quiet: the routers send no ICMP; nofrag: they
                      forward no IPv4 fragment)
  down PREFIX         remove it (also a half-built one)
  host PREFIX [ARG]   run zornfhost on tap0:wire0 in PREFIXcli (foreground; ARG
                      are passed on; ZORNFHOST=PATH for another build's)
  tunnel PREFIX       once the gateway simulator's gwtun0 exists in PREFIXgw:
                      only the tunnel reaches PREFIXcorp
  plain-up PREFIX     a plain veth pair for comparison: PREFIXpa, PREFIXpb
EOF
  exit 2
}
[ $# -ge 2 ] || usage
cmd=$1
p=$2
root=$(cd "$(dirname "$0")/.." && pwd)
cli=${p}cli gw=${p}gw corp=${p}corp

up() {
  ip netns add "$cli"
  ip netns add "$gw"
  ip netns add "$corp"
  for ns in "$cli" "$gw" "$corp"; do ip -n "$ns" link set lo up; done

  ip -n "$cli" link add wire0 type veth peer name gw0 netns "$gw"
  # As on a wire, the gateway's UDP segmentation sends reach the client cut
  # into datagrams.
  ip netns exec "$gw" ethtool -K gw0 tx-udp-segmentation off >/dev/null
  ends
}

# The client's and the gateway's namespaces beyond the link wire0 - gw0,
# and the corporate one.
ends() {
  ip netns exec "$cli" sysctl -qw net.ipv6.conf.wire0.disable_ipv6=1
  ip -n "$cli" link set wire0 up
  ip -n "$cli" tuntap add dev tap0 mode tap vnet_hdr
  ip -n "$cli" addr add 203.0.113.2/24 dev tap0
  ip -n "$cli" link set tap0 up
  ip -n "$cli" route add 198.51.100.0/24 via 203.0.113.1 dev tap0

  ip -n "$gw" addr add 203.0.113.1/24 dev gw0
  # The client's frames reach the gateway through the veth's receive ring
  # (GRO on; UDP GRO forwarding makes the frames of zornfhost's packet
  # socket go that way too): one ring, filled in the order the frames were
  # sent whichever CPU sent them, as a wire delivers them. Without it the
  # veth queues each CPU's frames apart, and those zornfhost's workers send
  # reach the gateway simulator reordered.
  ip netns exec "$gw" ethtool -K gw0 gro on rx-udp-gro-forwarding on >/dev/null
  ip -n "$gw" link set gw0 up
  ip -n "$gw" link add gwcorp0 type veth peer name corp0 netns "$corp"
  ip -n "$gw" addr add 198.51.100.1/24 dev gwcorp0
  ip -n "$gw" link set gwcorp0 up
  ip netns exec "$gw" sysctl -qw net.ipv4.ip_forward=1

  ip -n "$corp" addr add 198.51.100.10/24 dev corp0
  ip -n "$corp" link set corp0 up
  ip -n "$corp" route add default via 198.51.100.1
  in_order gwcorp0 "$gw"
  in_order corp0 "$corp"
}

routed() {  # uplink-mtu path-mtu [quiet] [nofrag]
  local ra=${p}ra rb=${p}rb uplink=$1 path=$2
  shift 2
  ip netns add "$cli"
  ip netns add "$ra"
  ip netns add "$rb"
  ip netns add "$gw"
  ip netns add "$corp"
  for ns in "$cli" "$ra" "$rb" "$gw" "$corp"; do ip -n "$ns" link set lo up; done
  ip -n "$cli" link add wire0 mtu "$uplink" type veth peer name ra0 mtu "$uplink" netns "$ra"
  ip -n "$ra" link add ra1 mtu "$path" type veth peer name rb1 mtu "$path" netns "$rb"
  ip -n "$rb" link add rb0 type veth peer name gw0 netns "$gw"
  router "$ra" 203.0.113.251 ra0 ra1 203.0.113.2 "$@"
  router "$rb" 203.0.113.252 rb0 rb1 203.0.113.1 "$@"
  ends
}

# A router between the client and the gateway: `near` leads to the end at
# `end`, `far` to the rest of 203.0.113.0/24; it answers ARP for the
# addresses beyond the other side at once.
router() {  # ns own-address near far end [quiet] [nofrag]
  ip -n "$1" addr add "$2"/32 dev lo
  for dev in "$3" "$4"; do
    ip netns exec "$1" sysctl -qw net.ipv4.conf."$dev".proxy_arp=1 \
      net.ipv4.neigh."$dev".proxy_delay=0 net.ipv6.conf."$dev".disable_ipv6=1
    ip -n "$1" link set "$dev" up
  done
  ip netns exec "$1" sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0
  ip -n "$1" route add "$5"/32 dev "$3"
  ip -n "$1" route add 203.0.113.0/24 dev "$4"
  local ns=$1 mode
  shift 5
  for mode in "$@"; do
    case $mode in
      # Its own ICMP never leaves (errors it makes are sent through the
      # output hook): a path that filters ICMP.
      quiet) ip netns exec "$ns" nft -f - <<'NFT' ;;
table ip quiet {
  chain out {
    type filter hook output priority 0; policy accept;
    meta l4proto icmp drop
  }
}
NFT
      # No fragment crosses it, whoever cut the datagram (a router cuts
      # what it forwards after its forward hook: the next one drops the
      # pieces), as some firewalls and load balancers do.
      nofrag) ip netns exec "$ns" nft -f - <<'NFT' ;;
table ip nofrag {
  chain forward {
    type filter hook forward priority 0; policy accept;
    ip frag-off & 0x3fff != 0 drop
  }
}
NFT
      *) echo "testnet.sh: unknown router mode $mode" >&2; exit 2 ;;
    esac
  done
}

# A veth queues the packets sent from each CPU apart, and the CPUs take
# their queues in turn: one flow sent from several CPUs (a TCP sender's
# application and its ACK handling) arrives reordered, and the sender's
# spurious retransmits count as retransmits of whatever path is measured.
# On the corporate side each flow received is steered to one CPU, so that,
# as on a wire, it arrives in the order it was sent. Not so between the
# client and the gateway (see gw0 above): there the tunnel is one UDP flow
# sent in bursts of many datagrams, more than one CPU's backlog (1000
# packets) holds when all of them go to it.
in_order() {  # device namespace
  local cpus
  cpus=$(nproc)
  [ "$cpus" -le 32 ] || cpus=32
  ip netns exec "$2" sh -c "printf %x $(((1 << cpus) - 1)) >/sys/class/net/$1/queues/rx-0/rps_cpus"
}

# A policy rule of the gateway namespace, added once.
gateway_rule() {  # selector and action
  ip -n "$gw" rule del "$@" 2>/dev/null || true
  ip -n "$gw" rule add "$@"
}

tunnel() {
  ip -n "$gw" link set gwtun0 up
  ip netns exec "$gw" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.gwtun0.rp_filter=0
  ip -n "$gw" route replace default dev gwtun0 table 87
  gateway_rule iif gwcorp0 table 87
  gateway_rule iif gw0 to 198.51.100.0/24 prohibit
}

plain_up() {
  ip netns add "${p}pa"
  ip netns add "${p}pb"
  ip -n "${p}pa" link add veth0 type veth peer name veth0 netns "${p}pb"
  ip -n "${p}pa" addr add 192.0.2.1/24 dev veth0
  ip -n "${p}pb" addr add 192.0.2.2/24 dev veth0
  for ns in "${p}pa" "${p}pb"; do
    ip -n "$ns" link set lo up
    ip -n "$ns" link set veth0 up
  done
}

down() {
  for ns in "$cli" "$gw" "$corp" "${p}pa" "${p}pb" "${p}ra" "${p}rb"; do
    if ip netns pids "$ns" >/dev/null 2>&1; then
      for pid in $(ip netns pids "$ns"); do kill "$pid" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
}

case $cmd in
  up) up ;;
  routed)
    [ $# -ge 4 ] || usage
    shift 2
    routed "$@"
    ;;
  down) down ;;
  plain-up) plain_up ;;
  tunnel) tunnel ;;
  host)
    shift 2
    exec ip netns exec "$cli" "${ZORNFHOST:-$root/build/host/zornfhost}" --adapter tap0:wire0 "$@"
    ;;
  *) echo "testnet.sh: unknown command $cmd" >&2; usage ;;
esac
