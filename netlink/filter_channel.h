// The filter's control channel on generic netlink, both ends of each
// exchange: the daemon (and the tests that speak for it) looks a family up
// by name and sends requests; the filter's host (zornfhost, and the tests'
// scripted endpoints) answers them and rings the event family's doorbell.
//   look-up:  controller type, command 3 (get family), version 1,
//             attribute 2 = the NUL-terminated name, sequence 0;
//   its reply: attribute 1 = the u16 family id, after the name's attribute;
//   request:  the request family, command 1, version 1, attribute 1 = the
//             u32 request code and the data area;
//   its reply: the same headers, attribute 1 = the data area as the filter
//             left it (its u32 answer word first).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "netlink/genl_codec.h"

namespace zor::netlink {

constexpr std::string_view kRequestFamily = "/tmp/SolvrnVpn";
constexpr std::string_view kEventFamily = "SolvrnVpnEvent";
// zornfhost's control port, above the range of process ids.
constexpr uint32_t kHostControlPort = 0x7A4E0001;

constexpr uint8_t kRequestCommand = 1;
constexpr uint8_t kRequestVersion = 1;
constexpr uint16_t kRequestAttribute = 1;
// Every request of the daemon's request channel carries this number.
constexpr uint32_t kRequestSequence = 50;
// The most of a controller's reply that the daemon reads.
constexpr size_t kFamilyReplyMax = 276;

// The look-up of family `name` sent from `port`: its size, 0 when it does
// not fit `room`.
size_t write_family_lookup(uint8_t *buf, size_t room, std::string_view name, uint32_t port);
// The name a look-up asks for (whatever its command); none when its name is
// missing or not terminated.
std::optional<std::string_view> looked_up_family(const Message &lookup);
// The controller's reply to a look-up, laid out as a kernel's controller
// lays it out: name, id, version, header size, maximum attribute, and the
// one operation (the request command).
std::vector<uint8_t> build_family_reply(const NlHeader &lookup, std::string_view name, uint16_t id);
// The family id of a controller's reply as the daemon reads it: the
// attribute after the first must be the id (type 1, a u16); -1 when the
// reply is an error or has no such attribute.
int family_id(const Message &reply);

// A request of `code` with `len` bytes of data from `port`: its size, 0 when
// it does not fit `room`.
size_t write_request(uint8_t *buf, size_t room, uint16_t family, uint32_t seq, uint32_t port,
                     uint32_t code, const void *data, size_t len);
// The reply to a request, carrying the data area `area`.
std::vector<uint8_t> build_request_reply(const NlHeader &request, const uint8_t *area, size_t len);
// The data area of the reply to the request of `family` and `seq`: the first
// attribute, of type 1 and long enough for the answer word; none when the
// message is no such reply.
std::optional<Attribute> reply_area(const Message &reply, uint16_t family, uint32_t seq);

// The empty message that rings the event family's doorbell.
std::vector<uint8_t> build_doorbell(uint16_t event_family, uint32_t sender_port);

}  // namespace zor::netlink
