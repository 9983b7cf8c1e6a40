/*
 * Keeps the control port file in the run directory. publish_host_port writes the port under a
 * temporary name and renames it into place. withdraw_host_port removes the file only while it
 * still names the same port, and read_host_port reads it back. Each of them opens the directory
 * through open_run_dir, which refuses one not owned by the effective user or open to group or
 * others. The file is opened through open_published with the same test, which also refuses links
 * and anything but a plain file. File names carry the inode of the calling thread's network
 * namespace.
 */
#include "netlink/host_run_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zor::netlink {
namespace {

constexpr const char *kPortFilePrefix = "control-port.";
// A port id has at most 10 decimal digits.
constexpr size_t kPortDigits = 10;

// The published file opened for reading; -1 when it is missing or is not
// a plain file of root's alone.
int open_published(int dir, const std::string &name) {
  // O_NONBLOCK keeps a FIFO in its place from stalling the open; the S_ISREG test then refuses it.
  const int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && owned_alone(st)) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

std::optional<uint32_t> read_port(int fd) {
  // One byte beyond ten digits and a newline, so a longer file reads too long and parse_host_port
  // refuses it.
  char text[kPortDigits + 2];
  const ssize_t n = pread(fd, text, sizeof text, 0);
  uint32_t port = 0;
  if (n > 0 && parse_host_port(text, static_cast<size_t>(n), &port)) return port;
  return std::nullopt;
}

}  // namespace

bool owned_alone(const struct stat &st) { return st.st_uid == geteuid() && (st.st_mode & 077) == 0; }

int open_run_dir(const std::string &path, bool make) {
  // An existing directory is accepted here, then checked like any other.
  if (make && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  // An fstat failure also ends with errno EPERM.
  if (fstat(fd, &st) == 0 && owned_alone(st)) return fd;
  close(fd);
  errno = EPERM;
  return -1;
}

unsigned long long netns_inode() {
  struct stat ns;
  return stat("/proc/thread-self/ns/net", &ns) == 0 ? ns.st_ino : 0;
}

bool parse_decimal_line(const char *text, size_t len, size_t max_digits, uint64_t *value) {
  if (len && text[len - 1] == '\n') len--;
  if (len == 0 || len > max_digits) return false;
  uint64_t v = 0;
  for (size_t k = 0; k < len; k++) {
    if (text[k] < '0' || text[k] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(text[k] - '0');
  }
  *value = v;
  return true;
}

bool parse_host_port(const char *text, size_t len, uint32_t *port) {
  uint64_t v = 0;
  // Refuses 0 and anything past 32 bits: "4294967296\n" has ten digits but fails here.
  if (!parse_decimal_line(text, len, kPortDigits, &v) || v == 0 || v > 0xFFFFFFFFu) return false;
  *port = static_cast<uint32_t>(v);
  return true;
}

std::string host_port_file_name() { return kPortFilePrefix + std::to_string(netns_inode()); }

bool publish_host_port(const std::string &dir, uint32_t port, std::string *why) {
  const int d = open_run_dir(dir, true);
  if (d < 0) {
    *why = errno == EPERM ? "not a directory of root's alone (mode 0700)" : strerror(errno);
    return false;
  }
  const std::string name = host_port_file_name();
  const std::string temporary = name + ".new." + std::to_string(getpid());
  unlinkat(d, temporary.c_str(), 0);  // one a killed zornfhost of this pid left
  const int fd = openat(d, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  char text[16];
  const int len = std::snprintf(text, sizeof text, "%u\n", port);
  bool ok = fd >= 0 && write(fd, text, static_cast<size_t>(len)) == len;
  if (fd >= 0) ok = close(fd) == 0 && ok;
  // The rename replaces any earlier file at once, so a reader sees either the old content or the
  // new.
  ok = ok && renameat(d, temporary.c_str(), d, name.c_str()) == 0;
  if (!ok) {
    *why = strerror(errno);
    unlinkat(d, temporary.c_str(), 0);
  }
  close(d);
  return ok;
}

void withdraw_host_port(const std::string &dir, uint32_t port) {
  const int d = open_run_dir(dir, false);
  if (d < 0) return;
  const std::string name = host_port_file_name();
  const int fd = open_published(d, name);
  if (fd >= 0) {
    // A file that no longer holds `port`, or holds no port at all, is left alone.
    if (read_port(fd) == port) unlinkat(d, name.c_str(), 0);
    close(fd);
  }
  close(d);
}

std::optional<uint32_t> read_host_port(const std::string &dir) {
  const int d = open_run_dir(dir, false);
  if (d < 0) return std::nullopt;
  const int fd = open_published(d, host_port_file_name());
  close(d);
  if (fd < 0) return std::nullopt;
  std::optional<uint32_t> port = read_port(fd);
  close(fd);
  return port;
}

}  // namespace zor::netlink
