/*
 * Carries frames from the filter to the host's network device and back. DrvSetFrameToSend queues a
 * frame on its host adapter's send list. The drain moves ready frames to the host in batches of
 * one direction, cutting oversized outgoing datagrams into fragments. Each netbuf handed over is
 * recorded in a bucket chosen by hashing its address, so the host's completion finds the frame and
 * returns it to the filter. A frame still flagged sealing holds back what follows it, except
 * frames bound for the stack. The draining flag keeps a single drainer per adapter.
 */
#include "kernel/filter/send_queues.h"

#include "crypto/random.h"
#include "kernel/filter/filter_core.h"
#include "kernel/filter/flow_control.h"
#include "kernel/filter/frame_context.h"
#include "kernel/filter/ip_fragments.h"
#include "kernel/filter/ip_helpers.h"
#include "kernel/filter/memory_pool.h"

extern "C" {
uint8_t CLI_MASK_OPEN_DATA_rnd[32];
uint32_t CLI_MASK_OPEN_DATA_rndinited;
}

namespace {

// The accepted flag is read under the adapter's state lock; every path that wraps or allocates a
// netbuf checks it first.
bool is_accepted(HostAdapter *adapter) {
  KERN_spin_lock_lock(&adapter->statelock);
  bool accepted = adapter->accepted != 0;
  KERN_spin_lock_unlock(&adapter->statelock);
  return accepted;
}

CompletionBucket *bucket_of(HostAdapter *adapter, void *netbuf) {
  return &adapter->buckets[QUEUE_CalcHash(netbuf)];
}

bool is_static_sendbuf(const FilterFrame *frame) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(frame);
  return p == updsendbuf || p == auxsendbuf;
}

// Frames inside the handshake buffer are not pool frames, so completion leaves them unfreed.
bool in_handshake_buffer(const FilterFrame *frame) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(frame);
  return handshakebuf && p >= handshakebuf && p < handshakebuf + FLT_HANDSHAKE_BUF_SIZE;
}

// Frames handed to the host in one call, all of one direction.
constexpr int kHandOverMax = 64;
// Parallel arrays: netbufs[i] was wrapped from frames[i]; direction is that of all gathered, 1
// toward the network and 0 toward the stack.
struct HandOver {
  void *netbufs[kHandOverMax];
  FilterFrame *frames[kHandOverMax];
  int count;
  uint16_t direction;
};

// Hands the gathered frames to the host in one call; when it refuses, each
// is taken back and completed.
void hand_over(HostAdapter *adapter, HandOver &h) {
  if (!h.count) return;
  // A non-zero return means the host took none of the batch.
  int refused = h.direction == 1 ? KERN_netbuf_queue_send(h.netbufs, h.count, adapter->netdev)
                                 : KERN_netbuf_queue_recv(h.netbufs, h.count, adapter->netdev);
  if (refused) {
    for (int i = 0; i < h.count; i++) {
      // Each refused netbuf is taken out of its bucket before the frame is completed, so a late
      // completion report cannot find it again.
      QUEUE_PacketFromQueue(bucket_of(adapter, h.netbufs[i]), h.netbufs[i], 1);
      FilterSendComplete(h.frames[i]);
      KERN_netbuf_free(h.netbufs[i]);
    }
  }
  h.count = 0;
}

// Adds one frame to the hand-over (handing over first what waits when the
// direction changes or it is full); completes it at once when it cannot go.
void stage_whole(HostAdapter *adapter, FilterFrame *frame, HandOver &h) {
  void *netbuf = nullptr;
  if (frame->length != 0 && is_accepted(adapter))
    netbuf = KERN_netbuf_wrap(adapter->netdev, frame->data, frame->length, frame->direction == 1);
  if (!netbuf) {
    // A frame belonging to another adapter's filter is not completed here.
    if (frame->adapter == &adapter->filter) FilterSendComplete(frame);
    return;
  }
  // Without a bucket entry the host's report could not find the frame:
  // treat it as a refusal.
  if (!QUEUE_PacketToQueue(bucket_of(adapter, netbuf), netbuf, frame)) {
    FilterSendComplete(frame);
    KERN_netbuf_free(netbuf);
    return;
  }
  // Changing direction or reaching 64 frames flushes the batch first, so each host call carries
  // one direction and order is kept.
  if (h.count && (h.direction != frame->direction || h.count == kHandOverMax)) hand_over(adapter, h);
  h.direction = frame->direction;
  h.netbufs[h.count] = netbuf;
  h.frames[h.count] = frame;
  h.count++;
}

