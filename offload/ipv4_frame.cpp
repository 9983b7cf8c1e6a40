/*
 * Checks a frame's IPv4 header behind its link header, writing *p only once every check has
 * passed.
 */
#include "offload/ipv4_frame.h"

#include "byte_order.h"

namespace zor::offload {

bool ipv4_of(const FrameBytes &f, Link link, uint8_t proto, size_t l4, Ipv4 *p) {
  const size_t at = static_cast<size_t>(link);
  if (f.len < at + 20 + l4) return false;
  if (link == Link::kEthernet && load_be16(f.data + kEthType) != kEthIpv4) return false;
  const uint8_t *ip = f.data + at;
  size_t ihl = (ip[0] & 0x0F) * 4u;
  if ((ip[0] >> 4) != 4 || ihl < 20 || ip[kIpProto] != proto) return false;
  if (load_be16(ip + kIpFrag) & kMoreFragmentsOrOffset) return false;
  size_t total = load_be16(ip + kIpTotal);
  // Total length must equal the frame's remaining bytes, so padded frames are refused.
  if (total != f.len - at || total < ihl + l4) return false;
  *p = {ip, at, ihl, total};
  return true;
}

}  // namespace zor::offload
