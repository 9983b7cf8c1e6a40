/*
 * Reads one datagram without blocking and reports who sent it: the port from the netlink source
 * address, and the pid, uid and gid from an SCM_CREDENTIALS control message when the socket passes
 * one.
 */
#include "netlink/credentials.h"

#include <linux/netlink.h>

#include <cstring>

namespace zor::netlink {

ssize_t receive_datagram(int sock, void *buf, size_t room, Sender *sender, bool *truncated) {
  sockaddr_nl from{};
  iovec iov{buf, room};
  // Room for the credentials plus 64 bytes for any other control message that comes with them.
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(ucred)) + 64];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(sock, &msg, MSG_DONTWAIT);
  // A failed read returns here, before *sender is touched.
  if (n < 0) return n;
  *sender = Sender{};
  sender->port = from.nl_pid;
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS || c->cmsg_len < CMSG_LEN(sizeof(ucred)))
      continue;
    std::memcpy(&sender->cred, CMSG_DATA(c), sizeof(ucred));
    sender->credentialed = true;
  }
  if (truncated) *truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  return n;
}

}  // namespace zor::netlink
