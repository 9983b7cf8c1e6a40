#include "tools/solvarin-cli/profile_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tools/solvarin-cli/reply_words.h"

namespace {

constexpr size_t kRecord = sizeof(ProfileConnectData);
// readWithin's outcomes besides a count.
constexpr ssize_t kReadFailed = -1, kTimedOut = -2;

// Reads up to bytes->size() bytes (fewer at the end of the file), each read
// once poll says it will not wait, all within waitMs: the count, or
// kReadFailed (errno) or kTimedOut with the count so far in *got.
ssize_t readWithin(int fd, std::vector<unsigned char>* bytes, int waitMs, size_t* got) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  *got = 0;
  while (*got < bytes->size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return kReadFailed;
    if (ready == 0) return kTimedOut;
    ssize_t n = read(fd, bytes->data() + *got, bytes->size() - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kReadFailed;
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(*got);
}

}  // namespace

std::string ReadProfileFile(const std::string& path, int waitMs, std::vector<unsigned char>* bytes) {
  // Opened without waiting, which a FIFO that no writer has opened yet would
  // make the open do for ever; read as a blocking descriptor, so that a
  // writer that comes late, or writes in pieces, is waited for (bounded).
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::string("cannot be read: ") + strerror(errno);
  struct stat st {};
  bool directory = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  int flags = fcntl(fd, F_GETFL);
  if (directory || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int err = errno;
    close(fd);
    return directory ? "is a directory, not a profile file" : std::string("cannot be read: ") + strerror(err);
  }
  bytes->assign(kRecord + 1, 0);  // one more tells a longer file
  size_t got = 0;
  ssize_t n = readWithin(fd, bytes, waitMs, &got);
  int err = errno;
  close(fd);
  if (n == kReadFailed) return std::string("cannot be read: ") + strerror(err);
  if (n == kTimedOut) {
    return "was not written whole within " + std::to_string((waitMs + 999) / 1000) + " s (" + std::to_string(got) +
           " of the " + std::to_string(kRecord) + " bytes of a profile came)";
  }
  if (got > kRecord) return "is longer than the " + std::to_string(kRecord) + " bytes of a profile";
  if (got < kRecord) return "holds " + std::to_string(got) + " bytes, not the " + std::to_string(kRecord) + " of a profile";
  bytes->pop_back();
  ProfileConnectData data;
  memcpy(&data, bytes->data(), kRecord);
  return ProfileProblem(data);
}

std::string ProfileProblem(const ProfileConnectData& data) {
  if (data.profileType > 1) {
    return "profile type " + std::to_string(data.profileType) + ": not 0 (certificate) or 1 (ephemeral key)";
  }
  if (data.gatewayIp == 0) return "holds no gateway address";
  std::string wrong = GatewayAddressProblem(data.gatewayIp);
  return wrong.empty() ? "" : "gateway " + DottedAddress(data.gatewayIp) + ": " + wrong;
}

std::string GatewayAddressProblem(uint32_t hostOrder) {
  uint32_t first = hostOrder >> 24;
  bool unicast = first != 0 && first < 224;  // 224/4 multicast; 240/4 reserved, with broadcast
  return unicast ? "" : "not a unicast address";
}
