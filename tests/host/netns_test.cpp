// The real zornfhost in the test network's namespaces: traffic crosses it
// unchanged, the daemon's netlink exchange works, the link of the TAP
// reaches the adapter notifications, signals do what they say, and a
// device of the pair deleted ends it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "host/control_endpoint.h"
#include "kernel/include/drv_requests.h"
#include "tests/host/bad_input.h"
#include "tests/host/netlink_client.h"
#include "tests/host/testnet_fixture.h"

namespace {

using zornfhost::kControlPort;
using zornfhost::kEventFamilyId;
using zornfhost::kRequestFamilyId;

// Fixture giving each test a freshly started test network and host, plus one client socket opened
// inside the client namespace, since a netlink socket belongs to the namespace it is created in.
class TestNet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net.up()) << net.host_log();
    cli = net.cli();
    // The namespace is entered only while the socket is made; the socket keeps that namespace
    // after `in` goes out of scope.
    InNetns in(cli);
    client = std::make_unique<testnl::Client>(kControlPort);
  }
  void TearDown() override {
    // The client's socket is closed before the network and host are taken down.
    client.reset();
    net.down();
  }
  std::string dump() {
    // The text length is read after the 4-byte prefix of the reply's area, and a buffer one byte
    // longer is then requested for the text. Any failed request yields an empty string, which no
    // search matches.
    auto len = client->ioctl(kRequestFamilyId, IOCTL_GETDDATALEN, std::vector<uint8_t>(4));
    if (!len) return "";
    auto text =
        client->ioctl(kRequestFamilyId, IOCTL_GETDDATA, std::vector<uint8_t>(testnl::u32_at(*len, 4) + 1));
    return text ? std::string(reinterpret_cast<char *>(text->data())) : "";
  }
  bool dump_shows(const std::string &piece) {
    // Up to 40 tries 50 ms apart, about two seconds, for changes the host picks up on its own
    // time.
    for (int i = 0; i < 40; i++) {
      if (dump().find(piece) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  TestNetwork net;
  std::string cli;
  std::unique_ptr<testnl::Client> client;
};

// Sends `bytes` from the client namespace to a server in the corporate
// namespace and returns what the server received.
std::vector<uint8_t> tcp_transfer(const std::string &prefix, const std::vector<uint8_t> &bytes) {
  // Each socket is created inside its namespace and used after the scope ends; bind, listen and
  // connect act in the namespace the socket was made in.
  int listener;
  {
    InNetns in(prefix + "corp");
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5201);
  inet_pton(AF_INET, "198.51.100.10", &addr.sin_addr);
  if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0)
    return {};
  std::vector<uint8_t> got;
  // Accepts one connection and reads it until EOF. got is written only by this thread and read
  // only after join.
  std::thread server([&] {
    int s = accept(listener, nullptr, nullptr);
    std::vector<uint8_t> buf(65536);
    for (ssize_t n; s >= 0 && (n = read(s, buf.data(), buf.size())) > 0;)
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    if (s >= 0) close(s);
  });
  int c;
  {
    InNetns in(prefix + "cli");
    c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  // A 10-second send timeout makes a stalled path end the write loop instead of hanging the test.
  timeval tv{10, 0};
  setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
    for (size_t off = 0; off < bytes.size();) {
      ssize_t n = write(c, bytes.data() + off, bytes.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  // Closing the client sends EOF, which ends the server's read loop; join must come before got is
  // returned.
  close(c);
  server.join();
  close(listener);
  return got;
}

TEST_F(TestNet, PingAndTcpCrossTheHostUnchanged) {
  EXPECT_EQ(run_shell("ip netns exec " + cli + " ping -q -c 3 -i 0.2 -W 2 198.51.100.10 >/dev/null"), 0);
  // 8 MiB of bytes from a fixed seed gives repeatable content in which any lost, changed or
  // reordered byte breaks equality.
  std::vector<uint8_t> bytes(8 << 20);
  std::mt19937 rng(4);
  for (auto &b : bytes) b = static_cast<uint8_t>(rng());
  EXPECT_TRUE(tcp_transfer(net.prefix(), bytes) == bytes) << "the stream arrives whole and unchanged";
}

// CPU seconds (user and system, all threads) that process `pid` used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces or parentheses, so parsing starts after the last ')', with +2
  // skipping ") ". The loop skips fields 3 to 13, leaving utime and stime, which are counted in
  // clock ticks: 150 ticks at 100 per second is 1.5 s.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i < 14 && rest >> field; i++) {}  // state ... cmajflt
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST_F(TestNet, AnUplinkThatGoesDownLeavesTheHostIdleAndCarriesOnceUpAgain) {
  ASSERT_EQ(run_shell("ip -n " + cli + " link set wire0 down"), 0);
  // Gives the host time to notice the downed link before the CPU use is measured over two seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double before = cpu_seconds(net.host_pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(cpu_seconds(net.host_pid()) - before, 0.5) << "zornfhost kept busy while its uplink was down";
  ASSERT_EQ(run_shell("ip -n " + cli + " link set wire0 up"), 0);
  EXPECT_EQ(run_shell("ip netns exec " + cli + " ping -q -c 2 -i 0.2 -W 2 198.51.100.10 >/dev/null"), 0);
}

// A device of the pair deleted under zornfhost: one line says so, and it
// ends after its cleanup with status 3 rather than waiting on a dead device.
TEST(DeviceGone, TheHostSaysSoOnceAndEnds) {
  // Each device gets its own network, because deleting either one ends the host.
  for (const std::string device : {"tap0", "wire0"}) {
    SCOPED_TRACE(device);
    TestNetwork net;
    ASSERT_TRUE(net.up()) << net.host_log();
    ASSERT_EQ(run_shell("ip -n " + net.cli() + " link del " + device), 0);
    EXPECT_EQ(net.wait_host(3000), 3) << net.host_log();
    const std::string text = net.host_log();
    size_t said = 0;
    // at++ moves the search past the previous hit, so every occurrence of " is gone" is counted
    // once.
    for (size_t at = 0; (at = text.find(" is gone", at)) != std::string::npos; at++) said++;
    EXPECT_EQ(said, 1u) << text;
    EXPECT_NE(text.find(" " + device + " is gone"), std::string::npos) << text;
    EXPECT_NE(text.find("ZORNFFLT: cleanup_module: Filter driver unloaded\n"), std::string::npos) << text;
  }
}

TEST_F(TestNet, FamiliesDoorbellAndEventCode) {
  // Kept for the whole test, so the events socket is also created in the client namespace.
  InNetns in(cli);
  // The doorbells go to a socket of their own, as the daemon's listener has.
  testnl::Client events(kControlPort);
  EXPECT_EQ(events.lookup_family("SolvrnVpnEvent"), kEventFamilyId);
  uint32_t port = events.port();
  std::vector<uint8_t> pid(4);
  // The events socket's port, in native byte order, is the data of IOCTL_SETPID, so doorbells are
  // sent to that socket rather than to the request client.
  std::memcpy(pid.data(), &port, 4);
  ASSERT_TRUE(client->ioctl(kRequestFamilyId, IOCTL_SETPID, pid));  // IOCTL_SETPID
  ASSERT_TRUE(net.signal_host(SIGUSR2));
  auto bell = events.receive(3000);
  ASSERT_TRUE(bell) << "no doorbell after post stand-by";
  uint16_t type;
  // Bytes 4 and 5 of a netlink header hold the message type.
  std::memcpy(&type, bell->data() + 4, 2);
  EXPECT_EQ(type, kEventFamilyId);
  ASSERT_TRUE(client->ioctl(kRequestFamilyId, IOCTL_CONFIRM, std::vector<uint8_t>(4)));  // IOCTL_CONFIRM
  auto code = client->ioctl(kRequestFamilyId, IOCTL_GETCODE, std::vector<uint8_t>(4));  // IOCTL_GETCODE
  ASSERT_TRUE(code);
  EXPECT_EQ(testnl::u32_at(*code, 0), 0u);
  // The code is read after the area's first u32. A second request returning 0 there shows that
  // only one code was queued.
  EXPECT_EQ(testnl::u32_at(*code, 4), 6u);
  auto none = client->ioctl(kRequestFamilyId, IOCTL_GETCODE, std::vector<uint8_t>(4));
  ASSERT_TRUE(none);
  EXPECT_EQ(testnl::u32_at(*none, 4), 0u) << "one code was queued";

  // A clean stop must exit with 0 and leave both the load and unload lines in the log.
  EXPECT_EQ(net.stop_host(), 0);
  const std::string text = net.host_log();
  for (const char *line : {"ZORNFFLT: init_module: Filter driver loading...\n",
                           "ZORNFFLT: init_module: Filter driver loaded\n",
                           "ZORNFFLT: cleanup_module: Filter driver unloading...\n",
                           "ZORNFFLT: cleanup_module: Filter driver unloaded\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(TestNet, QueuesDumpAndTheTapLink) {
  InNetns in(cli);
  auto q = client->ioctl(kRequestFamilyId, IOCTL_GETDRVQUEUES, std::vector<uint8_t>(4));  // IOCTL_GETDRVQUEUES
  ASSERT_TRUE(q);
  // Both leading u32s of the queue reply are expected to be zero.
  EXPECT_EQ(testnl::u32_at(*q, 0), 0u);
  EXPECT_EQ(testnl::u32_at(*q, 4), 0u);
  std::string text = dump();
  EXPECT_NE(text.find("\n  ad_name: tap0"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  ad_type: 0"), std::string::npos);
  EXPECT_NE(text.find("\n  ad_filterstate: 2"), std::string::npos);
  EXPECT_NE(text.find("\n  MTU: 1500"), std::string::npos);

  // Downing tap0 moves its filter state from 2 to 1, bringing it up restores 2, and an MTU change
  // shows up too. Each is polled because the host learns of link changes asynchronously.
  ASSERT_EQ(run_shell("ip -n " + cli + " link set tap0 down"), 0);
  EXPECT_TRUE(dump_shows("\n  ad_filterstate: 1")) << dump();
  ASSERT_EQ(run_shell("ip -n " + cli + " link set tap0 up"), 0);
  EXPECT_TRUE(dump_shows("\n  ad_filterstate: 2")) << dump();
  ASSERT_EQ(run_shell("ip -n " + cli + " link set tap0 mtu 1400"), 0);
  EXPECT_TRUE(dump_shows("\n  MTU: 1400")) << dump();
}

TEST_F(TestNet, BadInputOnTheControlEndpoint) {
  InNetns in(cli);
  expect_endpoint_survives_bad_input(*client);
}

TEST_F(TestNet, SecondHostInTheNamespaceFailsToLoad) {
  // The second host's stderr goes to a per-prefix file that is removed once it has been read.
  std::string second_log = "/tmp/" + net.prefix() + ".second.log";
  // An adapter pair of its own, so that the port is what it fails on (a
  // second zornfhost on wire0 would be refused for the uplink first).
  ASSERT_EQ(run_shell("ip -n " + cli + " link add wire9 type veth peer name wire10"), 0);
  int status = run_shell("ip netns exec " + cli + " " + zornfhost_binary() + " --adapter tap9:wire9 2>" + second_log);
  // run_shell returns a wait status, decoded here: the second host must exit normally with status
  // 1.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the port is taken";
  std::ifstream file(second_log);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The second host still logs a loaded driver before it fails on the control port.
  EXPECT_NE(text.find("ZORNFFLT: init_module: Filter driver loaded\n"), std::string::npos);
  unlink(second_log.c_str());
  InNetns in(cli);
  // The first host still answers a family lookup after the second one has exited.
  EXPECT_EQ(client->lookup_family("/tmp/SolvrnVpn"), kRequestFamilyId) << "the first still serves";
}

}  // namespace
