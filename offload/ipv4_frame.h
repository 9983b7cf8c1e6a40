// An unfragmented IPv4 packet in a frame, as the device offloads read it:
// the header fields they touch and the check that the packet fills its
// frame.
#pragma once
#include <cstddef>
#include <cstdint>

#include "offload/coalesce.h"

namespace zor::offload {

constexpr size_t kEthType = 12;
constexpr uint16_t kEthIpv4 = 0x0800;
constexpr uint8_t kTcp = 6, kUdp = 17;
constexpr uint16_t kDontFragment = 0x4000, kMoreFragmentsOrOffset = 0x3FFF;
// IPv4 header fields.
constexpr size_t kIpTotal = 2, kIpId = 4, kIpFrag = 6, kIpProto = 9, kIpCsum = 10, kIpSrc = 12;
// UDP header fields.
constexpr size_t kUdpLen = 4, kUdpCsum = 6, kUdpHeader = 8;

struct Ipv4 {
  const uint8_t *ip;
  size_t link, ihl, total;
};

// An unfragmented IPv4 packet of `proto` that fills its frame behind the
// link header, with at least `l4` bytes past its header; false for
// anything else.
bool ipv4_of(const FrameBytes &f, Link link, uint8_t proto, size_t l4, Ipv4 *p);

}  // namespace zor::offload
