// Follows the TAP devices' links (rtnetlink) and tells the library when one
// goes up or down, or changes its name, address or MTU (the smaller of the
// TAP's and its uplink's, which is followed too); a pair's TAP or uplink
// removed is a device gone (device_loss.h); an address given to an uplink
// is logged (uplink_address.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/adapter_pairs.h"

namespace zornfhost {
bool start_link_monitor();
void stop_link_monitor();
// Tells the library, and the readdressing of frames to the pair's TAP
// (stack_address.h), what changed in the TAP's link since `was`, the link
// as last reported, which becomes `now`.
void report_link(AdapterPair *pair, LinkInfo &was, const LinkInfo &now);
// The interface indexes of the link messages of `type` (RTM_NEWLINK,
// RTM_DELLINK) in one rtnetlink datagram of len bytes, in datagram order.
std::vector<int> link_indexes(const uint8_t *buf, size_t len, uint16_t type);
}  // namespace zornfhost
