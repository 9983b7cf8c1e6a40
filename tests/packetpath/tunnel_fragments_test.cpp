// Tunnel datagrams above the adapter's MTU (1500): to the gateway they leave
// as IPv4 fragments that the gateway's IP layer joins into the datagram it
// opens; from the gateway, outer fragments are joined before the tunnel
// takes the datagram, in any order; a missing one delivers nothing, an
// overlapping one (a duplicate too) starts the entry afresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "byte_order.h"
#include "kernel/filter/ip_fragments.h"
#include "kernel/filter/ip_helpers.h"
#include "kernel/filter/ip_reassembly.h"
#include "kernel/filter/packet_path.h"
#include "kernel/filter/tunnel_client.h"
#include "tests/packetpath/harness.h"

namespace pp {
namespace {

using gwsim::TunnelPeer;
using zor::tunnel::client;

constexpr uint32_t kMtu = 1500;
// What a datagram adds to its inner packet, whose IPv4 header becomes the
// outer one: the UDP header and the data header.
constexpr uint32_t kWrap = 8 + 26;

Bytes Payload(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(i * 7 + i / 251);
  return b;
}

// A UDP packet of the local stack with n data bytes.
Bytes StackUdp(size_t n, uint16_t frag = 0) {
  Ip ip;
  ip.frag = frag;
  return Ipv4(ip, Udp(40001, 9000, Payload(n)));
}

// What the receiving IP layer does: the fragments' payloads joined behind
// the first one's headers (Ethernet and IPv4), MF and offset cleared.
Bytes Join(std::vector<Bytes> frames) {
  auto offset = [](const Bytes &f) { return (load_be16(&f[14 + 6]) & IP_OFFSET_MASK) * 8u; };
  std::sort(frames.begin(), frames.end(),
            [&](const Bytes &a, const Bytes &b) { return offset(a) < offset(b); });
  const uint32_t ihl = (frames[0][14] & 15) * 4u;
  Bytes whole(frames[0].begin(), frames[0].begin() + 14 + ihl);
  for (const Bytes &f : frames) {
    EXPECT_EQ(offset(f), whole.size() - 14 - ihl) << "a gap or an overlap";
    whole.insert(whole.end(), f.begin() + 14 + (f[14] & 15) * 4, f.end());
  }
  store_be16(&whole[14 + 2], (uint16_t)(whole.size() - 14));
  store_be16(&whole[14 + 6], load_be16(&whole[14 + 6]) & IP_DONT_FRAGMENT);
  Reseal(&whole[14]);
  return whole;
}

class TunnelFragments : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ASSERT_TRUE(h.Connect(GetParam())); }
  Harness h;
};

TEST_P(TunnelFragments, DatagramsAboveTheMtuLeaveAsFragmentsTheGatewayJoins) {
  struct Case {
    const char *what;
    size_t data;       // UDP data bytes of the inner packet
    uint16_t frag;     // its flags word
    size_t frames;     // on the wire
  };
  const Case cases[] = {
      {"exactly the MTU", kMtu - kWrap - 28, 0, 1},
      {"one byte above", kMtu - kWrap - 28 + 1, 0, 2},
      {"a last fragment of an odd length", 3001, 0, 3},
      // A frame of the filter holds 65,535 bytes at most, link header included.
      {"the largest datagram the tunnel carries", 65535 - 14 - kWrap - 28, 0, 45},
      {"DF set: cut, the datagram and its fragments without it", 3000, IP_DONT_FRAGMENT, 3},
  };
  for (const Case &c : cases) {
    const Bytes inner = StackUdp(c.data, c.frag);
    ASSERT_EQ(h.FromStack(Ether(kGatewayMac, kClientMac, 0x0800, inner)), 1u) << c.what;
    std::vector<Sent> sent = h.Drain();
    ASSERT_EQ(sent.size(), c.frames) << c.what;
    std::vector<Bytes> frames;
    for (size_t i = 0; i < sent.size(); i++) {
      const Bytes &f = sent[i].bytes;
      const uint8_t *ip = &f[14];
      EXPECT_TRUE(sent[i].to_network) << c.what;
      EXPECT_TRUE(IpChecksumOk(ip)) << c.what << ", frame " << i;
      EXPECT_EQ(load_be16(ip + 2) + 14u, f.size()) << c.what;
      if (c.frames > 1) {
        EXPECT_LE(f.size(), 14 + kMtu) << c.what << ", frame " << i;
        const bool last = i + 1 == sent.size();
        EXPECT_EQ((load_be16(ip + 6) & IP_MORE_FRAGMENTS) != 0, !last) << c.what << ", frame " << i;
        EXPECT_EQ(load_be16(ip + 6) & IP_DONT_FRAGMENT, 0) << c.what << ", frame " << i;
        EXPECT_TRUE(last || (f.size() - 14 - 20) % 8 == 0) << c.what << ", frame " << i;
      }
      frames.push_back(f);
    }
    const Bytes whole = Join(frames);
    EXPECT_EQ(whole.size(), 14 + kWrap + inner.size()) << c.what;
    EXPECT_TRUE(TransportChecksumOk(&whole[14])) << c.what;
    auto results = h.ToGateway({{true, whole}});
    ASSERT_EQ(results.size(), 1u) << c.what;
    ASSERT_EQ(results[0].kind, TunnelPeer::Kind::kData) << c.what << ": " << results[0].error;
    EXPECT_EQ(load_be16(results[0].inner.data() + 6), 0) << c.what << ", at the gateway";
    EXPECT_EQ(Bytes(results[0].inner.begin() + 20, results[0].inner.end()),
              Bytes(inner.begin() + 20, inner.end()))
        << c.what;
  }
}

