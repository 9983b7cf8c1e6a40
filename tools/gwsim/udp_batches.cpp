/*
 * Moves datagrams between the simulator's UDP socket and memory in batches. ReceiveBatch::Receive
 * fills up to kMessages buffers with one recvmmsg call. It splits each buffer that UDP_GRO
 * coalesced at the size its control message reports, keeping the datagrams in order and tagged
 * with the buffer index that finds their sender. SendDatagrams groups consecutive datagrams into
 * runs that one UDP_SEGMENT send can carry and hands up to kSendRuns runs to each sendmmsg call. A
 * run that sendmmsg refuses is sent again one datagram per message.
 */
#include "tools/gwsim/udp_batches.h"

#include <netinet/udp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace gwsim {
namespace {

// One segmentation send: at most this many datagrams, and no more bytes
// than one IPv4 packet's payload after the UDP header.
constexpr size_t kSendSegments = 64;
// 65535 less a 20-byte IPv4 header without options and the 8-byte UDP header: 65507 bytes.
constexpr size_t kSendBytes = 65535 - 20 - 8;
// Segmentation sends per sendmmsg call.
constexpr size_t kSendRuns = 16;

// The run of datagrams from dg[0] that one segmentation send takes: all of
// the first one's size, the last one maybe shorter.
size_t RunAt(const iovec *dg, size_t n) {
  // Example with sizes 1400, 1400, 1400, 900, 1400: the two further 1400s join, then the 900 joins
  // and ends the run at 4, and the next run starts at the last 1400. A datagram longer than the
  // first stops the run before it, since the kernel cuts every piece at the first one's size.
  size_t m = 1, bytes = dg[0].iov_len;
  while (m < n && m < kSendSegments && dg[m].iov_len <= dg[0].iov_len &&
         bytes + dg[m].iov_len <= kSendBytes) {
    bytes += dg[m].iov_len;
    if (dg[m++].iov_len < dg[0].iov_len) break;
  }
  return m;
}

void SendEach(int fd, const sockaddr_in &to, const iovec *dg, size_t n) {
  mmsghdr msgs[kSendSegments] = {};
  for (size_t k = 0; k < n; k++) {
    msgs[k].msg_hdr.msg_iov = const_cast<iovec *>(&dg[k]);
    msgs[k].msg_hdr.msg_iovlen = 1;
    msgs[k].msg_hdr.msg_name = const_cast<sockaddr_in *>(&to);
    msgs[k].msg_hdr.msg_namelen = sizeof to;
  }
  for (size_t sent = 0; sent < n;) {
    int r = sendmmsg(fd, msgs + sent, (unsigned)(n - sent), 0);
    // A call that takes nothing counts the first unsent datagram as sent, so the loop ends after
    // at most n calls.
    sent += r > 0 ? (size_t)r : 1;  // one the socket refuses is lost
  }
}

// Datagrams in segmentation sends.
void SendStretch(int fd, const sockaddr_in &to, const iovec *dg, size_t n) {
  mmsghdr msgs[kSendRuns] = {};
  // Each run needs its own control buffer for its segment size, because one sendmmsg call reads
  // all the runs' headers at once.
  alignas(cmsghdr) uint8_t control[kSendRuns][CMSG_SPACE(sizeof(uint16_t))] = {};
  size_t start[kSendRuns], len[kSendRuns];
  for (size_t i = 0; i < n;) {
    size_t runs = 0;
    for (; runs < kSendRuns && i < n; runs++) {
      start[runs] = i;
      len[runs] = RunAt(dg + i, n - i);
      msghdr &h = msgs[runs].msg_hdr;
      h = msghdr{};
      h.msg_name = const_cast<sockaddr_in *>(&to);
      h.msg_namelen = sizeof to;
      h.msg_iov = const_cast<iovec *>(dg + i);
      h.msg_iovlen = len[runs];
      h.msg_control = control[runs];
      h.msg_controllen = sizeof control[runs];
      cmsghdr *c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      // The run's first datagram sets the segment size, so only the run's last piece can come out
      // shorter.
      const uint16_t size = (uint16_t)dg[i].iov_len;
      memcpy(CMSG_DATA(c), &size, sizeof size);
      i += len[runs];
    }
    for (size_t sent = 0; sent < runs;) {
      int r = sendmmsg(fd, msgs + sent, (unsigned)(runs - sent), 0);
      if (r > 0) {
        sent += (size_t)r;
        continue;
      }
      // When sendmmsg takes none of the remaining runs, the run at sent goes out datagram by
      // datagram. The loop then tries the later runs in one call again.
      SendEach(fd, to, dg + start[sent], len[sent]);
      sent++;
    }
  }
}

}  // namespace

