// IPv4 fragments as the gateway's tunnel device hands them over: a frame
// each, virtio-net header first, cut from a whole packet with a 20-byte
// header.
#pragma once
#include <algorithm>
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "offload/vnet_header.h"
#include "tests/packetpath/frames.h"

namespace gwsim {

// The device frame of the fragment of `whole` with payload bytes [off, off + n).
inline pp::Bytes Piece(const pp::Bytes &whole, uint32_t off, uint32_t n) {
  constexpr size_t kVnet = sizeof(zor::offload::VnetHeader);
  const uint32_t payload = (uint32_t)whole.size() - 20;
  pp::Bytes f(kVnet + 20 + n, 0);
  uint8_t *ip = f.data() + kVnet;
  std::memcpy(ip, whole.data(), 20);
  std::memcpy(ip + 20, whole.data() + 20 + off, n);
  store_be16(ip + 2, (uint16_t)(20 + n));
  store_be16(ip + 6, (uint16_t)(off / 8 | (off + n < payload ? 0x2000 : 0)));
  pp::Reseal(ip);
  return f;
}

// The fragments of `whole`, `step` payload bytes each (the last fewer).
inline std::vector<pp::Bytes> Cut(const pp::Bytes &whole, uint32_t step) {
  std::vector<pp::Bytes> out;
  const uint32_t payload = (uint32_t)whole.size() - 20;
  for (uint32_t off = 0; off < payload; off += step)
    out.push_back(Piece(whole, off, std::min(step, payload - off)));
  return out;
}

}  // namespace gwsim
