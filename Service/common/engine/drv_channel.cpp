#include "Service/common/engine/drv_channel.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "Service/common/engine/filter_netlink_seam.h"
#include "Service/common/engine/genl_family.h"
#include "cross/utils/log.h"
#include "netlink/filter_channel.h"
#include "netlink/genl_codec.h"

int ZorVpnNLSK = -1;
int ZorVpnNLSK_fID = -1;
const char* nm_drvdevname = zor::netlink::kRequestFamily.data();
TimedLock SendIRP_Busy;
unsigned SendIRP_ReplyTimeoutMs = 10000;
std::atomic<bool> DRV_FilterGone{false};
std::atomic<bool> DRV_FilterSilent{false};

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned FAMILY_WAIT_MS = 11;

thread_local const DrvRequestBound* t_bound = nullptr;

// A wiped heap buffer that never throws on allocation.
struct NlBuffer {
  uint8_t* p = new (std::nothrow) uint8_t[DRV_NL_BUFFER];
  ~NlBuffer() {
    if (p) DRV_Wipe(p, DRV_NL_BUFFER);
    delete[] p;
  }
};

// Where one exchange goes: the socket (opened on first use, -1 closed), the
// family id (looked up on first use, -1 unknown), the socket's port and how
// long the reply may take.
struct Channel {
  int& sock;
  int& familyId;
  uint32_t port;
  unsigned replyTimeoutMs;
  bool portMayMove = false;  // port taken: the one the kernel chooses
};

void closeSocket(Channel& ch) {
  if (ch.sock >= 0) close(ch.sock);
  ch.sock = -1;
}

bool openSocket(Channel& ch, const FilterSeam& seam) {
  if (ch.sock >= 0) return true;
  ch.sock = FilterSeam_OpenSocket(seam, ch.port);
  if (ch.sock < 0 && ch.portMayMove) {
    ch.sock = FilterSeam_OpenSocket(seam, 0);
    if (ch.sock >= 0) ch.port = FilterSeam_BoundPort(ch.sock);
  }
  return ch.sock >= 0;
}

