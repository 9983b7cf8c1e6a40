// Raw NETLINK_USERSOCK sockets of the tests' own peers of the filter's
// channel (the scripted filter, the other user's intruder).
#pragma once
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace testnl {

// A socket bound to `port` (0: one the kernel chooses); -1 on failure.
inline int usersock_open(uint32_t port) {
  int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  self.nl_pid = port;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0) {
    close(s);
    s = -1;
  }
  return s;
}

inline uint32_t usersock_port(int s) {
  sockaddr_nl self{};
  socklen_t len = sizeof self;
  getsockname(s, reinterpret_cast<sockaddr *>(&self), &len);
  return self.nl_pid;
}

inline bool usersock_send(int s, uint32_t port, const std::vector<uint8_t> &m, int flags = 0) {
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = port;
  return sendto(s, m.data(), m.size(), flags, reinterpret_cast<sockaddr *>(&to), sizeof to) >= 0;
}

}  // namespace testnl
