// The tunnel's probes of the way to the gateway, on ways modelled here:
// each carries datagrams up to its MTU whole, and above it loses them, or
// names its MTU in a "fragmentation needed" (with DF), or cuts them into
// fragments that cross (without DF). The tunnel's TCP is fitted to what a
// round finds; what the gateway gets of a probe is a keep-alive like any
// other; a message that quotes no probe of the tunnel changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "byte_order.h"
#include "kernel/filter/ip_helpers.h"
#include "kernel/filter/path_mtu.h"
#include "kernel/filter/tunnel_control.h"
#include "tests/host/test_host.h"
#include "tests/packetpath/harness.h"

namespace pp {
namespace {

using gwsim::TunnelPeer;

// A router of the way (a documentation address of its own).
constexpr uint32_t kRouterIp = 0xC0000201u;

// One router of a way: it forwards datagrams up to its MTU whole; one with
// DF above it it drops, and says so as asked.
enum class Says { kItsMtu, kNoMtu /* an old router */, kNothing };
struct Hop {
  uint32_t mtu = UINT32_MAX;  // a hop left out of a way passes everything
  Says says = Says::kNothing;
};
struct Way {
  Hop hops[2];     // an array: gcc -O3 warns falsely on a vector in these tables
  bool fragments;  // a datagram without DF above a hop's MTU crosses it cut
};

// A probe as it left: its size and whether it had DF.
struct Probe {
  uint32_t size;
  bool df;
  bool operator==(const Probe &o) const { return size == o.size && df == o.df; }
};

std::ostream &operator<<(std::ostream &os, const Probe &p) {
  return os << p.size << (p.df ? " DF" : " cut");
}

// The "fragmentation needed" a router sends for the frame f, naming mtu; it
// quotes the datagram's header and 8 bytes behind it.
Bytes FragmentationNeeded(const Bytes &f, uint16_t mtu) {
  Bytes icmp(8 + 20 + 8, 0);
  icmp[0] = 3;
  icmp[1] = 4;
  store_be16(&icmp[6], mtu);
  std::copy(f.begin() + 14, f.begin() + 14 + 20 + 8, icmp.begin() + 8);
  Ip ip;
  ip.src = kRouterIp;
  ip.dst = kClientIp;
  ip.proto = 1;
  return FromGateway(ip, icmp);
}

// A probe is a datagram padded behind its UDP datagram.
bool IsProbe(const Sent &s) {
  const uint8_t *ip = s.bytes.data() + 14;
  return load_be16(ip + 2) > 20 + load_be16(ip + 20 + 4);
}

// The frame f for the gateway on the way: the gateway answers it, or a
// router says it is too large, or it is lost.
void Cross(Harness &h, const Way &way, const Sent &s) {
  const uint8_t *ip = s.bytes.data() + 14;
  const uint32_t size = load_be16(ip + 2);
  const bool df = load_be16(ip + 6) & IP_DONT_FRAGMENT;
  for (const Hop &hop : way.hops) {
    if (size <= hop.mtu || (!df && way.fragments)) continue;
    if (df && hop.says != Says::kNothing) {
      const uint16_t named = hop.says == Says::kItsMtu ? (uint16_t)hop.mtu : 0;
      EXPECT_EQ(h.FromNet(FragmentationNeeded(s.bytes, named)), 1u) << "taken";
    }
    return;
  }
  const auto results = h.ToGateway({s});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].kind, TunnelPeer::Kind::kOob) << results[0].error;
  EXPECT_EQ(results[0].code, OOB_KEEPALIVE);
}

// Ticks until no probe went for a while, the way taking each datagram for
// the gateway; returns the probes.
std::vector<Probe> Round(Harness &h, const Way &way) {
  std::vector<Probe> probes;
  for (uint32_t quiet = 0, ticks = 0; quiet < 2 * PATH_MTU_PROBE_TICKS && ticks < 3000; ticks++) {
    h.Tick();
    quiet++;
    for (const Sent &s : h.Drain()) {
      if (IsProbe(s)) {
        const uint8_t *ip = s.bytes.data() + 14;
        probes.push_back({load_be16(ip + 2), (load_be16(ip + 6) & IP_DONT_FRAGMENT) != 0});
        quiet = 0;
      }
      Cross(h, way, s);
    }
  }
  return probes;
}

// What the MSS clamp gives a SYN of the local stack now.
uint32_t ClampedMss(Harness &h) {
  Ip ip;
  ip.proto = 6;
  Tcp t;
  t.options = {2, 4, 0x05, 0xB4};  // MSS 1460
  EXPECT_EQ(h.FromStack(FromClient(ip, TcpSegment(t))), 1u);
  const auto results = h.ToGateway(h.Drain());
  if (results.size() != 1) return 0;
  return load_be16(results[0].inner.data() + 20 + 20 + 2);
}

