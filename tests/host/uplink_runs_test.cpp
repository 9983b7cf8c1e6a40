// Frames from the uplink, runs of UDP a sender merged among them: the runs
// come out as their datagrams (behind empty virtio-net headers, ready for
// the filter), the rest as they came, all in their order; a run that does
// not fit what is left of a call waits for the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "host/uplink_runs.h"
#include "offload/checksum.h"
#include "tests/offload/runs.h"

namespace {

using runs::Bytes;
using zor::offload::VnetHeader;
using zornfhost::RingFrame;
using zornfhost::UplinkRuns;

constexpr size_t kVnetLen = sizeof(VnetHeader);

Bytes behind(const VnetHeader &v, const Bytes &frame) {
  Bytes b(kVnetLen + frame.size());
  std::memcpy(b.data(), &v, kVnetLen);
  std::copy(frame.begin(), frame.end(), b.begin() + kVnetLen);
  return b;
}

// n datagrams of `size` bytes, ids from `id` on, each behind an empty header.
std::vector<Bytes> datagrams(uint16_t id, size_t n, size_t size) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; i++)
    out.push_back(behind({}, runs::frame(runs::Datagram{static_cast<uint16_t>(id + i), size})));
  return out;
}

// Those datagrams merged as a sender's stack leaves them, checksum partial.
Bytes merged(const std::vector<Bytes> &dgs, size_t size) {
  constexpr size_t kHead = kVnetLen + 14 + 28;
  Bytes run(dgs[0].begin(), dgs[0].begin() + kHead);
  for (const Bytes &d : dgs) run.insert(run.end(), d.begin() + kHead, d.end());
  uint8_t *ip = &run[kVnetLen + 14], *udp = ip + 20;
  const size_t udplen = run.size() - kVnetLen - 34;
  store_be16(ip + 2, static_cast<uint16_t>(udplen + 20));
  store_be16(ip + 10, 0);
  store_be16(ip + 10, zor::offload::checksum_fold(zor::offload::checksum_add(0, ip, 20)));
  store_be16(udp + 4, static_cast<uint16_t>(udplen));
  const uint64_t pseudo = zor::offload::checksum_add(0, ip + 12, 8) + 17 + udplen;
  store_be16(udp + 6, static_cast<uint16_t>(~zor::offload::checksum_fold(pseudo)));
  VnetHeader v{};
  v.flags = zor::offload::kVnetNeedsCsum;
  v.gso_type = zor::offload::kVnetGsoUdpL4;
  v.gso_size = static_cast<uint16_t>(size);
  v.csum_start = 34;
  v.csum_offset = 6;
  std::memcpy(run.data(), &v, kVnetLen);
  return run;
}

std::vector<Bytes> bytes_of(const RingFrame *f, size_t n) {
  std::vector<Bytes> out;
  for (size_t k = 0; k < n; k++) out.emplace_back(f[k].bytes, f[k].bytes + f[k].len);
  return out;
}

TEST(UplinkRuns, RunsComeOutAsTheirDatagramsInOrder) {
  std::vector<Bytes> alone = datagrams(7, 2, 300), sent = datagrams(100, 5, 1000);
  std::vector<Bytes> in = {alone[0], merged(sent, 1000), alone[1]};
  std::vector<RingFrame> ring;
  for (Bytes &f : in) ring.push_back({f.data(), f.size()});
  UplinkRuns runs;
  RingFrame out[UplinkRuns::kMostDatagrams];
  size_t next = 0;
  const size_t n = runs.Cut(ring.data(), ring.size(), &next, out, UplinkRuns::kMostDatagrams);
  EXPECT_EQ(next, 3u);
  std::vector<Bytes> want = {alone[0]};
  want.insert(want.end(), sent.begin(), sent.end());
  want.push_back(alone[1]);
  EXPECT_EQ(bytes_of(out, n), want);
  EXPECT_EQ(out[0].bytes, ring[0].bytes) << "a frame alone is not copied";
}

TEST(UplinkRuns, ARunThatDoesNotFitTheCallWaitsForTheNext) {
  std::vector<Bytes> in = datagrams(1, 100, 50), sent = datagrams(500, 200, 100);
  in.push_back(merged(sent, 100));
  std::vector<RingFrame> ring;
  for (Bytes &f : in) ring.push_back({f.data(), f.size()});
  UplinkRuns runs;
  RingFrame out[UplinkRuns::kMostDatagrams];
  size_t next = 0;
  EXPECT_EQ(runs.Cut(ring.data(), ring.size(), &next, out, UplinkRuns::kMostDatagrams), 100u);
  EXPECT_EQ(next, 100u);
  const size_t n = runs.Cut(ring.data(), ring.size(), &next, out, UplinkRuns::kMostDatagrams);
  EXPECT_EQ(next, 101u);
  EXPECT_EQ(bytes_of(out, n), sent);
}

// The ring taken call after call: every call's frames and their count.
struct Calls {
  std::vector<size_t> counts;
  std::vector<Bytes> frames;
};
Calls cut_all(UplinkRuns &runs, std::vector<Bytes> &in) {
  std::vector<RingFrame> ring;
  for (Bytes &f : in) ring.push_back({f.data(), f.size()});
  Calls calls;
  RingFrame out[UplinkRuns::kMostDatagrams];
  for (size_t next = 0; next < ring.size();) {
    const size_t n = runs.Cut(ring.data(), ring.size(), &next, out, UplinkRuns::kMostDatagrams);
    if (n == 0) break;
    calls.counts.push_back(n);
    for (Bytes &b : bytes_of(out, n)) calls.frames.push_back(std::move(b));
  }
  return calls;
}

// A call takes a run only whole, within its room for datagrams (256 frames)
// and bytes (1 MiB); a run of more datagrams than a call holds passes as it
// is. Each call's datagrams come behind empty headers, wherever the last
// call's bytes lay.
TEST(UplinkRuns, EachCallTakesTheRunsItHasRoomFor) {
  struct Run {
    size_t datagrams, size;
  };
  struct Case {
    const char *what;
    size_t alone;           // datagrams alone first
    std::vector<Run> runs;  // then these runs
    bool whole;             // the runs pass as they are
    std::vector<size_t> counts;
  };
  std::vector<Run> big(20, Run{2, 30000});
  big.insert(big.begin(), Run{3, 500});
  const Case cases[] = {
      {"a run that fills the call", 56, {{200, 100}}, false, {256}},
      {"a run of 256 datagrams", 0, {{256, 1}}, false, {256}},
      {"a run of 257 datagrams", 0, {{257, 1}}, true, {1}},
      // 1,656 bytes, then 17 runs of 60,104 bytes: 1,023,424 of 1,048,576.
      {"runs past the room of bytes", 0, big, false, {37, 6}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> in = datagrams(1, c.alone, 50), want = in;
    uint16_t id = 1000;
    for (const Run &r : c.runs) {
      const std::vector<Bytes> sent = datagrams(id, r.datagrams, r.size);
      id = static_cast<uint16_t>(id + r.datagrams);
      in.push_back(merged(sent, r.size));
      if (c.whole)
        want.push_back(in.back());
      else
        want.insert(want.end(), sent.begin(), sent.end());
    }
    UplinkRuns runs;
    const Calls calls = cut_all(runs, in);
    EXPECT_EQ(calls.counts, c.counts);
    EXPECT_TRUE(calls.frames == want);
  }
}

}  // namespace
