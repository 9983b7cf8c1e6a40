#include "host/control_endpoint.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "byte_order.h"
#include "host/completions.h"
#include "host/host_log.h"
#include "netlink/filter_channel.h"
#include "netlink/genl_codec.h"
#include "kern_host.h"

namespace zornfhost {
namespace {

using namespace zor::netlink;

constexpr size_t kMaxDatagram = 65556 + 64;

std::atomic<uint32_t> control_port{kControlPort};
int control_sock = -1;
int stop_fd = -1;
std::thread control_thread;
int doorbell_sock = -1;

sockaddr_nl netlink_address(uint32_t port) {
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_pid = port;
  return a;
}

// A reply that cannot be sent (the sender reads none and its buffer is
// full, or it is gone) is logged once for its port, until a reply to that
// port goes through again: a sender that never reads cannot fill the log.
// Only the control thread sends replies.
uint32_t silent_port = 0;

// False when the reply could not be sent.
bool send_to(int sock, uint32_t port, const std::vector<uint8_t> &msg) {
  sockaddr_nl to = netlink_address(port);
  if (sendto(sock, msg.data(), msg.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to),
             sizeof to) >= 0) {
    if (silent_port == port) silent_port = 0;
    return true;
  }
  if (silent_port != port)
    host_log("zornfhost: reply to port %u failed: %s (its replies are not logged until one goes through)", port,
             strerror(errno));
  silent_port = port;
  return false;
}

// A look-up answered for the two families: an unknown name is ENOENT, a
// known one under another command EOPNOTSUPP.
bool answer_family(int sock, const NlHeader &request, const Message &m) {
  std::optional<std::string_view> name = looked_up_family(m);
  uint16_t id = !name ? 0
                : *name == kRequestFamily ? kRequestFamilyId
                : *name == kEventFamily   ? kEventFamilyId
                                          : 0;
  if (!m.has_genl() || m.genl().cmd != CTRL_CMD_GETFAMILY || id == 0)
    return send_to(sock, request.pid, build_error(request, id == 0 ? -ENOENT : -EOPNOTSUPP));
  return send_to(sock, request.pid, build_family_reply(request, *name, id));
}

// A request of the request family: attribute 1 holds the u32 code and the
// data area that the control entry reads and rewrites.
bool answer_request(int sock, const NlHeader &request, const Message &m) {
  if (!m.has_genl() || m.genl().cmd != kRequestCommand)
    return send_to(sock, request.pid, build_error(request, -EOPNOTSUPP));
  std::optional<Attribute> attr = m.find(kRequestAttribute);
  if (!attr || attr->len < 4) return send_to(sock, request.pid, build_error(request, -EINVAL));
  uint32_t code = load_ne32(attr->data);
  std::vector<uint8_t> data(attr->data + sizeof code, attr->data + attr->len);
  uint32_t length = static_cast<uint32_t>(data.size());
  Zor_Filter_DRV_IoControl_Function(code, data.data(), &length);
  report_completions();
  return send_to(sock, request.pid, build_request_reply(request, data.data(), data.size()));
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
      sent = answer_family(sock, request, m);
    else if (request.type == kRequestFamilyId && !privileged)
      sent = send_to(sock, sender, build_error(request, -EPERM));
    else if (request.type == kRequestFamilyId)
      sent = answer_request(sock, request, m);
    else
      sent = send_to(sock, sender, build_error(request, request.type == kEventFamilyId ? -EOPNOTSUPP : -ENOENT));
    if (sent && (request.flags & NLM_F_ACK)) sent = send_to(sock, sender, build_error(request, 0));
    if (!sent) return;
  }
}

// The sender's user id from the credentials the kernel attaches.
bool sent_by_root(msghdr &msg) {
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
    ucred cred;
    std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
    return cred.uid == 0;
  }
  return false;
}

void serve_loop() {
  std::vector<uint8_t> buf(kMaxDatagram);
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(ucred))];
  pollfd fds[2] = {{control_sock, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_nl from{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(control_sock, &msg, MSG_DONTWAIT);
    if (n <= 0 || (msg.msg_flags & MSG_TRUNC)) continue;
    serve_datagram(control_sock, from.nl_pid, sent_by_root(msg), buf.data(),
                   static_cast<size_t>(n));
  }
}

}  // namespace

void set_control_port(uint32_t port) { control_port = port; }

}  // namespace zornfhost

using namespace zornfhost;

extern "C" {

int KERN_RegisterDevice(uint32_t) {
  int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
  if (sock < 0) return 1;
  sockaddr_nl self = netlink_address(control_port);
  int size = 1 << 20, on = 1;
  setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  if (bind(sock, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0) {
    host_log("zornfhost: netlink port 0x%08X: %s", control_port.load(), strerror(errno));
    close(sock);
    return 1;
  }
  control_sock = sock;
  stop_fd = eventfd(0, EFD_CLOEXEC);
  control_thread = std::thread(serve_loop);
  return 0;
}

void KERN_DeregisterDevice(void) {
  if (control_sock < 0) return;
  uint64_t one = 1;
  if (write(stop_fd, &one, sizeof one) != sizeof one) host_log("zornfhost: stop signal failed");
  control_thread.join();
  close(control_sock);
  close(stop_fd);
  control_sock = stop_fd = -1;
}

int KERN_RegisterEvent(void) {
  doorbell_sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
  return doorbell_sock < 0 ? 1 : 0;
}

int KERN_SendEvent(uint32_t pid) {
  if (pid == 0 || doorbell_sock < 0) return 1;
  std::vector<uint8_t> msg = build_doorbell(kEventFamilyId, control_port);
  sockaddr_nl to = netlink_address(pid);
  ssize_t n = sendto(doorbell_sock, msg.data(), msg.size(), MSG_DONTWAIT,
                     reinterpret_cast<sockaddr *>(&to), sizeof to);
  return n == static_cast<ssize_t>(msg.size()) ? 0 : 1;
}

// A netlink doorbell is a message; there is nothing to take back.
int KERN_ClearEvent(uint32_t) { return 0; }

void KERN_DeregisterEvent(void) {
  if (doorbell_sock >= 0) close(doorbell_sock);
  doorbell_sock = -1;
}

}  // extern "C"
