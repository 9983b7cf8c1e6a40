// The gateway simulator joins the fragments its tunnel device hands over
// into the packet it wraps: in any order, a duplicate ignored; a missing
// fragment, an overlap, a packet past 65,535 bytes or an old entry deliver
// nothing; what is not a fragment passes untouched.
#include "tools/gwsim/inner_fragments.h"

#include <gtest/gtest.h>

#include <cstring>

#include "byte_order.h"
#include "offload/vnet_header.h"
#include "tests/gwsim/device_fragments.h"
#include "tests/packetpath/frames.h"
#include "tools/gwsim/tun_device.h"

namespace gwsim {
namespace {

using pp::Bytes;
constexpr size_t kVnet = sizeof(zor::offload::VnetHeader);

Bytes Datagram(size_t n) {
  Bytes data(n);
  for (size_t i = 0; i < n; i++) data[i] = (uint8_t)(i * 13 + i / 256);
  pp::Ip ip;
  ip.src = pp::kCorpIp;
  ip.dst = pp::kClientIp;
  return pp::Ipv4(ip, pp::Udp(9000, 40001, data));
}

// The frames offered in order, with `room` bytes for each (in a buffer that
// has more, whose bytes behind a frame are not zero); what came out, as
// packets, each behind an empty virtio-net header.
std::vector<Bytes> Offer(InnerFragments &j, const std::vector<Bytes> &frames,
                         std::chrono::steady_clock::time_point now = {}, size_t room = kTunFrameRoom) {
  std::vector<Bytes> out;
  std::vector<uint8_t> buf(kTunFrameRoom + 64);
  for (const Bytes &f : frames) {
    std::fill(buf.begin(), buf.end(), 0xEE);
    memcpy(buf.data(), f.data(), f.size());
    size_t n = f.size();
    if (!j.Take(buf.data(), &n, room, now)) continue;
    out.emplace_back(buf.begin() + kVnet, buf.begin() + n);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + kVnet), Bytes(kVnet, 0)) << "an offload left on a packet";
  }
  return out;
}

// The fragment frame f with its IPv4 flags and offset word set to `word`.
Bytes Reflagged(Bytes f, uint16_t word) {
  store_be16(f.data() + kVnet + 6, word);
  pp::Reseal(f.data() + kVnet);
  return f;
}

