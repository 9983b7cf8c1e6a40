/*
 * Keeps the uplink's and the TAP's MACs as atomic integers and readdresses frames meant for the
 * TAP. Read or Set fills both MACs, and SetTap replaces only the TAP's. Retarget swaps a
 * destination equal to the uplink's MAC for the TAP's. The atomics let Retarget read the MACs
 * while another call writes them.
 */
#include "host/stack_address.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace zornfhost {
namespace {

constexpr size_t kMacLen = 6;

uint64_t packed(const uint8_t *mac) {
  uint64_t v = 0;
  // The two top bytes stay zero. Both sides of a comparison are packed the same way, so host byte
  // order does not matter.
  std::memcpy(&v, mac, kMacLen);
  return v;
}

}  // namespace

bool read_mac(int sock, const char *name, uint8_t mac[6]) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(sock, SIOCGIFHWADDR, &ifr) != 0) return false;
  std::memcpy(mac, ifr.ifr_hwaddr.sa_data, kMacLen);
  return true;
}

bool StackAddress::Read(const char *uplink, const char *tap) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  uint8_t up[kMacLen], own[kMacLen];
  const bool ok = read_mac(sock, uplink, up) && read_mac(sock, tap, own);
  close(sock);
  if (ok) Set(up, own);
  return ok;
}

void StackAddress::Set(const uint8_t uplink[6], const uint8_t tap[6]) {
  uplink_ = packed(uplink);
  tap_ = packed(tap);
}

void StackAddress::SetTap(const uint8_t mac[6]) { tap_ = packed(mac); }

void StackAddress::Retarget(uint8_t *frame, size_t len) const {
  const uint64_t up = uplink_.load(std::memory_order_relaxed);
  // While the uplink's MAC is unknown (0), nothing is rewritten. The destination is the frame's
  // first 6 bytes.
  if (len < kMacLen || !up || packed(frame) != up) return;
  const uint64_t own = tap_.load(std::memory_order_relaxed);
  std::memcpy(frame, &own, kMacLen);
}

}  // namespace zornfhost
