#include "host/uplink_arp.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/host_log.h"
#include "netlink/host_run_dir.h"

namespace zornfhost {
namespace {

// arp_ignore: answer no ARP request on the device.
constexpr int kAnswerNone = 8;

bool read_value(int fd, int *value) {
  char text[16];
  const ssize_t n = pread(fd, text, sizeof text, 0);
  return n > 0 && parse_arp_value(text, static_cast<size_t>(n), value);
}

bool read_setting(const std::string &path, int *value) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = read_value(fd, value);
  close(fd);
  return ok;
}

// No O_CREAT: a setting that is not there (its device gone) stays so.
bool write_setting(const std::string &path, int value) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  char text[16];
  const int len = std::snprintf(text, sizeof text, "%d\n", value);
  const bool ok = write(fd, text, static_cast<size_t>(len)) == len;
  const int error = errno;
  close(fd);
  errno = error;
  return ok;
}

bool keep_value(int fd, int value) {
  char text[16];
  const int len = value >= 0 ? std::snprintf(text, sizeof text, "%d\n", value) : 0;
  return ftruncate(fd, 0) == 0 && pwrite(fd, text, static_cast<size_t>(len), 0) == len;
}

using zor::netlink::owned_alone;

// The directory of kept values, made when missing; -1 (with a log line)
// when it cannot be made or is not a directory of root's alone.
int open_kept_dir(const std::string &path) {
  const int fd = zor::netlink::open_run_dir(path, true);
  if (fd >= 0) return fd;
  if (errno == EPERM)
    host_log("zornfhost: %s: not a directory of root's alone (mode 0700): remove it, zornfhost makes it anew",
             path.c_str());
  else
    host_log("zornfhost: %s: %s: the uplinks' ARP setting cannot be kept", path.c_str(), strerror(errno));
  return -1;
}

// The file of `uplink` in the network namespace of the calling thread.
std::string kept_name(const std::string &uplink) {
  return "arp_ignore." + std::to_string(zor::netlink::netns_inode()) + "." + uplink;
}

enum class Taken { kOwn, kHeld, kUnsafe };

// Opens the kept file (made when missing) and locks it; *why says what is
// wrong with one that is unsafe. A holder that ends removes its file under
// its lock, so a file found unlinked once locked is opened again.
Taken take_kept(int dir, const std::string &name, int *out, std::string *why) {
  for (int attempt = 0; attempt < 3; attempt++) {
    int fd = openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
      fd = openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      *why = strerror(errno);
      return Taken::kUnsafe;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !owned_alone(st) || st.st_nlink != 1) {
      close(fd);
      *why = "not a plain file of root's alone";
      return Taken::kUnsafe;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      close(fd);
      if (error == EWOULDBLOCK) return Taken::kHeld;
      *why = strerror(error);
      return Taken::kUnsafe;
    }
    if (fstat(fd, &st) == 0 && st.st_nlink == 1) {
      *out = fd;
      return Taken::kOwn;
    }
    close(fd);
  }
  *why = "let go and taken again by other zornfhosts meanwhile";
  return Taken::kUnsafe;
}

}  // namespace

bool parse_arp_value(const char *text, size_t len, int *value) {
  uint64_t v = 0;
  if (!zor::netlink::parse_decimal_line(text, len, 9, &v)) return false;
  *value = static_cast<int>(v);
  return true;
}

ArpHold UplinkArp::Hold(const std::string &uplink, const ArpPlaces &places) {
  Release();
  // The name goes into paths: one that could lead out of them is no
  // interface's anyway.
  if (uplink.empty() || uplink == "." || uplink == ".." || uplink.find('/') != std::string::npos) {
    host_log("zornfhost: uplink %s: not an interface name", uplink.c_str());
    return ArpHold::kUnsafe;
  }
  const int dir = open_kept_dir(places.kept);
  if (dir < 0) return ArpHold::kUnsafe;
  const std::string name = kept_name(uplink);
  int file = -1;
  std::string why;
  switch (take_kept(dir, name, &file, &why)) {
    case Taken::kOwn: break;
    case Taken::kHeld:
      host_log("zornfhost: uplink %s is served by another zornfhost already: ending with status %d (stop "
               "that one first, or serve another uplink)",
               uplink.c_str(), kExitUplinkServed);
      close(dir);
      return ArpHold::kServed;
    case Taken::kUnsafe:
      host_log("zornfhost: %s/%s: %s: the uplink's ARP setting cannot be kept", places.kept.c_str(),
               name.c_str(), why.c_str());
      close(dir);
      return ArpHold::kUnsafe;
  }
  const std::string setting = places.conf + "/" + uplink + "/arp_ignore";
  int kept = -1, now = -1;
  const bool left = read_value(file, &kept);
  read_setting(setting, &now);
  // A value kept by a holder that did not end cleanly, when the setting is
  // still what that one left.
  const bool adopted = left && now == kAnswerNone;
  const int saved = adopted ? kept : now;
  if (!keep_value(file, saved)) {
    host_log("zornfhost: %s/%s: %s: the uplink's ARP setting cannot be kept", places.kept.c_str(),
             name.c_str(), strerror(errno));
    unlinkat(dir, name.c_str(), 0);
    close(file);
    close(dir);
    return ArpHold::kUnsafe;
  }
  uplink_ = uplink;
  setting_ = setting;
  kept_name_ = name;
  dir_ = dir;
  file_ = file;
  saved_ = saved;
  if (adopted) {
    if (saved != kAnswerNone)
      host_log("zornfhost: uplink %s: its own stack answers no ARP (arp_ignore %d, was %d before a zornfhost "
               "that did not end cleanly; that value goes back at the end)",
               uplink.c_str(), kAnswerNone, saved);
  } else if (now != kAnswerNone) {
    if (!write_setting(setting, kAnswerNone))
      host_log("zornfhost: uplink %s: its own stack may answer ARP for the TAP's addresses: %s", uplink.c_str(),
               strerror(errno));
    else
      host_log("zornfhost: uplink %s: its own stack answers no ARP now (arp_ignore %d, was %d)", uplink.c_str(),
               kAnswerNone, now);
  }
  return ArpHold::kHeld;
}

void UplinkArp::Release() {
  if (file_ < 0) return;
  // An uplink that is gone took its setting with it: nothing to put back.
  if (saved_ >= 0 && !write_setting(setting_, saved_) && errno != ENOENT)
    host_log("zornfhost: uplink %s: its arp_ignore could not be put back to %d (%s): kept for the next "
             "zornfhost on it",
             uplink_.c_str(), saved_, strerror(errno));
  else
    unlinkat(dir_, kept_name_.c_str(), 0);
  close(file_);
  close(dir_);
  file_ = dir_ = -1;
  saved_ = -1;
}

}  // namespace zornfhost