TEST(InnerFragments, FragmentsAreJoinedIntoTheirPacket) {
  const Bytes whole = Datagram(16000), big = Datagram(65507);
  const std::vector<Bytes> p = Cut(whole, 1480), q = Cut(big, 1480);
  // The largest packet's last fragment with 5 bytes more, past 65,535.
  Bytes past = q.back();
  past.resize(past.size() + 5);
  store_be16(past.data() + kVnet + 2, (uint16_t)(past.size() - kVnet));
  pp::Reseal(past.data() + kVnet);
  // The first fragment with 4 bytes of IPv4 options, and its packet.
  const uint8_t option[4] = {0x94, 4, 0xAB, 0xCD};
  auto withOption = [&](Bytes b, size_t ip) {
    b.insert(b.begin() + ip + 20, option, option + 4);
    b[ip] = 0x46;
    store_be16(&b[ip + 2], (uint16_t)(b.size() - ip));
    pp::Reseal(&b[ip]);
    return b;
  };
  const Bytes optioned = withOption(whole, 0), firstOptioned = withOption(p[0], kVnet);
  // An IPv6 packet, whose next-header and hop-limit bytes read as a fragment's offset.
  Bytes ipv6(kVnet + 40 + 8, 0);
  ipv6[kVnet] = 0x60;
  store_be16(&ipv6[kVnet + 4], 8);
  ipv6[kVnet + 6] = 17;
  ipv6[kVnet + 7] = 64;
  Bytes plain(kVnet, 0);
  plain.insert(plain.end(), whole.begin(), whole.end());
  const Bytes overlap = Reflagged(p[1], 0x2000 | 1000 / 8);
  // The fragments of `whole` from `from` on.
  auto rest = [&](size_t from) { return std::vector<Bytes>(p.begin() + from, p.end()); };
  auto then = [](std::vector<Bytes> a, const std::vector<Bytes> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The last fragment without the last 8 bytes its length counts.
  Bytes cutShort = p[10];
  cutShort.resize(cutShort.size() - 8);
  struct Case {
    const char *what;
    std::vector<Bytes> frames;
    std::vector<Bytes> want;
    size_t room = kTunFrameRoom;
  };
  const Case cases[] = {
      {"in order", p, {whole}},
      {"reversed", {p.rbegin(), p.rend()}, {whole}},
      {"a duplicate", {p[0], p[1], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10]},
       {whole}},
      {"one missing", {p[0], p[1], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10]}, {}},
      {"an overlap", {p[0], overlap, p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10]},
       {}},
      {"the largest UDP datagram", q, {big}},
      {"past 65,535 bytes, in a room that would hold it", then({q.begin(), q.end() - 1}, {past}), {},
       kTunFrameRoom + 64},
      {"the header of the first fragment, options and all, when it comes last",
       then({p.rbegin(), p.rend() - 1}, {firstOptioned}), {optioned}},
      {"not a fragment", {plain}, {whole}},
      {"not IPv4", {ipv6}, {Bytes(ipv6.begin() + kVnet, ipv6.end())}},
      // A fault gives the packet up; the fragments that follow start it afresh.
      {"a fragment past the last", then({p[10], Piece(big, 16008, 8)}, rest(0)), {whole}},
      {"a second last fragment", then({p[10], Reflagged(p[1], 1480 / 8)}, rest(0)), {whole}},
      {"a fragment before the last not of whole 8-byte units", then({Piece(whole, 0, 1484)}, rest(0)),
       {whole}},
      {"the last fragment shorter than its length", then({p.begin(), p.end() - 1}, {cutShort}), {}},
      {"the packet fills the room", p, {whole}, kVnet + whole.size()},
      {"the packet above the room", p, {}, kVnet + whole.size() - 1},
  };
  for (const Case &c : cases) {
    InnerFragments j;
    EXPECT_EQ(Offer(j, c.frames, {}, c.room), c.want) << c.what;
  }
}

TEST(InnerFragments, EntriesAreBoundedInNumberAndLifetime) {
  InnerFragments j;
  using std::chrono::steady_clock;
  const steady_clock::time_point t0{};
  // The fragments of packet `id`.
  auto fragments = [](uint16_t id) {
    Bytes whole = Datagram(3000);
    store_be16(&whole[4], id);
    pp::Reseal(whole.data());
    return std::make_pair(whole, Cut(whole, 1480));
  };
  const uint16_t kNewest = InnerFragments::kMaxEntries + 4;
  for (uint16_t id = 0; id <= kNewest; id++) Offer(j, {fragments(id).second[0]}, t0);
  EXPECT_EQ(j.waiting(), InnerFragments::kMaxEntries) << "the oldest make room";
  const auto [newest, newestPieces] = fragments(kNewest);
  EXPECT_EQ(Offer(j, {newestPieces[1], newestPieces[2]}, t0), std::vector<Bytes>{newest}) << "the newest kept";
  const std::vector<Bytes> oldPieces = fragments(4).second;
  EXPECT_TRUE(Offer(j, {oldPieces[1], oldPieces[2]}, t0).empty()) << "the oldest let go";
  const std::vector<Bytes> p = Cut(Datagram(3000), 1480);
  Offer(j, {p[0], p[1]}, t0 + InnerFragments::kLifetime);
  EXPECT_EQ(j.waiting(), 1u) << "the old entries expired at their lifetime";
  EXPECT_TRUE(Offer(j, {p[2]}, t0 + InnerFragments::kLifetime * 3).empty()) << "its first fragments expired too";
}

// The packet that fragments complete goes on without the offloads their
// frames' virtio-net headers asked for.
TEST(InnerFragments, AJoinedPacketCarriesNoOffload) {
  const Bytes whole = Datagram(16000);
  std::vector<Bytes> p = Cut(whole, 1480);
  zor::offload::VnetHeader v{};
  v.flags = zor::offload::kVnetNeedsCsum;
  v.csum_start = 20;
  v.csum_offset = 6;
  for (Bytes &f : p) memcpy(f.data(), &v, kVnet);
  InnerFragments j;
  EXPECT_EQ(Offer(j, p), std::vector<Bytes>{whole});
}

}  // namespace
}  // namespace gwsim
