#include "kernel/filter/path_mtu.h"

#include "byte_order.h"
#include "kernel/filter/adapters.h"
#include "kernel/filter/filter_core.h"
#include "kernel/filter/tunnel_client.h"
#include "kernel/filter/tunnel_control.h"
#include "kernel/filter/tunnel_data.h"
#include "kernel/filter/wire_format.h"

using zor::tunnel::client;

namespace {

// ICMP "destination unreachable, fragmentation needed": the 8-byte header
// (the next hop's MTU in its last two bytes) and the quoted datagram.
constexpr uint8_t kIcmpUnreachable = 3, kIcmpFragNeeded = 4;
constexpr uint32_t kIcmpHead = 8, kIcmpNextHopMtu = 6;
// A router that names no MTU: the datagram sizes common on links, largest
// first; the largest below the probe is the one tried next.
constexpr uint16_t kPlateaus[] = {32000, 17914, 8166, 4352, 2002, 1492, 1006, 508};
// The largest IPv4 datagram a frame of the filter holds behind its
// Ethernet header (a frame's length is 16 bits).
constexpr uint32_t kLargestProbe = 0xFFFF - ETH_HEADER_LEN;

enum Stage : uint8_t {
  kDone,    // no round runs: the next at next_round
  kWhole,   // step 1: from the adapter's MTU down, as routers name sizes
  kPieces,  // step 2: the size lost whole, without DF
  kSearch,  // step 3: no ICMP: the size searched
};

struct Probe {
  uint32_t size;
  uint32_t due;  // the tick by which its answer is due
  uint16_t id;   // its IPv4 identification
  uint8_t df;
  uint8_t flying;
};

struct PathState {
  Stage stage;
  uint32_t top;         // the adapter's MTU the round is for (0: none yet)
  uint32_t mtu;         // what TCP is fitted to (0: the adapter's MTU)
  uint32_t answered;    // the largest size answered in the round (0: none)
  uint32_t lost;        // the smallest size lost whole in the round
  uint32_t named;       // a size a router named, tried next (0: none)
  uint32_t cut_size;    // the size step 2 tried without DF
  uint8_t cut_crosses;  // ... and it crossed
  uint32_t next_round;  // tick
  uint32_t keepalive;   // tick of the last scheduled keep-alive
  uint8_t keepalive_out;
  Probe probe;
};

PathState path;
// The narrow way the log told last: said once, also over sessions.
uint32_t logged;

uint32_t adapter_mtu(void) {
  const FilterAdapter *t = FilterGetVpnAdapter();
  if (!t) return ETH_DEFAULT_MTU;
  if (t->mtu) return t->mtu > IP_MAX_TOTAL_LEN ? IP_MAX_TOTAL_LEN : t->mtu;
  return t->maxframelen - ETH_HEADER_LEN;
}

void start_round(uint32_t top) {
  path.stage = top > ZOR_TUNNEL_MTU_FLOOR ? kWhole : kDone;
  path.top = top;
  path.answered = path.lost = path.named = 0;
  path.cut_crosses = 0;
  path.probe.flying = 0;
  path.next_round = curtick + PATH_MTU_ROUND_TICKS;
}

// The tunnel adapter's name, terminated.
void adapter_name(char out[ADAPTER_NAME_SIZE + 1]) {
  const FilterAdapter *t = FilterGetVpnAdapter();
  CopyStr(out, t ? t->name : "", ADAPTER_NAME_SIZE + 1);
}

// What a round found, once for each size found.
void say(Stage how, uint32_t mtu) {
  if (mtu == logged) return;
  logged = mtu;
  char name[ADAPTER_NAME_SIZE + 1];
  adapter_name(name);
  if (how == kWhole)
    KERN_printk("ZORNFFLT: %s: the way to the gateway carries datagrams of %u bytes at most "
                "(a router said so): the tunnel's TCP is fitted to them\n",
                name, mtu);
  else if (path.cut_crosses)
    KERN_printk("ZORNFFLT: %s: the way to the gateway carries datagrams of %u bytes whole, of "
                "%u bytes only in fragments, and sends no ICMP: the tunnel's TCP is fitted to "
                "%u bytes\n",
                name, mtu, path.cut_size, mtu);
  else
    KERN_printk("ZORNFFLT: %s: the way to the gateway drops IPv4 fragments and ICMP: datagrams "
                "of %u bytes to the gateway are lost on it, whole and in fragments; of %u bytes "
                "they cross. The tunnel's TCP is fitted to %u bytes once a session has found "
                "them (it looks anew each time); packets of other protocols above %u bytes are "
                "lost. An MTU of %u on %s fits TCP from the start of each session\n",
                name, path.cut_size, mtu, mtu, mtu - FilterGetMaxHeaderSize(), mtu, name);
}

// The round ends with nothing learnt: TCP stays fitted as it was.
void end_round(void) {
  path.stage = kDone;
  path.next_round = curtick + PATH_MTU_ROUND_TICKS;
}

// The round ends: TCP is fitted to mtu (the adapter's MTU when it is not
// smaller).
void finish(uint32_t mtu) {
  const Stage how = path.stage;
  end_round();
  path.mtu = mtu < path.top ? mtu : 0;
  if (path.mtu) say(how, path.mtu);
}

void search_step(void) {
  if (path.lost - path.answered <= PATH_MTU_GRAIN) finish(path.answered);
}

// Step 3 from the size lost whole: none below the floor is looked for.
void search(void) {
  path.stage = kSearch;
  if (path.lost <= ZOR_TUNNEL_MTU_FLOOR) end_round();
}

void answered(uint32_t size) {
  switch (path.stage) {
    case kWhole: finish(size); break;
    case kPieces:
      path.cut_crosses = 1;
      search();
      break;
    case kSearch:
      path.answered = size;
      search_step();
      break;
    case kDone: break;
  }
}

void lost(uint32_t size) {
  switch (path.stage) {
    case kWhole:
      path.lost = path.cut_size = size;
      path.named = 0;
      path.stage = kPieces;
      break;
    case kPieces: search(); break;
    case kSearch:
      // Not even the floor is answered: nothing to learn this round.
      if (!path.answered) {
        end_round();
        break;
      }
      path.lost = size;
      search_step();
      break;
    case kDone: break;
  }
}

// A router named mtu for the probe of size bytes.
void named(uint32_t size, uint32_t mtu) {
  if (mtu < ZOR_TUNNEL_MTU_FLOOR) mtu = ZOR_TUNNEL_MTU_FLOOR;
  if (mtu >= size) {
    lost(size);
    return;
  }
  path.lost = size;
  path.named = mtu;
}

// The size of the round's next probe, and whether it carries DF.
uint32_t next_size(uint8_t *df) {
  *df = 1;
  switch (path.stage) {
    case kWhole: return path.named ? path.named : path.top;
    case kPieces: *df = 0; return path.lost;
    case kSearch:
      if (!path.answered) return ZOR_TUNNEL_MTU_FLOOR;
      if (path.named > path.answered && path.named < path.lost) return path.named;
      return (path.answered + path.lost) / 2;
    case kDone: break;
  }
  return 0;
}

void send_probe(void) {
  Probe &p = path.probe;
  p.size = next_size(&p.df);
  if (!p.size || GuardSendProbe(p.size, p.df, &p.id) != 0) return;
  path.named = 0;
  p.due = curtick + PATH_MTU_PROBE_TICKS;
  p.flying = 1;
}

// The quoted datagram (header of qihl bytes, then at least the UDP header)
// is the probe in flight.
bool quotes_probe(const uint8_t *q, uint32_t qihl) {
  const uint8_t *udp = q + qihl;
  const uint16_t frag = load_be16(q + IPH_FRAG);
  return load_be16(q + IPH_TOTAL_LEN) == path.probe.size &&
         load_be16(q + IPH_ID) == path.probe.id &&
         (frag & (IP_DONT_FRAGMENT | IP_MORE_FRAGMENTS | IP_OFFSET_MASK)) == IP_DONT_FRAGMENT &&
         q[IPH_PROTO] == IPPROTO_UDP_NUM && zor::wire::SameBytes(q + IPH_SRC, guard.ownip, 4) &&
         load_be32(q + IPH_DST) == GuardGatewayAddress() &&
         load_be16(udp + UDPH_SPORT) == client.sock_port &&
         load_be16(udp + UDPH_DPORT) == zor::wire::kGatewayPort;
}

// The MTU a router named, or for one that names none the plateau below
// the probe.
uint32_t next_hop_mtu(const uint8_t *icmp, uint32_t size) {
  const uint32_t mtu = load_be16(icmp + kIcmpNextHopMtu);
  if (mtu) return mtu;
  for (uint16_t plateau : kPlateaus)
    if (plateau < size) return plateau;
  return ZOR_TUNNEL_MTU_FLOOR;
}

}  // namespace

