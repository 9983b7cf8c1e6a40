/*
 * Decides what becomes of a frame the local stack sends toward the uplink when it may exceed the
 * uplink's MTU. Take checks the Ethernet header and picks a path. A merged TCP run goes to Run,
 * which may shrink its segment size. A plain IPv4 datagram goes to Datagram, which cuts it into
 * fragments held in room_ and listed in pieces_. A datagram with DF goes to Tell, which builds an
 * ICMP fragmentation-needed reply in tell_ under a token bucket. Everything else goes to Drop,
 * which counts the frame and logs under a rate limit. Each Take resets pieces_ and tell_len_, and
 * pieces_ point into room_.
 */
#include "host/uplink_fit.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "byte_order.h"
#include "host/host_log.h"
#include "kernel/filter/ip_fragments.h"
#include "offload/checksum.h"
#include "offload/ipv4_frame.h"

namespace zornfhost {

using zor::offload::FrameBytes;
using zor::offload::VnetHeader;

namespace {

using namespace zor::offload;

// These are byte offsets: the Ethernet source MAC, and the TTL and destination address within the
// IPv4 header. kIpMinLen is the IPv4 header without options.
constexpr size_t kEthSrc = 6, kIpMinLen = 20, kIpTtl = 8, kIpDst = 16;
// 0x8100 is the 802.1Q tag type. The mask keeps the 13 fragment-offset bits of the IPv4
// flags-and-offset field.
constexpr uint16_t kEthVlan = 0x8100, kFragmentOffset = 0x1FFF;
// A frame tagged 802.1Q carries 4 bytes more, which the packet socket takes.
constexpr size_t kVlanTag = 4;
constexpr uint8_t kIcmp = 1;
// The ICMP errors (destination unreachable, source quench, redirect, time
// exceeded, parameter problem), which no ICMP error answers.
constexpr uint8_t kIcmpErrors[] = {3, 4, 5, 11, 12};
// The header of the ICMP message that tells the stack.
constexpr uint8_t kIpVersionIhl = 0x45, kTellTos = 0xC0, kTellTtl = 64;

// ICMP "destination unreachable: fragmentation needed" (RFC 1191): its
// header, then the datagram quoted.
struct __attribute__((packed)) FragNeeded {
  uint8_t type = 3, code = 4;
  uint8_t checksum[2] = {};
  uint8_t unused[2] = {};
  uint8_t next_hop_mtu[2] = {};
};
static_assert(sizeof(FragNeeded) == 8, "the ICMP header is 8 bytes");

uint16_t sum_of(const uint8_t *data, size_t len) { return checksum_fold(checksum_add(0, data, len)); }

// An IPv4 address that names one host: not 0.0.0.0/8, loopback, multicast
// or above (the limited broadcast among them).
bool one_host(const uint8_t *addr) { return addr[0] != 0 && addr[0] != 127 && addr[0] < 224; }

}  // namespace

enum class UplinkFit::Why : uint8_t { kNotIpv4, kNotWhole, kOtherRun, kNoTelling, kTellRate };

// The names appear only in Drop's log lines.
void UplinkFit::Name(const std::string &tap, const std::string &uplink) {
  tap_ = tap;
  uplink_ = uplink;
}

UplinkFit::Fit UplinkFit::Take(VnetHeader *vnet, const uint8_t *frame, size_t len, uint32_t mtu,
                               Clock::time_point now) {
  pieces_.clear();
  tell_len_ = 0;
  // A frame too short for an Ethernet header is dropped as not IPv4.
  if (len < kEthLen) return Drop(Why::kNotIpv4, len, mtu, now);
  const uint16_t type = load_be16(frame + kEthType);
  // A GSO run is judged by its segment size rather than by len, so it is checked before the type.
  if (vnet->gso_type != kVnetGsoNone) return Run(vnet, frame, len, mtu, now);
  // A tagged frame passes when it exceeds the MTU by no more than its header and tag: with an MTU
  // of 1500, up to 1518 bytes. A longer one falls through to the next test and is dropped as not
  // IPv4.
  if (type == kEthVlan && len <= mtu + kEthLen + kVlanTag) return Fit::kWhole;
  if (type != kEthIpv4 || len < kEthLen + kIpMinLen) return Drop(Why::kNotIpv4, len, mtu, now);
  return Datagram(frame, len, mtu, now);
}

UplinkFit::Fit UplinkFit::Datagram(const uint8_t *frame, size_t len, uint32_t mtu, Clock::time_point now) {
  if (load_be16(frame + kEthLen + kIpFrag) & kDontFragment) return Tell(frame, len, mtu, now);
  const uint32_t step = IPFragmentStep(frame, static_cast<uint32_t>(len), mtu);
  // A step of 0 would never advance the loop below, so such a datagram is dropped as kNotWhole.
  if (!step) return Drop(Why::kNotWhole, len, mtu, now);
  const uint32_t payload = IPFragmentPayload(frame);
  room_.clear();
  std::vector<size_t> starts;
  // Each fragment's frame is appended to room_ at a recorded offset. For example, a payload of
  // 3000 bytes with a step of 1480 gives fragments at 0, 1480 and 2960.
  for (uint32_t off = 0; off < payload; off += step) {
    starts.push_back(room_.size());
    room_.resize(room_.size() + IPFragmentFrameLen(frame, step, off));
    IPPutFragment(frame, step, off, room_.data() + starts.back());
  }
  starts.push_back(room_.size());
  // Pointers are taken only after all fragments are written. Resizing room_ may move its bytes,
  // which would leave earlier pointers dangling.
  for (size_t k = 0; k + 1 < starts.size(); k++)
    pieces_.push_back({room_.data() + starts[k], starts[k + 1] - starts[k]});
  cut_++;
  return Fit::kCut;
}

UplinkFit::Fit UplinkFit::Run(VnetHeader *vnet, const uint8_t *frame, size_t len, uint32_t mtu,
                              Clock::time_point now) {
  Ipv4 p;
  if ((vnet->gso_type & ~kVnetGsoEcn) != kVnetGsoTcpv4) return Drop(Why::kOtherRun, len, mtu, now);
  if (!ipv4_of({frame, len}, Link::kEthernet, kTcp, kIpMinLen, &p)) return Drop(Why::kNotWhole, len, mtu, now);
  // The IPv4 header length plus the TCP data offset, which is the top nibble of TCP byte 12,
  // counted in 32-bit words.
  const size_t headers = p.ihl + (p.ip[p.ihl + 12] >> 4) * 4u;
  // Each segment is headers plus gso_size. For example, 20 + 32 + 1448 = 1500 fits an MTU of 1500
  // unchanged.
  if (headers + vnet->gso_size <= mtu) return Fit::kWhole;
  if (load_be16(p.ip + kIpFrag) & kDontFragment) return Tell(frame, len, mtu, now);
  if (mtu <= headers) return Drop(Why::kNotWhole, len, mtu, now);
  // Without DF, the segments are made smaller instead. With an MTU of 1400 and those 52 header
  // bytes, gso_size becomes 1348.
  vnet->gso_size = static_cast<uint16_t>(mtu - headers);
  return Fit::kWhole;
}

UplinkFit::Fit UplinkFit::Tell(const uint8_t *frame, size_t len, uint32_t mtu, Clock::time_point now) {
  const uint8_t *ip = frame + kEthLen;
  const size_t ihl = (ip[0] & 0x0F) * 4u;
  // The header must be IPv4 and at least 20 bytes long, with at least one byte after it, because
  // the ICMP type at ip[ihl] is read next.
  if ((ip[0] >> 4) != 4 || ihl < kIpMinLen || kEthLen + ihl >= len) return Drop(Why::kNotWhole, len, mtu, now);
  const bool icmp_error =
      ip[kIpProto] == kIcmp && std::find(std::begin(kIcmpErrors), std::end(kIcmpErrors), ip[ihl]) != std::end(kIcmpErrors);
  // Bit 0 of the destination MAC marks a group address, and a nonzero fragment offset marks a
  // later fragment. No ICMP error is sent for these, nor for an ICMP error itself.
  if ((frame[0] & 1) || (load_be16(ip + kIpFrag) & kFragmentOffset) || !one_host(ip + kIpSrc) ||
      !one_host(ip + kIpDst) || icmp_error)
    return Drop(Why::kNoTelling, len, mtu, now);
  if (!TellBudget(now)) return Drop(Why::kTellRate, len, mtu, now);
  // The quote starts at the offending IPv4 header. It is cut so the whole reply, with its own
  // 20-byte IP and 8-byte ICMP headers, fits within kTellMost bytes.
  const size_t quote = std::min(len - kEthLen, kTellMost - kIpMinLen - sizeof(FragNeeded));
  uint8_t *out = tell_, *oip = out + kEthLen;
  // The reply goes back to the sender: its destination MAC is the frame's source and its source is
  // the frame's destination. The IP addresses below are swapped the same way.
  std::memcpy(out, frame + kEthSrc, kEthSrc);
  std::memcpy(out + kEthSrc, frame, kEthSrc);
  store_be16(out + kEthType, kEthIpv4);
  // Zeroing leaves the identification, flags, offset and checksum fields at 0, so the checksum is
  // computed over a zero checksum field.
  std::memset(oip, 0, kIpMinLen);
  oip[0] = kIpVersionIhl;
  oip[1] = kTellTos;
  store_be16(oip + kIpTotal, static_cast<uint16_t>(kIpMinLen + sizeof(FragNeeded) + quote));
  oip[kIpTtl] = kTellTtl;
  oip[kIpProto] = kIcmp;
  std::memcpy(oip + kIpSrc, ip + kIpDst, 4);
  std::memcpy(oip + kIpDst, ip + kIpSrc, 4);
  store_be16(oip + kIpCsum, sum_of(oip, kIpMinLen));
  FragNeeded head;
  // The uplink's MTU is announced as the next-hop MTU.
  store_be16(head.next_hop_mtu, static_cast<uint16_t>(mtu));
  uint8_t *icmp = oip + kIpMinLen;
  std::memcpy(icmp, &head, sizeof head);
  std::memcpy(icmp + sizeof head, ip, quote);
  // The ICMP checksum covers the header and the quote, computed while its own field is still zero.
  store_be16(icmp + offsetof(FragNeeded, checksum), sum_of(icmp, sizeof head + quote));
  tell_len_ = kEthLen + kIpMinLen + sizeof head + quote;
  told_++;
  return Fit::kTold;
}

bool UplinkFit::TellBudget(Clock::time_point now) {
  constexpr Clock::duration per = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / kTellPerSecond;
  // When enough time has passed to refill from the current tokens up to kTellBurst, the bucket
  // becomes full and the clock restarts at now.
  if (now - refilled_ >= per * (kTellBurst - tokens_)) {
    tokens_ = kTellBurst;
    refilled_ = now;
  } else {
    const auto n = (now - refilled_) / per;
    tokens_ += static_cast<uint32_t>(n);
    // Only whole periods are credited, and refilled_ moves by those alone, so the remainder
    // carries over. For example, with a 100 ms period and 250 ms elapsed, 2 tokens are added and
    // 50 ms carries over. This branch always leaves tokens_ below kTellBurst.
    refilled_ += n * per;
  }
  if (!tokens_) return false;
  tokens_--;
  return true;
}

UplinkFit::Fit UplinkFit::Drop(Why why, size_t len, uint32_t mtu, Clock::time_point now) {
  dropped_++;
  // First reports the count and seconds that spell_.due returns for drops held back from earlier
  // lines.
  if (const zor::netlink::LogSpell::Due d = spell_.due(now); d.count)
    host_log("zornfhost: %s: %llu more frames of the local stack above the uplink %s's MTU dropped in %lld s",
             tap_.c_str(), static_cast<unsigned long long>(d.count), uplink_.c_str(), d.seconds);
  // When spell_.count gives false, this drop gets no line of its own.
  if (!spell_.count(now)) return Fit::kDropped;
  // Indexed by Why, so these texts must stay in the order of its enumerators.
  static const char *const kWhy[] = {
      "is not IPv4",
      "is no IPv4 datagram that fills its frame",
      "is a run of merged segments that is not TCP over IPv4",
      "has DF, and its sender is not told (a broadcast or multicast, a later fragment or an ICMP error)",
      "has DF, and its sender was told of others just now",
  };
  host_log("zornfhost: %s: a frame of %zu bytes from the local stack is above the uplink %s's MTU of %u and %s: "
           "dropped (such drops are logged at most once in %lld s)",
           tap_.c_str(), len, uplink_.c_str(), mtu, kWhy[static_cast<size_t>(why)],
           static_cast<long long>(kLogInterval.count()));
  return Fit::kDropped;
}

}  // namespace zornfhost
