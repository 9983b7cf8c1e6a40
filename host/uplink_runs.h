// Frames from the uplink that a sending stack left merged: runs of UDP
// datagrams (virtio-net GSO UDP_L4) that a sender's segmentation offload
// made and a virtual link handed over whole (a gateway in a local VM or
// container), as no wire does. The filter takes datagrams, and the TAP
// takes no such run: each is cut back into its datagrams
// (offload/udp_runs.h) before the filter sees it. Merged TCP segments pass
// as they are (the filter and the TAP take them).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/packet_ring.h"

namespace zornfhost {

class UplinkRuns {
 public:
  // Room for the datagrams of one call.
  static constexpr size_t kRoom = 1 << 20;
  // A run of more datagrams is left whole (a kernel makes 64 at most).
  static constexpr size_t kMostDatagrams = 256;

  UplinkRuns() : room_(kRoom) {}
  // The frames of in[*next..count) (each behind its virtio-net header) into
  // out (at most `max`), every UDP run cut into its datagrams (behind empty
  // headers: their checksums complete); *next moves past the frames taken.
  // A run is taken whole or left for the next call (max must be at least
  // kMostDatagrams), whose datagrams replace this call's.
  size_t Cut(const RingFrame *in, size_t count, size_t *next, RingFrame *out, size_t max);

 private:
  std::vector<uint8_t> room_;
};

}  // namespace zornfhost