// The fragment frames of a datagram's frame, cut every `piece` payload
// bytes, each written over bytes that are not zero.
std::vector<Bytes> Cut(const Bytes &frame, uint32_t piece) {
  std::vector<Bytes> out;
  for (uint32_t off = 0; off < IPFragmentPayload(frame.data()); off += piece) {
    Bytes f(IPFragmentFrameLen(frame.data(), piece, off), 0xEE);
    IPPutFragment(frame.data(), piece, off, f.data());
    out.push_back(f);
  }
  return out;
}

// The frame of a UDP packet of the local stack with n data bytes and these
// IPv4 options (whole words).
Bytes FrameWithOptions(size_t n, const Bytes &options, uint16_t frag = 0) {
  Bytes inner = StackUdp(n, frag);
  inner.insert(inner.begin() + 20, options.begin(), options.end());
  inner[0] = (uint8_t)(0x45 + options.size() / 4);
  store_be16(&inner[2], (uint16_t)inner.size());
  Reseal(inner.data());
  return Ether(kGatewayMac, kClientMac, 0x0800, inner);
}

// Fragments after the first keep only the options marked to be copied
// (kind bit 7), padded to whole words.
TEST(OuterFragments, LaterFragmentsKeepTheCopiedOptionsOnly) {
  // Record route (7, not copied, 7 bytes) and a copied option (0x94, 4 bytes), padded to 12.
  const Bytes frame = FrameWithOptions(4000, {7, 7, 4, 0, 0, 0, 0, 0x94, 4, 0xAB, 0xCD, 0});
  const uint32_t step = IPFragmentStep(frame.data(), (uint32_t)frame.size(), kMtu);
  ASSERT_EQ(step, (kMtu - 32) / 8 * 8);
  const std::vector<Bytes> pieces = Cut(frame, step);
  ASSERT_EQ(pieces.size(), 3u);
  for (size_t i = 0; i < pieces.size(); i++) {
    const Bytes &f = pieces[i];
    EXPECT_TRUE(IpChecksumOk(&f[14]));
    EXPECT_EQ((f[14] & 15) * 4u, i ? 24u : 32u) << "fragment " << i;
    if (i) {
      EXPECT_EQ(Bytes(f.begin() + 34, f.begin() + 38), Bytes({0x94, 4, 0xAB, 0xCD}));
    }
  }
  Bytes whole = Join(pieces);
  EXPECT_EQ(Bytes(whole.begin() + 14 + 32, whole.end()), Bytes(frame.begin() + 14 + 32, frame.end()));
}

// The options a later fragment carries, as the first fragment's header
// lays them out: copied ones only, up to the end of the options or the
// first malformed one, padded with zeros; the DF bit as the datagram has it.
TEST(OuterFragments, LaterFragmentsCopyOptionsAsTheHeaderLaysThemOut) {
  struct Case {
    const char *what;
    Bytes options, later;
  };
  const Case cases[] = {
      {"a copied option that ends the header", {1, 1, 1, 1, 0x94, 4, 0xAB, 0xCD}, {0x94, 4, 0xAB, 0xCD}},
      {"a copied option padded with zeros", {7, 3, 4, 0x95, 3, 0xAB, 0, 0}, {0x95, 3, 0xAB, 0}},
      {"none copied", {7, 7, 4, 0, 0, 0, 0, 0}, {}},
      {"nothing read behind the end of the options", {0x94, 4, 0xAB, 0xCD, 0, 2, 0x95, 2}, {0x94, 4, 0xAB, 0xCD}},
      {"nothing read from a malformed option on", {0x94, 4, 0xAB, 0xCD, 0x95, 1, 0x96, 2}, {0x94, 4, 0xAB, 0xCD}},
      {"nothing read from an option past the header on", {0x94, 4, 0xAB, 0xCD, 0x95, 5, 0, 0}, {0x94, 4, 0xAB, 0xCD}},
  };
  for (const Case &c : cases) {
    for (const uint16_t df : std::initializer_list<uint16_t>{0, IP_DONT_FRAGMENT}) {
      SCOPED_TRACE(std::string(c.what) + (df ? ", DF" : ""));
      const Bytes frame = FrameWithOptions(2000, c.options, df);
      const std::vector<Bytes> pieces = Cut(frame, 1024);
      ASSERT_EQ(pieces.size(), 2u);
      EXPECT_EQ(Bytes(pieces[0].begin() + 14 + 20, pieces[0].begin() + 14 + 28), c.options)
          << "the first fragment keeps every option";
      const Bytes &later = pieces[1];
      const uint32_t ihl = (later[14] & 15) * 4u;
      ASSERT_LE(14 + ihl, later.size());
      EXPECT_EQ(Bytes(later.begin() + 14 + 20, later.begin() + 14 + ihl), c.later);
      EXPECT_TRUE(IpChecksumOk(&later[14]));
      for (const Bytes &f : pieces) EXPECT_EQ(load_be16(&f[14 + 6]) & IP_DONT_FRAGMENT, df);
      const Bytes whole = Join(pieces);
      EXPECT_EQ(Bytes(whole.begin() + 14 + 28, whole.end()), Bytes(frame.begin() + 14 + 28, frame.end()));
    }
  }
}

