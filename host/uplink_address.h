// An uplink holds no IPv4 address. While zornfhost serves an uplink, the
// uplink's own stack answers no ARP (uplink_arp.h), so an address there is
// cut off from its network (and a machine whose only address it is, with
// it), and the TAP, without it, has nothing to tunnel: the machine's
// addresses and routes belong on the TAP. So zornfhost refuses an uplink
// that holds one at its start, before it changes anything, with one line
// that names the address and what to do (kExitUplinkAddressed), and logs an
// address added to an uplink it serves: once per address, at most
// AddressLog::kMostLines lines per uplink.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/adapter_pairs.h"

namespace zornfhost {

// The exit status for an uplink that holds an IPv4 address: as for bad
// options, since starting again changes nothing until the address is moved.
constexpr int kExitUplinkAddressed = 2;

struct Ipv4Address {
  uint32_t addr;   // network order
  uint8_t prefix;  // bits of the prefix
  bool operator==(const Ipv4Address &) const = default;
};
// "203.0.113.2/24".
std::string address_text(const Ipv4Address &a);

// The IPv4 addresses of interface `ifindex` in the RTM_NEWADDR messages of
// one rtnetlink datagram of len bytes (a part of a dump, or the notice of
// an address added), in datagram order; nothing past len is read.
std::vector<Ipv4Address> ipv4_addresses(const uint8_t *buf, size_t len, int ifindex);

// The interface's IPv4 addresses now, from an rtnetlink dump whose replies
// are waited for at most 2 s; false (errno set) when they could not be read.
bool read_ipv4_addresses(int ifindex, std::vector<Ipv4Address> *out);

// The uplinks of `specs` checked before anything changes: kAll when none
// holds an IPv4 address, else kUplinkAddressed (or kFailed when its
// addresses could not be read), with the line that says why. An uplink that
// does not exist passes here: opening its pair says so.
Opened check_uplink_addresses(const std::vector<AdapterSpec> &specs);

// The addresses seen on one uplink zornfhost serves.
class AddressLog {
 public:
  static constexpr size_t kMostLines = 16;
  // The line to log for `a` seen on the uplink of `spec`: none when it was
  // logged before, or once kMostLines were (the last of which says that no
  // more follow).
  std::optional<std::string> Seen(const AdapterSpec &spec, const Ipv4Address &a);

 private:
  std::vector<Ipv4Address> logged_;
};

}  // namespace zornfhost
