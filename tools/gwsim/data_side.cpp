/*
 * Carries one session's data both ways through two ordered pipelines, each with its own ring of
 * slots. FromClient receives client datagrams into an UpSlot and copies each data datagram's
 * packet key in arrival order; workers open the batch in place and rebuild the inner IPv4 packets,
 * and UpFinish writes them to the device. FromTun reads device frames into a DownSlot and gives
 * each packet a counter and key under send_mu_; workers copy in payloads and seal them, and
 * DownFinish sends them. The session's own replies go through QueueToClient as DownSlots in the
 * same ring, so they leave in their place among the data.
 */
#include "tools/gwsim/data_side.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kernel/filter/ip_helpers.h"
#include "kernel/filter/wire_format.h"
#include "tools/gwsim/tun_device.h"

namespace gwsim {
namespace {

using zor::wire::As;
using zor::wire::DataHead;

constexpr size_t kDataHead = sizeof(DataHead);
// Receives per batch once the kernel joins datagrams (each up to 64 KiB):
// a batch stays a share of work that one worker does in a few hundred
// microseconds.
constexpr size_t kCoalescedMessages = 2;
// Frames read from the device per batch: while there is room for one of
// the largest (room for kDownFrames of them) and fewer datagrams than
// kDownDatagrams.
constexpr size_t kDownFrames = 2;
constexpr size_t kDownDatagrams = 64;
// Out-of-band keep-alives are too frequent to log, so Report skips this code.
constexpr uint16_t kKeepAlive = 16384;
// The out-of-band code the "oob-level" command sends its value under.
constexpr uint16_t kAccessLevel = 2;

// One slot with fewer than two workers, else three per worker, so several batches can be in flight
// at once; 4 workers give 12 slots per direction.
size_t SlotsFor(unsigned workers) { return workers < 2 ? 1 : 3 * (size_t)workers; }

// The type byte is read only from datagrams longer than 4 bytes; shorter ones count as type 0,
// which is not a handshake.
bool IsHandshake(const uint8_t *d, size_t n) {
  uint8_t type = n > 4 ? zor::wire::PacketTypeOf(d) : 0;
  return type == zor::wire::kSynRq || type == zor::wire::kSynOk;
}

// A result can carry an error and a kind at once; each is logged on its own, and a plain data
// result prints nothing.
void Report(const TunnelPeer::Result &r) {
  using Kind = TunnelPeer::Kind;
  if (!r.error.empty()) fprintf(stderr, "gwsim: tunnel datagram refused: %s\n", r.error.c_str());
  if (r.kind == Kind::kOob && r.code != kKeepAlive)
    fprintf(stderr, "gwsim: out-of-band code %u\n", r.code);
  if (r.kind == Kind::kKeyChange) fprintf(stderr, "gwsim: client key change\n");
  if (r.kind == Kind::kAck) fprintf(stderr, "gwsim: key change acknowledged\n");
}

}  // namespace

// Only a key that differs from the last one stored is added, so datagrams under one key index
// share an entry: keys A,A,A,B give two keys and of {0,0,0,1}. The key is copied because RecvKey
// and SendKey return the peer's own buffer, which the next index change overwrites.
void DataSide::Keys::Add(const uint8_t *key) {
  if (keys.empty() || memcmp(keys.back().data(), key, sizeof(Key)) != 0) {
    keys.emplace_back();
    memcpy(keys.back().data(), key, sizeof(Key));
  }
  of.push_back((uint32_t)keys.size() - 1);
}

// Must run after every Add: emplace_back can reallocate keys and move the arrays, so pointers
// taken earlier could dangle. jobs and of must be the same length.
void DataSide::Keys::Point(std::vector<GuardDataJob> &jobs) const {
  for (size_t k = 0; k < jobs.size(); k++) jobs[k].key = keys[of[k]].data();
}

void DataSide::Keys::Clear() {
  keys.clear();
  of.clear();
}

// Returns an offset rather than a pointer because growing moves the buffer. From empty, Take(100)
// grows to 100 and returns 0; Take(50) then grows to max(150, 200) = 200 and returns 100.
size_t DataSide::Arena::Take(size_t n) {
  if (used + n > size) {
    size_t grown = std::max(used + n, 2 * size);
    std::unique_ptr<uint8_t[]> q(new uint8_t[grown]);
    if (used) memcpy(q.get(), p.get(), used);
    p = std::move(q);
    size = grown;
  }
  used += n;
  return used - n;
}

// out.used is reset but its buffer is kept for the next batch. data stays false unless FromTun
// sets it, which marks the slot as ready-made datagrams.
void DataSide::DownSlot::Clear() {
  frames.clear();
  cuts.clear();
  jobs.clear();
  keys.Clear();
  out.used = 0;
  off.clear();
  len.clear();
  data = false;
}

DataSide::DataSide(const DataConfig &config)
    : config_(config), up_slots_(SlotsFor(config.workers)), down_slots_(SlotsFor(config.workers)) {
  // Each down slot reads up to kDownFrames frames of full size into its own buffer, so frames stay
  // in place until a worker copies their payloads.
  for (DownSlot &s : down_slots_) s.in.reset(new uint8_t[kDownFrames * kTunFrameRoom]);
  using zor::pipeline::OrderedPipeline;
  up_ = std::make_unique<OrderedPipeline>(
      config.workers, up_slots_.size(), [this](size_t s) { UpWork(s); },
      [this](size_t s) { UpFinish(s); });
  down_ = std::make_unique<OrderedPipeline>(
      config.workers, down_slots_.size(), [this](size_t s) { DownWork(s); },
      [this](size_t s) { DownFinish(s); });
}

void DataSide::StartSession(const TunnelSession &s, const sockaddr_in &client) {
  std::scoped_lock both(recv_mu_, send_mu_);
  // Both locks are held so neither reader sees the peer half replaced. A new TunnelPeer starts
  // fresh counters and keys.
  peer_ = std::make_unique<TunnelPeer>(s);
  client_ = client;
}

void DataSide::EndSession() {
  std::scoped_lock both(recv_mu_, send_mu_);
  // Both pipelines finish the batches they hold before the peer goes. The locks keep the readers
  // from handing over more in the meantime.
  up_->Drain();
  down_->Drain();
  peer_.reset();
}

void DataSide::Drain() {
  up_->Drain();
  // send_mu_ is held while the downlink drains, so FromTun and QueueToClient cannot hand over a
  // batch during it.
  std::lock_guard<std::mutex> send(send_mu_);
  down_->Drain();
}

// From the client.

void DataSide::FromClient(const Handshake &handshake) {
  UpSlot &slot = up_slots_[up_->Next()];
  // The number asked for in this receive is kept, so caught_up compares with it and not with the
  // next receive's size.
  const size_t messages = messages_;
  int got = slot.rx.Receive(config_.udp, messages);
  // In silent mode datagrams are still read off the socket, then dropped.
  if (got <= 0 || silent_) return;
  // When the kernel joins datagrams, each message can hold up to 64 KiB, so the next receive asks
  // for only kCoalescedMessages.
  messages_ = slot.rx.coalesced() ? kCoalescedMessages : ReceiveBatch::kMessages;
  {
    std::lock_guard<std::mutex> recv(recv_mu_);
    if (!NeedsHandshake(slot.rx)) {
      // caught_up is true when the receive returned fewer messages than asked for: asking 64 and
      // getting 10 means the socket had run dry.
      HandUp(slot, (size_t)got < messages);
      return;
    }
  }
  // Called outside recv_mu_ because it locks per datagram and releases the lock before the
  // handshake callback, which takes both locks.
  TakeOneByOne(slot.rx, handshake);
}

// Other datagrams of the batch are taken at once through TakeOne, before this batch's data is
// opened. Keys are copied in datagram order, so a client key change in the batch affects only data
// datagrams after it.
void DataSide::HandUp(UpSlot &slot, bool caught_up) {
  slot.jobs.clear();
  slot.keys.Clear();
  for (const ReceiveBatch::Datagram &g : slot.rx.datagrams()) {
    if (peer_->IsSessionData(g.d, g.n))
      AddDatagram(slot, g.d, g.n);
    else
      TakeOne(g.d, g.n);
  }
  if (slot.jobs.empty()) return;
  const TunnelSession &session = peer_->session();
  // The nonce, mode and client address are copied into the slot so the workers read no session
  // state.
  memcpy(slot.nonce, session.gw_nonce, sizeof slot.nonce);
  slot.mgm = session.mgm;
  slot.client_addr = client_.sin_addr.s_addr;
  slot.keys.Point(slot.jobs);
  up_->Submit(caught_up);
}

bool DataSide::NeedsHandshake(const ReceiveBatch &rx) const {
  // With no session every datagram takes the one-by-one path, where each goes to the handshake
  // callback.
  if (!peer_) return true;
  return std::any_of(rx.datagrams().begin(), rx.datagrams().end(),
                     [](const ReceiveBatch::Datagram &g) { return IsHandshake(g.d, g.n); });
}

void DataSide::AddDatagram(UpSlot &slot, uint8_t *d, uint32_t n) {
  // IsSessionData has checked that n covers the head, so the counter can be read before the
  // datagram is opened.
  const uint32_t counter = As<DataHead>(d)->counter;
  slot.keys.Add(peer_->RecvKey(counter));
  slot.jobs.push_back({d, n, counter, nullptr, 0});
}

// Runs with recv_mu_ held and a peer present. It takes send_mu_ because Take can build replies and
// uses the crypto library's single MAC cell. A data result is written to the device here on the
// reader's thread.
void DataSide::TakeOne(const uint8_t *d, size_t n) {
  std::lock_guard<std::mutex> send(send_mu_);
  TunnelPeer::Result r = peer_->Take(d, n, client_.sin_addr.s_addr, TunnelPeer::kOuterUnknown);
  Report(r);
  if (r.kind == TunnelPeer::Kind::kData && config_.tun >= 0) {
    const zor::offload::FrameBytes one{r.inner.data(), r.inner.size()};
    WritePackets(config_.tun, zor::offload::plan_writes(&one, 1, zor::offload::Link::kNone, false),
                 &one, &udp_runs_);
  }
  QueueToClient(r.replies);
}

void DataSide::TakeOneByOne(const ReceiveBatch &rx, const Handshake &handshake) {
  // What went before is written first; the data datagrams here are then
  // opened one by one in their place.
  up_->Drain();
  for (const ReceiveBatch::Datagram &g : rx.datagrams()) {
    std::unique_lock<std::mutex> recv(recv_mu_);
    // peer_ is checked per datagram because a handshake earlier in the same batch may have ended
    // or started a session.
    if (peer_ && !IsHandshake(g.d, g.n)) {
      TakeOne(g.d, g.n);
      continue;
    }
    // Released before the callback: it calls EndSession and StartSession, which lock recv_mu_
    // again, and std::mutex is not recursive.
    recv.unlock();
    handshake(g.d, g.n, rx.sender(g.message));
  }
}

void DataSide::UpWork(size_t s) {
  UpSlot &slot = up_slots_[s];
  // Runs on a worker with only the slot's own state. Jobs that fail authentication have ok false
  // and are skipped below.
  GuardOpenDataBatch(slot.jobs.data(), (uint32_t)slot.jobs.size(), slot.nonce, slot.mgm);
  // Each inner packet is built in place: its IPv4 header over the last 20
  // bytes of the datagram's head, its payload where it is.
  slot.packets.clear();
  for (const GuardDataJob &job : slot.jobs) {
    if (!job.ok) continue;
    // The head is copied first because the IPv4 header written next overlaps its last IPH_MIN_LEN
    // bytes.
    const DataHead h = *As<DataHead>(job.d);
    const uint32_t payload = job.len - (uint32_t)kDataHead;
    uint8_t *ip = job.d + kDataHead - IPH_MIN_LEN;
    TunnelPeer::InnerHeader(h, payload, slot.client_addr, TunnelPeer::kOuterUnknown, ip);
    slot.packets.push_back({ip, IPH_MIN_LEN + payload});
  }
  slot.writes = zor::offload::plan_writes(slot.packets.data(), slot.packets.size(),
                                          zor::offload::Link::kNone, udp_runs_);
}

// Refusals are reported here, on the pipeline's finishing step, and the writes go to the device in
// the order the datagrams came.
void DataSide::UpFinish(size_t s) {
  UpSlot &slot = up_slots_[s];
  for (const GuardDataJob &job : slot.jobs)
    if (!job.ok) fprintf(stderr, "gwsim: tunnel datagram refused: authentication\n");
  if (config_.tun >= 0) WritePackets(config_.tun, slot.writes, slot.packets.data(), &udp_runs_);
}

// To the client.

void DataSide::FromTun() {
  // The whole read runs under send_mu_: it advances the peer's send counter and key and uses
  // fragments_.
  std::lock_guard<std::mutex> send(send_mu_);
  DownSlot &slot = down_slots_[down_->Next()];
  slot.Clear();
  bool caught_up = false;
  // Reading continues while a full frame still fits. used grows only by accepted frames, so a
  // dropped frame or a held fragment is overwritten by the next read. Two full frames fill the
  // buffer; smaller ones let more in, up to kDownDatagrams packets.
  for (size_t used = 0;
       slot.jobs.size() < kDownDatagrams && used + kTunFrameRoom <= kDownFrames * kTunFrameRoom;) {
    uint8_t *buf = slot.in.get() + used;
    ssize_t n = read(config_.tun, buf, kTunFrameRoom);
    // A read of zero or less ends the batch and marks the device as read dry.
    if (n <= 0) {
      caught_up = true;
      break;
    }
    size_t len = (size_t)n;
    TunFrame f;
    // Without a session frames are read and dropped. fragments_ may hold a fragment back or
    // replace len with the joined packet's length.
    if (!peer_ || !fragments_.Take(buf, &len, kTunFrameRoom) || !PlanFrame(buf, len, &f)) continue;
    used += len;
    AddFrame(slot, f);
  }
  if (slot.jobs.empty()) return;
  slot.data = true;
  const TunnelSession &session = peer_->session();
  memcpy(slot.nonce, session.client_nonce, sizeof slot.nonce);
  slot.mgm = session.mgm;
  slot.keys.Point(slot.jobs);
  // Pointers are set only now because AddFrame's Arena takes may have moved out.p.
  for (size_t k = 0; k < slot.jobs.size(); k++) slot.jobs[k].d = slot.out.p.get() + slot.off[k];
  HandDown(slot, caught_up);
}

// A frame is cut into f.count packets. Each gets head-plus-payload room in out, and StartData
// writes its head and advances the send counter now, under the lock, so counters follow read
// order. The payload is copied later in DownWork.
void DataSide::AddFrame(DownSlot &slot, const TunFrame &f) {
  const uint32_t frame = (uint32_t)slot.frames.size();
  slot.frames.push_back(f);
  for (uint32_t i = 0; i < f.count; i++) {
    const uint32_t len = (uint32_t)kDataHead + PacketPayloadLen(f, i);
    const size_t off = slot.out.Take(len);
    const uint32_t counter = peer_->StartData(slot.out.p.get() + off, len, f.ip + IPH_SRC,
                                              PacketId(f, i), f.ip[IPH_PROTO]);
    slot.keys.Add(peer_->SendKey(counter));
    slot.jobs.push_back({nullptr, len, counter, nullptr, 0});
    slot.cuts.push_back({frame, i});
    slot.off.push_back((uint32_t)off);
    slot.len.push_back(len);
  }
}

// Callers hold send_mu_. The datagrams are copied as they are; data stays false, so DownWork
// leaves them alone and corrupt is not applied to them.
void DataSide::QueueToClient(const std::vector<Bytes> &datagrams) {
  if (datagrams.empty()) return;
  DownSlot &slot = down_slots_[down_->Next()];
  slot.Clear();
  for (const Bytes &d : datagrams) {
    const size_t off = slot.out.Take(d.size());
    memcpy(slot.out.p.get() + off, d.data(), d.size());
    slot.off.push_back((uint32_t)off);
    slot.len.push_back((uint32_t)d.size());
  }
  HandDown(slot, true);
}

void DataSide::HandDown(DownSlot &slot, bool caught_up) {
  // The address is copied into the slot so DownFinish does not read client_, which StartSession
  // may replace.
  slot.client = client_;
  down_->Submit(caught_up);
}

void DataSide::DownWork(size_t s) {
  DownSlot &slot = down_slots_[s];
  if (!slot.data) return;
  for (size_t k = 0; k < slot.jobs.size(); k++)
    PutPacketPayload(slot.frames[slot.cuts[k].frame], slot.cuts[k].index,
                     slot.jobs[k].d + kDataHead);
  // Seals the whole batch in place, with the keys and counters fixed in FromTun.
  GuardSealDataBatch(slot.jobs.data(), (uint32_t)slot.jobs.size(), slot.nonce, slot.mgm);
}

void DataSide::DownFinish(size_t s) {
  DownSlot &slot = down_slots_[s];
  if (silent_) return;
  slot.iov.clear();
  for (size_t k = 0; k < slot.off.size(); k++) {
    uint8_t *d = slot.out.p.get() + slot.off[k];
    int left = corrupt_.load();
    // The count drops by one only when the exchange succeeds. With corrupt 2 and a batch of five
    // data datagrams, the first two get their last byte flipped.
    if (slot.data && left > 0 && corrupt_.compare_exchange_strong(left, left - 1))
      d[slot.len[k] - 1] ^= 0x01;
    slot.iov.push_back({d, slot.len[k]});
  }
  SendDatagrams(config_.udp, slot.client, slot.iov);
}

// Commands.

void DataSide::Command(const std::string &line) {
  // Both locks are held: the peer's replies and key change use the send side's counters and keys.
  std::scoped_lock both(recv_mu_, send_mu_);
  if (!peer_) return;
  unsigned v = 0;
  std::vector<Bytes> out;
  if (line == "keychange") out.push_back(peer_->KeyChange());
  else if (sscanf(line.c_str(), "status %u", &v) == 1) out.push_back(peer_->Status(v));
  else if (sscanf(line.c_str(), "oob-level %u", &v) == 1)
    out.push_back(peer_->Oob(kAccessLevel, {(uint8_t)v}));
  else if (sscanf(line.c_str(), "corrupt %u", &v) == 1) corrupt_ = (int)v;
  else if (line == "silent") silent_ = true;
  else fprintf(stderr, "gwsim: unknown command %s\n", line.c_str());
  // corrupt, silent and unknown commands leave out empty, and QueueToClient then sends nothing.
  QueueToClient(out);
  fprintf(stderr, "gwsim: command %s\n", line.c_str());
}

}  // namespace gwsim
