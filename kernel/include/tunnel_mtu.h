#pragma once
// What the host layer and the filter agree on about the tunnel's MTU. Apart
// from kern_host.h, so that host code which includes the C library's
// headers can read it too.
#include <stdint.h>

// The least MTU the tunnel is sure to work with: every IPv4 host takes
// datagrams of 576 bytes whole, and the handshake's datagrams (without a
// certificate) fit in it whole, also on a way that forwards no fragment. The filter learns no way to the gateway narrower than
// this; a host that binds an adapter below it says so.
constexpr uint32_t ZOR_TUNNEL_MTU_FLOOR = 576;
