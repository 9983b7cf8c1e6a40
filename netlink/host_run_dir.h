// zornfhost's run directory, root's alone (mode 0700), and what zornfhost
// keeps there for itself and for the daemon. Netlink ports, like the uplinks
// zornfhost serves, belong to a network namespace: names of files there
// carry the namespace's inode number (NETNS, as /proc/self/ns/net names it).
//
// control-port.NETNS: the port id of the control endpoint zornfhost serves
// in that namespace, in decimal and a newline; a plain file of root's alone
// (0600), written under a name of its own and renamed into place, so that a
// reader never sees half of one. zornfhost writes it when it starts serving
// and removes it at its end; the daemon reads it to find the endpoint (and
// still trusts only what the kernel's credentials say of whoever answers
// there).
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zor::netlink {

constexpr const char *kHostRunDir = "/run/zornfhost";

// Root's alone: owned by this (root's) user, nothing for group or others.
bool owned_alone(const struct stat &st);
// The run directory `path` opened (O_DIRECTORY, not a link), made first
// (0700) when `make` and it is missing; -1 with errno set when it cannot
// be opened or made, and with errno EPERM when it is not root's alone.
int open_run_dir(const std::string &path, bool make);
// The inode number of the calling thread's network namespace (0 unknown).
unsigned long long netns_inode();

// A value written as decimal digits (1 to max_digits of them), then a
// newline or nothing; false for anything else.
bool parse_decimal_line(const char *text, size_t len, size_t max_digits, uint64_t *value);
// A control port file's content: a port id from 1 to 0xFFFFFFFF.
bool parse_host_port(const char *text, size_t len, uint32_t *port);

// "control-port.NETNS" of the calling thread's namespace.
std::string host_port_file_name();
// Publishes `port` in directory `dir` (made when missing); false with
// *why when it could not be.
bool publish_host_port(const std::string &dir, uint32_t port, std::string *why);
// Removes the file again, when it still names `port`.
void withdraw_host_port(const std::string &dir, uint32_t port);
// The port published in `dir` for the calling thread's namespace; none when
// there is no such file, or it or the directory is not root's alone, or it
// holds anything but a port.
std::optional<uint32_t> read_host_port(const std::string &dir);

}  // namespace zor::netlink
