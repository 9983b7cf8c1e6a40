// zornfhost's control endpoint in-process: the real host library without
// adapters, on a netlink port of its own, spoken to with the daemon's bytes.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/control_endpoint.h"
#include "host/host_runtime.h"
#include "kernel/include/byte_order.h"
#include "kernel/include/drv_requests.h"
#include "netlink/filter_channel.h"
#include "netlink/host_run_dir.h"
#include "tests/common/spawn.h"
#include "tests/host/bad_input.h"
#include "tests/host/netlink_client.h"
#include "tests/netlink/intruder.h"

namespace {

using namespace zornfhost;

class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    config.port = 0x7A000000u | (static_cast<uint32_t>(getpid()) & 0xFFFFFF);
    config.publish_dir = "";  // the machine's namespace is not the test's to publish in
    ASSERT_EQ(host_load(config), 0);
    client = std::make_unique<testnl::Client>(config.port);
  }
  void TearDown() override {
    client.reset();
    host_unload();
  }
  HostConfig config;
  std::unique_ptr<testnl::Client> client;
};

TEST_F(Endpoint, FamilyLookupAsTheDaemonReadsIt) {
  EXPECT_EQ(client->lookup_family("/tmp/SolvrnVpn"), kRequestFamilyId);
  EXPECT_EQ(client->lookup_family("SolvrnVpnEvent"), kEventFamilyId);
  EXPECT_EQ(client->lookup_family("SolvrnVpnEvent2"), -1);
}

TEST_F(Endpoint, ReplyCarriesTheDataAreaAsTheEntryLeftIt) {
  std::vector<uint8_t> data(4);  // IOCTL_GETDDATALEN
  auto r = client->ioctl(kRequestFamilyId, IOCTL_GETDDATALEN, data);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 8u);
  EXPECT_EQ(testnl::u32_at(*r, 0), 0u);
  EXPECT_EQ(testnl::u32_at(*r, 4), 21u);
  auto rejected = client->ioctl(kRequestFamilyId, RQC_LAST_FRAMED + 1, data);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(testnl::u32_at(*rejected, 0), 0u) << "a rejected code still gets its one reply";
}

// A sender that reads none of its replies: once they cannot be sent, the
// rest of its datagram goes unanswered and the log says so once, however
// many messages and datagrams it sends; once it reads, it is answered again.
TEST_F(Endpoint, ASenderThatReadsNoRepliesCannotFillTheLog) {
  std::vector<uint8_t> flood(60000);
  size_t used = 0;
  while (size_t n = zor::netlink::write_family_lookup(flood.data() + used, flood.size() - used,
                                                     "SolvrnVpnEvent", client->port()))
    used += n;
  flood.resize(used);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 4; i++) ASSERT_TRUE(client->send_raw(flood));
  // The endpoint serves its datagrams in order: another sender's answer
  // comes once the flood has been served.
  testnl::Client other(config.port);
  EXPECT_EQ(other.lookup_family("SolvrnVpnEvent", 5000), kEventFamilyId);
  std::string log = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = log.find("reply to port"); at != std::string::npos; at = log.find("reply to port", at + 1))
    lines++;
  EXPECT_EQ(lines, 1u) << log.substr(0, 400);
  client->drain();
  EXPECT_EQ(client->lookup_family("SolvrnVpnEvent"), kEventFamilyId) << "the sender is answered again";
}

// Counts the lines of `log` that hold `what`.
size_t lines_with(const std::string &log, const std::string &what) {
  size_t n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) n++;
  return n;
}

// Another user's sockets that send look-ups in turn and read none of the
// replies: however many, the log has a line when the first reply fails and
// then at most one a 10 s, with their count; the rest of the host is
// served meanwhile.
TEST_F(Endpoint, MuteSocketsOfAnyNumberCannotFillTheLog) {
  for (const char *sockets : {"2", "16"}) {
    SCOPED_TRACE(std::string(sockets) + " mute sockets");
    testing::internal::CaptureStderr();
    testnl::Intruder mute(1001, {"mute", sockets, "200000", std::to_string(config.port)});
    EXPECT_EQ(mute.wait(120000), 0);
    testnl::Client other(config.port);
    EXPECT_EQ(other.lookup_family("SolvrnVpnEvent", 10000), kEventFamilyId) << "the host still answers";
    host_unload();  // the count so far is logged at the end
    std::string log = testing::internal::GetCapturedStderr();
    const size_t lines = lines_with(log, "reply to port") + lines_with(log, "could not be sent");
    EXPECT_GE(lines, 2u) << log.substr(0, 400);
    EXPECT_LE(lines, 30u) << log.substr(0, 400);
    EXPECT_NE(log.find("replies could not be sent in the last"), std::string::npos) << log.substr(0, 400);
    ASSERT_EQ(host_load(config), 0);
  }
}

