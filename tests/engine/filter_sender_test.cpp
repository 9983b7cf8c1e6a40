// Whom the daemon listens to and talks to on the filter's channel: only the
// seam's port with root's credentials is the filter (the kernel's answers
// are, as a kernel host's would be). Another user's forged
// replies are dropped while the real reply is taken; another user who holds
// the filter's port and answers look-ups as the filter does gets no request
// on any path; an endpoint whose process has ended is verified again before
// the next request. Other users are uid 1001 (netlink_intruder under
// setpriv).
#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "Service/common/engine/drv_channel.h"
#include "Service/common/engine/filter_netlink_seam.h"
#include "Service/common/engine/genl_device.h"
#include "Service/common/engine/genl_family.h"
#include "kernel/include/drv_requests.h"
#include "tests/engine/engine_fixture.h"
#include "tests/netlink/intruder.h"

namespace enginetest {
namespace {

constexpr uid_t kOtherUser = 1001;

// A port of the test's own for a squatter (apart from the peer's).
uint32_t squatPort() {
  static std::atomic<uint32_t> counter{0};
  return 0x7C000000u | ((static_cast<uint32_t>(getpid()) & 0xFFFFF) << 4) | (counter++ & 0xF);
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(FilterSenderTest, OnlyRootAtTheSeamsPortIsTheFilter) {
  const FilterSeam host{NETLINK_USERSOCK, 0x7A4E0001}, kernel{NETLINK_GENERIC, 0};
  const ucred root{1234, 0, 0}, other{1234, kOtherUser, kOtherUser};
  struct Case {
    const char* name;
    const FilterSeam& seam;
    uint32_t port;
    const ucred* cred;
    bool filter;
  } cases[] = {
      {"root at the host's port", host, 0x7A4E0001, &root, true},
      {"another user at the host's port", host, 0x7A4E0001, &other, false},
      {"root at another port", host, 0x7A4E0002, &root, false},
      {"no credentials", host, 0x7A4E0001, nullptr, false},
      {"the kernel", kernel, 0, &root, true},
      {"root's process on the kernel's protocol", kernel, 4321, &root, false},
      {"another user on the kernel's protocol", kernel, 0, &other, false},
  };
  for (const Case& c : cases) EXPECT_EQ(FilterSeam_FromFilter(c.seam, c.port, c.cred), c.filter) << c.name;
}

// A kernel host's answers come from port 0 with root's credentials: the
// kernel's own controller is taken at once.
TEST(FilterSenderTest, TheKernelsAnswerIsTaken) {
  const FilterSeam kernel{NETLINK_GENERIC, 0};
  const int sock = FilterSeam_OpenSocket(kernel, 0);
  ASSERT_GE(sock, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(GenlLookupFamily(sock, kernel, FilterSeam_BoundPort(sock), "nlctrl", 0, true), GENL_ID_CTRL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  close(sock);
}

class FilterSenderChannelTest : public EngineTest {};

// While the filter works on a request, another user sends forged replies
// to the request socket, and a root process another port's: the exchange
// drops them and takes the filter's reply.
TEST_F(FilterSenderChannelTest, ForgedRepliesAreDroppedAndTheRealOneTaken) {
  SendIRP_ReplyTimeoutMs = 20000;  // the forger runs while the request waits
  // Shared with the script, which may still run once the test has failed.
  auto forged = std::make_shared<std::atomic<int>>(-1);
  peer.set_script([forged](const Request& req) -> std::optional<Bytes> {
    testnl::Intruder forger(kOtherUser,
                            {"forge", std::to_string(req.sender), "300", std::to_string(kPeerRequestFamily)});
    *forged = forger.wait(15000);
    int rootSock = FilterSeam_OpenSocket({NETLINK_USERSOCK, 0}, 0);
    Bytes fake = ReplyWith(req, FramedArea(9, 0, Bytes(88, 9)));
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = req.sender;
    sendto(rootSock, fake.data(), fake.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(rootSock);
    return ReplyWith(req, FramedArea(2, 0, Bytes(88, 7)));
  });
  DrvReply reply;
  ASSERT_EQ(DRV_Request(RQC_GETINFO, nullptr, 0, 0, reply), 0);
  EXPECT_EQ(forged->load(), 0) << "the forger did not run";
  EXPECT_EQ(reply.header.state, 2);
  EXPECT_EQ(reply.payload, Bytes(88, 7));
  EXPECT_LE(countOf(LogText(), "not from the filter"), 2) << "301 datagrams dropped, each logged";
}

// Another user holds the port where the filter is sought and answers the
// family look-ups: no request reaches it, neither on the request socket,
// nor with the family id known from before, nor on the watchdog's own
// socket or a device handle.
TEST_F(FilterSenderChannelTest, ASquatterOfTheFiltersPortGetsNoRequest) {
  const uint32_t port = squatPort();
  testnl::Intruder squatter(kOtherUser, {"squat", std::to_string(port)});
  ASSERT_TRUE(squatter.says("bound", 10000)) << squatter.output();
  FilterSeam_Force({NETLINK_USERSOCK, port});
  DrvReply reply;
  EXPECT_EQ(DRV_Request(RQC_GETINFO, nullptr, 0, 0, reply), DRV_CHANNEL_FAILED);
  ZorVpnNLSK_fID = 0x7A4E;  // found before the filter went
  EXPECT_EQ(DRV_Request(RQC_GETINFO, nullptr, 0, 0, reply), DRV_CHANNEL_FAILED);
  uint8_t buf[DRV_PREFIX_ROOM + 64] = {};
  EXPECT_EQ(SendIRP_OwnSocket(RQC_DISCONNECT, buf + DRV_PREFIX_ROOM, 64, nullptr, 1000), DRV_CHANNEL_FAILED);
  EXPECT_EQ(utl_drv_ipc_device_open(nm_drvdevname), nullptr);
  EXPECT_EQ(squatter.output().find("request"), std::string::npos) << squatter.output();
}

// The endpoint verified is root's process at the port; once that process
// has ended, another user who binds the port at once is not taken for it.
TEST_F(FilterSenderChannelTest, AnEndpointWhoseProcessEndedIsVerifiedAgain) {
  const uint32_t port = squatPort();
  const FilterSeam seam{NETLINK_USERSOCK, port};
  FilterSeam_Force(seam);
  const int sock = FilterSeam_OpenSocket(seam, 0);
  ASSERT_GE(sock, 0);
  const uint32_t own = FilterSeam_BoundPort(sock);
  {
    testnl::Intruder rootsOwn(0, {"squat", std::to_string(port)});
    ASSERT_TRUE(rootsOwn.says("bound", 10000)) << rootsOwn.output();
    EXPECT_TRUE(FilterSeam_Ready(sock, seam, own));
    EXPECT_TRUE(FilterSeam_Ready(sock, seam, own));
    EXPECT_EQ(countOf(rootsOwn.output(), "lookup from"), 1) << "verified again while its process runs";
  }
  testnl::Intruder squatter(kOtherUser, {"squat", std::to_string(port)});
  ASSERT_TRUE(squatter.says("bound", 10000)) << squatter.output();
  EXPECT_FALSE(FilterSeam_Ready(sock, seam, own));
  close(sock);
}

}  // namespace
}  // namespace enginetest
