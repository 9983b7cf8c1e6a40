#include "Service/common/engine/filter_netlink_seam.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "Service/common/engine/genl_family.h"
#include "cross/utils/log.h"
#include "netlink/credentials.h"
#include "netlink/host_run_dir.h"
#include "netlink/log_spell.h"

namespace {

using Clock = std::chrono::steady_clock;

// Room in the receive buffer of each socket of the seam: a burst of
// datagrams from another user is dropped from there, not from the filter.
constexpr int SEAM_RECEIVE_BUFFER = 1 << 20;
// Datagrams dropped in one call once its time is up: a flood cannot hold a
// caller, and each call makes its way through the queue.
constexpr uint64_t DROPS_PAST_TIME = 64;
// Drops counted together while a receive goes on.
constexpr uint64_t DROPS_COUNTED_AT_ONCE = 1024;

std::mutex g_seamLock;
bool g_decided = false;
bool g_forced = false;
FilterSeam g_seam{NETLINK_USERSOCK, FILTER_SEAM_HOST_PORT};
uint32_t g_hostPort = 0;  // 0: environment, published port or default

// The verified endpoint: the port where root's process answered a look-up,
// and a pidfd of that process (-1: its end cannot be watched, and each
// request verifies again).
struct Endpoint {
  bool verified = false;
  uint32_t port = 0;
  int pidfd = -1;
};
Endpoint g_endpoint;

void forgetEndpoint() {
  if (g_endpoint.pidfd >= 0) close(g_endpoint.pidfd);
  g_endpoint = Endpoint{};
}

// True while the verified endpoint's process runs; forgets it once it has
// ended. Under g_seamLock.
bool endpointLive() {
  if (!g_endpoint.verified || g_endpoint.pidfd < 0) return false;
  pollfd p{g_endpoint.pidfd, POLLIN, 0};
  if (poll(&p, 1, 0) == 0) return true;
  forgetEndpoint();
  return false;
}

uint32_t hostPort() {
  if (g_hostPort != 0) return g_hostPort;
  const char* env = std::getenv("ZORNF_CONTROL_PORT");
  if (env != nullptr && *env != '\0') {
    char* end = nullptr;
    unsigned long v = std::strtoul(env, &end, 0);
    if (end != nullptr && *end == '\0' && v != 0 && v <= 0xFFFFFFFFul) return static_cast<uint32_t>(v);
  }
  return zor::netlink::read_host_port(zor::netlink::kHostRunDir).value_or(FILTER_SEAM_HOST_PORT);
}

// True when the kernel's generic-netlink controller knows the request family.
// Without the kernel module it answers an error: that is the answer (the
// filter is zornfhost), so nothing is printed for it.
bool kernelHasFamily() {
  FilterSeam kernel{NETLINK_GENERIC, 0};
  int sock = FilterSeam_OpenSocket(kernel, 0);
  if (sock < 0) return false;
  int id = GenlLookupFamily(sock, kernel, FilterSeam_BoundPort(sock), zor::netlink::kRequestFamily.data(), 0, true);
  close(sock);
  return id >= 0;
}

// Datagrams that were not the filter's: the first of a spell logged at once,
// then their count at most once in 10 s.
using Dropped = zor::netlink::Sender;
std::mutex g_dropLock;
zor::netlink::LogSpell g_drops{std::chrono::seconds(10)};
Dropped g_lastDropped;

void logLine(int line, const std::string& text) {
  GetLog().WriteToLogFL(__FILE__, line, "FilterSeam_Receive", text.c_str());
}

std::string describe(const Dropped& d) {
  if (!d.credentialed) return "port " + std::to_string(d.port) + ", no credentials";
  return "port " + std::to_string(d.port) + ", uid " + std::to_string(d.cred.uid) + ", pid " +
         std::to_string(d.cred.pid);
}

// Under g_dropLock.
void reportDrops(Clock::time_point now) {
  zor::netlink::LogSpell::Due d = g_drops.due(now);
  if (d.count == 0) return;
  logLine(__LINE__, std::to_string(d.count) + (d.count == 1 ? " datagram" : " datagrams") +
                        " not from the filter dropped in the last " + std::to_string(d.seconds) + " s (the last from " +
                        describe(g_lastDropped) + ")");
}

// Counts n datagrams dropped, `last` the last of them. A receive counts its
// drops in batches: a flood costs it a read each, not a lock.
void noteDropped(uint64_t n, const Dropped& last) {
  std::lock_guard<std::mutex> lock(g_dropLock);
  const Clock::time_point now = Clock::now();
  reportDrops(now);
  if (n == 0) return;
  g_lastDropped = last;
  if (g_drops.count(now, n))
    logLine(__LINE__, "A datagram not from the filter was dropped (from " + describe(last) +
                          "); such datagrams are logged at most once in 10 s from now on");
}

// A duplicate of the verified endpoint's pidfd when requests to `seam` go
// to that endpoint (-1 otherwise): a wait for its reply ends once its
// process has.
int endpointWatch(const FilterSeam& seam) {
  if (seam.protocol != NETLINK_USERSOCK) return -1;
  std::lock_guard<std::mutex> lock(g_seamLock);
  if (!g_endpoint.verified || g_endpoint.pidfd < 0 || g_endpoint.port != seam.port) return -1;
  return fcntl(g_endpoint.pidfd, F_DUPFD_CLOEXEC, 0);
}

// True once sock has a datagram within timeoutMs; false when the time is up
// or the process `watch` names (-1: none) has ended. Signals do not end it
// (the daemon's SIGIO interrupts any thread).
bool waitReadable(int sock, int watch, int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p[2] = {{sock, POLLIN, 0}, {watch, POLLIN, 0}};
    int r = poll(p, watch >= 0 ? 2 : 1, left > 0 ? static_cast<int>(left) : 0);
    if (r > 0) return p[0].revents != 0 && p[1].revents == 0;
    if (r == 0 || errno != EINTR) return false;
  }
}

}  // namespace