// The lines the filter logged about the way.
std::vector<std::string> Said() {
  std::vector<std::string> said;
  for (const std::string &line : testhost::state().log)
    if (line.find("the way to the gateway") != std::string::npos) said.push_back(line);
  return said;
}

TEST(WayProbes, ARoundFitsTheTunnelsTcpToTheWay) {
  const Hop names1400 = {1400, Says::kItsMtu};
  struct Case {
    const char *what;
    Way way;
    std::vector<Probe> probes;
    uint32_t mtu;      // what the tunnel's TCP is fitted to
    const char *said;  // part of the line in the log (null: none)
  };
  const Case cases[] = {
      {"a way that carries the adapter's MTU", {{{1500, Says::kItsMtu}}, true}, {{1500, true}},
       1500, nullptr},
      {"narrower, its router names its MTU", {{names1400}, false}, {{1500, true}, {1400, true}},
       1400, "carries datagrams of 1400 bytes at most"},
      {"two routers, each names its MTU", {{names1400, {1280, Says::kItsMtu}}, false},
       {{1500, true}, {1400, true}, {1280, true}}, 1280, "carries datagrams of 1280 bytes at most"},
      {"an old router names none: the plateaus below", {{{1100, Says::kNoMtu}}, false},
       {{1500, true}, {1492, true}, {1006, true}}, 1006, "carries datagrams of 1006 bytes at most"},
      {"a router names less than the floor: nothing below it is looked for",
       {{{300, Says::kItsMtu}}, true}, {{1500, true}, {576, true}, {576, false}}, 1500, nullptr},
      {"no ICMP, fragments cross: searched", {{{1280, Says::kNothing}}, true},
       {{1500, true}, {1500, false}, {576, true}, {1038, true}, {1269, true}, {1384, true},
        {1326, true}, {1297, true}, {1283, true}, {1276, true}},
       1276, "carries datagrams of 1276 bytes whole, of 1500 bytes only in fragments, and sends "
             "no ICMP"},
      {"a router names its MTU, one behind it is narrower, silent, and fragments cross",
       {{names1400, {1280, Says::kNothing}}, true},
       {{1500, true}, {1400, true}, {1400, false}, {576, true}, {988, true}, {1194, true},
        {1297, true}, {1245, true}, {1271, true}, {1284, true}, {1277, true}},
       1277, "carries datagrams of 1277 bytes whole, of 1400 bytes only in fragments"},
      {"neither ICMP nor fragments: searched", {{{1400, Says::kNothing}}, false},
       {{1500, true}, {1500, false}, {576, true}, {1038, true}, {1269, true}, {1384, true},
        {1442, true}, {1413, true}, {1398, true}, {1405, true}},
       1398,
       "drops IPv4 fragments and ICMP: datagrams of 1500 bytes to the gateway are lost on it, "
       "whole and in fragments; of 1398 bytes they cross"},
      {"nothing answered: nothing learnt", {{{0, Says::kNothing}}, false},
       {{1500, true}, {1500, false}, {576, true}}, 1500, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    ASSERT_TRUE(h.Connect());
    EXPECT_EQ(Round(h, c.way), c.probes);
    EXPECT_EQ(PathMtuOfTunnel(), c.mtu);
    EXPECT_EQ(ClampedMss(h), c.mtu - 74) << "the MSS of the tunnel's handshake";
    const std::vector<std::string> said = Said();
    if (!c.said) {
      EXPECT_TRUE(said.empty()) << said[0];
      continue;
    }
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(c.said), std::string::npos) << said[0];
    EXPECT_EQ(said[0].find("ZORNFFLT: wire0: "), 0u) << said[0];
  }
}

class WayProbe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h.Connect()); }
  Harness h;
};