// A frame of the pool for one fragment of `frame`'s datagram; NULL when
// there is no memory.
FilterFrame *new_fragment(const FilterFrame *frame, uint32_t step, uint32_t off) {
  const uint32_t len = IPFragmentFrameLen(frame->data, step, off);
  // The pool allocation is made under lock 0, the lock that completion also frees pool frames
  // under.
  DrvFilterLock(FLT_LOCK_CORE);
  auto *f = static_cast<FilterFrame *>(MVAlloc((uint32_t)sizeof(FilterFrame) + len));
  DrvFilterUnLock(FLT_LOCK_CORE);
  if (!f) return nullptr;
  *f = {frame->adapter, frame->direction, (uint16_t)len, 0};
  IPPutFragment(frame->data, step, off, f->data);
  return f;
}

// A datagram to the network above the adapter's MTU leaves as IPv4
// fragments (ip_fragments.h), each a frame of the pool, and its own frame is
// complete; a fragment that finds no memory ends the datagram there (the
// receiver's reassembly lets the rest go). Anything else leaves whole. The
// MTU, which the host may change meanwhile under lock 0, is read once.
void stage_frame(HostAdapter *adapter, FilterFrame *frame, HandOver &h) {
  const uint32_t maxframelen = __atomic_load_n(&adapter->filter.maxframelen, __ATOMIC_RELAXED);
  // Only frames to the network that belong to this adapter's filter can be cut; a step of 0 means
  // the frame fits the MTU less the Ethernet header, or is not cut.
  const uint32_t step =
      frame->direction == 1 && frame->adapter == &adapter->filter
          ? IPFragmentStep(frame->data, frame->length, maxframelen - ETH_HEADER_LEN)
          : 0;
  if (!step) return stage_whole(adapter, frame, h);
  const uint32_t payload = IPFragmentPayload(frame->data);
  for (uint32_t off = 0; off < payload; off += step) {
    FilterFrame *f = new_fragment(frame, step, off);
    if (!f) break;
    stage_whole(adapter, f, h);
  }
  // The original frame is completed once its fragments are staged, including when the loop stopped
  // early for lack of memory.
  FilterSendComplete(frame);
}

bool to_stack(const QueueNode *node) { return node->frame && node->frame->direction == 0; }

// Under the send-list lock: unlinks the first frame up to the stack behind
// `before` (frames being protected).
QueueNode *take_first_to_stack(HostAdapter *adapter, ZorListEntry *before) {
  // before trails e so the found node can be unlinked; the list's last pointer is moved back when
  // the node was the tail.
  for (ZorListEntry *e = before->next; e; before = e, e = e->next) {
    if (!to_stack(reinterpret_cast<QueueNode *>(e))) continue;
    before->next = e->next;
    if (adapter->sendlist.last == e) adapter->sendlist.last = before;
    // to_stack counts queued frames bound for the stack and is kept equal to them under the send
    // lock.
    adapter->to_stack--;
    return reinterpret_cast<QueueNode *>(e);
  }
  return nullptr;
}

// Under the send-list lock: the first node, unless its frame is still being
// protected; then the first frame up to the stack, if any.
QueueNode *take_ready_locked(HostAdapter *adapter) {
  auto *node = reinterpret_cast<QueueNode *>(adapter->sendlist.first);
  if (!node) return nullptr;
  // A sealing head blocks every frame to the network behind it, keeping their order; frames to the
  // stack may pass it, but only when any are queued.
  if (node->frame && node->frame->sealing)
    return adapter->to_stack ? take_first_to_stack(adapter, &node->link) : nullptr;
  if (to_stack(node)) adapter->to_stack--;
  return reinterpret_cast<QueueNode *>(zorRemoveHeadList(&adapter->sendlist));
}

QueueNode *take_ready(HostAdapter *adapter) {
  KERN_spin_lock_lock(&adapter->sendlock);
  QueueNode *node = take_ready_locked(adapter);
  KERN_spin_lock_unlock(&adapter->sendlock);
  return node;
}