// A frame is cut only when it holds one IPv4 datagram or fragment that
// fills it, above the MTU; every fragment's payload but the last is the
// largest multiple of 8 bytes the MTU leaves.
TEST(OuterFragments, OnlyADatagramAboveTheMtuIsCut) {
  const Bytes plain = FrameWithOptions(3000, {});  // 3028 bytes of IPv4
  auto changed = [&](void (*change)(Bytes &)) {
    Bytes f = plain;
    change(f);
    return f;
  };
  struct Case {
    const char *what;
    Bytes frame;
    uint32_t mtu, step;
  };
  const Case cases[] = {
      {"above the MTU", plain, 1500, 1480},
      {"room that is no multiple of 8", plain, 1507, 1480},
      {"room for 8 bytes exactly", plain, 28, 8},
      {"room for less than 8 bytes", plain, 27, 0},
      {"at the MTU", plain, 3028, 0},
      {"bytes behind the datagram", changed([](Bytes &f) { f.push_back(0); }), 1500, 0},
      {"the datagram cut short", changed([](Bytes &f) { f.pop_back(); }), 1500, 0},
      {"a first fragment", changed([](Bytes &f) { store_be16(&f[14 + 6], IP_MORE_FRAGMENTS); }), 1500, 1480},
      {"a last fragment", changed([](Bytes &f) { store_be16(&f[14 + 6], 185); }), 1500, 1480},
      {"a fragment that ends at the largest datagram's end",
       changed([](Bytes &f) { store_be16(&f[14 + 6], (65515 - 3008) / 8); }), 1500, 1480},
      {"a fragment that ends past the largest datagram's end",
       changed([](Bytes &f) { store_be16(&f[14 + 6], (65515 - 3008) / 8 + 1); }), 1500, 0},
      {"not IP version 4", changed([](Bytes &f) { f[14] = 0x65; }), 1500, 0},
      {"not IPv4", changed([](Bytes &f) { store_be16(&f[12], 0x86DD); }), 1500, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(IPFragmentStep(c.frame.data(), (uint32_t)c.frame.size(), c.mtu), c.step) << c.what;
}

// A fragment is cut again as a router cuts it: its pieces lie at their
// offsets in the whole datagram, which the receiver joins from the pieces
// of every fragment; only the last piece of the last fragment ends without
// MF. DF stays on every piece.
TEST(OuterFragments, AFragmentIsCutAgainInPlace) {
  for (const uint16_t df : std::initializer_list<uint16_t>{0, IP_DONT_FRAGMENT}) {
    SCOPED_TRACE(df ? "DF" : "no DF");
    const Bytes frame = FrameWithOptions(6000, {0x94, 4, 0xAB, 0xCD}, df);  // a copied option
    std::vector<Bytes> pieces;
    for (const Bytes &fragment : Cut(frame, 2400))
      for (const Bytes &piece : Cut(fragment, 1000)) pieces.push_back(piece);
    ASSERT_EQ(pieces.size(), 8u);
    for (size_t i = 0; i < pieces.size(); i++) {
      const uint16_t frag = load_be16(&pieces[i][14 + 6]);
      EXPECT_EQ((frag & IP_MORE_FRAGMENTS) != 0, i + 1 < pieces.size()) << "piece " << i;
      EXPECT_EQ(frag & IP_DONT_FRAGMENT, df) << "piece " << i;
      EXPECT_TRUE(IpChecksumOk(&pieces[i][14])) << "piece " << i;
      EXPECT_EQ(load_be16(&pieces[i][14 + 2]) + 14u, pieces[i].size()) << "piece " << i;
    }
    const Bytes whole = Join(pieces);
    EXPECT_EQ(whole.size(), frame.size());
    EXPECT_EQ(Bytes(whole.begin() + 14 + 24, whole.end()), Bytes(frame.begin() + 14 + 24, frame.end()));
  }
}

TEST_P(TunnelFragments, OuterFragmentsFromTheGatewayAreJoinedFirst) {
  Ip back;
  back.src = kCorpIp;
  back.dst = kClientIp;
  const Bytes inner = Ipv4(back, Udp(9000, 40001, Payload(16000)));
  // The flow is opened from the local stack first.
  ASSERT_EQ(h.FromStack(FromClient(Ip{}, Udp(40001, 9000, Payload(10)))), 1u);
  h.ToGateway(h.Drain());
  auto datagram = [&] {
    Bytes d = h.gateway().Wrap(inner.data(), inner.size());
    return Cut(h.GatewayFrame(d), 1480);
  };
  auto delivered = [&] {
    std::vector<Sent> up = h.Drain();
    if (up.size() != 1 || up[0].to_network) return false;
    return Bytes(up[0].bytes.begin() + 34, up[0].bytes.end()) == Bytes(inner.begin() + 20, inner.end());
  };
  struct Case {
    const char *what;
    std::vector<int> order;  // fragment indexes offered; -1: a fragment of another, overlapping
    bool whole;
  };
  const Case cases[] = {
      {"in order", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true},
      {"reversed", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, true},
      {"a duplicate overlaps: the entry starts afresh", {0, 1, 2, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       false},
      {"one missing", {0, 1, 2, 3, 4, 6, 7, 8, 9, 10}, false},
      {"an overlap starts afresh", {0, 1, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true},
  };
  for (const Case &c : cases) {
    const std::vector<Bytes> pieces = datagram();
    ASSERT_EQ(pieces.size(), 11u);
    for (int i : c.order) {
      Bytes f = pieces[i < 0 ? 1 : i];
      if (i < 0) {  // the second fragment's bytes at offset 1000, over the first
        store_be16(&f[14 + 6], IP_MORE_FRAGMENTS | 1000 / 8);
        Reseal(&f[14]);
      }
      EXPECT_EQ(h.FromNet(f), 1u) << c.what;
    }
    EXPECT_EQ(delivered(), c.whole) << c.what;
    h.Tick(200);  // what is left waiting expires
    h.Drain();
    EXPECT_EQ(IPReassemblyCount(PORT_NET), 0u) << c.what;
  }
  EXPECT_EQ(client.state, 7);
}

// The host's link monitor changes the adapter's MTU while the stack's
// datagrams leave, as a flapping uplink does: each datagram is cut to the
// one MTU or the other throughout (the drain reads the MTU once for it,
// outside the lock the change takes), and a ThreadSanitizer build sees that
// read and the change's write without a race.
TEST_P(TunnelFragments, DatagramsLeaveCutToOneMtuWhileItFlips) {
  constexpr uint32_t kNarrow = 1400;
  std::atomic<bool> flipping{true};
  std::atomic<uint32_t> flips{0};
  std::thread monitor([&] {
    while (flipping) {
      Zor_DEVN_ChangeMtuAdapter(&h.dev, flips % 2 ? kMtu : kNarrow);
      flips++;
    }
  });
  const auto start = std::chrono::steady_clock::now();
  uint32_t datagrams = 0;
  // Until the MTU flipped often, within a bound for a loaded machine.
  for (; datagrams < 20000 && (datagrams < 1000 || flips < 2000); datagrams++) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) break;
    ASSERT_EQ(h.FromStack(FromClient(Ip{}, Udp(40001, 9000, Payload(3000)))), 1u);
    std::vector<Sent> sent = h.Drain();
    ASSERT_GE(sent.size(), 3u);
    const uint32_t first = (uint32_t)sent[0].bytes.size() - 14;
    ASSERT_TRUE(first == kMtu - (kMtu - 20) % 8 || first == kNarrow - (kNarrow - 20) % 8) << first;
    for (size_t i = 0; i + 1 < sent.size(); i++)
      EXPECT_EQ(sent[i].bytes.size() - 14, first) << "fragment " << i << " of datagram " << datagrams;
    EXPECT_LE(sent.back().bytes.size() - 14, first);
  }
  flipping = false;
  monitor.join();
  EXPECT_GE(flips, 2000u) << "the MTU flipped too seldom to meet the datagrams";
  Zor_DEVN_ChangeMtuAdapter(&h.dev, kMtu);
}

INSTANTIATE_TEST_SUITE_P(Modes, TunnelFragments, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Mgm" : "MacOfb"; });

}  // namespace
}  // namespace pp
