// The framed requests 0-47: header checks, one handler per code, the reply
// written over the request. Handlers return the reply's total length (24 +
// payload) or a negative status that becomes the answer word.
#include "kernel/filter/request_dispatcher.h"

#include "byte_order.h"
#include "crypto/magma.h"
#include "crypto/wipe.h"
#include "drv_payloads.h"
#include "drv_requests.h"
#include "kernel/filter/adapters.h"
#include "kernel/filter/dns_inspection.h"
#include "kernel/filter/event_queue.h"
#include "kernel/filter/filter_core.h"
#include "kernel/filter/firewall_checks.h"
#include "kernel/filter/gateway_config.h"
#include "kernel/filter/ip_helpers.h"
#include "kernel/filter/local_rules.h"
#include "kernel/filter/proxy_redirect.h"
#include "kernel/filter/syn_builders.h"
#include "kernel/filter/syn_replies.h"
#include "kernel/filter/tunnel_client.h"
#include "kernel/filter/tunnel_data.h"
#include "kernel/filter/white_lists.h"
#include "kernel/filter/wire_format.h"

using namespace zor::tunnel;

extern "C" {
uint8_t gateway_block28[268];
uint8_t gateway_block29[200];
uint8_t upd_answer[UPD_ANSWER_SIZE];
uint32_t upd_answer_waiting;
}

static_assert(UPD_ANSWER_SIZE == FLT_STATIC_SENDBUF_SIZE, "an update answer fits its send buffer");

