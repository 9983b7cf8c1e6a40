// A datagram read from a netlink socket with SO_PASSCRED: the sender's port
// (the kernel's, nobody can claim another's) and the credentials the kernel
// attached (nobody without privilege can claim root's). Both ends of the
// filter's channel judge their peers by these alone.
#pragma once
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace zor::netlink {

struct Sender {
  uint32_t port = 0;
  bool credentialed = false;  // credentials came with the datagram
  ucred cred{};
  bool root() const { return credentialed && cred.uid == 0; }
};

// Reads one datagram into buf (cut to room) without waiting: its length, or
// -1 with errno; *truncated (when given) whether it was longer than room.
ssize_t receive_datagram(int sock, void *buf, size_t room, Sender *sender, bool *truncated = nullptr);

}  // namespace zor::netlink
