// The frames of the local stack that the filter passes on unchanged
// (verdicts 0 and 2: traffic that is not tunnelled, and the handshake with
// the gateway, which leaves in clear), fitted to the uplink as a router
// between two links of different MTU fits what it forwards. The stack sizes
// them for the TAP's MTU, and the packet socket sends nothing above the
// uplink's: under an uplink narrower than its TAP (PPPoE's 1492 under 1500)
// they would be lost without a word. The filter's own frames never come
// here: it cuts them to the MTU the pair is bound with, the smaller of the
// two (kernel/filter/ip_fragments.h), and its probes of the way to the
// gateway, which carry DF, are never above that MTU.
//
// A frame of the stack above the uplink's MTU (only those come here: a
// frame that fits meets one length compare):
// - IPv4 without DF: cut into IPv4 fragments by the filter's fragmenter (a
//   fragment is cut again), from the frame with its checksum complete.
// - IPv4 with DF: dropped, and the stack gets an ICMP "fragmentation
//   needed" naming the uplink's MTU, so that its path MTU cache learns it
//   (`ping -M do` says so; TCP lowers its segment size and sends again).
//   Its source address is the dropped datagram's destination: zornfhost
//   holds no address on the TAP's link, the stack drops a packet from an
//   address of its own as a martian, and the destination is the address
//   whose path the message is about, one the stack routes through the TAP
//   (its reverse-path check passes). As a router's (RFC 1812), none goes for
//   a datagram to a broadcast or multicast address (link or IPv4), from an
//   address that names no single host, for a fragment but the first or for
//   an ICMP error; at most kTellBurst at once, then kTellPerSecond. A
//   datagram not told of is dropped.
// - A run of TCP segments the stack left merged (virtio-net GSO TCPv4) whose
//   segments fit passes as it is. Segments that do not fit: with DF (as TCP
//   sends them), told of as above; without DF, the run's segment size is
//   lowered to fit, and the uplink's segmentation cuts it.
// - Anything else (not IPv4, an IPv4 datagram that does not fill its frame,
//   a run of another kind): dropped.
// Drops are counted and logged at a bounded rate: the first at once, then at
// most one line per kLogInterval with the count of that interval.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "netlink/log_spell.h"
#include "offload/coalesce.h"
#include "offload/vnet_header.h"

namespace zornfhost {

class UplinkFit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint32_t kTellBurst = 20, kTellPerSecond = 100;
  static constexpr std::chrono::seconds kLogInterval{10};
  // The IPv4 datagram every host takes whole: an ICMP message quotes as
  // much of the dropped datagram as fits in it.
  static constexpr size_t kTellMost = 576;

  enum class Fit : uint8_t {
    kWhole,    // leaves as it is, behind its header (a run's segment size maybe lowered)
    kCut,      // leaves as pieces(), behind empty headers
    kTold,     // dropped; tell() goes up to the stack
    kDropped,  // dropped
  };

  // The frame of `len` bytes (its Ethernet header included) fits an uplink
  // of `mtu` (0: not known yet) as it is.
  static bool Fits(size_t len, uint32_t mtu) { return !mtu || len <= mtu + kEthLen; }

  // The pair's devices, for the log lines.
  void Name(const std::string &tap, const std::string &uplink);
  // A frame of the stack (its checksum complete) behind `vnet`, which Fits()
  // refuses for the uplink's `mtu`.
  Fit Take(zor::offload::VnetHeader *vnet, const uint8_t *frame, size_t len, uint32_t mtu,
           Clock::time_point now);
  // The fragments of the last frame cut, valid until the next Take().
  const std::vector<zor::offload::FrameBytes> &pieces() const { return pieces_; }
  // The ICMP message of the last frame told of, valid until the next Take().
  zor::offload::FrameBytes tell() const { return {tell_, tell_len_}; }

  uint64_t cut() const { return cut_; }
  uint64_t told() const { return told_; }
  uint64_t dropped() const { return dropped_; }

 private:
  static constexpr size_t kEthLen = 14;
  enum class Why : uint8_t;

  Fit Datagram(const uint8_t *frame, size_t len, uint32_t mtu, Clock::time_point now);
  Fit Run(zor::offload::VnetHeader *vnet, const uint8_t *frame, size_t len, uint32_t mtu,
          Clock::time_point now);
  Fit Tell(const uint8_t *frame, size_t len, uint32_t mtu, Clock::time_point now);
  Fit Drop(Why why, size_t len, uint32_t mtu, Clock::time_point now);
  bool TellBudget(Clock::time_point now);

  std::string tap_, uplink_;
  std::vector<uint8_t> room_;
  std::vector<zor::offload::FrameBytes> pieces_;
  uint8_t tell_[kEthLen + kTellMost];
  size_t tell_len_ = 0;
  uint32_t tokens_ = kTellBurst;
  Clock::time_point refilled_{};
  zor::netlink::LogSpell spell_{kLogInterval};
  uint64_t cut_ = 0, told_ = 0, dropped_ = 0;
};

}  // namespace zornfhost
