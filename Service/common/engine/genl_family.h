#pragma once
// The controller's family look-up, as the request channel and the event
// listener send it (netlink/filter_channel.h lays it out), and the wait for
// a reply. The reply is read after `waitMs` (up to 276 bytes): the attribute
// after the first must be type 1 and holds the u16 id. Only the filter's
// answer is taken (FilterSeam_Receive: from the seam's port, sent by root;
// a late reply to a request is passed over), and an id found verifies the
// endpoint that answered (FilterSeam_Verified).
#include <cstdint>

#include "Service/common/engine/filter_netlink_seam.h"

// The family id, or -1 (messages on stderr: perror("recv"), "recv: no
// reply\n", "invalid reply message\n", "received error\n"; none with quiet,
// for a probe to which "no such family" is an answer, not a fault).
int GenlLookupFamily(int sock, const FilterSeam& seam, uint32_t senderPort, const char* name,
                     unsigned waitMs, bool quiet = false);
// Parses a controller reply of `len` bytes (at most 276 are looked at); the
// id or -1.
int GenlParseFamilyReply(const uint8_t* reply, long len, bool quiet = false);
