/*
 * Gives the filter's generic-netlink family a device-like interface. Open makes a netlink socket
 * through the filter seam, looks up the family id by name, and keeps socket, id and sender port in
 * a malloc'd record that close frees. Iocontrol wraps the input in one attribute of a request,
 * sends it to the seam's port and, when an output buffer is given, waits up to two seconds for a
 * reply whose first attribute it copies out. Event devices are ordinary devices whose socket
 * raises SIGIO on this process. Event_wait polls that socket in short steps until a message, an
 * error or the time-out.
 */
#include "Service/common/engine/genl_device.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "Service/common/engine/filter_netlink_seam.h"
#include "Service/common/engine/genl_family.h"
#include "cross/utils/sleep.h"
#include "netlink/filter_channel.h"
#include "netlink/genl_codec.h"

namespace {

constexpr size_t NAME_MAX_CHARS = 127;
constexpr unsigned FAMILY_WAIT_MS = 33;
constexpr unsigned EVENT_STEP_MS = 33;
constexpr size_t EVENT_RECV = 24;
constexpr int REPLY_WAIT_MS = 2000;  // a peer that never answers is given up
constexpr size_t REPLY_MAX = 65556;  // netlink + generic-netlink headers

std::atomic<uint32_t> g_sequence{0};

}  // namespace

utl_drv_ipc_device* utl_drv_ipc_device_openex(const char* name, uint32_t port) {
  if (!name || std::strlen(name) > NAME_MAX_CHARS) return nullptr;
  FilterSeam seam = FilterSeam_Get();
  int sock = FilterSeam_OpenSocket(seam, port);
  if (sock < 0) return nullptr;
  int id = GenlLookupFamily(sock, seam, port, name, FAMILY_WAIT_MS);
  auto* dev = static_cast<utl_drv_ipc_device*>(std::malloc(sizeof(utl_drv_ipc_device)));
  // A failed look-up and a failed allocation share one exit: the socket is closed and free of a
  // null pointer does nothing.
  if (id < 0 || !dev) {
    close(sock);
    std::free(dev);
    return nullptr;
  }
  dev->sock = sock;
  dev->familyId = id;
  dev->port = port;
  return dev;
}

utl_drv_ipc_device* utl_drv_ipc_device_open(const char* name) {
  // The default sender port is the process id plus one; for example, pid 4000 sends as port 4001.
  return utl_drv_ipc_device_openex(name, static_cast<uint32_t>(getpid()) + 1);
}

int utl_drv_ipc_device_close(utl_drv_ipc_device* dev) {
  if (!dev) return 1;
  if (dev->sock >= 0) close(dev->sock);
  std::free(dev);
  return 0;
}

int utl_drv_ipc_device_iocontrol(utl_drv_ipc_device* dev, const void* in, uint32_t size, void* out,
                                 uint32_t* outSize) {
  // Without out the call only sends; with out, a non-zero *outSize is needed to have room for the
  // reply.
  if (!dev || !in || size == 0 || (out && (!outSize || *outSize == 0)) || dev->sock < 0) return 1;
  // The attribute carries size plus its 4-byte header in a 16-bit length, so size may be at most
  // 65531.
  if (size > 65535 - 4) return 1;
  // The message: headers, then attribute 1 of size + 4 bytes; 24 + size in
  // all (the attribute's padding is not sent).
  std::vector<uint8_t> m(zor::netlink::kHeadersSize + sizeof(zor::netlink::AttrHeader) + size);
  zor::netlink::Writer w(m.data(), m.size(),
                         zor::netlink::NlHeader{0, static_cast<uint16_t>(dev->familyId), NLM_F_REQUEST,
                                                ++g_sequence, dev->port});
  w.genl(zor::netlink::kRequestCommand, zor::netlink::kRequestVersion);
  w.attribute(zor::netlink::kRequestAttribute, in, size);
  // Any length other than the one allocated is taken as failure, and nothing is sent.
  if (w.finish_unpadded() != m.size()) return 1;
  FilterSeam seam = FilterSeam_Get();
  if (!FilterSeam_Ready(dev->sock, seam, dev->port)) return 1;
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = seam.port;
  if (sendto(dev->sock, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return 1;
  if (!out) return 0;
  // The reply is taken whole (a buffer of outSize + 24 would cut a longer
  // one and fail its length check), then its attribute is cut to outSize.
  std::vector<uint8_t> r(REPLY_MAX);
  ssize_t n = FilterSeam_Receive(dev->sock, seam, r.data(), r.size(), REPLY_WAIT_MS);
  std::optional<zor::netlink::Message> reply =
      zor::netlink::Message::at(r.data(), n > 0 ? static_cast<size_t>(n) : 0);
  if (!reply || reply->header().type == NLMSG_ERROR) return 1;
  std::optional<zor::netlink::Attribute> area = reply->attribute(0);
  if (!area) return 1;
  // A 100-byte attribute into an outSize of 40 copies 40 bytes and sets *outSize to 40; a 10-byte
  // one sets it to 10.
  size_t payload = std::min<size_t>(area->len, *outSize);
  std::memcpy(out, area->data, payload);
  *outSize = static_cast<uint32_t>(payload);
  return 0;
}

utl_drv_ipc_device* utl_drv_ipc_event_open(const char* name) {
  utl_drv_ipc_device* dev = utl_drv_ipc_device_open(name);
  if (!dev) return nullptr;
  // The socket's owner and O_ASYNC have the kernel signal SIGIO to this process when an event
  // arrives.
  fcntl(dev->sock, F_SETOWN, getpid());
  fcntl(dev->sock, F_SETFL, fcntl(dev->sock, F_GETFL) | O_ASYNC);
  return dev;
}

int utl_drv_ipc_event_close(utl_drv_ipc_device* dev) { return utl_drv_ipc_device_close(dev); }

int utl_drv_ipc_event_wait(utl_drv_ipc_device* dev, unsigned timeoutMs, int* timedOut) {
  if (!dev || dev->sock < 0) return 1;
  if (timedOut) *timedOut = 0;
  auto start = std::chrono::steady_clock::now();
  uint8_t buf[EVENT_RECV];
  for (;;) {
    // Each receive waits zero milliseconds; the pacing comes from the sleep below.
    ssize_t n = FilterSeam_Receive(dev->sock, FilterSeam_Get(), buf, sizeof buf, 0);
    if (n > 0) return 0;
    // Any error but EAGAIN ends the wait with 1, while EAGAIN and a zero-length read keep waiting.
    if (n < 0 && errno != EAGAIN) return 1;
    unsigned waited = static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - start)
                                                .count());
    if (timeoutMs != 0 && waited >= timeoutMs) {
      if (timedOut) *timedOut = 1;
      return 0;
    }
    // With a timeoutMs of 0 there is no deadline and each step sleeps 33 ms. Otherwise the last
    // step is shortened: with a 100 ms limit and 80 ms already waited, it sleeps 20.
    unsigned left = timeoutMs == 0 ? EVENT_STEP_MS : timeoutMs - waited;
    utl_SleepMs(left < EVENT_STEP_MS ? left : EVENT_STEP_MS);
  }
}
