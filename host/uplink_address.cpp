/*
 * Reads an interface's IPv4 addresses from an rtnetlink RTM_GETADDR dump and acts on them.
 * read_ipv4_addresses sends the request through open_dump with sequence number 1, then polls for
 * replies under one shared 2 s deadline. Each kernel datagram goes to take_dump_part, which
 * watches for NLMSG_DONE or NLMSG_ERROR and collects addresses through ipv4_addresses and
 * address_of. check_uplink_addresses runs this per uplink before start, stopping at the first
 * uplink that holds an address or cannot be read. AddressLog::Seen turns later address notices
 * into at most kMostLines distinct log lines.
 */
#include "host/uplink_address.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "host/host_log.h"
#include "netlink/genl_codec.h"

namespace zornfhost {
namespace {

using zor::netlink::align4;
using zor::netlink::AttrHeader;
using zor::netlink::kNlHeaderSize;

// The dump's replies are waited for this long in all.
constexpr std::chrono::milliseconds kDumpBound{2000};

// The address an RTM_NEWADDR message of AF_INET carries for `ifindex`: its
// IFA_LOCAL (the interface's own address; IFA_ADDRESS is the peer's on a
// point-to-point link), else its IFA_ADDRESS.
std::optional<Ipv4Address> address_of(const uint8_t *m, size_t size, int ifindex) {
  // Attributes start after the netlink header and the 4-byte-aligned ifaddrmsg. A message too
  // short for both yields nothing.
  const size_t attrs = kNlHeaderSize + align4(sizeof(ifaddrmsg));
  if (size < attrs) return std::nullopt;
  ifaddrmsg info;
  std::memcpy(&info, m + kNlHeaderSize, sizeof info);
  if (info.ifa_family != AF_INET || static_cast<int>(info.ifa_index) != ifindex) return std::nullopt;
  std::optional<Ipv4Address> local, address;
  for (size_t at = attrs; size - at >= sizeof(AttrHeader);) {
    AttrHeader a;
    std::memcpy(&a, m + at, sizeof a);
    // An attribute shorter than its own header, or one running past the message, ends the walk;
    // what was found so far is kept.
    if (a.len < sizeof a || a.len > size - at) break;
    // Only attributes carrying exactly 4 bytes are taken as addresses. A later attribute of the
    // same type replaces an earlier one.
    if (a.len == sizeof a + 4 && (a.type == IFA_LOCAL || a.type == IFA_ADDRESS)) {
      Ipv4Address v{0, info.ifa_prefixlen};
      std::memcpy(&v.addr, m + at + sizeof a, 4);
      (a.type == IFA_LOCAL ? local : address) = v;
    }
    // Stops before at could pass size, which would wrap size - at. For example, with size 72, at
    // 64 and a.len 8, the aligned 8 leaves nothing and the walk ends.
    if (align4(a.len) >= size - at) break;
    at += align4(a.len);
  }
  return local ? local : address;
}

int open_dump(sockaddr_nl *kernel) {
  const int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock < 0) return -1;
  struct {
    nlmsghdr h;
    ifaddrmsg a;
  } request{};
  // Fields are length, type, flags, sequence 1 and port 0. take_dump_part reads only replies
  // carrying this sequence number.
  request.h = {sizeof request, RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 1, 0};
  request.a.ifa_family = AF_INET;
  *kernel = sockaddr_nl{};
  kernel->nl_family = AF_NETLINK;
  if (sendto(sock, &request, sizeof request, 0, reinterpret_cast<sockaddr *>(kernel), sizeof *kernel) < 0) {
    const int error = errno;
    close(sock);
    // close may change errno, so the sendto error is restored for the caller.
    errno = error;
    return -1;
  }
  return sock;
}

// Takes one datagram of the dump: its addresses of `ifindex` into *out;
// *done once it ends. False (errno set) on an error.
bool take_dump_part(const uint8_t *buf, size_t n, int ifindex, std::vector<Ipv4Address> *out, bool *done) {
  for (const zor::netlink::Message &m : zor::netlink::split_datagram(buf, n)) {
    if (m.header().seq != 1) continue;
    if (m.header().type == NLMSG_DONE) *done = true;
    // Any NLMSG_ERROR fails the dump. Its first 4 payload bytes hold a negative errno, which is
    // made positive; a zero code, or one too short to read, gives EPROTO.
    if (m.header().type == NLMSG_ERROR) {
      int32_t error = EPROTO;
      if (m.size() >= kNlHeaderSize + sizeof error) std::memcpy(&error, m.bytes() + kNlHeaderSize, sizeof error);
      errno = error < 0 ? -error : EPROTO;
      return false;
    }
  }
  // Addresses are added only after every message of the datagram passed the checks above.
  for (const Ipv4Address &a : ipv4_addresses(buf, n, ifindex)) out->push_back(a);
  return true;
}

std::string addresses_text(const std::vector<Ipv4Address> &held) {
  std::string text = address_text(held.front());
  if (held.size() > 1) text += " (and " + std::to_string(held.size() - 1) + " more)";
  return text;
}

}  // namespace

