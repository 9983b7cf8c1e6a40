/*
 * Keeps the library in step with each adapter pair's links while the filter runs.
 * start_link_monitor records every pair's link in `reported`, subscribes a route socket to link
 * and IPv4 address events, and starts a thread; each datagram it reads is scanned for new links,
 * removed links and added addresses. A new-link message for a pair's TAP or uplink rereads that
 * pair's link, and report_link passes only the differences to the library. stop_link_monitor wakes
 * the thread through an eventfd, joins it and clears both maps, so the next start reads every link
 * afresh.
 */
#include "host/link_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "host/adapter_pairs.h"
#include "host/completions.h"
#include "host/device_loss.h"
#include "host/host_log.h"
#include "host/uplink_address.h"
#include "kern_host.h"

namespace zornfhost {
namespace {

// -1 while no monitor runs; stop_link_monitor returns at once then.
int monitor_sock = -1;
int monitor_stop = -1;
std::thread monitor_thread;

// What the library was last told, per pair.
std::map<AdapterPair *, LinkInfo> reported;
// The addresses logged on each pair's uplink.
std::map<AdapterPair *, AddressLog> address_logs;

}  // namespace

void report_link(AdapterPair *pair, LinkInfo &was, const LinkInfo &now) {
  // Copied on every report, whether or not the library is told of a change.
  pair->uplink_mtu = now.uplink_mtu;
  if (now.name != was.name) Zor_DEVN_ChangeNameAdapter(pair, now.name.c_str());
  // A new MAC also changes the address that frames to the TAP are given.
  if (std::memcmp(now.mac, was.mac, 6) != 0) {
    Zor_DEVN_ChangeAddrAdapter(pair, 6, now.mac);
    pair->stack_address.SetTap(now.mac);
  }
  if (now.mtu != was.mtu) {
    Zor_DEVN_ChangeMtuAdapter(pair, now.mtu);
    log_link_mtu(*pair, now, "now has");
  }
  if (now.up != was.up) {
    if (now.up)
      Zor_DEVN_ChangeUPAdapter(pair);
    else
      Zor_DEVN_ChangeDOWNAdapter(pair);
  }
  // `was` is the pair's entry in `reported`, so this makes it the baseline for the next event.
  was = now;
  report_completions();
}

namespace {

void link_changed(int ifindex) {
  for (AdapterPair *pair : adapter_pairs()) {
    LinkInfo now;
    // The uplink's MTU is part of the pair's link (adapter_pairs.h).
    if ((pair->tap_ifindex == ifindex || pair->uplink_ifindex == ifindex) && read_link(*pair, &now))
      report_link(pair, reported[pair], now);
  }
}

void log_address(AdapterPair *pair, const Ipv4Address &a) {
  // operator[] makes the pair's log on its first address.
  if (std::optional<std::string> line = address_logs[pair].Seen(pair->spec, a)) host_log("%s", line->c_str());
}

// An uplink was given an address while it is served (uplink_address.h).
void addresses_added(const uint8_t *buf, size_t len) {
  for (AdapterPair *pair : adapter_pairs())
    for (const Ipv4Address &a : ipv4_addresses(buf, len, pair->uplink_ifindex)) log_address(pair, a);
}

// Those given after zornfhost's start checked the uplinks, and before the
// monitor listened.
void log_uplink_addresses() {
  std::vector<Ipv4Address> held;
  for (AdapterPair *pair : adapter_pairs())
    if (read_ipv4_addresses(pair->uplink_ifindex, &held))
      for (const Ipv4Address &a : held) log_address(pair, a);
}

void link_gone(int ifindex) {
  for (AdapterPair *pair : adapter_pairs()) {
    if (pair->tap_ifindex == ifindex) device_gone("TAP", pair->spec.tap);
    if (pair->uplink_ifindex == ifindex) device_gone("uplink", pair->spec.uplink);
  }
}

void monitor_loop() {
  std::vector<uint8_t> buf(64 * 1024);
  pollfd fds[2] = {{monitor_sock, POLLIN, 0}, {monitor_stop, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Checked before reading, so a stop wins over messages still waiting.
    if (fds[1].revents) return;
    // Nonblocking, so a wake without data (an interrupted poll) returns here instead of blocking
    // past a stop.
    ssize_t n = recv(monitor_sock, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) continue;
    for (int ifindex : link_indexes(buf.data(), static_cast<size_t>(n), RTM_NEWLINK))
      link_changed(ifindex);
    for (int ifindex : link_indexes(buf.data(), static_cast<size_t>(n), RTM_DELLINK))
      link_gone(ifindex);
    addresses_added(buf.data(), static_cast<size_t>(n));
  }
}

}  // namespace

// Walks the messages by offset: NLMSG_NEXT on a size_t length would wrap it
// when the last message's length is not a multiple of 4, and reading would
// go on past the datagram.
std::vector<int> link_indexes(const uint8_t *buf, size_t len, uint16_t type) {
  std::vector<int> indexes;
  // `at <= len` guards `len - at` from wrapping: with len 19 and one 19-byte message, `at` becomes
  // 20 after alignment and the walk ends.
  for (size_t at = 0; at <= len && len - at >= NLMSG_HDRLEN;) {
    nlmsghdr h;
    std::memcpy(&h, buf + at, sizeof h);
    // A length shorter than a header or past the datagram's end stops the walk.
    if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > len - at) break;
    // A message too short for ifinfomsg is skipped, and the walk goes on.
    if (h.nlmsg_type == type && h.nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
      ifinfomsg info;
      std::memcpy(&info, buf + at + NLMSG_HDRLEN, sizeof info);
      indexes.push_back(info.ifi_index);
    }
    at += NLMSG_ALIGN(h.nlmsg_len);
  }
  return indexes;
}

bool start_link_monitor() {
  // Baseline for each pair, taken before any event can arrive.
  for (AdapterPair *pair : adapter_pairs()) read_link(*pair, &reported[pair]);
  monitor_sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  self.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  if (monitor_sock < 0 || bind(monitor_sock, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0) {
    host_log("zornfhost: link monitor: %s", strerror(errno));
    if (monitor_sock >= 0) close(monitor_sock);
    monitor_sock = -1;
    return false;
  }
  log_uplink_addresses();
  monitor_stop = eventfd(0, EFD_CLOEXEC);
  monitor_thread = std::thread(monitor_loop);
  return true;
}

void stop_link_monitor() {
  if (monitor_sock < 0) return;
  uint64_t one = 1;
  if (write(monitor_stop, &one, sizeof one) != sizeof one) host_log("zornfhost: stop failed");
  monitor_thread.join();
  close(monitor_sock);
  close(monitor_stop);
  monitor_sock = monitor_stop = -1;
  // Cleared so a later start reads every link and address afresh.
  reported.clear();
  address_logs.clear();
}

}  // namespace zornfhost
