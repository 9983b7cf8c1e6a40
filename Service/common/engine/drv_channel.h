#pragma once
// The daemon's request channel to the filter: one generic-netlink socket,
// one request in flight in the whole process (SendIRP_Busy), buffers wiped
// before release. Layers: SendIRP_LINUXNETLINK (one exchange) < SendIRP
// (length prefix, lock, status, log) < DRV_Request / DRV_RawRequest /
// DrvRequestFull (framed and unframed requests). A request goes only to an
// endpoint verified as the filter's (FilterSeam_Ready), and only the
// filter's reply is taken: another user's datagrams are dropped while the
// exchange waits on within its time-out (filter_netlink_seam.h). Every wait
// of a request (for the channel, for the send, for the reply) has a bound.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cross/utils/timed_lock.h"
#include "kernel/include/drv_requests.h"

// The request socket (-1 closed) and the cached family id (-1 unknown; once
// found it stays for the life of the process). Touched only under SendIRP_Busy.
extern int ZorVpnNLSK;
extern int ZorVpnNLSK_fID;
// The request family's name, "/tmp/SolvrnVpn".
extern const char* nm_drvdevname;
// Serialises every request; the innermost lock of the daemon.
extern TimedLock SendIRP_Busy;
// How long one exchange may wait for its reply (ms). A dead host counts as a
// transport failure (5) and the socket is reopened by the next request.
extern unsigned SendIRP_ReplyTimeoutMs;

// Set by the filter watch when the filter leaves its probe unanswered,
// cleared when it answers again (the watch's probe, or any request). While
// it is set no request waits longer than DRV_GONE_WAIT_MS: a filter host
// that has ended refuses at once, one that is back answers at once (and so
// is used at once, before the watch's next probe), one that hangs costs
// that much.
extern std::atomic<bool> DRV_FilterGone;
constexpr unsigned DRV_GONE_WAIT_MS = 1000;
// Set when a request or the watch's probe ran out of time unanswered (a
// filter host that is there but hangs), cleared by any answer and by a
// probe that is refused (the host has ended: one started again answers).
// While it is set, a request under a DrvRequestBound that says so fails
// at once, unsent and unlogged.
extern std::atomic<bool> DRV_FilterSilent;

// While one lives, each request its thread makes gets at most ms for the
// channel and its reply together (the reply never more than
// SendIRP_ReplyTimeoutMs), and with failWhileSilent none is sent while the
// filter is silent (it fails at once, 5). A client's command runs under
// one, so that no client waits long for a filter that hangs; the engine's
// own requests run under none (each waits for the one in flight, then its
// reply's time-out). The innermost one holds.
class DrvRequestBound {
 public:
  DrvRequestBound(unsigned ms, bool failWhileSilent);
  ~DrvRequestBound();
  DrvRequestBound(const DrvRequestBound&) = delete;
  DrvRequestBound& operator=(const DrvRequestBound&) = delete;
  unsigned ms() const { return ms_; }
  bool failWhileSilent() const { return failWhileSilent_; }

 private:
  unsigned ms_;
  bool failWhileSilent_;
  const DrvRequestBound* outer_;
};

// Spare bytes in front of every buffer handed to SendIRP: it writes its u32
// length prefix into the 4 bytes before `data`.
constexpr size_t DRV_PREFIX_ROOM = 4;
// DrvBuf: 16 spare bytes, then the 18432 bytes that travel.
constexpr size_t DRV_BUF_SPARE = 16;
constexpr size_t DRV_BUF_SIZE = DRV_BUF_SPARE + DRV_BUFFER_SIZE;  // 18448
// Netlink send and receive buffers; data of one exchange stay below 65528.
constexpr size_t DRV_NL_BUFFER = 65556;
// The most bytes one exchange carries (its len; n + 8 must fit the u16
// attribute length).
constexpr uint32_t DRV_MAX_EXCHANGE = 65535 - 8;

// One reply of a framed request: the header copy and exactly header.length
// payload bytes.
struct DrvReply {
  DrvRequestHeader header{};
  std::vector<uint8_t> payload;
  // Copies count payload bytes from offset; false (nothing copied) past the end.
  bool read(size_t offset, void* dest, size_t count) const;
  void clear();
};
// The 24-byte header as DrvRequestFull returns it.
using transfertype = DrvRequestHeader;

// One exchange: sends code + len bytes of buf, overwrites buf with the reply
// data (the rest zeroed, *got = bytes copied), waiting at most
// replyTimeoutMs for the send and for the reply. 0 success, 1 any failure
// (the socket is closed; the family id stays cached; after no answer at
// all, the endpoint is verified again before the next request).
int32_t SendIRP_LINUXNETLINK(uint32_t code, void* buf, uint32_t len, uint32_t* got,
                             unsigned replyTimeoutMs = SendIRP_ReplyTimeoutMs);
// The gate: writes the u32 prefix (len + 4) at data - 4, exchanges under
// SendIRP_Busy within the request's bound (above); 0, the negative answer
// word, or 5 (transport or size failure, or the channel still busy at the
// bound, logged "Can't open device driver. IRP ..."). *got = reply bytes
// after the prefix. data must have DRV_PREFIX_ROOM writable bytes in front.
int32_t SendIRP(uint32_t code, void* data, uint32_t len, uint32_t* got);
// SendIRP on a socket of its own, opened for this one request and closed
// after it, beside the others (SendIRP_Busy is not taken) and with its own
// reply time-out: for the shutdown's watchdog, whose request must not wait
// behind one that hangs. Its port is DRV_OWN_PORT_BASE | the process id
// (the kernel's choice only when another socket holds that): left to the
// kernel, it would get the process id itself while the request socket is
// closed, and the request socket could not reopen until it closes.
constexpr uint32_t DRV_OWN_PORT_BASE = 0x20000000;
int32_t SendIRP_OwnSocket(uint32_t code, void* data, uint32_t len, uint32_t* got, unsigned replyTimeoutMs);
// A framed request 0-47: header (magic, length = room) + inLen payload bytes;
// 0, the reply's status (payload still delivered), -1001 (zero status, wrong
// magic), -1002 (sizes), or what SendIRP returned.
int32_t DRV_Request(int code, const void* payload, uint32_t inLen, uint32_t room, DrvReply& reply);
// DRV_Request on a socket of its own (SendIRP_OwnSocket): for the filter
// watch's probe, which neither waits behind nor holds up the others.
int32_t DRV_RequestOwnSocket(int code, const void* payload, uint32_t inLen, uint32_t room, DrvReply& reply,
                             unsigned replyTimeoutMs);
// An unframed request: the 18432 travelling bytes come back in out; *got =
// reply bytes. SendIRP's result, -1002 for inLen > 18432.
int32_t DRV_RawRequest(int code, const void* data, uint32_t inLen, std::vector<uint8_t>& out,
                       uint32_t* got);
// A framed request through DRV_RawRequest: the reply header and payload to
// the caller unexamined; 0, -1002 (short reply or request), or the result.
int32_t DrvRequestFull(int code, const void* payload, uint32_t inLen, uint32_t lengthField,
                       transfertype& header, std::vector<uint8_t>& payloadOut);
// Sets count bytes to zero one at a time (not optimised away).
void DRV_Wipe(void* p, size_t count);
