// Runs of UDP datagrams that a sending stack left merged in one frame
// (virtio-net GSO UDP_L4: one set of headers, then gso_size payload bytes a
// datagram, the last maybe fewer), cut back into their datagrams as the
// kernel cuts them: each gets the run's headers with the identification
// the run's + i, its own lengths and IPv4 header checksum, and its UDP
// checksum completed, from the run's partial sum when the header leaves it
// partial, else computed whole.
#pragma once
#include <cstddef>
#include <cstdint>

#include "offload/coalesce.h"
#include "offload/vnet_header.h"

namespace zor::offload {

struct UdpRun {
  size_t ip, udp;    // where the IPv4 and the UDP header start
  size_t head;       // the link, IPv4 and UDP headers
  size_t datagrams;  // in the run
  size_t largest;    // bytes of the longest datagram's frame
};

// The run that `frame` (len bytes, its link header first) holds behind
// `vnet`; false when the header names no UDP run, or the frame is no
// unfragmented IPv4 UDP packet that fills it, or a partial checksum is not
// the UDP header's.
bool udp_run_of(const VnetHeader &vnet, const uint8_t *frame, size_t len, Link link, UdpRun *run);
// Datagram i (below run.datagrams) of the run into out, which has room for
// run.largest bytes; returns its length.
size_t put_udp_datagram(const VnetHeader &vnet, const UdpRun &run, const uint8_t *frame,
                        size_t len, size_t i, uint8_t *out);

}  // namespace zor::offload
