/*
 * Finds which process holds a netlink socket. socket_inode looks the port up in /proc/net/netlink
 * to get the socket's inode. find_port_holder then walks the numeric entries of /proc, and holds
 * checks each process's open file descriptors for that socket. For a match, the effective uid
 * comes from the status file and the name from comm. describe_holder turns the result into a log
 * phrase; it relies on inode staying 0 when no socket matched, and on seen being set only once the
 * uid was read.
 */
#include "host/port_holder.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zornfhost {
namespace {

// The inode of the socket of `protocol` bound to `port` (0 when none is).
unsigned long socket_inode(int protocol, uint32_t port) {
  // The "e" in the mode opens the file with close-on-exec. The header line never matches, because
  // its second field is no number and the conversion stops there.
  FILE *f = std::fopen("/proc/net/netlink", "re");
  if (!f) return 0;
  char line[256];
  unsigned long found = 0;
  while (found == 0 && std::fgets(line, sizeof line, f)) {
    int eth = -1;
    unsigned int pid = 0;
    unsigned long inode = 0;
    // Skips the first field, reads the protocol and port columns, skips six more and reads the
    // inode as the tenth field. A line counts only when all three convert.
    if (std::sscanf(line, "%*s %d %u %*s %*s %*s %*s %*s %*s %lu", &eth, &pid, &inode) == 3 &&
        eth == protocol && pid == port)
      found = inode;
  }
  std::fclose(f);
  return found;
}

// True when process `pid` has the socket `inode` open.
bool holds(const char *pid, unsigned long inode) {
  const std::string dir = std::string("/proc/") + pid + "/fd";
  DIR *d = opendir(dir.c_str());
  if (!d) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  char target[64];
  bool found = false;
  while (dirent *e = readdir(d)) {
    // readlink writes no terminating NUL, so the link is compared by its length n. Entries such as
    // "." and ".." are no symlinks and give n < 0.
    const ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target);
    if (n > 0 && static_cast<size_t>(n) == wanted.size() && std::memcmp(target, wanted.data(), n) == 0) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// The effective user id in /proc/PID/status.
bool effective_uid(pid_t pid, uid_t *uid) {
  FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
  if (!f) return false;
  char line[256];
  bool found = false;
  unsigned long real = 0, effective = 0;
  while (!found && std::fgets(line, sizeof line, f))
    found = std::sscanf(line, "Uid: %lu %lu", &real, &effective) == 2;
  std::fclose(f);
  *uid = static_cast<uid_t>(effective);
  return found;
}

std::string command_of(pid_t pid) {
  char name[32] = {};
  FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re");
  if (f) {
    if (!std::fgets(name, sizeof name, f)) name[0] = 0;
    std::fclose(f);
  }
  std::string text = name;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // Bytes from 0x80 up fail one of the two tests whether char is signed or not, so they too become
  // '?'.
  for (char &c : text)
    if (c < 0x20 || c > 0x7E) c = '?';
  return text;
}

}  // namespace

PortHolder find_port_holder(int protocol, uint32_t port) {
  PortHolder holder;
  holder.inode = socket_inode(protocol, port);
  if (holder.inode == 0) return holder;
  DIR *proc = opendir("/proc");
  if (!proc) return holder;
  while (dirent *e = readdir(proc)) {
    char *end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only all-digit names are processes. Names such as "self" or "net" stop strtol at once and
    // leave *end nonzero.
    if (pid <= 0 || *end != 0 || !holds(e->d_name, holder.inode)) continue;
    holder.pid = static_cast<pid_t>(pid);
    holder.seen = effective_uid(holder.pid, &holder.uid);
    holder.command = command_of(holder.pid);
    // A holder whose uid cannot be read is kept only until a later holder is found, so a seen
    // holder replaces an unseen one.
    if (holder.seen) break;
  }
  closedir(proc);
  return holder;
}

std::string describe_holder(const PortHolder &holder) {
  if (holder.seen)
    return "uid " + std::to_string(holder.uid) + " (process " + std::to_string(holder.pid) + ", " +
           holder.command + ")";
  if (holder.inode != 0)
    return "a process zornfhost cannot see (socket inode " + std::to_string(holder.inode) + ")";
  return "a socket that was gone when zornfhost looked";
}

}  // namespace zornfhost
