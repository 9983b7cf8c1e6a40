// rtnetlink link and address messages as the kernel sends them to the link
// monitor, for its tests and its fuzz target's seeds.
#pragma once
#include <linux/netlink.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace linktest {

using Bytes = std::vector<uint8_t>;

// A message of `size` bytes, zero after its header.
inline Bytes Headed(uint16_t type, size_t size) {
  Bytes m(size, 0);
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(m.size());
  h.nlmsg_type = type;
  memcpy(m.data(), &h, sizeof h);
  return m;
}

// One message: header, ifinfomsg (link up), then the name attribute.
inline Bytes LinkMessage(uint16_t type, int ifindex, const char *name) {
  size_t nameLen = strlen(name) + 1;
  size_t attr = RTA_LENGTH(nameLen);
  Bytes m = Headed(type, NLMSG_LENGTH(sizeof(ifinfomsg)) + RTA_ALIGN(attr));
  ifinfomsg info{};
  info.ifi_index = ifindex;
  info.ifi_flags = IFF_UP;
  memcpy(m.data() + NLMSG_HDRLEN, &info, sizeof info);
  rtattr a{static_cast<unsigned short>(attr), IFLA_IFNAME};
  memcpy(m.data() + NLMSG_LENGTH(sizeof info), &a, sizeof a);
  memcpy(m.data() + NLMSG_LENGTH(sizeof info) + RTA_LENGTH(0), name, nameLen);
  return m;
}

// The message with its length field set to len (the bytes stay as they are).
inline Bytes WithLength(Bytes m, uint32_t len) {
  memcpy(m.data(), &len, 4);
  return m;
}

inline Bytes Joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// An address message: header, ifaddrmsg, then each attribute of 4 bytes
// (IFA_LOCAL, IFA_ADDRESS: an IPv4 address in network order) as given.
inline Bytes AddressMessage(uint16_t type, int ifindex, uint8_t family, uint8_t prefix,
                            std::initializer_list<std::pair<uint16_t, uint32_t>> attributes) {
  Bytes m = Headed(type, NLMSG_LENGTH(sizeof(ifaddrmsg)) + attributes.size() * RTA_LENGTH(4));
  ifaddrmsg info{};
  info.ifa_family = family;
  info.ifa_prefixlen = prefix;
  info.ifa_index = static_cast<uint32_t>(ifindex);
  memcpy(m.data() + NLMSG_HDRLEN, &info, sizeof info);
  size_t at = NLMSG_LENGTH(sizeof info);
  for (const auto &[kind, value] : attributes) {
    rtattr a{static_cast<unsigned short>(RTA_LENGTH(4)), kind};
    memcpy(m.data() + at, &a, sizeof a);
    memcpy(m.data() + at + RTA_LENGTH(0), &value, 4);
    at += RTA_LENGTH(4);
  }
  return m;
}

inline Bytes DoneMessage() {
  Bytes m(NLMSG_HDRLEN, 0);
  nlmsghdr h{NLMSG_HDRLEN, NLMSG_DONE, 0, 0, 0};
  memcpy(m.data(), &h, sizeof h);
  return m;
}

}  // namespace linktest
