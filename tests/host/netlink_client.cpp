/*
 * Builds raw netlink datagrams for tests and exchanges them with the daemon's control endpoint.
 * Free helpers lay out messages, attributes and framed requests byte by byte. Client owns one
 * NETLINK_USERSOCK socket: it binds the socket, reads back the kernel-assigned port, sends every
 * datagram to the fixed host port and waits for replies against a deadline. lookup_family and
 * ioctl each send one message and take the next datagram as its reply, so a reply still queued
 * from an earlier try would be read in its place; drain discards such datagrams beforehand.
 */
#include "tests/host/netlink_client.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "kernel/include/byte_order.h"
#include "netlink/filter_channel.h"
#include "netlink/genl_codec.h"

namespace testnl {

using zor::netlink::AttrHeader;
using zor::netlink::Message;
using zor::netlink::NlHeader;

// Reads a native-endian u32 at off. An offset whose four bytes run past the end yields 0 instead
// of reading out of bounds, so a caller cannot tell a short buffer from a stored zero.
uint32_t u32_at(const std::vector<uint8_t> &b, size_t off) {
  return off + 4 <= b.size() ? load_ne32(b.data() + off) : 0;
}

// Laid out as it is asked, however malformed: the length field is the
// bytes' count, the body is not padded.
std::vector<uint8_t> message(uint16_t type, uint16_t flags, uint32_t seq,
                             const std::vector<uint8_t> &body) {
  // Sized for the header plus the body with no padding; finish_unpadded reports how many bytes
  // were written, and the vector is cut to that.
  std::vector<uint8_t> m(sizeof(NlHeader) + body.size());
  zor::netlink::Writer w(m.data(), m.size(),
                         NlHeader{0, type, flags, seq, static_cast<uint32_t>(getpid())});
  w.put(body.data(), body.size());
  m.resize(w.finish_unpadded());
  return m;
}

std::vector<uint8_t> attribute(uint16_t type, const std::vector<uint8_t> &payload) {
  // The buffer is zero-padded to a multiple of four, but the header's length counts only header
  // and payload: with a 4-byte AttrHeader, a 5-byte payload gives length 9 in a 12-byte vector.
  std::vector<uint8_t> a(zor::netlink::align4(sizeof(AttrHeader) + payload.size()), 0);
  AttrHeader h{static_cast<uint16_t>(sizeof h + payload.size()), type};
  std::memcpy(a.data(), &h, sizeof h);
  // With an empty payload the vector is exactly the header's size, so &a[sizeof h] would index one
  // past the end.
  if (!payload.empty()) std::memcpy(&a[sizeof h], payload.data(), payload.size());
  return a;
}

Client::Client(uint32_t host_port) : host_port_(host_port) {
  sock_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
  // nl_pid stays 0 so the kernel picks a port at bind; getsockname then reads that port back into
  // port_, which requests carry as their sender.
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  socklen_t len = sizeof self;
  if (sock_ < 0 || bind(sock_, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0 ||
      getsockname(sock_, reinterpret_cast<sockaddr *>(&self), &len) != 0)
    throw std::runtime_error("netlink client socket");
  port_ = self.nl_pid;
}

Client::~Client() {
  if (sock_ >= 0) close(sock_);
}

bool Client::send_raw(const std::vector<uint8_t> &bytes) {
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  // Success means the whole buffer went out in a single sendto.
  to.nl_pid = host_port_;
  return sendto(sock_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to),
                sizeof to) == static_cast<ssize_t>(bytes.size());
}

// A signal (libFuzzer's timeout alarm among them) does not end the wait early.
std::optional<std::vector<uint8_t>> Client::receive(int timeout_ms, uint32_t *sender) {
  using clock = std::chrono::steady_clock;
  // The deadline is fixed once, so a poll restarted after EINTR waits only for the time still
  // left. A negative remainder is clamped to 0, and with timeout_ms 0 (as in drain) poll returns
  // at once.
  auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd fd{sock_, POLLIN, 0};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    int r = poll(&fd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r > 0) break;
    if (r == 0 || errno != EINTR) return std::nullopt;
  }
  // Each recvfrom takes exactly one datagram, and the buffer is then cut to the received size.
  std::vector<uint8_t> buf(70000);
  sockaddr_nl from{};
  socklen_t len = sizeof from;
  ssize_t n;
  do n = recvfrom(sock_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
  while (n < 0 && errno == EINTR);
  // *sender is written before the error check, so after a failed read it holds the zeroed
  // address's 0.
  if (sender) *sender = from.nl_pid;
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

void Client::drain() {
  // receive(0) never blocks, so the loop stops at the first moment nothing is queued.
  while (receive(0)) {
  }
}

int Client::lookup_family(const std::string &name, int timeout_ms) {
  // Sized exactly for headers, one attribute header and the name with its NUL padded to four:
  // "/tmp/SolvrnVpn" takes 15 bytes, padded to 16. The writer must fill all of it, or -1 is
  // returned.
  std::vector<uint8_t> m(zor::netlink::kHeadersSize + sizeof(AttrHeader) + zor::netlink::align4(name.size() + 1));
  if (zor::netlink::write_family_lookup(m.data(), m.size(), name, port_) != m.size() || !send_raw(m))
    return -1;
  auto reply = receive(timeout_ms);
  if (!reply) return -1;
  // The daemon reads no more than this of the reply.
  size_t n = std::min(reply->size(), zor::netlink::kFamilyReplyMax);
  std::optional<Message> r = Message::at(reply->data(), n);
  return r ? zor::netlink::family_id(*r) : -1;
}

std::vector<uint8_t> request(uint16_t family, uint32_t code, const std::vector<uint8_t> &data,
                             uint32_t seq, uint32_t port) {
  // The data area's u32 prefix counts itself: 3 data bytes give a 7-byte area with prefix 7.
  std::vector<uint8_t> area(4 + data.size());
  store_ne32(area.data(), static_cast<uint32_t>(area.size()));
  if (!data.empty()) std::memcpy(&area[4], data.data(), data.size());
  // Leaves room for the 4-byte code in front of the area inside one padded attribute.
  // write_request's returned length trims the vector; ioctl treats an empty result as failure.
  std::vector<uint8_t> m(zor::netlink::kHeadersSize + sizeof(AttrHeader) + zor::netlink::align4(4 + area.size()));
  m.resize(zor::netlink::write_request(m.data(), m.size(), family, seq, port, code, area.data(), area.size()));
  return m;
}

std::optional<std::vector<uint8_t>> Client::ioctl(uint16_t family, uint32_t code,
                                                  const std::vector<uint8_t> &data,
                                                  int timeout_ms) {
  // Every call uses the same sequence number, which reply_area checks together with the family
  // when picking out the reply's area.
  std::vector<uint8_t> m = request(family, code, data, zor::netlink::kRequestSequence, port_);
  if (m.empty() || !send_raw(m)) return std::nullopt;
  auto reply = receive(timeout_ms);
  if (!reply) return std::nullopt;
  std::optional<Message> r = Message::at(reply->data(), reply->size());
  if (!r) return std::nullopt;
  std::optional<zor::netlink::Attribute> a = zor::netlink::reply_area(*r, family, zor::netlink::kRequestSequence);
  if (!a) return std::nullopt;
  // The attribute points into reply, so its bytes are copied out before reply is destroyed.
  return std::vector<uint8_t>(a->data, a->data + a->len);
}

}  // namespace testnl