FilterSeam FilterSeam_Get() {
  std::unique_lock<std::mutex> lock(g_seamLock);
  if (!g_decided) {
    // The kernel is asked without the lock: its answer is received as every
    // answer is, which looks at the verified endpoint under the lock.
    lock.unlock();
    const bool kernel = kernelHasFamily();
    lock.lock();
    if (!g_decided) g_seam = kernel ? FilterSeam{NETLINK_GENERIC, 0} : FilterSeam{NETLINK_USERSOCK, 0};
    g_decided = true;
  }
  if (g_seam.protocol == NETLINK_USERSOCK && !g_forced) g_seam.port = endpointLive() ? g_endpoint.port : hostPort();
  return g_seam;
}

void FilterSeam_SetHostPort(uint32_t port) {
  std::lock_guard<std::mutex> lock(g_seamLock);
  g_hostPort = port;
  g_decided = false;
  g_forced = false;
  forgetEndpoint();
}

void FilterSeam_Force(const FilterSeam& seam) {
  std::lock_guard<std::mutex> lock(g_seamLock);
  g_seam = seam;
  g_decided = true;
  g_forced = true;
  forgetEndpoint();
}

int FilterSeam_OpenSocket(const FilterSeam& seam, uint32_t port) {
  int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, seam.protocol);
  if (sock < 0) return -1;
  int on = 1, size = SEAM_RECEIVE_BUFFER;
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  self.nl_pid = port;
  if (setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      bind(sock, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

uint32_t FilterSeam_BoundPort(int sock) {
  sockaddr_nl self{};
  socklen_t len = sizeof self;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&self), &len) != 0) return 0;
  return self.nl_pid;
}

bool FilterSeam_FromFilter(const FilterSeam& seam, uint32_t senderPort, const ucred* cred) {
  return cred != nullptr && cred->uid == 0 && senderPort == seam.port;
}

ssize_t FilterSeam_Receive(int sock, const FilterSeam& seam, void* buf, size_t room, int timeoutMs,
                           pid_t* senderPid) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const int watch = timeoutMs > 0 ? endpointWatch(seam) : -1;
  uint64_t dropped = 0;
  Dropped last;
  ssize_t got = -1;
  for (;;) {
    zor::netlink::Sender sender;
    ssize_t n = zor::netlink::receive_datagram(sock, buf, room, &sender);
    if (n >= 0) {
      if (FilterSeam_FromFilter(seam, sender.port, sender.credentialed ? &sender.cred : nullptr)) {
        if (senderPid) *senderPid = sender.cred.pid;
        got = n;
        break;
      }
      last = sender;
      if (++dropped % DROPS_COUNTED_AT_ONCE == 0) noteDropped(DROPS_COUNTED_AT_ONCE, last);
      if (dropped >= DROPS_PAST_TIME && Clock::now() >= deadline) {
        errno = EAGAIN;
        break;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !waitReadable(sock, watch, static_cast<int>(left))) {
      errno = EAGAIN;
      break;
    }
  }
  const int error = errno;
  if (watch >= 0) close(watch);
  noteDropped(dropped % DROPS_COUNTED_AT_ONCE, last);
  errno = error;
  return got;
}

bool FilterSeam_Ready(int sock, const FilterSeam& seam, uint32_t ownPort) {
  if (seam.protocol != NETLINK_USERSOCK) return true;
  {
    std::lock_guard<std::mutex> lock(g_seamLock);
    if (endpointLive() && g_endpoint.port == seam.port) return true;
  }
  return GenlLookupFamily(sock, seam, ownPort, zor::netlink::kRequestFamily.data(), 0, true) >= 0;
}

void FilterSeam_Verified(const FilterSeam& seam, pid_t senderPid) {
  if (seam.protocol != NETLINK_USERSOCK) return;  // the kernel is where it is
  // (The C library's pidfd_open is not declared for C++ on every system.)
  const int pidfd = senderPid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, senderPid, 0)) : -1;
  std::lock_guard<std::mutex> lock(g_seamLock);
  forgetEndpoint();
  g_endpoint = Endpoint{true, seam.port, pidfd};
}

void FilterSeam_Forget(const FilterSeam& seam) {
  std::lock_guard<std::mutex> lock(g_seamLock);
  if (g_endpoint.verified && g_endpoint.port == seam.port) forgetEndpoint();
}
