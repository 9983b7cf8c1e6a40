#include "host/control_endpoint.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "byte_order.h"
#include "host/completions.h"
#include "host/host_log.h"
#include "host/port_holder.h"
#include "netlink/credentials.h"
#include "netlink/filter_channel.h"
#include "netlink/genl_codec.h"
#include "netlink/log_spell.h"
#include "kern_host.h"

namespace zornfhost {
namespace {

using namespace zor::netlink;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxDatagram = 65556 + 64;
// How long a reply to a root sender may wait for room at the receiver.
constexpr int kRootReplyWaitMs = 500;
constexpr auto kFailedReplyInterval = std::chrono::seconds(10);

std::mutex setting_lock;  // the two settings below
uint32_t wanted_port = kControlPort;
std::string publish_dir = kHostRunDir;

// The endpoint's socket, bound by the first registration and kept until the
// process ends; the port it is bound to, the one it was asked for, and
// where the port was published.
std::atomic<int> control_sock{-1};
std::atomic<uint32_t> bound_port{0};
uint32_t asked_port = 0;
std::string published_in;

int stop_fd = -1;
std::thread control_thread;

sockaddr_nl netlink_address(uint32_t port) {
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_pid = port;
  return a;
}

// Replies that could not be sent (the sender reads none and its buffer is
// full, or it is gone), whatever their port: the first of a spell logged at
// once, then the count at most once per interval. Only the control thread
// sends replies; the owner reports what is left once it has ended.
LogSpell failed_replies{kFailedReplyInterval};
uint32_t last_failed_port = 0;
int last_failed_errno = 0;

void report_failed_replies(Clock::time_point now, bool ending = false) {
  const LogSpell::Due d = failed_replies.due(now, ending);
  if (d.count == 0) return;
  host_log("zornfhost: %llu %s could not be sent in the last %lld s (the last to port %u: %s)",
           static_cast<unsigned long long>(d.count), d.count == 1 ? "reply" : "replies", d.seconds,
           last_failed_port, strerror(last_failed_errno));
}

// False when the reply could not be sent. One to a root sender (the daemon)
// may wait for room; others are sent only when there is room now.
bool send_to(int sock, uint32_t port, const std::vector<uint8_t> &msg, bool wait_for_room) {
  sockaddr_nl to = netlink_address(port);
  if (sendto(sock, msg.data(), msg.size(), wait_for_room ? 0 : MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to),
             sizeof to) >= 0)
    return true;
  const Clock::time_point now = Clock::now();
  report_failed_replies(now);
  last_failed_port = port;
  last_failed_errno = errno;
  if (failed_replies.count(now))
    host_log("zornfhost: reply to port %u failed: %s (failed replies are logged at most once in 10 s from now on)",
             port, strerror(errno));
  return false;
}

// A look-up answered for the two families: an unknown name is ENOENT, a
// known one under another command EOPNOTSUPP.
bool answer_family(int sock, const NlHeader &request, const Message &m, bool privileged) {
  std::optional<std::string_view> name = looked_up_family(m);
  uint16_t id = !name ? 0
                : *name == kRequestFamily ? kRequestFamilyId
                : *name == kEventFamily   ? kEventFamilyId
                                          : 0;
  if (!m.has_genl() || m.genl().cmd != CTRL_CMD_GETFAMILY || id == 0)
    return send_to(sock, request.pid, build_error(request, id == 0 ? -ENOENT : -EOPNOTSUPP), privileged);
  return send_to(sock, request.pid, build_family_reply(request, *name, id), privileged);
}

// A request of the request family (from root): attribute 1 holds the u32
// code and the data area that the control entry reads and rewrites.
bool answer_request(int sock, const NlHeader &request, const Message &m) {
  if (!m.has_genl() || m.genl().cmd != kRequestCommand)
    return send_to(sock, request.pid, build_error(request, -EOPNOTSUPP), true);
  std::optional<Attribute> attr = m.find(kRequestAttribute);
  if (!attr || attr->len < 4) return send_to(sock, request.pid, build_error(request, -EINVAL), true);
  uint32_t code = load_ne32(attr->data);
  std::vector<uint8_t> data(attr->data + sizeof code, attr->data + attr->len);
  uint32_t length = static_cast<uint32_t>(data.size());
  Zor_Filter_DRV_IoControl_Function(code, data.data(), &length);
  report_completions();
  return send_to(sock, request.pid, build_request_reply(request, data.data(), data.size()), true);
}

// The messages' own port ids are not trusted: replies go to the sender's
// port, and the headers they copy carry it. Once a reply cannot be sent the
// rest of the datagram is left: its replies would not reach the sender either.
void serve_datagram(int sock, uint32_t sender, bool privileged, const uint8_t *data, size_t len) {
  for (const Message &m : split_datagram(data, len)) {
    NlHeader request = m.header();
    request.pid = sender;
    if (!(request.flags & NLM_F_REQUEST)) continue;
    bool sent;
    if (request.type == GENL_ID_CTRL)
      sent = answer_family(sock, request, m, privileged);
    else if (request.type == kRequestFamilyId && !privileged)
      sent = send_to(sock, sender, build_error(request, -EPERM), false);
    else if (request.type == kRequestFamilyId)
      sent = answer_request(sock, request, m);
    else
      sent = send_to(sock, sender, build_error(request, request.type == kEventFamilyId ? -EOPNOTSUPP : -ENOENT),
                     privileged);
    if (sent && (request.flags & NLM_F_ACK)) sent = send_to(sock, sender, build_error(request, 0), privileged);
    if (!sent) return;
  }
}

// The poll's time-out: until the count of failed replies is due (-1: none
// is pending).
int wait_ms(Clock::time_point now) {
  const Clock::time_point due = failed_replies.next_due();
  if (due == Clock::time_point::max()) return -1;
  if (due <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
}

void serve_loop(int sock) {
  std::vector<uint8_t> buf(kMaxDatagram);
  pollfd fds[2] = {{sock, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    const int ready = poll(fds, 2, wait_ms(Clock::now()));
    report_failed_replies(Clock::now());
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    // The sender's user id from the credentials the kernel attaches.
    Sender sender;
    bool truncated = false;
    ssize_t n = receive_datagram(sock, buf.data(), buf.size(), &sender, &truncated);
    if (n <= 0 || truncated) continue;
    serve_datagram(sock, sender.port, sender.root(), buf.data(), static_cast<size_t>(n));
  }
}

// Binds sock to `port`, or, when another user holds it, to a port the
// kernel chooses; the port bound, 0 (with a log line) when none is.
uint32_t bind_port(int sock, uint32_t port) {
  sockaddr_nl self = netlink_address(port);
  if (bind(sock, reinterpret_cast<sockaddr *>(&self), sizeof self) == 0) return port;
  if (errno != EADDRINUSE) {
    host_log("zornfhost: netlink port 0x%08X: %s", port, strerror(errno));
    return 0;
  }
  const PortHolder holder = find_port_holder(NETLINK_USERSOCK, port);
  if (holder.seen && holder.uid == 0) {
    host_log("zornfhost: netlink port 0x%08X: %s, by %s: another zornfhost serves this network namespace",
             port, strerror(EADDRINUSE), describe_holder(holder).c_str());
    return 0;
  }
  self = netlink_address(0);
  socklen_t len = sizeof self;
  if (bind(sock, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0 ||
      getsockname(sock, reinterpret_cast<sockaddr *>(&self), &len) != 0) {
    host_log("zornfhost: netlink port 0x%08X is held by %s, and no other port is free: %s", port,
             describe_holder(holder).c_str(), strerror(errno));
    return 0;
  }
  host_log("zornfhost: netlink port 0x%08X is held by %s: serving on port 0x%08X instead", port,
           describe_holder(holder).c_str(), self.nl_pid);
  return self.nl_pid;
}

// The endpoint's socket bound to the port asked for (see control_endpoint.h):
// the one bound before when it was asked for that port; false when none is.
bool open_endpoint() {
  std::lock_guard<std::mutex> lock(setting_lock);
  if (control_sock >= 0 && asked_port == wanted_port) return true;
  if (control_sock >= 0) close(control_sock.exchange(-1));
  bound_port = 0;
  int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
  if (sock < 0) return false;
  int size = 1 << 20, on = 1;
  timeval wait{0, kRootReplyWaitMs * 1000};
  setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  const uint32_t port = bind_port(sock, wanted_port);
  if (port == 0) {
    close(sock);
    return false;
  }
  asked_port = wanted_port;
  bound_port = port;
  control_sock = sock;
  return true;
}

// What was left over from the filter's last time (requests sent while it
// was unloaded) is not served now: as many datagrams as the receive buffer
// holds at the most, so that a sender that keeps sending cannot hold this.
void drop_waiting(int sock) {
  constexpr int kMostWaiting = 4096;
  std::vector<uint8_t> buf(kMaxDatagram);
  for (int i = 0; i < kMostWaiting && recv(sock, buf.data(), buf.size(), MSG_DONTWAIT) >= 0; i++) {
  }
}

void publish() {
  std::lock_guard<std::mutex> lock(setting_lock);
  published_in = publish_dir;
  if (published_in.empty()) return;
  std::string why;
  if (!publish_host_port(published_in, bound_port, &why))
    host_log("zornfhost: %s/%s: %s: solvarind finds this endpoint only on port 0x%08X", published_in.c_str(),
             host_port_file_name().c_str(), why.c_str(), kControlPort);
}

void withdraw() {
  std::lock_guard<std::mutex> lock(setting_lock);
  if (!published_in.empty()) withdraw_host_port(published_in, bound_port);
  published_in.clear();
}

}  // namespace

void set_control_port(uint32_t port, const std::string &dir) {
  std::lock_guard<std::mutex> lock(setting_lock);
  wanted_port = port;
  publish_dir = dir;
}

uint32_t control_port_bound() { return bound_port; }

}  // namespace zornfhost

using namespace zornfhost;

extern "C" {

int KERN_RegisterDevice(uint32_t) {
  if (!open_endpoint()) return 1;
  const int sock = control_sock;
  drop_waiting(sock);
  publish();
  stop_fd = eventfd(0, EFD_CLOEXEC);
  control_thread = std::thread(serve_loop, sock);
  return 0;
}

// The socket stays bound (control_endpoint.h); nothing is served on it.
void KERN_DeregisterDevice(void) {
  if (!control_thread.joinable()) return;
  uint64_t one = 1;
  if (write(stop_fd, &one, sizeof one) != sizeof one) host_log("zornfhost: stop signal failed");
  control_thread.join();
  close(stop_fd);
  stop_fd = -1;
  report_failed_replies(Clock::now(), true);
  withdraw();
}

int KERN_RegisterEvent(void) { return open_endpoint() ? 0 : 1; }

int KERN_SendEvent(uint32_t pid) {
  const int sock = control_sock;
  if (pid == 0 || sock < 0) return 1;
  std::vector<uint8_t> msg = build_doorbell(kEventFamilyId, bound_port);
  sockaddr_nl to = netlink_address(pid);
  ssize_t n = sendto(sock, msg.data(), msg.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to), sizeof to);
  return n == static_cast<ssize_t>(msg.size()) ? 0 : 1;
}

// A netlink doorbell is a message; there is nothing to take back.
int KERN_ClearEvent(uint32_t) { return 0; }

// The doorbell's socket is the endpoint's, which stays bound.
void KERN_DeregisterEvent(void) {}

}  // extern "C"
