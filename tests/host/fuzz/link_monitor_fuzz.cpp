// libFuzzer target: the rtnetlink datagrams zornfhost's link monitor reads
// (link changes, and addresses given to an uplink).
// Input: one whole datagram, exactly as recv() would deliver it.
#include <cstring>
#include <memory>

#include "host/link_monitor.h"
#include "host/uplink_address.h"
#include "tests/common/fuzz_support.h"
#include "tests/host/link_messages.h"

namespace {

using namespace linktest;

zor::fuzz::Seeds MakeSeeds() {
  // A last message whose length is not a multiple of 4.
  Bytes odd = LinkMessage(RTM_NEWLINK, 7, "ztap0");
  odd.pop_back();
  odd = WithLength(odd, static_cast<uint32_t>(odd.size()));
  return {
      {"newlink", LinkMessage(RTM_NEWLINK, 3, "ztap0")},
      {"del-then-new", Joined({LinkMessage(RTM_DELLINK, 3, "ztap0"), LinkMessage(RTM_NEWLINK, 4, "ztap1")})},
      {"new-then-done", Joined({LinkMessage(RTM_NEWLINK, 5, "ztap2"), DoneMessage()})},
      {"unaligned-last", Joined({LinkMessage(RTM_NEWLINK, 6, "ztap3"), odd})},
      {"newaddr", Joined({AddressMessage(RTM_NEWADDR, 2, AF_INET, 24, {{IFA_ADDRESS, 0x020200C0}, {IFA_LOCAL, 0x020200C0}}),
                          AddressMessage(RTM_NEWADDR, 2, AF_INET6, 64, {{IFA_ADDRESS, 1}})})},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  zor::fuzz::WriteSeedsIfAsked(MakeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::unique_ptr<uint8_t[]> datagram = zor::fuzz::ExactCopy(data, size);
  zornfhost::link_indexes(datagram.get(), size, RTM_NEWLINK);
  zornfhost::link_indexes(datagram.get(), size, RTM_DELLINK);
  zornfhost::ipv4_addresses(datagram.get(), size, 2);
  return 0;
}
