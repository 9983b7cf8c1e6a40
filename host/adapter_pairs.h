// The adapters zornfhost serves: each is a TAP device (stack side: it
// carries the addresses and routes) paired with an AF_PACKET socket on an
// uplink without addresses (network side). Both sides carry virtio-net
// headers, so the stack's large offloaded frames cross whole; a frame's
// offloaded checksum is completed before the filter sees it. Each pair has
// two readers: the uplink's, which takes its frames from the socket's
// receive ring (packet_ring.h), and the TAP's, which takes what the TAP
// holds into the pair's stack queue (stack_queue.h), from which a feeder
// hands the filter batches (stack_batch.h). The filter's own frames to the
// network leave at once; those up to the stack through the pair's TAP writer
// (tap_writer.h), those of the stack it passes on to the uplink fitted to the
// uplink's MTU (uplink_fit.h). Frames for the uplink's MAC reach the TAP
// addressed to its own (stack_address.h), and the uplink's own stack answers
// no ARP while the pair holds it (uplink_arp.h).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "host/flow_gate.h"
#include "host/packet_ring.h"
#include "host/stack_address.h"
#include "host/stack_queue.h"
#include "host/tap_writer.h"
#include "host/uplink_arp.h"
#include "host/uplink_fit.h"
#include "tunnel_mtu.h"

namespace zornfhost {

struct AdapterSpec {
  std::string tap;     // created when missing, attached when it exists
  std::string uplink;  // must exist
};

// The stack queue's bounds: a TCP flow's whole send window fits (the TAP's
// own ring holds 1000 frames of up to 64 KiB), so a flow alone is held back
// by its window, not by drops.
constexpr size_t kStackQueueBytes = 32 << 20;
constexpr size_t kStackQueueFrames = 8192;

struct AdapterPair {
  AdapterSpec spec;
  int tap_fd = -1;
  int packet_fd = -1;
  int stop_fd = -1;
  int tap_ifindex = 0;
  int uplink_ifindex = 0;
  UplinkArp uplink_arp;  // the uplink's ARP answers, silenced while the pair holds it
  std::atomic<bool> forwarding{false};
  std::atomic<unsigned long> lost_frames{0};  // filter frames the host could not write
  PacketRing ring;
  TapWriter tap_writer;
  FlowGate gates[2];  // the readers' (by KERN_FROM_*), closed while the filter is short
  StackQueue stack_queue{kStackQueueBytes, kStackQueueFrames};
  StackAddress stack_address;  // of the frames written to the TAP
  std::atomic<uint32_t> uplink_mtu{0};  // its frames of the stack are fitted to (0: not read yet)
  UplinkFit uplink_fit;                 // the feeder's
  std::thread stack_reader, stack_feeder;
  std::thread network_reader;
};

// Opens the TAP `name` (creating it when missing) as a pair does: behind
// virtio-net headers, with the offloads the pair takes. -1 on failure.
int open_tap(const std::string &name);
// Opens every pair; on failure (with a log line) nothing is left open, and
// an uplink that holds an IPv4 address is refused before anything changes.
enum class Opened {
  kAll,
  kFailed,
  kUplinkServed,     // by another zornfhost (uplink_arp.h)
  kUplinkAddressed,  // an uplink holds an IPv4 address (uplink_address.h)
};
Opened open_adapters(const std::vector<AdapterSpec> &specs);
void close_adapters();
std::vector<AdapterPair *> adapter_pairs();

// The TAP's link as the library is told about it. Its MTU is the smaller
// of the TAP's and the uplink's: what the filter sends to the network (the
// tunnel's datagrams and their fragments, TCP cut for the tunnel) must fit
// the uplink as well as the TAP.
struct LinkInfo {
  std::string name;
  uint8_t mac[6];
  uint32_t mtu;
  bool up;
  uint32_t tap_mtu, uplink_mtu;
};
bool read_link(const AdapterPair &pair, LinkInfo *out);

// Below ZOR_TUNNEL_MTU_FLOOR (tunnel_mtu.h) the tunnel may not work. Its
// datagrams above the MTU leave in fragments (the filter cuts its own, and
// zornfhost the handshake's, which leave the stack in clear: uplink_fit.h),
// and a way that forwards no fragment loses them. A profile without a
// certificate sends IPv4 datagrams of up to 230 bytes (its SYN request 181,
// its SYN OK at most 230), a certificate profile's SYN request is 137 bytes
// and its signature material; 576 is also the datagram every IPv4 host
// takes whole. Below it zornfhost runs on and says so at once, at binding
// and at every change to an MTU below it: a refusal would take away the
// tunnels that do pass (in fragments where the way forwards them, whole
// where they fit), and an MTU that falls below it later could not be refused
// anyway.
// Logs the MTU the pair is bound with and whose it is, and when it is below
// ZOR_TUNNEL_MTU_FLOOR, what that costs and which device to give more; `what` is
// "bound with" or "now has".
void log_link_mtu(const AdapterPair &pair, const LinkInfo &link, const char *what);

}  // namespace zornfhost
