// Frames of the local stack above the uplink's MTU (1492 under a TAP of
// 1500), fitted to it as a router would: cut into fragments without DF,
// told of with an ICMP "fragmentation needed" with DF, merged TCP segments
// passed when they fit and told of or given a smaller segment size when not,
// the rest dropped; the telling and the log at a bounded rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "byte_order.h"
#include "host/uplink_fit.h"
#include "offload/vnet_header.h"
#include "tests/packetpath/frames.h"

namespace zornfhost {
// Outcomes by name in the failures.
void PrintTo(UplinkFit::Fit fit, std::ostream *os) {
  static const char *const kNames[] = {"whole", "cut", "told", "dropped"};
  *os << kNames[static_cast<int>(fit)];
}
}  // namespace zornfhost

namespace {

using pp::Bytes;
using zor::offload::VnetHeader;
using zornfhost::UplinkFit;
using Fit = UplinkFit::Fit;
using namespace std::chrono_literals;

constexpr uint32_t kMtu = 1492;
constexpr uint16_t kDf = 0x4000, kMf = 0x2000;

Bytes Payload(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 13 + i / 255);
  return b;
}

// A frame of the stack: UDP of n data bytes (28 + n bytes of IPv4).
Bytes StackUdp(size_t n, uint16_t frag = 0, uint32_t dst = pp::kGatewayIp, uint32_t src = pp::kClientIp) {
  pp::Ip ip;
  ip.frag = frag;
  ip.dst = dst;
  ip.src = src;
  return pp::Ether(pp::kGatewayMac, pp::kClientMac, 0x0800, pp::Ipv4(ip, pp::Udp(40001, 7002, Payload(n))));
}

Bytes StackIcmp(uint8_t type, size_t n) {
  pp::Ip ip;
  ip.frag = kDf;
  ip.dst = pp::kGatewayIp;
  ip.proto = 1;
  Bytes icmp = pp::IcmpEcho(7, 1, Payload(n));
  icmp[0] = type;
  return pp::Ether(pp::kGatewayMac, pp::kClientMac, 0x0800, pp::Ipv4(ip, icmp));
}

// TCP segments merged as the TAP hands them over (n data bytes, headers of
// 52 bytes with the timestamps option).
Bytes StackTcpRun(size_t n, uint16_t frag) {
  pp::Ip ip;
  ip.frag = frag;
  ip.dst = pp::kGatewayIp;
  ip.proto = 6;
  pp::Tcp t;
  t.flags = 0x10;
  t.options = Bytes(12, 1);
  t.payload = Payload(n);
  return pp::Ether(pp::kGatewayMac, pp::kClientMac, 0x0800, pp::Ipv4(ip, pp::TcpSegment(t)));
}

VnetHeader Merged(uint8_t type, uint16_t size) {
  VnetHeader v{};
  v.gso_type = type;
  v.gso_size = size;
  return v;
}

// The pieces' payloads joined again as a receiver does, in offset order
// from the first piece's, with no gap.
Bytes Joined(const std::vector<zor::offload::FrameBytes> &pieces) {
  Bytes data;
  const uint32_t first = (load_be16(pieces.front().data + 14 + 6) & 0x1FFF) * 8u;
  for (const auto &f : pieces) {
    const uint8_t *ip = f.data + 14;
    EXPECT_EQ((load_be16(ip + 6) & 0x1FFF) * 8u, first + data.size()) << "a gap or an overlap";
    data.insert(data.end(), ip + (ip[0] & 15) * 4, f.data + f.len);
  }
  return data;
}

class UplinkFitTest : public ::testing::Test {
 protected:
  UplinkFitTest() { fit.Name("tap0", "wire0"); }
  Fit Take(const Bytes &frame, VnetHeader vnet = {}) {
    last_vnet = vnet;
    return fit.Take(&last_vnet, frame.data(), frame.size(), kMtu, now);
  }
  UplinkFit fit;
  UplinkFit::Clock::time_point now = UplinkFit::Clock::time_point{} + 1000s;
  VnetHeader last_vnet{};
};

// Only a frame above the uplink's MTU (its Ethernet header aside) is looked at.
TEST_F(UplinkFitTest, OnlyAFrameAboveTheMtuComesHere) {
  EXPECT_TRUE(UplinkFit::Fits(14 + kMtu, kMtu));
  EXPECT_FALSE(UplinkFit::Fits(14 + kMtu + 1, kMtu));
  EXPECT_TRUE(UplinkFit::Fits(65535, 0)) << "an uplink whose MTU is not known yet";
}