std::string address_text(const Ipv4Address &a) {
  // INET_ADDRSTRLEN fits the longest dotted quad. If inet_ntop fails, the text stays empty and
  // only "/prefix" follows.
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.addr, text, sizeof text);
  return std::string(text) + "/" + std::to_string(a.prefix);
}

std::vector<Ipv4Address> ipv4_addresses(const uint8_t *buf, size_t len, int ifindex) {
  std::vector<Ipv4Address> found;
  for (const zor::netlink::Message &m : zor::netlink::split_datagram(buf, len))
    if (m.header().type == RTM_NEWADDR)
      if (std::optional<Ipv4Address> a = address_of(m.bytes(), m.size(), ifindex)) found.push_back(*a);
  return found;
}

bool read_ipv4_addresses(int ifindex, std::vector<Ipv4Address> *out) {
  // out is emptied first. On failure it may still hold the addresses from datagrams read so far.
  out->clear();
  sockaddr_nl kernel;
  const int sock = open_dump(&kernel);
  if (sock < 0) return false;
  std::vector<uint8_t> buf(64 * 1024);
  const auto deadline = std::chrono::steady_clock::now() + kDumpBound;
  bool done = false, ok = true;
  while (ok && !done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{sock, POLLIN, 0};
    // The time left is recomputed on each pass, so retries after EINTR never extend the 2 s. When
    // no time is left, that counts as a timeout.
    const int ready = left.count() > 0 ? poll(&fd, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (ready == 0) errno = ETIMEDOUT;
      ok = false;
      break;
    }
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    // poll already reported the socket readable, so a spurious wakeup gives EAGAIN and loops back
    // instead of blocking.
    const ssize_t n = recvfrom(sock, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0) {
      ok = errno == EAGAIN || errno == EINTR;
      continue;
    }
    if (from.nl_pid != 0) continue;  // the kernel's replies only
    ok = take_dump_part(buf.data(), static_cast<size_t>(n), ifindex, out, &done);
  }
  const int error = errno;
  close(sock);
  errno = error;
  return ok;
}

Opened check_uplink_addresses(const std::vector<AdapterSpec> &specs) {
  for (const AdapterSpec &spec : specs) {
    const int ifindex = static_cast<int>(if_nametoindex(spec.uplink.c_str()));
    if (!ifindex) continue;
    std::vector<Ipv4Address> held;
    if (!read_ipv4_addresses(ifindex, &held)) {
      host_log("zornfhost: uplink %s: its addresses could not be read: %s", spec.uplink.c_str(), strerror(errno));
      return Opened::kFailed;
    }
    if (held.empty()) continue;
    host_log("zornfhost: uplink %s holds %s: served, it would answer no ARP, cutting the machine off that "
             "network, while %s tunnels nothing; move the uplink's addresses and routes onto %s "
             "(zornfhost(8)), then start zornfhost again; ending with status %d",
             spec.uplink.c_str(), addresses_text(held).c_str(), spec.tap.c_str(), spec.tap.c_str(),
             kExitUplinkAddressed);
    // Later specs are not checked, because one refused uplink already ends the start.
    return Opened::kUplinkAddressed;
  }
  return Opened::kAll;
}

std::optional<std::string> AddressLog::Seen(const AdapterSpec &spec, const Ipv4Address &a) {
  // Once kMostLines addresses are stored, nothing more is logged, repeats included.
  if (logged_.size() >= kMostLines || std::find(logged_.begin(), logged_.end(), a) != logged_.end())
    return std::nullopt;
  logged_.push_back(a);
  std::string line = "zornfhost: uplink " + spec.uplink + " now holds " + address_text(a) +
                     ", which reaches nothing there while zornfhost serves it (it answers no ARP): put it on " +
                     spec.tap + " instead";
  // The 16th distinct address brings the size to kMostLines, so its line carries the closing note;
  // the 17th returns nothing.
  if (logged_.size() == kMostLines) line += " (addresses added to " + spec.uplink + " from now on are not logged)";
  return line;
}

}  // namespace zornfhost