// Takes the next node; clears the drain flag when none is ready (whoever
// makes the head ready drains next).
QueueNode *next_node_or_finish(HostAdapter *adapter) {
  KERN_spin_lock_lock(&adapter->sendlock);
  QueueNode *node = take_ready_locked(adapter);
  // The flag is cleared under the same lock that DrvSetFrameToSend queues under, so a frame queued
  // after this check finds no drainer, and whoever makes it ready starts one.
  if (!node) adapter->draining = 0;
  KERN_spin_lock_unlock(&adapter->sendlock);
  return node;
}

void drain_one(HostAdapter *adapter, void *) { DRVF_LanSendRecvPacketFromFilterFromQueue(adapter); }

// Sums the bucket counts, i.e. frames handed to the host and not yet completed.
void count_pending(HostAdapter *adapter, void *ctx) {
  for (CompletionBucket &b : adapter->buckets) {
    KERN_spin_lock_lock(&b.lock);
    *static_cast<uint64_t *>(ctx) += b.count;
    KERN_spin_lock_unlock(&b.lock);
  }
}

// Drops queued nodes without completing their frames and detaches each bucket entry from its
// frame, so later completions find a null frame and do nothing.
void forget_frames(HostAdapter *adapter, void *) {
  KERN_spin_lock_lock(&adapter->sendlock);
  while (ZorListEntry *node = zorRemoveHeadList(&adapter->sendlist)) KERN_kfree(node);
  adapter->to_stack = 0;
  KERN_spin_lock_unlock(&adapter->sendlock);
  for (CompletionBucket &b : adapter->buckets) {
    KERN_spin_lock_lock(&b.lock);
    for (ZorListEntry *e = b.entries.first; e; e = e->next)
      reinterpret_cast<BucketEntry *>(e)->frame = nullptr;
    KERN_spin_lock_unlock(&b.lock);
  }
}

struct FindCtx {
  void *netbuf;
  HostAdapter *found;
};

void find_in_buckets(HostAdapter *adapter, void *ctx) {
  auto *find = static_cast<FindCtx *>(ctx);
  if (!find->found && QUEUE_PacketFromQueue(bucket_of(adapter, find->netbuf), find->netbuf, 0))
    find->found = adapter;
}

}  // namespace

