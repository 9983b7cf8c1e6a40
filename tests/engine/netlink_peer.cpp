/*
 * Runs the scripted NETLINK_USERSOCK peer. A background thread polls the request socket, a stop
 * eventfd and a doorbell socket. It answers generic-netlink controller look-ups with the
 * configured family ids, counts each request by code under the mutex, and sends back whatever the
 * current script returns. forward_to builds a script that relays requests to another port through
 * a separate socket, and rewrites a registration so that doorbells reach the peer's bell socket,
 * from which serve relays them out of the peer's own port. stop must end the thread before the
 * descriptors close.
 */
#include "tests/engine/netlink_peer.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "kernel/include/byte_order.h"
#include "kernel/include/drv_requests.h"
#include "netlink/filter_channel.h"
#include "netlink/genl_codec.h"
#include "tests/netlink/usersock.h"

namespace enginetest {

// Reading past the end yields 0 instead of failing; the two writers below need at plus the width
// to fit inside b.
uint32_t U32(const Bytes& b, size_t at) { return at + 4 <= b.size() ? load_ne32(b.data() + at) : 0; }
void Put32(Bytes& b, size_t at, uint32_t v) { store_ne32(b.data() + at, v); }
void Put16(Bytes& b, size_t at, uint16_t v) { store_ne16(b.data() + at, v); }

Bytes ReplyWith(const Request& req, const Bytes& area) {
  zor::netlink::NlHeader h{};
  // Copies at most one header's worth; a shorter message leaves the rest of the value-initialised
  // header zero.
  std::memcpy(&h, req.message.data(), std::min(req.message.size(), sizeof h));
  Bytes m = zor::netlink::build_request_reply(h, area.data(), area.size());
  // An area past the attribute's u16 length: a reply too short to be one.
  return m.empty() ? Bytes(4, 0) : m;
}

// Layout: a length word of 24 plus the payload size, then a 24-byte header with magic at 4, state
// at 6, status at 16 and payload length at 24, and the payload from 28. For example, 32 payload
// bytes give a 60-byte area with 56 at offset 0.
Bytes FramedArea(uint8_t state, int32_t status, const Bytes& payload, uint16_t magic) {
  Bytes a(4 + 24 + payload.size(), 0);
  Put32(a, 0, static_cast<uint32_t>(24 + payload.size()));
  Put16(a, 4, magic);
  a[6] = state;
  Put32(a, 16, static_cast<uint32_t>(status));
  Put32(a, 24, static_cast<uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(&a[28], payload.data(), payload.size());
  return a;
}

namespace {

// Where a registration's port lies in its request message: headers (20),
// attribute header (4), request code (4), the data area's length (4).
constexpr size_t kRegisteredPortAt = 32;

int openUsersock(uint32_t port) {
  int s = testnl::usersock_open(port);
  if (s < 0) throw std::runtime_error("netlink peer socket");
  return s;
}

uint32_t boundPort(int s) { return testnl::usersock_port(s); }

void sendTo(int s, uint32_t port, const Bytes& m) { testnl::usersock_send(s, port, m); }

// Gives nothing on timeout, poll error or recv failure; a datagram longer than the buffer is cut
// by recv.
std::optional<Bytes> receive(int s, int timeoutMs) {
  pollfd p{s, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
  Bytes b(70000);
  ssize_t n = recv(s, b.data(), b.size(), 0);
  if (n < 0) return std::nullopt;
  b.resize(static_cast<size_t>(n));
  return b;
}

}  // namespace

// Ports of their own: an autobound socket would take the process id, which
// the engine's request socket binds.
uint32_t nextPort() {
  static std::atomic<uint32_t> counter{0};
  // Puts a 0x7B prefix, the pid's low 20 bits shifted by 4, and a 4-bit counter together. For pid
  // 0x12345 and counter 2 this gives 0x7B123452; the counter wraps after 16 ports.
  return 0x7B000000u | ((static_cast<uint32_t>(getpid()) & 0xFFFFF) << 4) | (counter++ & 0xF);
}

NetlinkPeer::NetlinkPeer() {
  sock_ = openUsersock(nextPort());
  port_ = boundPort(sock_);
  bells_ = openUsersock(nextPort());
  stop_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

void NetlinkPeer::stop() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  // The eventfd write is what wakes serve's blocking poll; if it fails, join would never return,
  // hence the abort.
  if (write(stop_, &one, sizeof one) != sizeof one) std::abort();
  thread_.join();
}

NetlinkPeer::~NetlinkPeer() {
  // The thread stops first, so that it no longer polls or sends on the descriptors closed below.
  stop();
  close(sock_);
  close(stop_);
  close(bells_);
  if (forward_ >= 0) close(forward_);
}

void NetlinkPeer::set_script(Script s) {
  std::lock_guard<std::mutex> lock(mtx_);
  script_ = std::move(s);
}

void NetlinkPeer::send(uint32_t port, const Bytes& m) { sendTo(sock_, port, m); }

int NetlinkPeer::requests(uint32_t code) {
  std::lock_guard<std::mutex> lock(mtx_);
  return counts_[code];
}

int NetlinkPeer::total_requests() {
  std::lock_guard<std::mutex> lock(mtx_);
  int n = 0;
  for (auto& [code, count] : counts_) n += count;
  return n;
}

NetlinkPeer::Script NetlinkPeer::forward_to(uint32_t hostPort, uint16_t requestFamily,
                                            uint16_t eventFamily) {
  requestFamily_ = requestFamily;
  eventFamily_ = eventFamily;
  // The forwarding socket is opened once and shared by every script built later.
  if (forward_ < 0) forward_ = openUsersock(nextPort());
  int s = forward_;
  const uint32_t bells = boundPort(bells_);
  return [this, s, hostPort, bells](const Request& req) -> std::optional<Bytes> {
    Bytes m = req.message;
    // A registration carries the daemon's port at offset 32. It is remembered as the bell target
    // and replaced by the bell socket's port, so the host rings the peer.
    if (req.code == IOCTL_SETPID && m.size() >= kRegisteredPortAt + 4) {
      bellTarget_ = U32(m, kRegisteredPortAt);
      Put32(m, kRegisteredPortAt, bells);
    }
    sendTo(s, hostPort, m);
    // Waits up to 3 s for the host; on a timeout the script yields nothing and serve sends no
    // reply.
    return receive(s, 3000);
  };
}

void NetlinkPeer::serve() {
  pollfd fds[3] = {{sock_, POLLIN, 0}, {stop_, POLLIN, 0}, {bells_, POLLIN, 0}};
  for (;;) {
    // Any poll failure, EINTR included, just polls again.
    if (poll(fds, 3, -1) < 0) continue;
    // A stop request wins over any traffic still pending.
    if (fds[1].revents) return;
    if (fds[2].revents) {
      std::optional<Bytes> bell = receive(bells_, 0);
      // A doorbell that arrives before any registration is read and dropped.
      if (bell && bellTarget_ != 0) sendTo(sock_, bellTarget_, *bell);
      continue;
    }
    sockaddr_nl from{};
    socklen_t flen = sizeof from;
    Bytes m(70000);
    ssize_t n = recvfrom(sock_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    // Anything shorter than the 16-byte netlink header plus the 4-byte generic header is ignored.
    if (n < 20) continue;
    m.resize(static_cast<size_t>(n));
    std::optional<zor::netlink::Message> msg = zor::netlink::Message::at(m.data(), m.size());
    if (!msg) continue;
    if (msg->header().type == GENL_ID_CTRL) {
      lookups_++;
      std::string_view name = zor::netlink::looked_up_family(*msg).value_or("");
      // Any other name, including the empty one from an unparsable look-up, gets the request
      // family id.
      uint16_t id = name == zor::netlink::kEventFamily ? eventFamily_.load() : requestFamily_.load();
      sendTo(sock_, from.nl_pid, zor::netlink::build_family_reply(msg->header(), name, id));
      continue;
    }
    std::optional<zor::netlink::Attribute> a = msg->find(zor::netlink::kRequestAttribute);
    // The attribute must at least hold the 4-byte request code.
    if (!a || a->len < 4) continue;
    Request req{m, from.nl_pid, load_ne32(a->data), Bytes(a->data + 4, a->data + a->len)};
    Script script;
    {
      std::lock_guard<std::mutex> lock(mtx_);
      counts_[req.code]++;
      // The script is copied under the lock and run outside it, so a script that blocks does not
      // stall set_script or the counters.
      script = script_;
    }
    std::optional<Bytes> reply = script ? script(req) : std::nullopt;
    if (reply) sendTo(sock_, from.nl_pid, *reply);
  }
}

}  // namespace enginetest
