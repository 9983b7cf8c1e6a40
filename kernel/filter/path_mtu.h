// The way to the gateway: the largest outer datagram that crosses it whole,
// which the tunnel's TCP is fitted to (the MSS clamp of both directions'
// handshakes, which the gateway's side follows, and the cutting of the
// stack's segments). Runs under filter lock 0.
//
// The tunnel's datagrams carry no DF (tunnel_control.h): a way narrower
// than the uplink cuts them and the gateway joins the pieces, also where
// routers send no ICMP. A way that forwards no fragment (some firewalls,
// NATs and load balancers) loses each of them that is larger than it, the
// gateway's as well, and the gateway's are cut before this side could see
// them: TCP across it stands still unless both ends send segments that fit
// it. So the tunnel probes the way, with keep-alives (the gateway answers
// each, and one more or less changes nothing for it) whose IPv4 datagram is
// padded with zeros behind the UDP datagram to the size tried and carries
// DF; the gateway's IP layer reads the UDP datagram alone. One probe is in
// flight at a time, and no scheduled keep-alive beside it, so that the
// gateway's keep-alive answer is the probe's.
//
// A round of probes runs when a session starts, when the tunnel adapter's
// MTU changes and every ten minutes after the last round:
// 1. From the adapter's MTU down, each size a router names in a
//    "fragmentation needed" quoting the probe (its addresses, ports,
//    identification and length: a forged message names no probe and
//    changes nothing), never below ZOR_TUNNEL_MTU_FLOOR. An answer ends the
//    round: the way carries that size.
// 2. A probe lost without a word: the same size again without DF, to tell
//    what the log says: whether fragments cross the way.
// 3. Probes with DF from the floor up, halving the gap between the largest
//    answered and the smallest lost (a size a router names is tried next);
//    TCP is fitted to the largest answered. Where fragments cross too, that
//    spares the routers' cutting and the gateway's joining; where they do
//    not, it is what lets TCP cross at all, and the log says once what was
//    seen and what the TAP's MTU would do. A floor that is not answered
//    either (a way narrower still, or a gateway that answers no keep-alive)
//    ends the round with nothing learnt.
// A probe is lost when no answer comes within PATH_MTU_PROBE_TICKS.
#pragma once
#include "kern_host.h"
#include "kernel/filter/ip_helpers.h"
#include "tunnel_mtu.h"

// How long a probe waits for its answer (2 s), and the gap between the end
// of a round and the next (10 minutes).
constexpr uint32_t PATH_MTU_PROBE_TICKS = 36;
constexpr uint32_t PATH_MTU_ROUND_TICKS = 10909;
// The search of step 3 ends when the gap is this small.
constexpr uint32_t PATH_MTU_GRAIN = 8;

extern "C" {
// The MTU the tunnel's TCP is fitted to: the tunnel adapter's (1500 when
// there is none), lowered to the way's when a round found it narrower.
uint32_t PathMtuOfTunnel(void);
// A new session: what was learnt is forgotten, a round starts.
void PathMtuStartSession(void);
// One tick of a connected session with no key change running: a probe
// that waited long enough is lost; the next one goes when due.
void PathMtuTick(void);
// 1 while a probe waits for its answer.
uint32_t PathMtuProbing(void);
// A scheduled keep-alive left: no probe goes until its answer had time.
void PathMtuNoteKeepAlive(void);
// The gateway answered a keep-alive.
void PathMtuNoteAnswer(void);
// An ICMP packet from the network while connected: 1 when it is a
// "fragmentation needed" quoting the probe in flight (taken: the tunnel
// learns from it), else 0.
uint32_t PathMtuTakeIcmp(const IPPacket *p);
}
