// libFuzzer target: frames from the uplink, each behind the virtio-net
// header the packet socket gave (a sender's merged runs of UDP datagrams
// among them, whose bytes come from the network), through the cutting of
// runs. Input: frames, each a u16 length and its bytes (header first). Every
// frame comes out once, in its order, whole or as its run's datagrams, each
// an IPv4 packet that fills its frame.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "host/uplink_runs.h"
#include "offload/checksum.h"
#include "offload/udp_runs.h"
#include "offload/vnet_header.h"
#include "tests/common/fuzz_support.h"

namespace {

using zor::fuzz::Bytes;
using zor::offload::VnetHeader;
using zornfhost::RingFrame;
using zornfhost::UplinkRuns;

constexpr size_t kVnetLen = sizeof(VnetHeader);

// A frame of three datagrams of 24, 24 and 5 bytes merged, its checksum
// left partial, and a frame alone behind an empty header.
zor::fuzz::Seeds MakeSeeds() {
  Bytes run(kVnetLen + 14 + 28 + 53);
  VnetHeader v{};
  v.flags = zor::offload::kVnetNeedsCsum;
  v.gso_type = zor::offload::kVnetGsoUdpL4;
  v.gso_size = 24;
  v.csum_start = 34;
  v.csum_offset = 6;
  memcpy(run.data(), &v, kVnetLen);
  uint8_t *f = run.data() + kVnetLen, *ip = f + 14;
  store_be16(f + 12, 0x0800);
  ip[0] = 0x45;
  store_be16(ip + 2, 28 + 53);
  ip[8] = 64;
  ip[9] = 17;
  ip[12] = ip[16] = 192;
  ip[13] = ip[17] = 0;
  ip[14] = ip[18] = 2;
  ip[15] = 1;
  ip[19] = 2;
  store_be16(ip + 10, zor::offload::checksum_fold(zor::offload::checksum_add(0, ip, 20)));
  store_be16(ip + 24, 8 + 53);
  Bytes in;
  zor::fuzz::PutChunk(in, run);
  Bytes alone(run);
  memset(alone.data(), 0, kVnetLen);
  zor::fuzz::PutChunk(in, alone);
  return {{"run-and-frame", in}};
}

// The datagrams the frame's run is cut into; 0 for a frame passed whole.
size_t Datagrams(const RingFrame &f) {
  VnetHeader v;
  zor::offload::UdpRun run;
  if (f.len <= kVnetLen) return 0;
  memcpy(&v, f.bytes, kVnetLen);
  if (!zor::offload::udp_run_of(v, f.bytes + kVnetLen, f.len - kVnetLen, zor::offload::Link::kEthernet,
                                &run) ||
      run.datagrams > UplinkRuns::kMostDatagrams ||
      run.datagrams * (kVnetLen + run.largest) > UplinkRuns::kRoom)
    return 0;
  return run.datagrams;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  zor::fuzz::WriteSeedsIfAsked(MakeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static UplinkRuns runs;
  zor::fuzz::Input in(data, size);
  std::vector<Bytes> frames;
  while (!in.empty() && frames.size() < 64) frames.push_back(in.Chunk());
  std::vector<RingFrame> ring;
  for (Bytes &f : frames) ring.push_back({f.data(), f.size()});
  std::vector<RingFrame> out(UplinkRuns::kMostDatagrams);
  for (size_t next = 0; next < ring.size();) {
    size_t j = next, k = 0;
    const size_t n = runs.Cut(ring.data(), ring.size(), &next, out.data(), out.size());
    if (next <= j) abort();
    for (; j < next; j++) {
      const size_t cut = Datagrams(ring[j]);
      if (!cut) {  // passed whole
        if (k >= n || out[k].bytes != ring[j].bytes || out[k].len != ring[j].len) abort();
        k++;
        continue;
      }
      // Its datagrams: each an IPv4 packet that fills its frame.
      for (size_t i = 0; i < cut; i++, k++) {
        if (k >= n || out[k].len < kVnetLen + 14 + 28) abort();
        if (load_be16(out[k].bytes + kVnetLen + 14 + 2) + 14 + kVnetLen != out[k].len) abort();
      }
    }
    if (k != n) abort();
  }
  return 0;
}