extern "C" {

uint32_t PathMtuOfTunnel(void) {
  const uint32_t own = adapter_mtu();
  return path.mtu && path.mtu < own ? path.mtu : own;
}

void PathMtuStartSession(void) { memset(&path, 0, sizeof path); }

void PathMtuTick(void) {
  uint32_t top = adapter_mtu();
  if (top > kLargestProbe) top = kLargestProbe;
  if (path.top != top) start_round(top);
  Probe &p = path.probe;
  if (p.flying) {
    if (curtick < p.due) return;
    p.flying = 0;
    lost(p.size);
  }
  if (path.stage == kDone) {
    if (curtick < path.next_round) return;
    start_round(top);
  }
  if (path.keepalive_out && curtick - path.keepalive < PATH_MTU_PROBE_TICKS) return;
  send_probe();
}

uint32_t PathMtuProbing(void) { return path.probe.flying; }

void PathMtuNoteKeepAlive(void) {
  path.keepalive = curtick;
  path.keepalive_out = 1;
}

void PathMtuNoteAnswer(void) {
  if (!path.probe.flying) return;
  path.probe.flying = 0;
  answered(path.probe.size);
}

uint32_t PathMtuTakeIcmp(const IPPacket *p) {
  const Probe &pr = path.probe;
  if (!pr.flying || !pr.df || p->fragoff || p->mf) return 0;
  const uint8_t *icmp = p->ip + p->ihl;
  const uint32_t len = p->payload;
  if (len < kIcmpHead + IPH_MIN_LEN + UDPH_SIZE || icmp[0] != kIcmpUnreachable ||
      icmp[1] != kIcmpFragNeeded || IPSum(icmp, len, 0) != 0xFFFF)
    return 0;
  const uint8_t *q = icmp + kIcmpHead;
  const uint32_t qihl = IpHeaderLen(q);
  if (IpVersion(q) != IP_VERSION_4 || qihl < IPH_MIN_LEN || kIcmpHead + qihl + UDPH_SIZE > len ||
      !quotes_probe(q, qihl))
    return 0;
  path.probe.flying = 0;
  named(pr.size, next_hop_mtu(icmp, pr.size));
  return 1;
}

}  // extern "C"
