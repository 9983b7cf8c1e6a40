/*
 * Cuts the UDP runs among the uplink ring's frames into their datagrams. Each datagram is written
 * after the previous one into room_, behind a zeroed virtio-net header; every other frame passes
 * to out as the same pointer. Each call writes room_ from its start again, so the frames one call
 * makes hold only until the next call.
 */
#include "host/uplink_runs.h"

#include <cstring>

#include "offload/udp_runs.h"

namespace zornfhost {
namespace {

using zor::offload::Link;
using zor::offload::UdpRun;
using zor::offload::VnetHeader;

constexpr size_t kVnetLen = sizeof(VnetHeader);

// The run the frame holds, if it is one to cut here.
bool run_to_cut(const RingFrame &f, VnetHeader *vnet, UdpRun *run) {
  // A frame no longer than its header holds no packet and passes as it is.
  if (f.len <= kVnetLen) return false;
  std::memcpy(vnet, f.bytes, kVnetLen);
  return zor::offload::udp_run_of(*vnet, f.bytes + kVnetLen, f.len - kVnetLen, Link::kEthernet,
                                  run) &&
         run->datagrams <= UplinkRuns::kMostDatagrams &&
         run->datagrams * (kVnetLen + run->largest) <= UplinkRuns::kRoom;
}

}  // namespace

size_t UplinkRuns::Cut(const RingFrame *in, size_t count, size_t *next, RingFrame *out,
                       size_t max) {
  size_t n = 0, used = 0;
  for (; *next < count && n < max; ++*next) {
    const RingFrame &f = in[*next];
    VnetHeader vnet;
    UdpRun run;
    if (!run_to_cut(f, &vnet, &run)) {
      out[n++] = f;
      continue;
    }
    // The break comes before ++*next, so *next stays on this run and the next call, with fresh
    // room and all its slots, takes the run whole.
    if (run.datagrams > max - n || run.datagrams * (kVnetLen + run.largest) > kRoom - used) break;
    for (size_t i = 0; i < run.datagrams; i++) {
      uint8_t *at = room_.data() + used;
      std::memset(at, 0, kVnetLen);
      const size_t size = zor::offload::put_udp_datagram(vnet, run, f.bytes + kVnetLen,
                                                         f.len - kVnetLen, i, at + kVnetLen);
      out[n++] = {at, kVnetLen + size};
      used += kVnetLen + size;
    }
  }
  return n;
}

}  // namespace zornfhost