TEST_F(UplinkFitTest, EachKindOfFrameAsARouterFitsIt) {
  const Bytes udp1500 = StackUdp(1472);
  auto trailing = [](Bytes f) {
    f.push_back(0);
    return f;
  };
  auto retyped = [](Bytes f, uint16_t type) {
    store_be16(&f[12], type);
    return f;
  };
  auto broadcast = [](Bytes f) {
    std::fill(f.begin(), f.begin() + 6, 0xFF);
    return f;
  };
  struct Case {
    const char *what;
    Bytes frame;
    VnetHeader vnet;
    Fit want;
    size_t pieces;       // kCut
    uint16_t gso_size;   // kWhole: the run's segment size after
  };
  const Case cases[] = {
      {"no DF", udp1500, {}, Fit::kCut, 2, 0},
      {"no DF, 3000 bytes", StackUdp(3000), {}, Fit::kCut, 3, 0},
      {"a first fragment", StackUdp(1472, kMf), {}, Fit::kCut, 2, 0},
      {"a later fragment", StackUdp(1472, kMf | 400), {}, Fit::kCut, 2, 0},
      {"a last fragment", StackUdp(1472, 400), {}, Fit::kCut, 2, 0},
      {"DF", StackUdp(1472, kDf), {}, Fit::kTold, 0, 0},
      {"DF, a first fragment", StackUdp(1472, kDf | kMf), {}, Fit::kTold, 0, 0},
      {"DF, a later fragment", StackUdp(1472, kDf | 400), {}, Fit::kDropped, 0, 0},
      {"DF, an echo request", StackIcmp(8, 1472), {}, Fit::kTold, 0, 0},
      {"DF, an ICMP error", StackIcmp(3, 1472), {}, Fit::kDropped, 0, 0},
      {"DF, to a multicast address", StackUdp(1472, kDf, 0xE00000FBu), {}, Fit::kDropped, 0, 0},
      {"DF, to the limited broadcast", StackUdp(1472, kDf, 0xFFFFFFFFu), {}, Fit::kDropped, 0, 0},
      {"DF, to the link's broadcast", broadcast(StackUdp(1472, kDf)), {}, Fit::kDropped, 0, 0},
      {"DF, from 0.0.0.0", StackUdp(1472, kDf, pp::kGatewayIp, 0), {}, Fit::kDropped, 0, 0},
      {"DF, from loopback", StackUdp(1472, kDf, pp::kGatewayIp, 0x7F000001u), {}, Fit::kDropped, 0, 0},
      {"no IPv4 datagram that fills its frame", trailing(udp1500), {}, Fit::kDropped, 0, 0},
      {"not IPv4", retyped(udp1500, 0x88B5), {}, Fit::kDropped, 0, 0},
      {"802.1Q within the MTU and its tag", retyped(StackUdp(1468), 0x8100), {}, Fit::kWhole, 0, 0},
      {"802.1Q above it", retyped(udp1500, 0x8100), {}, Fit::kDropped, 0, 0},
      {"merged TCP whose segments fit", StackTcpRun(20000, kDf), Merged(1, 1440), Fit::kWhole, 0, 1440},
      {"merged TCP whose segments do not fit, DF", StackTcpRun(20000, kDf), Merged(1, 1448), Fit::kTold, 0, 1448},
      {"merged TCP with ECN whose segments do not fit, DF", StackTcpRun(20000, kDf), Merged(0x81, 1448), Fit::kTold, 0, 1448},
      {"merged TCP whose segments do not fit, no DF", StackTcpRun(20000, 0), Merged(1, 1448), Fit::kWhole, 0, 1440},
      {"merged UDP", StackUdp(20000), Merged(5, 1472), Fit::kDropped, 0, 1472},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(UplinkFit::Fits(c.frame.size(), kMtu));
    ASSERT_EQ(Take(c.frame, c.vnet), c.want);
    EXPECT_EQ(last_vnet.gso_size, c.gso_size);
    if (c.want == Fit::kCut) {
      const auto &pieces = fit.pieces();
      ASSERT_EQ(pieces.size(), c.pieces);
      for (const auto &f : pieces) {
        EXPECT_LE(f.len, 14 + kMtu);
        EXPECT_TRUE(pp::IpChecksumOk(f.data + 14));
        EXPECT_EQ(Bytes(f.data, f.data + 14), Bytes(c.frame.begin(), c.frame.begin() + 14));
      }
      const uint16_t frag = load_be16(&c.frame[14 + 6]);
      EXPECT_EQ(load_be16(pieces.back().data + 14 + 6) & kMf, frag & kMf) << "the last piece keeps MF";
      EXPECT_EQ((load_be16(pieces.front().data + 14 + 6) & 0x1FFF), frag & 0x1FFF) << "the first piece keeps the offset";
      Bytes data = Joined(pieces);
      EXPECT_EQ(data, Bytes(c.frame.begin() + 34, c.frame.end()));
    }
  }
  EXPECT_EQ(fit.cut(), 5u);
  EXPECT_EQ(fit.told(), 5u);
  EXPECT_EQ(fit.dropped(), 11u);
}