// A "fragmentation needed" that does not quote the probe in flight (another
// datagram, a forger's guess) is not the tunnel's: the stack gets it, and
// the round goes on. What names an MTU not below the probe says nothing.
TEST_F(WayProbe, OnlyAMessageQuotingTheProbeIsTaken) {
  h.Tick();
  const std::vector<Sent> sent = h.Drain();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes &probe = sent[0].bytes;
  struct Case {
    const char *what;
    size_t at;      // the byte of the quoted datagram (from its IPv4 header) changed
    uint8_t xored;  // ... by
  };
  const Case cases[] = {
      {"another identification", 5, 1},  {"another length", 3, 8},
      {"no DF", 6, 0x40},                {"another source", 15, 1},
      {"another destination", 19, 1},    {"another source port", 21, 1},
      {"another destination port", 23, 1}, {"not UDP", 9, 2},
  };
  for (const Case &c : cases) {
    Bytes other = probe;
    other[14 + c.at] ^= c.xored;
    EXPECT_EQ(h.FromNet(FragmentationNeeded(other, 1200)), 0u) << c.what << ": passed on";
  }
  Bytes broken = FragmentationNeeded(probe, 1200);
  broken[14 + 20 + 6] ^= 1;  // the named MTU, the checksum not fixed
  EXPECT_EQ(h.FromNet(broken), 0u) << "a broken checksum: passed on";
  EXPECT_EQ(h.FromNet(FragmentationNeeded(probe, 1500)), 1u) << "no MTU below the probe's";
  EXPECT_EQ(h.FromNet(FragmentationNeeded(probe, 1200)), 0u) << "the probe is no longer in flight";
  EXPECT_EQ(PathMtuOfTunnel(), 1500u);
  EXPECT_TRUE(h.Drain().empty());
}

// The probe is a keep-alive like another for the gateway, in a datagram
// padded with zeros to the size tried.
TEST_F(WayProbe, AProbeIsAPaddedKeepAlive) {
  h.Tick();
  std::vector<Sent> sent = h.Drain();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes &f = sent[0].bytes;
  ASSERT_EQ(f.size(), 14u + 1500);
  const uint8_t *ip = f.data() + 14;
  EXPECT_TRUE(IpChecksumOk(ip));
  EXPECT_EQ(load_be16(ip + 6), IP_DONT_FRAGMENT);
  const uint32_t udp = load_be16(ip + 20 + 4);
  EXPECT_LT(udp, 100u);
  EXPECT_EQ(Bytes(f.begin() + 14 + 20 + udp, f.end()), Bytes(1500 - 20 - udp, 0));
  Bytes whole(ip, ip + 20 + udp);
  store_be16(&whole[2], (uint16_t)whole.size());
  store_be16(&whole[6], 0);
  Reseal(whole.data());
  EXPECT_EQ(Bytes(whole.begin() + 20, whole.end()), Bytes(ip + 20, ip + 20 + udp))
      << "the UDP checksum is the datagram's alone";
  const auto results = h.ToGateway(sent);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].kind, TunnelPeer::Kind::kOob) << results[0].error;
  EXPECT_EQ(results[0].code, OOB_KEEPALIVE);
}

// One probe or keep-alive waits for its answer at a time: no scheduled
// keep-alive goes while a probe waits, nor a probe within the wait after a
// keep-alive. Nothing is answered here.
TEST_F(WayProbe, AProbeAndAKeepAliveNeverWaitTogether) {
  std::vector<std::string> got;
  for (uint32_t tick = 1; tick <= 160; tick++) {
    h.Tick();
    if (tick == 111) {
      ASSERT_EQ(Zor_DEVN_ChangeMtuAdapter(&h.dev, 1400), 0u);
    }
    for (const Sent &s : h.Drain()) {
      const uint8_t *ip = s.bytes.data() + 14;
      std::string what = std::to_string(tick) + ": ";
      if (IsProbe(s))
        what += "probe " + std::to_string(load_be16(ip + 2)) +
                (load_be16(ip + 6) & IP_DONT_FRAGMENT ? " DF" : "");
      else
        what += "keep-alive";
      got.push_back(what);
    }
  }
  const std::vector<std::string> want = {
      "1: probe 1500 DF", "37: probe 1500", "73: probe 576 DF",
      "110: keep-alive",  // due at 90, behind the probe that ends the round
      "146: probe 1400 DF",  // the MTU changed at 111: after the keep-alive's wait
  };
  EXPECT_EQ(got, want);
}

// The adapter's MTU changes: a round at the new one starts on the next tick.
TEST_F(WayProbe, AnMtuChangeStartsARound) {
  const Way way = {{{1450, Says::kItsMtu}}, false};
  EXPECT_EQ(Round(h, way), (std::vector<Probe>{{1500, true}, {1450, true}}));
  ASSERT_EQ(PathMtuOfTunnel(), 1450u);
  ASSERT_EQ(Zor_DEVN_ChangeMtuAdapter(&h.dev, 1300), 0u);
  EXPECT_EQ(PathMtuOfTunnel(), 1300u);
  EXPECT_EQ(Round(h, way), (std::vector<Probe>{{1300, true}}));
  ASSERT_EQ(Zor_DEVN_ChangeMtuAdapter(&h.dev, 1500), 0u);
  EXPECT_EQ(Round(h, way), (std::vector<Probe>{{1500, true}, {1450, true}}));
  EXPECT_EQ(PathMtuOfTunnel(), 1450u);
  EXPECT_EQ(ClampedMss(h), 1450u - 74);
}

}  // namespace
}  // namespace pp
