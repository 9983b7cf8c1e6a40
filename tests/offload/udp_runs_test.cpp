// Runs of UDP datagrams a sending stack merged (GSO UDP_L4), as a packet
// socket hands them over, cut back into their datagrams: each comes back
// with the bytes and checksums it was sent with, whether the run's checksum
// is left partial or not; a header or frame that does not describe such a
// run is refused.
#include <gtest/gtest.h>

#include <vector>

#include "byte_order.h"
#include "offload/checksum.h"
#include "offload/udp_runs.h"
#include "tests/offload/runs.h"

namespace {

using namespace zor::offload;
using runs::Bytes;
using runs::Datagram;

constexpr size_t kHead = 14 + 20 + 8;

// The datagrams of one flow, ids from 100 on: `n` of `size` bytes, the last
// `last` bytes (0: `size`); with `zero_sum`, the second's checksum sums to
// 0, which goes as all ones.
std::vector<Bytes> datagrams(size_t n, size_t size, size_t last = 0, bool zero_sum = false) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; i++) {
    Datagram d{static_cast<uint16_t>(100 + i), i + 1 == n && last ? last : size};
    d.no_udp_csum = zero_sum && i == 1;
    out.push_back(runs::frame(d));
    if (d.no_udp_csum) store_be16(&out.back()[14 + 20 + 6], 0xFFFF);
  }
  return out;
}

// The run a stack merges them into: the first one's headers for the whole,
// then every payload; with `partial`, the UDP checksum field holds the
// pseudo-header's sum over the run's length, as a sender leaves it.
Bytes merge(const std::vector<Bytes> &dgs, bool partial) {
  Bytes run(dgs[0].begin(), dgs[0].begin() + kHead);
  for (const Bytes &d : dgs) run.insert(run.end(), d.begin() + kHead, d.end());
  uint8_t *ip = &run[14], *udp = ip + 20;
  const size_t udplen = run.size() - 34;
  store_be16(ip + 2, static_cast<uint16_t>(run.size() - 14));
  store_be16(ip + 10, 0);
  store_be16(ip + 10, checksum_fold(checksum_add(0, ip, 20)));
  store_be16(udp + 4, static_cast<uint16_t>(udplen));
  const uint64_t pseudo = checksum_add(0, ip + 12, 8) + 17 + udplen;
  store_be16(udp + 6, partial ? static_cast<uint16_t>(~checksum_fold(pseudo)) : 0x1234);
  return run;
}

VnetHeader header(uint16_t gso_size, bool partial) {
  VnetHeader v{};
  v.gso_type = kVnetGsoUdpL4;
  v.gso_size = gso_size;
  v.hdr_len = 14;  // a hint only: packet sockets give the linear part's length
  if (partial) {
    v.flags = kVnetNeedsCsum;
    v.csum_start = 34;
    v.csum_offset = 6;
  }
  return v;
}

std::vector<Bytes> cut(const VnetHeader &v, const Bytes &run) {
  UdpRun r;
  if (!udp_run_of(v, run.data(), run.size(), Link::kEthernet, &r)) return {};
  std::vector<Bytes> out;
  for (size_t i = 0; i < r.datagrams; i++) {
    Bytes d(r.largest);
    d.resize(put_udp_datagram(v, r, run.data(), run.size(), i, d.data()));
    out.push_back(d);
  }
  return out;
}

TEST(UdpRuns, CutBackIntoTheDatagramsSent) {
  struct Case {
    const char *what;
    size_t n, size, last;
    bool zero_sum = false;
    uint8_t gso_flags = 0;  // added to the header's GSO type
  };
  const Case cases[] = {
      {"equal datagrams", 10, 1372, 0},
      {"a shorter last", 40, 1200, 333},
      {"one datagram", 1, 1400, 0},
      {"64 small ones", 64, 100, 1},
      {"a checksum that sums to 0", 3, 500, 0, true},
      {"the ECN bit on the GSO type", 10, 1372, 0, false, kVnetGsoEcn},
  };
  for (const Case &c : cases) {
    for (bool partial : {true, false}) {
      const std::vector<Bytes> sent = datagrams(c.n, c.size, c.last, c.zero_sum);
      VnetHeader v = header(static_cast<uint16_t>(c.size), partial);
      v.gso_type |= c.gso_flags;
      EXPECT_EQ(cut(v, merge(sent, partial)), sent)
          << c.what << (partial ? ", partial checksum" : ", checksum to compute");
    }
  }
}

TEST(UdpRuns, RefusesWhatIsNoRun) {
  const Bytes run = merge(datagrams(5, 1000), true);
  struct Case {
    const char *what;
    void (*spoil)(VnetHeader &, Bytes &);
  };
  const Case cases[] = {
      {"not merged", [](VnetHeader &v, Bytes &) { v.gso_type = 0; }},
      {"merged TCP", [](VnetHeader &v, Bytes &) { v.gso_type = kVnetGsoTcpv4; }},
      {"no segment size", [](VnetHeader &v, Bytes &) { v.gso_size = 0; }},
      {"partial checksum elsewhere", [](VnetHeader &v, Bytes &) { v.csum_start = 30; }},
      {"partial checksum at another offset", [](VnetHeader &v, Bytes &) { v.csum_offset = 16; }},
      {"a fragment", [](VnetHeader &, Bytes &f) { store_be16(&f[14 + 6], 0x2000); }},
      {"not UDP", [](VnetHeader &, Bytes &f) { f[14 + 9] = 6; }},
      {"not IPv4", [](VnetHeader &, Bytes &f) { store_be16(&f[12], 0x86DD); }},
      {"IPv4 length not the frame's", [](VnetHeader &, Bytes &f) { f.pop_back(); }},
      {"headers only, cut short", [](VnetHeader &, Bytes &f) { f.resize(14 + 20 + 4); }},
  };
  for (const Case &c : cases) {
    VnetHeader v = header(1000, true);
    Bytes f = run;
    c.spoil(v, f);
    UdpRun r;
    EXPECT_FALSE(udp_run_of(v, f.data(), f.size(), Link::kEthernet, &r)) << c.what;
  }
}

}  // namespace