extern "C" {

// Returns 1 for a missing argument or zero length, 2 when the netbuf length differs from len or
// the copy fails, 0 on success.
uint32_t DrvCopyFrame(void *, void *netbuf, void *dst, uint32_t len) {
  if (!netbuf || !dst || len == 0) return 1;
  if (KERN_netbuf_len(netbuf) != len) return 2;
  return KERN_netbuf_getdata(netbuf, dst, len) == 0 ? 0 : 2;
}

// Only queues the frame; nothing is sent until a drain runs. Returns 1 and queues nothing when
// there is no extension data, adapter, host or memory.
uint32_t DrvSetFrameToSend(FilterFrame *frame) {
  if (!extension_data || !frame || !frame->adapter || !frame->adapter->host) return 1;
  auto *node = static_cast<QueueNode *>(KERN_kmalloc(sizeof(QueueNode)));
  if (!node) return 1;
  memset(node, 0, sizeof *node);
  node->frame = frame;
  HostAdapter *adapter = frame->adapter->host;
  KERN_spin_lock_lock(&adapter->sendlock);
  zorInsertTailList(&adapter->sendlist, &node->link);
  if (frame->direction == 0) adapter->to_stack++;
  KERN_spin_lock_unlock(&adapter->sendlock);
  return 0;
}

// Clearing sealing under the send lock makes the frames visible to take_ready_locked. The drain
// covers only the first frame's host adapter.
void DrvFramesSealed(FilterFrame *const *frames, uint32_t count, uint32_t drain) {
  if (!count) return;
  HostAdapter *adapter = frames[0]->adapter->host;
  KERN_spin_lock_lock(&adapter->sendlock);
  for (uint32_t i = 0; i < count; i++) frames[i]->sealing = 0;
  KERN_spin_lock_unlock(&adapter->sendlock);
  if (drain) DRVF_LanSendRecvPacketFromFilterFromQueue(adapter);
}

uint32_t DRVF_ForwardLanPacketToFilter(HostAdapter *adapter, void *netbuf, uint32_t direction,
                                       uint32_t) {
  if (!adapter || !netbuf) return 2;
  uint32_t len = KERN_netbuf_len(netbuf);
  if (!adapter->filter.RecvHandler) return 2;
  return adapter->filter.RecvHandler(&adapter->filter, direction, netbuf, len);
}

uint32_t DRVF_LanSendRecvPacketFromFilterFromQueue(HostAdapter *adapter) {
  if (!adapter || !is_accepted(adapter)) return 1;
  KERN_spin_lock_lock(&adapter->sendlock);
  // Another drainer is running and will pick up what is queued, since it stops only after finding
  // the list empty under this lock.
  if (adapter->draining) {
    KERN_spin_lock_unlock(&adapter->sendlock);
    return 0;
  }
  adapter->draining = 1;
  QueueNode *node = take_ready_locked(adapter);
  if (!node) adapter->draining = 0;
  KERN_spin_lock_unlock(&adapter->sendlock);
  // What the list holds is handed over in calls of many frames; what is
  // gathered goes before the drain flag is cleared, so frames keep their order.
  HandOver h;
  h.count = 0;
  h.direction = 0;
  while (node) {
    FilterFrame *frame = node->frame;
    KERN_kfree(node);
    if (frame) stage_frame(adapter, frame, h);
    // Staging continues while nodes are ready; the gathered batch goes to the host only when none
    // is left, then the list is checked once more before the drain flag is cleared.
    node = take_ready(adapter);
    if (node) continue;
    hand_over(adapter, h);
    node = next_node_or_finish(adapter);
  }
  return 0;
}

uint32_t QUEUE_ProcessFltQueueForFLT(HostAdapter *adapter) {
  return DRVF_LanSendRecvPacketFromFilterFromQueue(adapter);
}

void QUEUE_ProcessFltQueueForAllFLT(void) { DEVN_ForEachAdapter(drain_one, nullptr); }

void DRVF_SendRecvLanFilterPacketComplete(HostAdapter *adapter, void *netbuf) {
  // A frame is completed only if it belongs to this adapter's filter; a netbuf not in its bucket
  // gives null and nothing happens.
  if (!adapter || !netbuf || !is_accepted(adapter)) return;
  auto *frame =
      static_cast<FilterFrame *>(QUEUE_PacketFromQueue(bucket_of(adapter, netbuf), netbuf, 1));
  if (frame && frame->adapter == &adapter->filter) FilterSendComplete(frame);
}

void DRVF_SendRecvLanFilterPacketCompleteBatch(HostAdapter *adapter, void *const *netbufs,
                                               uint32_t count) {
  if (!adapter || !is_accepted(adapter)) return;
  // Frames are taken from their buckets first, then completed together.
  constexpr uint32_t kAtOnce = 64;
  // 64 frames per pass keep the array on the stack and take lock 0 once per pass, e.g. 150 netbufs
  // run as 64, 64 and 22.
  FilterFrame *frames[kAtOnce];
  for (uint32_t first = 0; first < count; first += kAtOnce) {
    uint32_t n = 0;
    for (uint32_t i = first; i < count && i < first + kAtOnce; i++) {
      if (!netbufs[i]) continue;
      auto *frame = static_cast<FilterFrame *>(
          QUEUE_PacketFromQueue(bucket_of(adapter, netbufs[i]), netbufs[i], 1));
      if (frame && frame->adapter == &adapter->filter) frames[n++] = frame;
    }
    if (!n) continue;
    DrvFilterLock(FLT_LOCK_CORE);
    for (uint32_t i = 0; i < n; i++) FilterSendComplete_nolock(frames[i]);
    DrvFilterUnLock(FLT_LOCK_CORE);
  }
}

// Folds the pointer bits into a bucket index from 0 to 255, e.g. 0x1000 gives h = 0x1010, then
// 0x1010 >> 3 = 0x202, masked to 2.
uint32_t QUEUE_CalcHash(const void *netbuf) {
  uint64_t p = reinterpret_cast<uintptr_t>(netbuf);
  uint32_t h = static_cast<uint32_t>((p >> 8) ^ p ^ (p >> 16));
  h ^= static_cast<uint32_t>((p >> 24) ^ (p >> 32) ^ (p >> 40));
  return (h >> 3) & 0xFF;
}

BucketEntry *QUEUE_PacketToQueue(CompletionBucket *bucket, void *netbuf, FilterFrame *frame) {
  if (!bucket || !netbuf || !frame) return nullptr;
  auto *entry = static_cast<BucketEntry *>(KERN_kmalloc(sizeof(BucketEntry)));
  if (!entry) return nullptr;
  entry->netbuf = netbuf;
  entry->frame = frame;
  KERN_spin_lock_lock(&bucket->lock);
  zorInsertTailList(&bucket->entries, &entry->link);
  bucket->count++;
  KERN_spin_lock_unlock(&bucket->lock);
  return entry;
}

// With remove 0 this is only a lookup and returns the bucket entry itself, not its frame; with
// remove 1 it unlinks and frees the entry and returns the frame.
void *QUEUE_PacketFromQueue(CompletionBucket *bucket, void *netbuf, uint32_t remove) {
  if (!bucket || !netbuf) return nullptr;
  KERN_spin_lock_lock(&bucket->lock);
  BucketEntry *entry = nullptr;
  for (ZorListEntry *e = bucket->entries.first; e; e = e->next) {
    if (reinterpret_cast<BucketEntry *>(e)->netbuf == netbuf) {
      entry = reinterpret_cast<BucketEntry *>(e);
      break;
    }
  }
  if (!entry || !remove) {
    KERN_spin_lock_unlock(&bucket->lock);
    return entry;
  }
  zorRemoveEntryList(&bucket->entries, &entry->link);
  bucket->count--;
  KERN_spin_lock_unlock(&bucket->lock);
  FilterFrame *frame = entry->frame;
  KERN_kfree(entry);
  return frame;
}

// Returns the first adapter whose bucket holds the netbuf, or null; nothing is removed.
HostAdapter *QUEUE_FindPacketInQueueForAllFLT(void *netbuf) {
  FindCtx find = {netbuf, nullptr};
  DEVN_ForEachAdapter(find_in_buckets, &find);
  return find.found;
}

uint64_t QUEUE_CountPendingForAllFLT(void) {
  uint64_t n = 0;
  DEVN_ForEachAdapter(count_pending, &n);
  return n;
}

void QUEUE_ForgetAllFrames(void) { DEVN_ForEachAdapter(forget_frames, nullptr); }

void QUEUE_InitAdapter(HostAdapter *adapter) {
  KERN_spin_lock_init(&adapter->sendlock);
  zorInitializeListHead(&adapter->sendlist);
  adapter->draining = 0;
  adapter->to_stack = 0;
  for (CompletionBucket &b : adapter->buckets) {
    KERN_spin_lock_init(&b.lock);
    zorInitializeListHead(&b.entries);
    b.count = 0;
  }
}

// Runs without taking the locks it frees at the end; entries whose frame was forgotten hold null,
// which completion ignores.
void QUEUE_FreeAdapter(HostAdapter *adapter) {
  // Frames still waiting, or handed over and not completed, go back to the
  // filter now: a completion for a device that is gone finds nothing.
  while (ZorListEntry *e = zorRemoveHeadList(&adapter->sendlist)) {
    FilterSendComplete(reinterpret_cast<QueueNode *>(e)->frame);
    KERN_kfree(e);
  }
  for (CompletionBucket &b : adapter->buckets) {
    while (ZorListEntry *e = zorRemoveHeadList(&b.entries)) {
      FilterSendComplete(reinterpret_cast<BucketEntry *>(e)->frame);
      KERN_kfree(e);
    }
    KERN_spin_lock_free(&b.lock);
  }
  KERN_spin_lock_free(&adapter->sendlock);
}

void *DRVF_BufferToNetPacket(HostAdapter *adapter, const void *data, uint32_t len,
                             uint32_t toNetwork) {
  if (!adapter || !data || !is_accepted(adapter)) return nullptr;
  return KERN_netbuf_alloc(adapter->netdev, data, len, toNetwork != 0);
}

uint32_t DRVF_IsFilterReady(HostAdapter *adapter) {
  return adapter && is_accepted(adapter) ? 1 : 0;
}

int32_t FilterGetCurrentPMSFilter(HostAdapter **out) {
  if (!out) return VPNDEV_BAD_ARGUMENT;
  FilterAdapter *vpn = FilterGetVpnAdapter();
  if (!vpn) return VPNDEV_NO_ADAPTER;
  if (!vpn->host) return VPNDEV_NO_DEVICE;
  *out = vpn->host;
  return 0;
}

int32_t DRVF_GetVpnNetDevice(void **out) {
  if (!out) return VPNDEV_BAD_ARGUMENT;
  HostAdapter *host = nullptr;
  int32_t r = FilterGetCurrentPMSFilter(&host);
  if (r != 0) return r;
  if (!host->netdev) return VPNDEV_NO_DEVICE;
  *out = host->netdev;
  return 0;
}

int32_t DRVF_AddCaptiveBrowserTupple(void) { return VPNDEV_BAD_ARGUMENT; }

void FilterSendComplete(FilterFrame *frame) {
  DrvFilterLock(FLT_LOCK_CORE);
  FilterSendComplete_nolock(frame);
  DrvFilterUnLock(FLT_LOCK_CORE);
}

void FilterSendComplete_nolock(FilterFrame *frame) {
  if (!CLI_FilterStarted || !frame) return;
  // The two static send buffers are never freed; completing one only marks it free for the next
  // answer.
  if (is_static_sendbuf(frame)) {
    if (reinterpret_cast<uint8_t *>(frame) == updsendbuf)
      updsendbufused = 0;
    else
      auxsendbufused = 0;
    return;
  }
  // Without vmeminfo the pool's frames are left alone.
  if (!vmeminfo) return;
  // Frames that went to the network have their data overwritten before the memory returns to the
  // pool.
  if (frame->direction == 1 && frame->adapter) CLI_MASK_OPEN_DATA(frame->data, frame->length, 1);
  if (!in_handshake_buffer(frame)) {
    MVFree(frame);
    // Called after every pool free.
    FlowPoolFreed();
  }
}

FilterFrame *FilterNewFrame(const FrameContext *ctx, uint32_t tunnel, uint32_t tonetwork,
                            uint32_t length) {
  // Tunnel frames always go to the VPN adapter, others to the adapter of the context; the adapter
  // must be listed and ready.
  FilterAdapter *a = tunnel ? FilterGetVpnAdapter() : ctx->adapter;
  if (!a || !FilterAdapterListed(a) || a->filterstate != ADAPTER_READY) return nullptr;
  // Frame lengths are 16-bit, so larger lengths are refused. Only the header is zeroed; the data
  // bytes stay as the pool left them.
  if (length > 0xFFFF) return nullptr;
  auto *frame = static_cast<FilterFrame *>(MVAlloc((uint32_t)sizeof(FilterFrame) + length));
  if (!frame) return nullptr;
  memset(frame, 0, sizeof(FilterFrame));
  frame->adapter = a;
  frame->direction = (uint16_t)(tonetwork ? 1 : 0);
  frame->length = (uint16_t)length;
  return frame;
}

// Overwrites the data with the random table rather than combining with it; the table is filled
// once, on first use. The third argument is ignored.
void CLI_MASK_OPEN_DATA(uint8_t *data, uint32_t length, uint32_t) {
  if (!data) return;
  if (!CLI_MASK_OPEN_DATA_rndinited) {
    GetRandomEx(CLI_MASK_OPEN_DATA_rnd, sizeof CLI_MASK_OPEN_DATA_rnd, 0);
    CLI_MASK_OPEN_DATA_rndinited = 1;
  }
  static uint32_t start;
  start++;
  // data[i] = rnd[(i + start) % size]: the table from its start offset, then
  // whole tables, then the table's head.
  const uint32_t size = sizeof CLI_MASK_OPEN_DATA_rnd;
  const uint32_t off = start % size;
  // E.g. start 5 and length 70: 27 bytes from rnd[5], one whole table to data[27..58], then 11
  // bytes from rnd[0], so data[59] = rnd[64 % 32] = rnd[0].
  uint32_t i = length < size - off ? length : size - off;
  memcpy(data, CLI_MASK_OPEN_DATA_rnd + off, i);
  for (; i + size <= length; i += size) memcpy(data + i, CLI_MASK_OPEN_DATA_rnd, size);
  memcpy(data + i, CLI_MASK_OPEN_DATA_rnd, length - i);
}

}  // extern "C"