// The ICMP message goes back to the sender from the datagram's destination,
// names the uplink's MTU and quotes the datagram up to 576 bytes in all.
TEST_F(UplinkFitTest, TheStackIsToldTheUplinksMtu) {
  const Bytes frame = StackUdp(1472, kDf);
  ASSERT_EQ(Take(frame), Fit::kTold);
  const auto tell = fit.tell();
  const Bytes t(tell.data, tell.data + tell.len);
  ASSERT_EQ(t.size(), 14u + 576);
  EXPECT_EQ(Bytes(t.begin(), t.begin() + 6), Bytes(frame.begin() + 6, frame.begin() + 12)) << "to the sender's MAC";
  EXPECT_EQ(Bytes(t.begin() + 6, t.begin() + 12), Bytes(frame.begin(), frame.begin() + 6)) << "from the next hop's";
  EXPECT_EQ(load_be16(&t[12]), 0x0800);
  const uint8_t *ip = &t[14];
  EXPECT_TRUE(pp::IpChecksumOk(ip));
  EXPECT_EQ(load_be16(ip + 2), 576);
  EXPECT_EQ(ip[9], 1);
  EXPECT_EQ(load_be32(ip + 12), pp::kGatewayIp) << "from the datagram's destination";
  EXPECT_EQ(load_be32(ip + 16), pp::kClientIp);
  const uint8_t *icmp = ip + 20;
  EXPECT_EQ(icmp[0], 3);
  EXPECT_EQ(icmp[1], 4);
  EXPECT_EQ(load_be16(icmp + 6), kMtu);
  EXPECT_EQ(pp::InetSum(icmp, 576 - 20), 0xFFFF);
  EXPECT_EQ(Bytes(icmp + 8, icmp + 556), Bytes(frame.begin() + 14, frame.begin() + 14 + 548));
}

// At most kTellBurst at once, then kTellPerSecond: the others are dropped.
TEST_F(UplinkFitTest, TheStackIsToldAtABoundedRate) {
  const Bytes frame = StackUdp(1472, kDf);
  auto told = [&](int n) {
    int k = 0;
    for (int i = 0; i < n; i++) k += Take(frame) == Fit::kTold;
    return k;
  };
  EXPECT_EQ(told(UplinkFit::kTellBurst + 5), (int)UplinkFit::kTellBurst);
  now += std::chrono::milliseconds(1000) / UplinkFit::kTellPerSecond;
  EXPECT_EQ(told(5), 1);
  now += 5s;
  EXPECT_EQ(told(UplinkFit::kTellBurst + 5), (int)UplinkFit::kTellBurst) << "no more than a burst after a pause";
  EXPECT_EQ(fit.dropped(), 14u);
}

// A drop is logged at once, the next ones once an interval has passed, with
// their count.
TEST_F(UplinkFitTest, DropsAreLoggedAtABoundedRate) {
  Bytes other = StackUdp(1472);
  store_be16(&other[12], 0x88B5);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 100; i++) Take(other);
  now += UplinkFit::kLogInterval;
  Take(other);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find("zornfhost: tap0: a frame of 1514 bytes from the local stack is above the uplink wire0's MTU of "
                     "1492 and is not IPv4: dropped"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("zornfhost: tap0: 99 more frames of the local stack above the uplink wire0's MTU dropped in 10 s"),
            std::string::npos)
      << log;
}

}  // namespace