namespace {

// Request header size. The payload starts this far into the buffer, and every reply's returned
// length counts from it, so a header-only reply returns this value.
constexpr uint32_t kHead = sizeof(DrvRequestHeader);
// Session flags bit 3 and option bit 6, which the vesk info reports.
constexpr uint8_t kVeskInfoFlag = 0x08, kVeskInfoOption = 0x40;
// Ticks past curtick that MakeProbe sets as probe_deadline once a probe SYN request is built; Init
// puts the deadline back to 0.
constexpr uint32_t kProbeLife = 182;
// The proxy state (p_ProxyState) is the code of the request that set it.
constexpr uint32_t kProxyConnecting = RQC_PCONNECTING, kProxyConnected = RQC_PCONNECTED,
                   kProxyIdle = RQC_PDISCONNECT;

constexpr char kBuildText[] = "1.0 Oct 22 2026 15:05:32";
constexpr char driverversionstr[] = "1.0 Oct 22 2026 15:05:24";

// One request as the handlers see it, built by Dispatch over the caller's buffer; the reply is
// written into the same bytes that payload points at.
struct Request {
  uint8_t *buf;
  uint8_t *payload;
  uint32_t room;   // buffer length less the header
  // Handlers that read the payload check n, and handlers that write the reply check room, so
  // neither reads or writes past the buffer whatever the length field claims.
  uint32_t n;      // request payload bytes: min(room, length field)
  // Kept unclamped because SetIpWhiteList reads it as a count of addresses rather than bytes.
  uint32_t count;  // the header's length field as sent
};

DrvRequestHeader *Head(uint8_t *buffer) { return reinterpret_cast<DrvRequestHeader *>(buffer); }

// Writes the payload length into the header and returns the total. The status word keeps what
// Dispatch zeroed, so this is a success reply unless Status set the word first.
int32_t Reply(Request &r, uint32_t len) {
  Head(r.buf)->length = len;
  return (int32_t)(kHead + len);
}

// Puts the status in the header and still returns a positive length (the header alone). A handler
// that returns a negative status directly writes no reply length.
int32_t Status(Request &r, int32_t status) {
  Head(r.buf)->status = status;
  return Reply(r, 0);
}

// Copies size bytes into the reply; -3 when they do not fit.
int32_t CopyOut(Request &r, const void *from, uint32_t size) {
  if (r.room < size) return DRV_NO_ROOM;
  memcpy(r.payload, from, size);
  return Reply(r, size);
}

// Stores the request's first word in to; -4 when it is shorter.
int32_t StoreWord(Request &r, uint32_t &to) {
  if (r.n < 4) return DRV_SHORT_PAYLOAD;
  to = load_le32(r.payload);
  return Reply(r, 0);
}

int32_t NotPossible(Request &) { return DRV_NOT_POSSIBLE; }
int32_t Nothing(Request &r) { return Reply(r, 0); }

// The request's payload as its record.
template <typename Record>
Record *As(Request &r) {
  return reinterpret_cast<Record *>(r.payload);
}

// The record is zeroed first, so the text fields, copied without their terminators, end in zeros.
// The client fields are read under lock 0 because this route is locked.
int32_t GetInfo(Request &r) {
  if (r.room < sizeof(DrvInfoReply)) return DRV_NO_ROOM;
  DrvInfoReply *info = As<DrvInfoReply>(r);
  memset(info, 0, sizeof *info);
  info->last_error = client.last_error;
  info->dos_connect = client.dos_connect;
  info->dos_session_change = client.dos_session_change;
  info->adapters = FilterAdapterCount();
  // The sizeof - 1 leaves the terminator out; the earlier memset supplies the zero after the text
  // if the field is longer.
  memcpy(info->build_text, kBuildText, sizeof kBuildText - 1);
  memcpy(info->driver_version, driverversionstr, sizeof driverversionstr - 1);
  return Reply(r, sizeof *info);
}

int32_t GetCfgCon(Request &r) {
  if (r.room < sizeof(DrvConnectionConfig)) return DRV_NO_ROOM;
  DrvConnectionConfig *c = As<DrvConnectionConfig>(r);
  memset(c, 0, sizeof *c);
  memcpy(c->init_record, client.init_record, sizeof c->init_record);
  c->clear_in_use = (client.options & kOptClearInUse) ? 1 : 0;
  return Reply(r, sizeof *c);
}

// The payload must be exactly one DrvStatRequest, and the index is checked before the kind is
// looked at, so even the count kind needs a valid index.
int32_t GetStat(Request &r) {
  if (r.n != sizeof(DrvStatRequest)) return DRV_BAD_SIZE;
  if (r.room < zor::addr::kClientStatsSize) return DRV_NO_ROOM;
  uint32_t kind = As<DrvStatRequest>(r)->kind, index = As<DrvStatRequest>(r)->index;
  if (index >= zor::addr::kEntries) return DRV_OUT_OF_RANGE;
  // The count takes the record's place, so every kind answers with 72
  // bytes: the count in the first word, zeros after it.
  if (kind == DRV_STAT_COUNT_ENTRIES) {
    memset(r.payload, 0, zor::addr::kClientStatsSize);
    store_le32(r.payload, zor::addr::Used(client.table));
    return Reply(r, zor::addr::kClientStatsSize);
  }
  // Every entry's statistics are cleared before the copy below, so this kind answers with the
  // requested entry as it is after clearing.
  if (kind == DRV_STAT_CLEAR_ALL)
    for (auto &e : client.table.e) memset(e.data, 0, zor::addr::kStatsSize);
  memcpy(r.payload, &client.table.e[index], zor::addr::kClientStatsSize);
  return Reply(r, zor::addr::kClientStatsSize);
}

// The payload must be exactly one init record. ClientReInit is tried first; only when it fails
// does the full restart below run, and its failures come back in the status word with a
// header-only reply.
int32_t Init(Request &r) {
  if (r.n != kInitRecordSize) return DRV_BAD_SIZE;
  if (ClientReInit(r.payload) >= 0) return Reply(r, 0);
  FilterClearVpnAdapter();
  if (FilterAdapterCount() == 0) return Status(r, DRV_NO_ROOM);
  if (!vmeminfo) return Status(r, DRV_NO_RESOURCE);
  // The old session is torn down before ClientInit, and the proxy and probe deadline are reset
  // whatever ClientInit returns.
  ClientDisconnect(1);
  int32_t s = ClientInit(r.payload);
  p_ProxyState = kProxyIdle;
  probe_deadline = 0;
  return Status(r, s);
}

// The status from ClientTreatSynPacket is always written, and the reply length is whatever it
// reported in out, so a refused packet still gets a positive return with the status in the header.
int32_t TreatPacket(Request &r, uint32_t probe) {
  uint32_t out = 0;
  int32_t s = ClientTreatSynPacket(r.payload, r.n, r.room, &out, probe);
  Head(r.buf)->status = s;
  return Reply(r, out);
}
int32_t TreatPacket(Request &r) { return TreatPacket(r, 0); }
int32_t TreatProbe(Request &r) { return TreatPacket(r, 1); }

// ClientMakeSynRq gets the whole buffer, header included, and its result is returned unchanged as
// the reply length or status.
int32_t MakeSynRq(Request &r) { return ClientMakeSynRq(r.buf, r.n, r.room, 0); }

int32_t MakeProbe(Request &r) {
  int32_t res = ClientMakeSynRq(r.buf, r.n, r.room, 1);
  // The deadline is armed only when the probe was built (a positive length); a failed build leaves
  // any earlier deadline in place.
  if (res > 0) probe_deadline = curtick + kProbeLife;
  return res;
}

int32_t MakeSynOk(Request &r) {
  int32_t res = ClientMakeSynOk(r.buf, r.room);
  // Only the not-possible result becomes a header status with a header-only reply; every other
  // result passes through as ClientMakeSynOk returned it.
  return res == DRV_NOT_POSSIBLE ? Status(r, DRV_NOT_POSSIBLE) : res;
}

int32_t SetKeys(Request &r) {
  uint32_t ok = ClientSetConnectKeys(r.payload, r.n);
  // The key material is wiped right after ClientSetConnectKeys, before any outcome is checked, so
  // it does not stay in the buffer on either path; the reply then overwrites the same bytes.
  zor::crypto::wipe(r.payload, r.n);
  if (!ok) return Status(r, DRV_NOT_POSSIBLE);
  if (r.room < sizeof(DrvClientState)) return DRV_NO_ROOM;
  DrvClientState *c = As<DrvClientState>(r);
  c->state = client.state;
  c->options = client.options;
  return Reply(r, sizeof(DrvClientState));
}

// The payload must be exactly one DrvDisconnectRequest. Each step below runs under lock 0, which
// this route holds.
int32_t Disconnect(Request &r) {
  if (r.n != sizeof(DrvDisconnectRequest)) return DRV_BAD_SIZE;
  if (client.text) {
    KERN_kfree(client.text);
    client.text = nullptr;
  }
  uint8_t before = client.state;
  // The state is read before ClientDisconnect changes it; only a session that was connected gets
  // its TCP sessions through the tunnel rejected.
  if (before == kConnected) FIREWALL_RejectAllTcpVpnSessionsOnDisconnect();
  ClientDisconnect(1);
  FilterClearVpnAdapter();
  if (As<DrvDisconnectRequest>(r)->clear_granted) memset(client.granted, 0, sizeof client.granted);
  // The event goes out only when the state really changed, so a disconnect while already idle
  // stays silent.
  if (client.state != before) DrvSendEvent(DrvSendEvent_STATE_CHANGED);
  return Reply(r, 0);
}

// Hands the waiting update answer over once; one that does not fit the
// room stays waiting. Lock 0 held.
int32_t HandOverUpdateAnswer(Request &r) {
  if (!upd_answer_waiting) return Status(r, DRV_STATUS_NO_UPDATE_ANSWER);
  // Payload length, e.g. a head claiming 5000 bytes is cut to most, so len never passes the static
  // buffer however the stored length field reads.
  const auto *head = reinterpret_cast<const DrvUpdateAnswer *>(upd_answer);
  const uint32_t most = sizeof upd_answer - sizeof *head;
  const uint32_t len = sizeof *head + (head->length < most ? head->length : most);
  // Refused before anything is copied or wiped, so the answer and its waiting flag survive for a
  // retry with a larger buffer.
  if (len > r.room) return DRV_NO_ROOM;
  memcpy(r.payload, upd_answer, len);
  // The whole buffer is wiped and the flag cleared only after a successful copy; the answer is
  // handed over once.
  zor::crypto::wipe(upd_answer, sizeof upd_answer);
  upd_answer_waiting = 0;
  return Reply(r, len);
}

// This route is not locked by Dispatch, so lock 0 is taken here around the hand-over.
int32_t UpdGetAnswer(Request &r) {
  DrvFilterLock(FLT_LOCK_CORE);
  int32_t res = HandOverUpdateAnswer(r);
  DrvFilterUnLock(FLT_LOCK_CORE);
  return res;
}

int32_t GetVeskCfg(Request &r) {
  // Not connected is not an error here: the reply is empty (header only) with status 0.
  if (client.state != kConnected) return Reply(r, 0);
  int32_t len = zor::gwcfg::ListEntries(client.DynCfg, r.payload, r.room);
  // ListEntries writes into the payload within room; a negative result means the list did not fit
  // or could not be built.
  return len < 0 ? DRV_BAD_SIZE : Reply(r, (uint32_t)len);
}

int32_t GetVeskCfgOther(Request &r) {
  // Unlike GetVeskCfg, this request fails when not connected and reports too little room as a bad
  // size.
  if (client.state != kConnected) return DRV_NOT_POSSIBLE;
  if (r.room < zor::gwcfg::kOtherSize) return DRV_BAD_SIZE;
  zor::gwcfg::FillOther(r.payload);
  return Reply(r, zor::gwcfg::kOtherSize);
}

int32_t GetLocalCfg(Request &r) {
  uint32_t len = LCFGGetBlock(r.payload, r.room);
  // A zero length from the local-rules block is taken as not fitting the room.
  return len ? Reply(r, len) : DRV_NO_ROOM;
}

int32_t SetLocalCfg(Request &r) {
  // The block is set from the request and the reply, len bytes, is written over the same payload.
  uint32_t len = LCFGSetBlock(r.payload, r.n, r.room);
  return len ? Reply(r, len) : DRV_NO_ROOM;
}

// The FTP-port flag is stored before the type is looked at, so it is updated even when no proxy is
// chosen.
int32_t PConnecting(Request &r) {
  if (r.n < sizeof(DrvProxyConnecting)) return DRV_SHORT_PAYLOAD;
  const DrvProxyConnecting *p = As<DrvProxyConnecting>(r);
  uint32_t type = p->type;
  if (type > DRV_PROXY_TYPE_MAX) return DRV_SHORT_PAYLOAD;
  proxifynotstdftpport = p->flags & DRV_PROXY_FTP_PORT;
  // No proxy: the transport is ready at once and proxy use is switched off; the other proxy fields
  // keep their old values.
  if (type == DRV_PROXY_NONE) {
    client.state = kTransportReady;
    p_UseProxy = 0;
    return Reply(r, 0);
  }
  // Only the TCP endpoint is known yet; the UDP relay comes with request 19, and the client waits
  // in kSynRqBuilt until then.
  p_ProxyType = type;
  p_ProxyFlags = p->flags;
  p_TCPProxyIP = p->proxy_ip;
  p_TCPProxyPort = p->proxy_port;
  p_ProxyState = kProxyConnecting;
  p_UseProxy = 1;
  client.state = kSynRqBuilt;
  return Reply(r, 0);
}

int32_t PConnected(Request &r) {
  // A short payload also switches proxy use off before failing.
  if (r.n < sizeof(DrvProxyConnected)) {
    p_UseProxy = 0;
    return DRV_SHORT_PAYLOAD;
  }
  const DrvProxyConnected *p = As<DrvProxyConnected>(r);
  p_UDPMyIP = p->own_ip;
  p_UDPProxyIP = p->relay_ip;
  p_UDPMyPort = p->own_port;
  p_UDPProxyPort = p->relay_port;
  p_ProxyState = kProxyConnected;
  p_UseProxy = 1;
  client.state = kTransportReady;
  return Reply(r, 0);
}

int32_t PDisconnect(Request &r) {
  // The payload is read only while a proxy is in use and not idle; otherwise the request just
  // switches proxy use off.
  if (p_UseProxy && p_ProxyState != kProxyIdle) {
    if (r.n < sizeof(DrvProxyEndpoint)) return DRV_SHORT_PAYLOAD;
    const DrvProxyEndpoint *e = As<DrvProxyEndpoint>(r);
    // An endpoint other than the current TCP proxy returns here, before proxy use is cleared
    // below, so the current proxy stays in force.
    if (e->ip != p_TCPProxyIP || e->port != p_TCPProxyPort) return Reply(r, 0);
    client.state = kIdle;
    p_TCPProxyIP = 0;
    p_TCPProxyPort = 0;
    p_ProxyState = kProxyIdle;
  }
  p_UseProxy = 0;
  return Reply(r, 0);
}

int32_t ResetState(Request &r) {
  // Refused when already idle or when vmeminfo is unset; otherwise the state drops to idle and the
  // VPN adapter is cleared.
  if (client.state == kIdle || !vmeminfo) return DRV_NOT_POSSIBLE;
  client.state = kIdle;
  FilterClearVpnAdapter();
  return Reply(r, 0);
}

int32_t GetFirewallInfo(Request &r) {
  // Four words in the order that the copy below maps them: sessions, table bytes, both rates.
  uint32_t info[4];
  if (r.room < sizeof(DrvFirewallInfo)) return DRV_NO_ROOM;
  // This route is not locked by Dispatch, so lock 0 is taken only around the read, not around the
  // writes to the reply.
  DrvFilterLock(FLT_LOCK_CORE);
  FIREWALL_GetInformation(info);
  DrvFilterUnLock(FLT_LOCK_CORE);
  DrvFirewallInfo *out = As<DrvFirewallInfo>(r);
  out->sessions = info[0];
  out->table_bytes = info[1];
  out->rate_all = info[2];
  out->rate_tunnel = info[3];
  return Reply(r, sizeof *out);
}

int32_t SetAuxInfo(Request &r) {
  // The payload must be exactly the aux-info size; the store's result becomes the status of a
  // header-only reply.
  if (r.n != kAuxInfoSize) return DRV_BAD_SIZE;
  return Status(r, ClientStoreAuxInfo(r.payload));
}

// The service's seed replaces generator slot 0.
int32_t SeedRandom(Request &r) {
  const uint8_t zero_key[32] = {};
  const DrvSeedRandom *given = As<DrvSeedRandom>(r);
  // Refused as a bad size unless the payload is exactly one DrvSeedRandom and the imitation
  // computed over its seed equals the one sent with it.
  if (r.n != sizeof *given ||
      zor::wire::Imitation(zero_key, given->seed, sizeof given->seed) != given->imitation)
    return DRV_BAD_SIZE;
  GuardInitRandom(given->seed);
  // The seed is wiped once the generator has taken it, so it does not stay in the request buffer.
  zor::crypto::wipe(r.payload, sizeof *given);
  return Status(r, DRV_OK);
}

int32_t GetVeskInfo(Request &r) {
  if (r.room < sizeof(DrvVeskInfo)) return DRV_NO_ROOM;
  DrvVeskInfo *info = As<DrvVeskInfo>(r);
  info->kind = 0;
  // Kind stays 0 unless connected with session flag bit 3; then option bit 6 picks which of the
  // two kinds.
  if (client.state == kConnected && (client.session_flags & kVeskInfoFlag))
    info->kind = (client.options & kVeskInfoOption) ? DRV_VESK_KIND_OPTION6 : DRV_VESK_KIND_PLAIN;
  info->client_flags = client.session_flags;
  return Reply(r, sizeof *info);
}

// Both blocks are copied whole or not at all, so a reply room smaller than the block gets no-room.
int32_t GetBlock28(Request &r) { return CopyOut(r, gateway_block28, sizeof gateway_block28); }
int32_t GetBlock29(Request &r) { return CopyOut(r, gateway_block29, sizeof gateway_block29); }
int32_t SetBlocknet(Request &r) { return StoreWord(r, cli_blocknet); }

int32_t CreateTransportKey(Request &r) {
  int32_t s = CreatePKIMasterKey(r.payload, r.n);
  zor::crypto::wipe(r.payload, r.n);
  // The status goes into the header either way; on success the header-only length is returned, on
  // failure the status itself is returned as well.
  int32_t reply = Status(r, s);
  return s == 0 ? reply : s;
}

int32_t NextSynNumber(Request &r) {
  if (r.room < sizeof(DrvSynNumber)) return DRV_NO_ROOM;
  As<DrvSynNumber>(r)->number = ClientNextSynNumber();
  return Reply(r, sizeof(DrvSynNumber));
}

// any_granted is 1 when any word of client.granted has any bit set, e.g. all zeros but one word
// 0x10 gives 1.
int32_t GetAccessLevel(Request &r) {
  if (r.room < sizeof(DrvAccessLevel)) return DRV_NO_ROOM;
  uint32_t any = 0;
  for (uint32_t g : client.granted) any |= g;
  DrvAccessLevel *a = As<DrvAccessLevel>(r);
  a->level = client.access_level;
  a->any_granted = any ? 1 : 0;
  return Reply(r, sizeof *a);
}

int32_t SetSynVersion(Request &r) {
  // Needs at least 4 bytes but uses only the first as the variant, and puts the client back to
  // initialised.
  if (r.n < 4) return DRV_SHORT_PAYLOAD;
  client.variant = r.payload[0];
  client.state = kInitialised;
  return Status(r, DRV_OK);
}

int32_t SetTunnelGroup(Request &r) {
  static_assert(sizeof client.tunnel_group == DRV_TUNNEL_GROUP_LEN + 1, "group and terminator");
  // The payload must be the group plus one byte; the last byte sent is replaced by the terminator.
  if (r.n != sizeof client.tunnel_group) return DRV_OUT_OF_RANGE;
  memcpy(client.tunnel_group, r.payload, DRV_TUNNEL_GROUP_LEN);
  client.tunnel_group[DRV_TUNNEL_GROUP_LEN] = 0;
  return Status(r, DRV_OK);
}

// Exactly two bytes, with no terminator.
int32_t GetCountryCode(Request &r) { return CopyOut(r, client.country, 2); }
int32_t SetMagmaEnabled(Request &r) { return StoreWord(r, magma_enabled); }

int32_t SetHostWhiteList(Request &r) {
  // A non-zero result is written as the header status with a header-only reply; zero gives a plain
  // empty reply.
  int32_t s = zor::wl::SetHosts(r.payload, r.n);
  return s ? Status(r, s) : Reply(r, 0);
}

int32_t SetAuthTypeExt(Request &r) {
  if (r.n != 1) return DRV_BAD_SIZE;
  client.auth_type_ext = r.payload[0];
  return Reply(r, 0);
}

int32_t SetClientSocket(Request &r) {
  int32_t s = ClientSetSocket(r.payload, r.n);
  return s < 0 ? s : Reply(r, 0);
}

int32_t GetDnsSuffix(Request &r) {
  // The stored list: a u16 length, then the suffixes.
  constexpr uint32_t field = sizeof(uint16_t), most = sizeof client.dns_suffix - field;
  uint32_t len = load_le16(client.dns_suffix);
  // The stored length is trusted only up to the field's capacity, so a corrupt length cannot read
  // past client.dns_suffix.
  if (len > most) len = most;
  if (len > r.room) return DRV_NO_ROOM;
  memmove(r.payload, client.dns_suffix + field, len);
  return Reply(r, len);
}

// Not connected fails, and so does a missing text; the reply is the text with its terminating
// zero, and an empty text counts as no room.
int32_t GetStatusJson(Request &r) {
  if (client.state != kConnected) return DRV_NOT_POSSIBLE;
  if (!client.text) return DRV_BAD_SIZE;
  uint32_t len = (uint32_t)strlen(client.text);
  if (len == 0 || len >= r.n) return DRV_NO_ROOM;
  memcpy(r.payload, client.text, len + 1);
  return Reply(r, len + 1);
}

int32_t SetFailRate(Request &r) {
  if (r.n < 1) return DRV_SHORT_PAYLOAD;
  // The flag is kept for the local rules, and the answer is "not
  // possible" all the same: nothing in the filter enforces a fail rate, and
  // client programs get this status as the result of setting it.
  LCFGSetFlag(LCFG_FLAG_FAIL_RATE, r.payload[0] != 0);
  return Status(r, DRV_NOT_POSSIBLE);
}

// The header's length field counts addresses here, not bytes.
int32_t SetIpWhiteList(Request &r) {
  // The limit is checked on the count as sent; the count used is then cut to whole addresses in
  // the room, e.g. count 10 with room 24 gives 6 addresses.
  if (r.count > WL_MAX_IPS) return Status(r, DRV_NO_RESOURCE);
  uint32_t count = r.count < r.room / 4 ? r.count : r.room / 4;
  return Status(r, zor::wl::SetIps(r.payload, count));
}

int32_t SetProtocols(Request &r) {
  if (r.n < 4) return DRV_SHORT_PAYLOAD;
  client.protocol_mask = load_le32(r.payload);
  return Status(r, DRV_OK);
}

int32_t SetDnsUpdateServers(Request &r) {
  // The payload must be whole 4-byte servers; an empty payload passes and hands over 0 servers.
  if (r.n % 4) return DRV_BAD_SIZE;
  DNS_SetUpdateServers(r.payload, r.n / 4);
  return Status(r, DRV_OK);
}

int32_t GetStageTimeout(Request &r) {
  if (r.room < 4) return DRV_NO_ROOM;
  store_le32(r.payload, client.stage_timeout);
  return Reply(r, 4);
}

int32_t SetFilterParams(Request &r) {
  if (r.n < sizeof(DrvFilterParams)) return DRV_SHORT_PAYLOAD;
  const DrvFilterParams *p = As<DrvFilterParams>(r);
  FIREWALL_SetFirewallParams(p->firewall);
  // Zero leaves the current value. Only the low byte counts, so e.g. 0x100 truncates to 0 and
  // changes nothing.
  if (uint8_t tos = (uint8_t)p->tos) FLT_IPH_TOS = tos;
  if (uint8_t ttl = (uint8_t)p->ttl) FLT_IPH_DEFTTL = ttl;
  return Reply(r, 0);
}

using Handler = int32_t (*)(Request &);

// Whether the handler runs under lock 0 too: those that change the tunnel
// state (the client record, the guard, the proxy, the SYN-copy window) that
// the packet path and the timer use under it, and those that read what the
// packet path changes or frees (the error word, the address table, the
// status text). Lock 0 is taken after lock 1; nothing these handlers call
// takes lock 0 or waits.
enum class Core : bool { kNo, kLocked };

// One row of the dispatch table: the request code, its handler, and whether Dispatch wraps it in
// lock 0 (off unless named).
struct Route {
  DrvRequestCode code;
  Handler handler;
  Core core = Core::kNo;
};

// Indexed by request code; the check below keeps each entry at its code.
constexpr Route kHandlers[] = {
    {RQC_GETINFO, GetInfo, Core::kLocked},
    {RQC_GETCFGCON, GetCfgCon},
    {RQC_GETSTAT, GetStat, Core::kLocked},
    {RQC_INIT, Init, Core::kLocked},
    {RQC_TEST, NotPossible},
    {RQC_TREATPACKET, TreatPacket, Core::kLocked},
    {RQC_MAKESYNRQ, MakeSynRq, Core::kLocked},
    {RQC_MAKESYNRQ_CHECKAVAILABLE, MakeProbe, Core::kLocked},
    {RQC_TREATSYNRQ_CHECKAVAILABLE, TreatProbe, Core::kLocked},
    {RQC_MAKESYNOK, MakeSynOk, Core::kLocked},
    {RQC_SETKEYS, SetKeys, Core::kLocked},
    {RQC_DISCONNECT, Disconnect, Core::kLocked},
    {RQC_UPDSENDREQ, NotPossible},
    {RQC_UPDGETANSW, UpdGetAnswer},
    {RQC_GETVESKCFG, GetVeskCfg},
    {RQC_GETVESKCFG_OTHER, GetVeskCfgOther},
    {RQC_GETLOCALCFG, GetLocalCfg},
    {RQC_SETLOCALCFG, SetLocalCfg},
    {RQC_PCONNECTING, PConnecting, Core::kLocked},
    {RQC_PCONNECTED, PConnected, Core::kLocked},
    {RQC_PDISCONNECT, PDisconnect, Core::kLocked},
    {RQC_RESETSTATE, ResetState, Core::kLocked},
    {RQC_GETFIREWALLINFO, GetFirewallInfo},
    {RQC_SETFILTERPARAMS, SetFilterParams},
    {RQC_SETVESKGATEWAY, Nothing},
    {RQC_SETAUXINFO, SetAuxInfo},
    {RQC_SEEDRANDOM, SeedRandom},
    {RQC_GETVESKINFO, GetVeskInfo},
    {RQC_GETGATEWAYBLOCK28, GetBlock28},
    {RQC_GETGATEWAYBLOCK29, GetBlock29},
    {RQC_SETBLOCKNET, SetBlocknet},
    {RQC_CREATETRANSPORTKEY, CreateTransportKey},
    {RQC_GETNEXTSYNPACKETNUMBER, NextSynNumber, Core::kLocked},
    {RQC_GETACCESSLEVEL, GetAccessLevel},
    {RQC_SETSYNVERSION, SetSynVersion, Core::kLocked},
    {RQC_SETTUNNELGROUP, SetTunnelGroup},
    {RQC_GETCOUNTRY_CODE, GetCountryCode},
    {RQC_SETMAGMAENABLED, SetMagmaEnabled},
    {RQC_SETHOSTWHITELIST, SetHostWhiteList},
    {RQC_SETAUTHTYPEEXT, SetAuthTypeExt},
    {RQC_SETCLIENTSOCKET, SetClientSocket, Core::kLocked},
    {RQC_GETDNS_SUFFIX, GetDnsSuffix},
    {RQC_GETSTATUS_JSON, GetStatusJson, Core::kLocked},
    {RQC_SETFAILRATE, SetFailRate},
    {RQC_SETIPWHITELIST, SetIpWhiteList},
    {RQC_SETPROTOCOLSWHITELIST, SetProtocols},
    {RQC_SETDNSUPDATESERVERS, SetDnsUpdateServers},
    {RQC_GETSTAGETIMEOUT, GetStageTimeout},
};

// Checked at compile time: entry i must carry code i, and the table must end at RQC_LAST_FRAMED,
// so a new request needs its row at its own code.
constexpr bool RoutesInCodeOrder() {
  for (uint32_t i = 0; i < sizeof kHandlers / sizeof kHandlers[0]; ++i)
    if (kHandlers[i].code != i) return false;
  return sizeof kHandlers / sizeof kHandlers[0] == RQC_LAST_FRAMED + 1;
}
static_assert(RoutesInCodeOrder(), "one handler per framed request, in code order");

int32_t Dispatch(uint32_t code, uint8_t *buffer, uint32_t length) {
  // Too short for a header: nothing in the buffer is touched and no state is written back later.
  if (length < kHead) return DRV_BAD_SIZE;
  DrvRequestHeader *h = Head(buffer);
  // The magic is checked before anything is zeroed, so a buffer that is not a request is left as
  // it came.
  if (h->magic != DRV_REQUEST_MAGIC) return DRV_BAD_MAGIC;
  uint32_t count = h->length;
  // The reply's header from the flag byte on starts zeroed.
  memset(buffer + offsetof(DrvRequestHeader, flag), 0, kHead - offsetof(DrvRequestHeader, flag));
  if (code > RQC_LAST_FRAMED) return DRV_NOT_POSSIBLE;
  Request r{buffer, buffer + kHead, length - kHead, 0, count};
  // n is the smaller of the claimed length and the room, e.g. a length field of 100 in a 64-byte
  // buffer gives room 40 and n 40.
  r.n = count < r.room ? count : r.room;
  const Route &route = kHandlers[code];
  if (route.core == Core::kNo) return route.handler(r);
  DrvFilterLock(FLT_LOCK_CORE);
  const int32_t result = route.handler(r);
  DrvFilterUnLock(FLT_LOCK_CORE);
  return result;
}

}  // namespace

