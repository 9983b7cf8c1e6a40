// solvarin-cli's --profile FILE: a regular file, a FIFO or a pipe (as
// `--profile <(cmd)` gives it) is read whole, also when its writer comes late
// or writes in pieces; a FIFO that nobody writes to is given up after the
// bound; and the gateway address must be one a tunnel can go to.
#include "tools/solvarin-cli/profile_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/test_dir.h"

namespace {

const int kWaitMs = 1000;  // the bound the cases read with

std::string record(uint32_t profileType, const char* gateway) {
  ProfileConnectData data{};
  data.profileType = profileType;
  in_addr addr{};
  inet_pton(AF_INET, gateway, &addr);
  data.gatewayIp = ntohl(addr.s_addr);
  return std::string(reinterpret_cast<const char*>(&data), sizeof data);
}

// How the file's bytes come: all at once in a regular file, or through a
// FIFO from a writer that opens it after delayMs and writes its pieces
// pauseMs apart (never: no writer at all).
struct ProfileCase {
  const char* name;
  bool fifo;
  int delayMs, pauseMs;
  std::vector<size_t> pieces;  // lengths taken from the record in turn
  std::string bytes;
  const char* wrong;           // "" taken
};

void writeThroughFifo(const std::string& path, const ProfileCase& c) {
  std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t at = 0;
  for (size_t n : c.pieces) {
    if (write(fd, c.bytes.data() + at, n) != static_cast<ssize_t>(n)) break;
    at += n;
    std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
  }
  close(fd);
}

TEST(ProfileFile, PipesAndFifosAreReadWholeWithinTheBound) {
  const std::string good = record(1, "203.0.113.1");
  const ProfileCase cases[] = {
      {"a regular file", false, 0, 0, {}, good, ""},
      {"a FIFO written at once", true, 0, 0, {1096}, good, ""},
      {"a FIFO whose writer comes late", true, 150, 0, {1096}, good, ""},
      {"a FIFO written in pieces", true, 0, 100, {500, 596}, good, ""},
      {"a FIFO whose writer ends early", true, 0, 0, {500}, good, "holds 500 bytes, not the 1096 of a profile"},
      {"a FIFO with one byte too many", true, 0, 0, {1097}, good + "x", "is longer than the 1096 bytes of a profile"},
      {"a FIFO nobody writes to", true, -1, 0, {}, good, "was not written whole within 1 s (0 of the 1096 bytes"},
      {"a FIFO whose writer stops half-way", true, 0, 2 * kWaitMs, {500}, good,
       "was not written whole within 1 s (500 of the 1096 bytes"},
      {"a multicast gateway", false, 0, 0, {}, record(1, "224.0.0.1"), "gateway 224.0.0.1: not a unicast address"},
      {"no gateway", false, 0, 0, {}, record(0, "0.0.0.0"), "holds no gateway address"},
      {"profile type 2", false, 0, 0, {}, record(2, "203.0.113.1"), "profile type 2: not 0 (certificate)"},
  };
  for (const ProfileCase& c : cases) {
    TestDir dir("zor-profile");
    const std::string path = dir.file("profile");
    std::thread writer;
    if (c.fifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << c.name;
      if (c.delayMs >= 0) writer = std::thread(writeThroughFifo, path, std::cref(c));
    } else {
      std::ofstream(path, std::ios::binary) << c.bytes;
    }
    std::vector<unsigned char> bytes;
    std::string wrong = ReadProfileFile(path, kWaitMs, &bytes);
    if (writer.joinable()) writer.join();
    EXPECT_EQ(wrong.rfind(c.wrong, 0), 0u) << c.name << ": " << wrong;
    if (c.wrong[0] == 0) {
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), good) << c.name;
    }
  }
}

// `--profile <(cmd)`: the shell hands over a pipe as /dev/fd/N.
TEST(ProfileFile, APipeNamedByItsDescriptorIsReadWhole) {
  const std::string good = record(0, "203.0.113.1");
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(write(fds[1], good.data(), good.size()), static_cast<ssize_t>(good.size()));
    close(fds[1]);
  });
  std::vector<unsigned char> bytes;
  std::string wrong = ReadProfileFile("/proc/self/fd/" + std::to_string(fds[0]), kWaitMs, &bytes);
  writer.join();
  close(fds[0]);
  EXPECT_EQ(wrong, "");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), good);
}

TEST(ProfileFile, AGatewayMustBeAUnicastAddress) {
  const struct {
    const char* address;
    bool unicast;
  } cases[] = {
      {"203.0.113.1", true},    {"198.51.100.10", true}, {"127.0.0.1", true},     {"223.255.255.255", true},
      {"0.0.0.0", false},       {"0.1.2.3", false},      {"224.0.0.1", false},    {"239.255.255.250", false},
      {"240.0.0.1", false},     {"255.255.255.255", false},
  };
  for (const auto& c : cases) {
    in_addr addr{};
    ASSERT_EQ(inet_pton(AF_INET, c.address, &addr), 1);
    EXPECT_EQ(GatewayAddressProblem(ntohl(addr.s_addr)), c.unicast ? "" : "not a unicast address") << c.address;
  }
}

}  // namespace