void EnableReceiveCoalescing(int fd) {
  int one = 1;
  // A failure is only reported: without GRO no control message arrives, CoalescedSize gives 0 and
  // each buffer counts as one datagram.
  if (setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) != 0) perror("gwsim: UDP_GRO");
}

void SendWithoutDontFragment(int fd) {
  int mode = IP_PMTUDISC_DONT;
  if (setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode) != 0)
    perror("gwsim: IP_MTU_DISCOVER");
}

// kMessages times kRoom: 64 buffers of 64 KiB, 4 MiB in all.
ReceiveBatch::ReceiveBatch() : room_(new uint8_t[kMessages * kRoom]) {}

int ReceiveBatch::Receive(int fd, size_t messages) {
  messages = std::min(messages, kMessages);
  for (size_t k = 0; k < messages; k++) {
    iov_[k] = {room_.get() + k * kRoom, kRoom};
    // The headers are rebuilt on every call because recvmmsg writes msg_namelen, msg_controllen
    // and msg_len back into them.
    msgs_[k] = {};
    msghdr &h = msgs_[k].msg_hdr;
    h.msg_iov = &iov_[k];
    h.msg_iovlen = 1;
    h.msg_name = &from_[k];
    h.msg_namelen = sizeof from_[k];
    h.msg_control = control_[k];
    h.msg_controllen = sizeof control_[k];
  }
  datagrams_.clear();
  coalesced_ = false;
  // With MSG_DONTWAIT an empty socket gives -1, which leaves datagrams_ empty and is returned as
  // it is.
  int got = recvmmsg(fd, msgs_, (unsigned)messages, MSG_DONTWAIT, nullptr);
  for (int k = 0; k < got; k++) {
    uint8_t *buf = room_.get() + (size_t)k * kRoom;
    const size_t len = msgs_[k].msg_len;
    // Example: a 3000-byte buffer with a GRO size of 1400 gives datagrams of 1400, 1400 and 200,
    // all of message k. Without a size the buffer is one datagram, and coalesced_ is set only when
    // size is below len.
    const size_t size = CoalescedSize((size_t)k) ? CoalescedSize((size_t)k) : len;
    coalesced_ = coalesced_ || size < len;
    for (size_t off = 0; off < len; off += size)
      datagrams_.push_back({buf + off, (uint32_t)std::min(size, len - off), (uint32_t)k});
  }
  return got;
}

uint16_t ReceiveBatch::CoalescedSize(size_t k) const {
  msghdr *h = const_cast<msghdr *>(&msgs_[k].msg_hdr);
  for (cmsghdr *c = CMSG_FIRSTHDR(h); c; c = CMSG_NXTHDR(h, c)) {
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
    int size;
    memcpy(&size, CMSG_DATA(c), sizeof size);
    // The kernel's UDP_GRO value is an int; a value that is not positive becomes 0, which means
    // one datagram.
    return (uint16_t)(size > 0 ? size : 0);
  }
  return 0;
}

void SendDatagrams(int fd, const sockaddr_in &to, const std::vector<iovec> &dg) {
  if (!dg.empty()) SendStretch(fd, to, dg.data(), dg.size());
}

}  // namespace gwsim
