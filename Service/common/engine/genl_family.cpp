#include "Service/common/engine/genl_family.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "cross/utils/sleep.h"
#include "netlink/filter_channel.h"
#include "netlink/genl_codec.h"

namespace {

// A controller that never answers is given up after this long.
constexpr int FAMILY_REPLY_WAIT_MS = 2000;
// The longest name a look-up carries.
constexpr size_t FAMILY_NAME_MAX = 200;

// False for a message of the filter's that is no answer to a look-up: the
// late reply to a request that timed out, which comes before the answer.
bool answersLookup(const uint8_t* reply, ssize_t n) {
  if (n < static_cast<ssize_t>(sizeof(zor::netlink::NlHeader))) return true;  // the parse says what is wrong
  zor::netlink::NlHeader h;
  std::memcpy(&h, reply, sizeof h);
  return h.type == GENL_ID_CTRL || h.type == NLMSG_ERROR;
}

}  // namespace

int GenlParseFamilyReply(const uint8_t* reply, long len, bool quiet) {
  size_t n = len > 0 ? std::min(static_cast<size_t>(len), zor::netlink::kFamilyReplyMax) : 0;
  std::optional<zor::netlink::Message> m = zor::netlink::Message::at(reply, n);
  if (!m) {
    if (!quiet) fprintf(stderr, "invalid reply message\n");
    return -1;
  }
  if (m->header().type == NLMSG_ERROR) {
    if (!quiet) fprintf(stderr, "received error\n");
    return -1;
  }
  return zor::netlink::family_id(*m);
}

int GenlLookupFamily(int sock, const FilterSeam& seam, uint32_t senderPort, const char* name,
                     unsigned waitMs, bool quiet) {
  if (std::strlen(name) > FAMILY_NAME_MAX) return -1;
  uint8_t msg[256];
  size_t mlen = zor::netlink::write_family_lookup(msg, sizeof msg, name, senderPort);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = seam.port;
  if (sendto(sock, msg, mlen, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return -1;
  if (waitMs) utl_SleepMs(waitMs);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FAMILY_REPLY_WAIT_MS);
  uint8_t reply[zor::netlink::kFamilyReplyMax];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int leftMs = static_cast<int>(std::max<long long>(left.count(), 0));
    pid_t sender = 0;
    ssize_t n = FilterSeam_Receive(sock, seam, reply, sizeof reply, leftMs, &sender);
    if (n < 0 && errno != EAGAIN) {
      if (!quiet) perror("recv");
      return -1;
    }
    if (n < 0) {
      if (!quiet) fprintf(stderr, "recv: no reply\n");
      return -1;
    }
    if (!answersLookup(reply, n)) continue;
    int id = GenlParseFamilyReply(reply, n, quiet);
    if (id >= 0) FilterSeam_Verified(seam, sender);
    return id;
  }
}
