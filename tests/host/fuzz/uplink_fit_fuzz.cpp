// libFuzzer target: frames of the local stack (whose bytes and virtio-net
// header any local program can choose) above the uplink's MTU, fitted to it
// (host/uplink_fit.h). Input: the uplink's MTU (u16, from 68 on), then
// frames, each a virtio-net header (10 bytes), a chunk (the frame) and a
// byte of milliseconds that pass before it. What leaves fits the uplink: the
// fragments of a frame cut carry its payload whole, in place, each within
// the MTU with a right header checksum; a run whose segment size was lowered
// has segments that fit; the stack is told with a well-formed message.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "host/uplink_fit.h"
#include "offload/checksum.h"
#include "offload/vnet_header.h"
#include "tests/common/fuzz_support.h"
#include "tests/packetpath/frames.h"

namespace {

using zor::fuzz::Bytes;
using zor::offload::FrameBytes;
using zor::offload::VnetHeader;
using zornfhost::UplinkFit;

constexpr uint32_t kLeastMtu = 68;

uint16_t Sum(const uint8_t *p, size_t n) { return zor::offload::checksum_fold(zor::offload::checksum_add(0, p, n)); }

void Check(bool ok) {
  if (!ok) abort();
}

void CheckCut(const uint8_t *frame, size_t len, uint32_t mtu, const std::vector<FrameBytes> &pieces) {
  const uint8_t *ip = frame + 14;
  const size_t ihl = (ip[0] & 15) * 4u;
  const uint16_t frag = load_be16(ip + 6);
  size_t at = (frag & 0x1FFF) * 8u;
  Bytes payload;
  Check(!pieces.empty());
  for (size_t k = 0; k < pieces.size(); k++) {
    const FrameBytes &f = pieces[k];
    const uint8_t *pip = f.data + 14;
    const size_t phl = (pip[0] & 15) * 4u;
    const uint16_t pfrag = load_be16(pip + 6);
    Check(f.len <= 14 + mtu && f.len > 14 + phl && load_be16(pip + 2) + 14u == f.len);
    Check(Sum(pip, phl) == 0);
    Check((pfrag & 0x1FFF) * 8u == at);
    Check((pfrag & 0x4000) == (frag & 0x4000));
    Check((pfrag & 0x2000) == (k + 1 < pieces.size() ? 0x2000 : (frag & 0x2000)));
    payload.insert(payload.end(), pip + phl, f.data + f.len);
    at += f.len - 14 - phl;
  }
  Check(payload == Bytes(ip + ihl, frame + len));
}

void CheckTold(const FrameBytes &t, uint32_t mtu) {
  Check(t.len > 14 + 28 && t.len <= 14 + UplinkFit::kTellMost);
  const uint8_t *ip = t.data + 14;
  Check(Sum(ip, 20) == 0 && load_be16(ip + 2) + 14u == t.len);
  const uint8_t *icmp = ip + 20;
  Check(icmp[0] == 3 && icmp[1] == 4 && load_be16(icmp + 6) == mtu);
  Check(Sum(icmp, t.len - 34) == 0);
}

Bytes Input(uint16_t mtu, const std::vector<std::pair<VnetHeader, Bytes>> &frames) {
  Bytes in;
  zor::fuzz::PutU16(in, mtu);
  for (const auto &[v, f] : frames) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
    in.insert(in.end(), p, p + sizeof v);
    zor::fuzz::PutChunk(in, f);
    in.push_back(1);
  }
  return in;
}

// UDP of 1500 bytes with DF and without, of 3000 in two fragments, and a
// run of TCP segments, for an uplink of 1492.
zor::fuzz::Seeds MakeSeeds() {
  pp::Ip ip;
  ip.dst = pp::kGatewayIp;
  auto udp = [&](size_t n, uint16_t frag) {
    ip.frag = frag;
    ip.proto = 17;
    return pp::FromClient(ip, pp::Udp(40001, 7002, Bytes(n, 0x5A)));
  };
  Bytes whole = udp(2972, 0x2000);
  pp::Tcp t;
  t.flags = 0x10;
  t.payload = Bytes(8000, 0xA5);
  ip.frag = 0x4000;
  ip.proto = 6;
  const Bytes run = pp::FromClient(ip, pp::TcpSegment(t));
  VnetHeader tso{};
  tso.gso_type = zor::offload::kVnetGsoTcpv4;
  tso.gso_size = 1460;
  return {{"udp-df-and-not", Input(1492, {{{}, udp(1472, 0x4000)}, {{}, udp(1472, 0)}})},
          {"udp-fragment", Input(1492, {{{}, whole}})},
          {"tcp-run", Input(1492, {{tso, run}})}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  zor::fuzz::WriteSeedsIfAsked(MakeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static UplinkFit fit;
  static UplinkFit::Clock::time_point now{};
  zor::fuzz::Input in(data, size);
  const uint32_t mtu = std::max<uint32_t>(in.U16(), kLeastMtu);
  while (!in.empty()) {
    VnetHeader v;
    uint8_t *p = reinterpret_cast<uint8_t *>(&v);
    for (size_t i = 0; i < sizeof v; i++) p[i] = in.Byte();
    const Bytes chunk = in.Chunk();
    now += std::chrono::milliseconds(in.Byte());
    const auto frame = zor::fuzz::ExactCopy(chunk.data(), chunk.size());
    if (UplinkFit::Fits(chunk.size(), mtu)) continue;
    VnetHeader after = v;
    switch (fit.Take(&after, frame.get(), chunk.size(), mtu, now)) {
      case UplinkFit::Fit::kWhole:
        if (after.gso_size != v.gso_size) {
          const uint8_t *ip = frame.get() + 14;
          Check((ip[0] & 15) * 4u + (ip[(ip[0] & 15) * 4u + 12] >> 4) * 4u + after.gso_size == mtu);
        }
        break;
      case UplinkFit::Fit::kCut: CheckCut(frame.get(), chunk.size(), mtu, fit.pieces()); break;
      case UplinkFit::Fit::kTold: CheckTold(fit.tell(), mtu); break;
      case UplinkFit::Fit::kDropped: break;
    }
  }
  return 0;
}
