// zornfhost's control device and event doorbell: a NETLINK_USERSOCK socket
// that answers the controller's family look-up for the request and event
// families, hands every request to the filter's control entry and replies
// to the sender's port; doorbells leave from the same socket for the
// registered port id, so the daemon knows them by their sender as it knows
// the replies. Anyone may look the families up; requests are served for
// root senders only (everyone else gets EPERM), as the filter's control is
// the daemon's.
//
// The socket is bound to the control port when the filter first registers
// its doorbell or device, and stays bound until the process ends, also once
// the filter is unloaded: a port let go while zornfhost still runs could be
// bound by another user before the daemon sees that zornfhost has gone.
// When another user holds the control port (it is free to any local user
// while no zornfhost runs), zornfhost names the holder and serves on a port
// the kernel chooses; a root process holding it is another zornfhost, and
// the filter does not load. The port served is published for the daemon
// (netlink/host_run_dir.h) while the filter is loaded.
//
// A reply that cannot be sent (a sender that reads none) is logged at most
// once in 10 s whatever its port, with the count of the others; a reply to
// a root sender waits up to 500 ms for room in its receive buffer, which
// another user may be filling.
#pragma once
#include <cstdint>
#include <string>

#include "netlink/filter_channel.h"
#include "netlink/host_run_dir.h"

namespace zornfhost {

// The endpoint's fixed port id by default.
constexpr uint32_t kControlPort = zor::netlink::kHostControlPort;
// The ids this host gives the request and event families: fixed, as any
// value from 0x11 up is free on NETLINK_USERSOCK.
constexpr uint16_t kRequestFamilyId = 0x7A4E;
constexpr uint16_t kEventFamilyId = 0x7A4F;

// The port id the endpoint is to be bound to (default kControlPort), and
// the directory where the port served is published ("": nowhere); both
// taken at the next registration.
void set_control_port(uint32_t port, const std::string &publish_dir = zor::netlink::kHostRunDir);
// The port the endpoint is bound to (0: none).
uint32_t control_port_bound();

}  // namespace zornfhost
