// Who holds a netlink port of this network namespace, as far as zornfhost
// can tell: the socket in /proc/net/netlink, then a process that has it open
// (/proc/PID/fd). Processes that /proc does not show (another user's, under
// a service's ProtectProc=invisible) are not found; their socket still is.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace zornfhost {

struct PortHolder {
  unsigned long inode = 0;  // the socket's inode number; 0: no socket holds the port
  bool seen = false;        // a process that has the socket open was found
  pid_t pid = 0;
  uid_t uid = 0;            // that process's effective user id
  std::string command;      // its name, unprintable characters as '?'
};

PortHolder find_port_holder(int protocol, uint32_t port);
// "uid 1001 (process 4242, python3)", or what is known of a holder unseen.
std::string describe_holder(const PortHolder &holder);

}  // namespace zornfhost
