/*
 * Splits a GSO UDP run back into datagrams. udp_run_of checks the frame and its vnet header and
 * records the header offsets, the datagram count and the largest datagram's frame size.
 * put_udp_datagram then builds datagram i from the run's headers and its own payload slice.
 * udp_run_of comes first, and out must hold run.largest bytes.
 */
#include "offload/udp_runs.h"

#include <cstring>

#include "byte_order.h"
#include "offload/checksum.h"
#include "offload/ipv4_frame.h"

namespace zor::offload {

bool udp_run_of(const VnetHeader &vnet, const uint8_t *frame, size_t len, Link link, UdpRun *run) {
  Ipv4 v4;
  if ((vnet.gso_type & ~kVnetGsoEcn) != kVnetGsoUdpL4 || !vnet.gso_size ||
      !ipv4_of({frame, len}, link, kUdp, kUdpHeader, &v4))
    return false;
  const size_t udp = v4.link + v4.ihl;
  if ((vnet.flags & kVnetNeedsCsum) && (vnet.csum_start != udp || vnet.csum_offset != kUdpCsum))
    return false;
  // For example, head 42, payload 3000 and gso_size 1400 give 3 datagrams and largest 1442. An
  // empty payload still counts as one datagram.
  const size_t head = udp + kUdpHeader, payload = len - head;
  *run = {v4.link, udp, head, payload ? (payload + vnet.gso_size - 1) / vnet.gso_size : 1,
          head + (payload < vnet.gso_size ? payload : vnet.gso_size)};
  return true;
}

size_t put_udp_datagram(const VnetHeader &vnet, const UdpRun &run, const uint8_t *frame,
                        size_t len, size_t i, uint8_t *out) {
  const size_t at = run.head + i * vnet.gso_size;
  // The last datagram takes what remains: in the example above, 200 bytes for i = 2.
  const size_t n = len - at < vnet.gso_size ? len - at : vnet.gso_size;
  const size_t size = run.head + n, udplen = kUdpHeader + n;
  std::memcpy(out, frame, run.head);
  std::memcpy(out + run.head, frame + at, n);
  uint8_t *ip = out + run.ip, *udp = out + run.udp;
  const size_t ihl = run.udp - run.ip;
  store_be16(ip + kIpTotal, static_cast<uint16_t>(size - run.ip));
  store_be16(ip + kIpId, static_cast<uint16_t>(load_be16(ip + kIpId) + i));
  store_be16(ip + kIpCsum, 0);
  store_be16(ip + kIpCsum, checksum_fold(checksum_add(0, ip, ihl)));
  uint16_t sum;
  if (vnet.flags & kVnetNeedsCsum) {
    // The run's partial sum holds the run's UDP length: the datagram's
    // takes its place, and the sum is completed over the datagram.
    const uint64_t partial = load_be16(udp + kUdpCsum) +
                             static_cast<uint16_t>(~load_be16(udp + kUdpLen)) + udplen;
    // In one's-complement arithmetic, adding the old length's complement and the new length swaps
    // one for the other in the pseudo-header sum, which is then refolded and stored.
    store_be16(udp + kUdpCsum, static_cast<uint16_t>(~checksum_fold(partial)));
    store_be16(udp + kUdpLen, static_cast<uint16_t>(udplen));
    sum = checksum_fold(checksum_add(0, udp, udplen));
  } else {
    store_be16(udp + kUdpCsum, 0);
    store_be16(udp + kUdpLen, static_cast<uint16_t>(udplen));
    sum = checksum_fold(checksum_add(0, ip + kIpSrc, 8) + kUdp + udplen +
                        checksum_add(0, udp, udplen));
  }
  // A computed checksum of 0 goes as all ones (0 is none).
  store_be16(udp + kUdpCsum, sum ? sum : 0xFFFF);
  return size;
}

}  // namespace zor::offload