extern "C" {

int32_t FilterGetInformation(uint32_t code, uint8_t *buffer, uint32_t length) {
  return internal_FilterGetInformation(code, buffer, length, 1);
}

int32_t FilterGetInformation_nolock(uint32_t code, uint8_t *buffer, uint32_t length) {
  return internal_FilterGetInformation(code, buffer, length, 0);
}

int32_t internal_FilterGetInformation(uint32_t code, uint8_t *buffer, uint32_t length,
                                      uint32_t lock) {
  // Before the filter has started no lock is taken and the buffer is left untouched.
  if (!CLI_FilterStarted) return DRV_NOT_POSSIBLE;
  if (lock) DrvFilterLock(FLT_LOCK_REQUEST);
  int32_t result = buffer ? Dispatch(code, buffer, length) : DRV_BAD_SIZE;
  // The client state is written into every reply whose header is intact, failed requests included,
  // so the caller always sees the current state.
  if (buffer && length >= kHead && Head(buffer)->magic == DRV_REQUEST_MAGIC) {
    DrvFilterLock(FLT_LOCK_CORE);   // the packet path and the timer change it
    Head(buffer)->state = client.state;
    DrvFilterUnLock(FLT_LOCK_CORE);
  }
  if (lock) DrvFilterUnLock(FLT_LOCK_REQUEST);
  return result;
}

}  // extern "C"