// zornfhost started while another user holds its port serves on a port of
// its own, names the holder and publishes the port; the holder gets
// nothing. Held by a process of root's, the port is another zornfhost's,
// and the filter does not load.
TEST(EndpointPort, AnotherUsersHoldIsNamedAndServedAround) {
  char dir[] = "/tmp/zornf-publish.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string published = std::string(dir) + "/run";
  HostConfig config;
  config.port = 0x7D000000u | (static_cast<uint32_t>(getpid()) & 0xFFFFFF);
  config.publish_dir = published;
  testnl::Intruder squatter(1001, {"squat", std::to_string(config.port)});
  ASSERT_TRUE(squatter.says("bound", 10000)) << squatter.output();
  testing::internal::CaptureStderr();
  ASSERT_EQ(host_load(config), 0);
  std::string log = testing::internal::GetCapturedStderr();
  const uint32_t port = control_port_bound();
  EXPECT_NE(port, config.port);
  char named[160];
  std::snprintf(named, sizeof named, "netlink port 0x%08X is held by uid 1001 (process ", config.port);
  EXPECT_NE(log.find(named), std::string::npos) << log;
  EXPECT_NE(log.find(", netlink_intrude): serving on port 0x"), std::string::npos) << log;
  EXPECT_EQ(zor::netlink::read_host_port(published), port);
  {
    testnl::Client client(port);
    EXPECT_EQ(client.lookup_family("/tmp/SolvrnVpn"), kRequestFamilyId);
    EXPECT_TRUE(client.ioctl(kRequestFamilyId, IOCTL_GETDDATALEN, std::vector<uint8_t>(4)));
  }
  host_unload();
  EXPECT_EQ(zor::netlink::read_host_port(published), std::nullopt) << "withdrawn at the end";
  EXPECT_EQ(squatter.output().find("request"), std::string::npos) << squatter.output();

  testnl::Intruder rootsOwn(0, {"squat", std::to_string(config.port + 1)});
  ASSERT_TRUE(rootsOwn.says("bound", 10000)) << rootsOwn.output();
  config.port++;
  testing::internal::CaptureStderr();
  EXPECT_EQ(host_load(config), kExitNotLoaded);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(": Address already in use, by uid 0 (process "), std::string::npos) << log;
  EXPECT_NE(log.find("another zornfhost serves this network namespace"), std::string::npos) << log;
  std::filesystem::remove_all(dir);
}

TEST_F(Endpoint, DoorbellGoesToTheRegisteredPort) {
  uint32_t port = client->port();
  std::vector<uint8_t> pid(4);
  std::memcpy(pid.data(), &port, 4);
  ASSERT_TRUE(client->ioctl(kRequestFamilyId, IOCTL_SETPID, pid));
  host_post_standby();
  uint32_t sender = 0;
  auto bell = client->receive(2000, &sender);
  ASSERT_TRUE(bell);
  EXPECT_EQ(sender, config.port) << "the doorbell comes from the control port, as the replies do";
  ASSERT_EQ(bell->size(), 20u);
  uint16_t type;
  std::memcpy(&type, bell->data() + 4, 2);
  EXPECT_EQ(type, kEventFamilyId);
  auto code = client->ioctl(kRequestFamilyId, IOCTL_GETCODE, std::vector<uint8_t>(4));
  ASSERT_TRUE(code);
  EXPECT_EQ(testnl::u32_at(*code, 4), 6u);
}

// Runs the probe program as a child and waits at most timeout_ms for it;
// its exit status, or -1 when it could not run or did not end in time.
int run_probe(uint32_t port, int timeout_ms) {
  pid_t child = SpawnChild({ZOR_NETLINK_PROBE, std::to_string(port)});
  int status = WaitChild(child, timeout_ms);
  if (status < 0) EndChild(child, SIGKILL);
  return status < 128 ? status : -1;
}

TEST_F(Endpoint, RequestsFromOtherUsersAreRefused) {
  EXPECT_EQ(run_probe(config.port, 10000), 0);
  EXPECT_TRUE(client->ioctl(kRequestFamilyId, IOCTL_GETDDATALEN, std::vector<uint8_t>(4))) << "root still served";
}

// Requests 16 and 17 framed without a payload: no room for their replies.
TEST_F(Endpoint, LocalRuleRequestsWithoutRoomAnswerMinusThree) {
  for (uint32_t code : {16u, 17u}) {
    std::vector<uint8_t> header(24, 0);
    store_le16(&header[0], DRV_REQUEST_MAGIC);
    auto r = client->ioctl(kRequestFamilyId, code, header);
    ASSERT_TRUE(r) << code;
    EXPECT_EQ(static_cast<int32_t>(testnl::u32_at(*r, 0)), -3) << code;
  }
}

TEST_F(Endpoint, BadInputIsRefusedAndTheHostStillAnswers) {
  expect_endpoint_survives_bad_input(*client);
}

}  // namespace
