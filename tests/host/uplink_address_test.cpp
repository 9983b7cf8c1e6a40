// An uplink's IPv4 addresses as the link monitor and zornfhost's start read
// them from rtnetlink (only the uplink's, only IPv4, its own address on a
// point-to-point link, nothing past the datagram), the start's refusal of an
// uplink that holds one, the lines an address given to a served uplink logs
// (once each, bounded), and the line of a bound MTU below what the tunnel
// works with.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "host/adapter_pairs.h"
#include "host/uplink_address.h"
#include "tests/host/link_messages.h"

namespace {

using namespace linktest;
using zornfhost::Ipv4Address;

uint32_t ip(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

std::vector<std::string> texts(const std::vector<Ipv4Address> &found) {
  std::vector<std::string> out;
  for (const Ipv4Address &a : found) out.push_back(zornfhost::address_text(a));
  return out;
}

TEST(UplinkAddress, ReadsTheUplinksIpv4AddressesOfTheDatagramOnly) {
  constexpr int kUplink = 4;
  const Bytes own = AddressMessage(RTM_NEWADDR, kUplink, AF_INET, 24,
                                   {{IFA_ADDRESS, ip("192.0.2.2")}, {IFA_LOCAL, ip("192.0.2.2")}});
  const Bytes cut = Bytes(own.begin(), own.end() - 4);
  struct Case {
    const char *name;
    Bytes datagram;
    std::vector<std::string> expected;
  } cases[] = {
      {"an address", own, {"192.0.2.2/24"}},
      {"two, in order", Joined({AddressMessage(RTM_NEWADDR, kUplink, AF_INET, 32, {{IFA_LOCAL, ip("198.51.100.7")}}), own}),
       {"198.51.100.7/32", "192.0.2.2/24"}},
      {"point-to-point: its own, not the peer's",
       AddressMessage(RTM_NEWADDR, kUplink, AF_INET, 32, {{IFA_ADDRESS, ip("203.0.113.9")}, {IFA_LOCAL, ip("203.0.113.5")}}),
       {"203.0.113.5/32"}},
      {"another interface's", AddressMessage(RTM_NEWADDR, kUplink + 1, AF_INET, 24, {{IFA_LOCAL, ip("192.0.2.3")}}), {}},
      {"IPv6", AddressMessage(RTM_NEWADDR, kUplink, AF_INET6, 64, {{IFA_ADDRESS, ip("192.0.2.4")}}), {}},
      {"an address removed", AddressMessage(RTM_DELADDR, kUplink, AF_INET, 24, {{IFA_LOCAL, ip("192.0.2.5")}}), {}},
      {"a link message", LinkMessage(RTM_NEWADDR, kUplink, "up0"), {}},
      {"an attribute past its message", WithLength(cut, static_cast<uint32_t>(cut.size())), {"192.0.2.2/24"}},
      {"a message past the datagram", cut, {}},
      {"then done", Joined({own, DoneMessage()}), {"192.0.2.2/24"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer = c.datagram;
    // Stale bytes behind the datagram, as in a receive buffer.
    const Bytes stale = AddressMessage(RTM_NEWADDR, kUplink, AF_INET, 8, {{IFA_LOCAL, ip("192.0.2.99")}});
    buffer.insert(buffer.end(), stale.begin(), stale.end());
    EXPECT_EQ(texts(zornfhost::ipv4_addresses(buffer.data(), c.datagram.size(), kUplink)), c.expected);
  }
}

// Against the kernel: the loopback device holds 127.0.0.1/8 wherever the
// test runs.
TEST(UplinkAddress, TheStartRefusesAnUplinkThatHoldsAnAddressAndNamesIt) {
  std::vector<Ipv4Address> held;
  ASSERT_TRUE(zornfhost::read_ipv4_addresses(static_cast<int>(if_nametoindex("lo")), &held)) << strerror(errno);
  EXPECT_NE(std::find(held.begin(), held.end(), Ipv4Address{ip("127.0.0.1"), 8}), held.end());
  testing::internal::CaptureStderr();
  EXPECT_EQ(zornfhost::check_uplink_addresses({{"ztap9", "zup9"}, {"ztap8", "lo"}}), zornfhost::Opened::kUplinkAddressed);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_EQ(logged.find("zornfhost: uplink lo holds 127.0.0.1/8"), 0u) << logged;
  EXPECT_NE(logged.find("move the uplink's addresses and routes onto ztap8"), std::string::npos) << logged;
  EXPECT_NE(logged.find("ending with status 2"), std::string::npos) << logged;
  testing::internal::CaptureStderr();
  EXPECT_EQ(zornfhost::check_uplink_addresses({{"ztap9", "zup9"}}), zornfhost::Opened::kAll) << "no such uplink: opening it says so";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(UplinkAddress, EachAddressAddedIsLoggedOnceAndTheLinesAreBounded) {
  const zornfhost::AdapterSpec spec{"tap0", "eth0"};
  zornfhost::AddressLog log;
  const Ipv4Address first{ip("192.0.2.2"), 24};
  const auto line = log.Seen(spec, first);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("uplink eth0 now holds 192.0.2.2/24"), std::string::npos) << *line;
  EXPECT_NE(line->find("put it on tap0"), std::string::npos) << *line;
  EXPECT_FALSE(log.Seen(spec, first)) << "the same address again";
  EXPECT_TRUE(log.Seen(spec, {first.addr, 25})) << "the same address with another prefix is another";
  // Two lines so far: then lines up to the bound, the last saying so, and none after it.
  constexpr size_t kMost = zornfhost::AddressLog::kMostLines;
  std::vector<std::optional<std::string>> more;
  for (uint32_t k = 1; k <= kMost; k++) more.push_back(log.Seen(spec, {htonl(0xC6336400u + k), 32}));
  for (size_t i = 0; i < more.size(); i++) EXPECT_EQ(more[i].has_value(), i + 2 < kMost) << "line " << i + 3;
  ASSERT_TRUE(more[kMost - 3] && more[kMost - 4]);
  EXPECT_NE(more[kMost - 3]->find("from now on are not logged"), std::string::npos) << *more[kMost - 3];
  EXPECT_EQ(more[kMost - 4]->find("from now on"), std::string::npos) << *more[kMost - 4];
}

// The line logged beside the bound MTU, when it is below what the tunnel
// works with: which device's MTU to raise.
TEST(LinkMtuFloor, AnMtuBelowTheFloorIsLoggedWithTheDeviceToRaise) {
  struct Case {
    uint32_t tap, uplink;
    const char *expected;  // in the floor line; nullptr: no floor line
  } cases[] = {
      {1500, 1500, nullptr},
      {1500, zornfhost::kTunnelMtuFloor, nullptr},
      {1500, zornfhost::kTunnelMtuFloor - 1, "MTU 575 is below 576, the least the tunnel is sure to work with"},
      {1500, 68, "give the uplink eth0 an MTU of 576 or more"},
      {300, 1500, "give tap0 an MTU of 576 or more"},
      {300, 68, "give tap0 and the uplink eth0 an MTU of 576 or more"},
  };
  zornfhost::AdapterPair pair;
  pair.spec = {"tap0", "eth0"};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.tap) + " " + std::to_string(c.uplink));
    const zornfhost::LinkInfo link{"tap0", {}, std::min(c.tap, c.uplink), true, c.tap, c.uplink};
    testing::internal::CaptureStderr();
    zornfhost::log_link_mtu(pair, link, "bound with");
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged.find("zornfhost: tap0 bound with MTU " + std::to_string(link.mtu)), 0u) << logged;
    if (c.expected)
      EXPECT_NE(logged.find(c.expected), std::string::npos) << logged;
    else
      EXPECT_EQ(logged.find("is below"), std::string::npos) << logged;
  }
}

}  // namespace