// A send waits for room at the filter's end (a host that reads nothing
// fills its socket) no longer than the reply may take.
void boundSends(const Channel& ch) {
  unsigned ms = std::max(ch.replyTimeoutMs, 1u);  // 0 would wait for ever
  timeval t{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  setsockopt(ch.sock, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

size_t buildRequest(const Channel& ch, uint8_t* m, uint32_t code, const void* buf, uint32_t len) {
  return zor::netlink::write_request(m, DRV_NL_BUFFER, static_cast<uint16_t>(ch.familyId),
                                     zor::netlink::kRequestSequence, ch.port, code, buf, len);
}

// The reply's data area, once its length, type, sequence, command and
// attribute are checked; none for anything else.
std::optional<zor::netlink::Attribute> replyArea(const Channel& ch, const uint8_t* r, ssize_t n) {
  std::optional<zor::netlink::Message> m = zor::netlink::Message::at(r, n > 0 ? static_cast<size_t>(n) : 0);
  if (!m) return std::nullopt;
  return zor::netlink::reply_area(*m, static_cast<uint16_t>(ch.familyId), zor::netlink::kRequestSequence);
}

// One request is in flight at a time, so whatever waits before a request
// is sent is late: the reply to an earlier request that timed out (every
// reply carries sequence number 50, so it would pass for the next one's),
// or another user's datagrams (dropped as FilterSeam_Receive drops them).
void dropStaleReplies(const Channel& ch, const FilterSeam& seam, uint8_t* scratch) {
  while (FilterSeam_Receive(ch.sock, seam, scratch, DRV_NL_BUFFER, 0) >= 0) {
  }
}

// Receives the filter's reply within the channel's time-out; whatever else
// comes meanwhile is dropped.
ssize_t receiveReply(const Channel& ch, const FilterSeam& seam, uint8_t* r) {
  return FilterSeam_Receive(ch.sock, seam, r, DRV_NL_BUFFER, static_cast<int>(ch.replyTimeoutMs));
}

void logFailure(bool withLead, uint32_t code) {
  std::string text = withLead ? "Can't open device driver. IRP " : "";
  text += DrvRequestName(code);
  text += " (Code " + std::to_string(code) + ") err=5";
  GetLog().WriteToLogFL(__FILE__, __LINE__, "SendIRP", text.c_str());
}

// One exchange on ch, as SendIRP_LINUXNETLINK describes it.
int32_t exchange(Channel& ch, uint32_t code, void* buf, uint32_t len, uint32_t* got) {
  if (got) *got = 0;
  NlBuffer out, in;
  if (!out.p || !in.p) return 1;
  if (len > DRV_MAX_EXCHANGE) return 1;
  FilterSeam seam = FilterSeam_Get();
  if (!openSocket(ch, seam)) return 1;
  boundSends(ch);
  dropStaleReplies(ch, seam, in.p);
  std::optional<zor::netlink::Attribute> area;
  bool answered = false;
  if (ch.familyId < 0) ch.familyId = GenlLookupFamily(ch.sock, seam, ch.port, nm_drvdevname, FAMILY_WAIT_MS);
  if (ch.familyId >= 0 && FilterSeam_Ready(ch.sock, seam, ch.port)) {
    size_t mlen = buildRequest(ch, out.p, code, buf, len);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = seam.port;
    if (sendto(ch.sock, out.p, mlen, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) {
      ssize_t n = receiveReply(ch, seam, in.p);
      answered = n >= 0;
      area = replyArea(ch, in.p, n);
    }
  }
  if (!area) {
    // No answer at all: the endpoint is verified again before the next
    // request (it may have gone, and its port with it).
    if (!answered) FilterSeam_Forget(seam);
    closeSocket(ch);
    return 1;
  }
  uint32_t m = area->len < len ? static_cast<uint32_t>(area->len) : len;
  if (m) std::memcpy(buf, area->data, m);
  if (len > m) std::memset(static_cast<uint8_t*>(buf) + m, 0, len - m);
  if (got) *got = m;
  return 0;
}

// SendIRP's framing around one exchange: the length prefix in front, the
// status word and the reply size checked after.
template <typename Exchange>
int32_t framedExchange(uint32_t code, void* data, uint32_t len, uint32_t* got, Exchange exchangeOne) {
  if (got) *got = 0;
  uint8_t* prefix = data ? static_cast<uint8_t*>(data) - DRV_PREFIX_ROOM : nullptr;
  uint32_t total = len ? len + 4 : 0;
  uint32_t reply = 0;
  if (prefix) std::memcpy(prefix, &total, 4);
  if (exchangeOne(prefix, prefix ? total : 0, &reply) != 0) {
    logFailure(true, code);
    return DRV_CHANNEL_FAILED;
  }
  if (!data) {
    if (got && reply >= 4) *got = reply - 4;
    return 0;
  }
  if (reply >= 4 && reply <= total) {
    int32_t status;
    std::memcpy(&status, prefix, 4);
    if (got) *got = reply - 4;
    return status < 0 ? status : 0;
  }
  logFailure(false, code);
  return DRV_CHANNEL_FAILED;
}

}  // namespace

bool DrvReply::read(size_t offset, void* dest, size_t count) const {
  if (offset > payload.size() || count > payload.size() - offset) return false;
  if (count) std::memcpy(dest, payload.data() + offset, count);
  return true;
}

void DrvReply::clear() {
  header = DrvRequestHeader{};
  std::vector<uint8_t>().swap(payload);
}

void DRV_Wipe(void* p, size_t count) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < count; i++) b[i] = 0;
}

DrvRequestBound::DrvRequestBound(unsigned ms, bool failWhileSilent)
    : ms_(ms), failWhileSilent_(failWhileSilent), outer_(t_bound) {
  t_bound = this;
}

DrvRequestBound::~DrvRequestBound() { t_bound = outer_; }

int32_t SendIRP_LINUXNETLINK(uint32_t code, void* buf, uint32_t len, uint32_t* got, unsigned replyTimeoutMs) {
  Channel process{ZorVpnNLSK, ZorVpnNLSK_fID, static_cast<uint32_t>(getpid()), replyTimeoutMs};
  return exchange(process, code, buf, len, got);
}

int32_t SendIRP(uint32_t code, void* data, uint32_t len, uint32_t* got) {
  const DrvRequestBound* bound = t_bound;
  if (bound != nullptr && bound->failWhileSilent() && DRV_FilterSilent.load()) {
    if (got) *got = 0;
    return DRV_CHANNEL_FAILED;
  }
  unsigned replyMs = SendIRP_ReplyTimeoutMs;
  if (DRV_FilterGone.load()) replyMs = std::min(replyMs, DRV_GONE_WAIT_MS);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(bound ? bound->ms() : 0);
  return framedExchange(code, data, len, got, [&](void* buf, uint32_t n, uint32_t* reply) {
    // Without a bound of its own a request waits for the one in flight,
    // which has its own time-out.
    std::unique_lock<TimedLock> lock(SendIRP_Busy, std::defer_lock);
    if (bound == nullptr) {
      lock.lock();
    } else {
      if (!lock.try_lock_until(deadline)) return 1;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      replyMs = std::min(replyMs, static_cast<unsigned>(std::max<long long>(left, 0)));
    }
    const Clock::time_point sent = Clock::now();
    int32_t r = SendIRP_LINUXNETLINK(code, buf, n, reply, replyMs);
    if (r == 0) {
      DRV_FilterGone = false;
      DRV_FilterSilent = false;
    } else if (Clock::now() - sent >= std::chrono::milliseconds(replyMs)) {
      DRV_FilterSilent = true;  // it ran out of time: no refusal, no reply
    }
    return r;
  });
}

int32_t SendIRP_OwnSocket(uint32_t code, void* data, uint32_t len, uint32_t* got, unsigned replyTimeoutMs) {
  int sock = -1, familyId = -1;
  Channel own{sock, familyId, DRV_OWN_PORT_BASE | static_cast<uint32_t>(getpid()), replyTimeoutMs, true};
  int32_t r = framedExchange(code, data, len, got, [&](void* buf, uint32_t n, uint32_t* reply) {
    return exchange(own, code, buf, n, reply);
  });
  closeSocket(own);
  return r;
}

namespace {

// DrvBuf: 16 spare bytes and the 18432 travelling ones, wiped on release.
struct DrvBuf {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(DRV_BUF_SIZE, 0);
  ~DrvBuf() { DRV_Wipe(bytes.data(), bytes.size()); }
  uint8_t* travelling() { return bytes.data() + DRV_BUF_SPARE; }
};

void putHeader(uint8_t* at, uint32_t lengthField) {
  DrvRequestHeader h{};
  h.magic = DRV_REQUEST_MAGIC;
  h.length = lengthField;
  std::memcpy(at, &h, sizeof h);
}

}  // namespace

namespace {

// DRV_Request's framing around send, SendIRP or its like.
template <typename Send>
int32_t framedRequest(int code, const void* payload, uint32_t inLen, uint32_t room, DrvReply& reply, Send send) {
  reply.clear();
  DrvBuf buf;
  if (room > DRV_MAX_PAYLOAD || inLen > DRV_MAX_PAYLOAD || (inLen > 0 && !payload))
    return DRV_REPLY_MALFORMED;
  uint8_t* t = buf.travelling();
  putHeader(t, room);
  if (inLen) std::memcpy(t + sizeof(DrvRequestHeader), payload, inLen);
  uint32_t got = 0;
  int32_t r = send(static_cast<uint32_t>(code), t, DRV_BUFFER_SIZE, &got);
  if (r != 0) return r;
  if (got < sizeof(DrvRequestHeader)) return DRV_REPLY_MALFORMED;
  std::memcpy(&reply.header, t, sizeof reply.header);
  uint32_t L = reply.header.length;
  if (L > DRV_MAX_PAYLOAD || L > got - sizeof(DrvRequestHeader)) return DRV_REPLY_MALFORMED;
  reply.payload.assign(t + sizeof(DrvRequestHeader), t + sizeof(DrvRequestHeader) + L);
  r = reply.header.status;
  if (r == 0 && reply.header.magic != DRV_REQUEST_MAGIC) r = DRV_REPLY_BAD_MAGIC;
  return r;
}

}  // namespace

int32_t DRV_Request(int code, const void* payload, uint32_t inLen, uint32_t room, DrvReply& reply) {
  return framedRequest(code, payload, inLen, room, reply, SendIRP);
}

int32_t DRV_RequestOwnSocket(int code, const void* payload, uint32_t inLen, uint32_t room, DrvReply& reply,
                             unsigned replyTimeoutMs) {
  return framedRequest(code, payload, inLen, room, reply,
                       [replyTimeoutMs](uint32_t c, void* data, uint32_t len, uint32_t* got) {
                         return SendIRP_OwnSocket(c, data, len, got, replyTimeoutMs);
                       });
}

int32_t DRV_RawRequest(int code, const void* data, uint32_t inLen, std::vector<uint8_t>& out,
                       uint32_t* got) {
  out.clear();
  if (got) *got = 0;
  DrvBuf buf;
  if (inLen > DRV_BUFFER_SIZE || (inLen > 0 && !data)) return DRV_REPLY_MALFORMED;
  uint8_t* t = buf.travelling();
  if (inLen) std::memcpy(t, data, inLen);
  uint32_t n = 0;
  int32_t r = SendIRP(static_cast<uint32_t>(code), t, DRV_BUFFER_SIZE, &n);
  if (r == 0) {
    if (got) *got = n;
    out.assign(t, t + DRV_BUFFER_SIZE);
  }
  return r;
}

int32_t DrvRequestFull(int code, const void* payload, uint32_t inLen, uint32_t lengthField,
                       transfertype& header, std::vector<uint8_t>& payloadOut) {
  header = transfertype{};
  payloadOut.clear();
  if (inLen > 0 && !payload) return DRV_REPLY_MALFORMED;
  if (inLen > DRV_MAX_PAYLOAD) return DRV_REPLY_MALFORMED;
  std::vector<uint8_t> request(sizeof(DrvRequestHeader) + inLen);
  putHeader(request.data(), lengthField);
  if (inLen) std::memcpy(request.data() + sizeof(DrvRequestHeader), payload, inLen);
  std::vector<uint8_t> out;
  uint32_t got = 0;
  int32_t r = DRV_RawRequest(code, request.data(), static_cast<uint32_t>(request.size()), out, &got);
  if (r != 0) {
    DRV_Wipe(out.data(), out.size());
    return r;
  }
  if (got < sizeof(DrvRequestHeader)) {
    DRV_Wipe(out.data(), out.size());
    return DRV_REPLY_MALFORMED;
  }
  std::memcpy(&header, out.data(), sizeof header);
  payloadOut.assign(out.begin() + sizeof(DrvRequestHeader), out.begin() + got);
  DRV_Wipe(out.data(), out.size());
  return 0;
}
