// The uplink's own stack answers ARP on it for every address of the
// machine (arp_ignore 0), those behind the TAP too, and before the stack
// behind the TAP can: a peer would then send to the uplink's MAC. While
// zornfhost holds an uplink, the uplink's arp_ignore is 8 (it answers no
// ARP request); the value it had goes back when zornfhost lets it go. The
// setting of that one device is the least zornfhost can change for it.
//
// The value to put back is kept, before the setting changes, in a file of
// root's alone: /run/zornfhost/arp_ignore.NETNS.UPLINK (NETNS: the inode
// number of the network namespace, as /proc/self/ns/net names it, so that
// uplinks of one name in two namespaces are two; the file holds the value in
// decimal on one line, or nothing when the setting could not be read). The
// directory is root's, mode 0700, and is refused otherwise, as is a file in
// it that is not a plain file of root's alone: no other user can make, hold
// or put anything in place of either.
//
// The holder keeps an exclusive flock on the file while it serves the
// uplink, so a second zornfhost on that uplink is refused (one serving it is
// enough, and two would take each other's frames). A zornfhost killed
// outright leaves the setting at 8 and the file, whose lock the kernel drops:
// the next holder of the uplink puts that value back at its end, as long as
// the uplink still answers no ARP (a value set since, or a device made anew,
// is what it finds instead). A clean end puts the value back and removes the
// file; so does the package's removal for what a killed one left (its postrm
// reads these files, and the service unit makes the directory writable).
#pragma once
#include <cstddef>
#include <string>

namespace zornfhost {

// zornfhost's exit status when another zornfhost serves an uplink given.
constexpr int kExitUplinkServed = 4;

// Where the setting is, and where the value to put back is kept.
struct ArpPlaces {
  std::string conf = "/proc/sys/net/ipv4/conf";  // CONF/UPLINK/arp_ignore
  std::string kept = "/run/zornfhost";           // made when missing
};

enum class ArpHold {
  kHeld,    // the uplink answers no ARP now (or says why it may)
  kServed,  // another holder has it
  kUnsafe,  // the value could not be kept; nothing was changed
};

// A value as the setting and the kept file hold it: decimal digits (at most
// 9), then a newline or nothing; false for anything else.
bool parse_arp_value(const char *text, size_t len, int *value);

class UplinkArp {
 public:
  UplinkArp() = default;
  ~UplinkArp() { Release(); }
  UplinkArp(const UplinkArp &) = delete;
  UplinkArp &operator=(const UplinkArp &) = delete;

  // Holds `uplink` and silences its ARP answers; every outcome but a
  // silence that changed nothing has a log line.
  ArpHold Hold(const std::string &uplink, const ArpPlaces &places = {});
  // Puts the kept value back and lets the uplink go (nothing when not held).
  // The file stays, with a log line, when the value could not be put back
  // on an uplink that is still there.
  void Release();

 private:
  std::string uplink_, setting_, kept_name_;
  int dir_ = -1, file_ = -1;
  int saved_ = -1;  // the value to put back, -1 when none
};

}  // namespace zornfhost
