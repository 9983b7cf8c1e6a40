// The filter's life: its start makes the state of every layer (the core's
// buffers and memory pool, the firewall, the reassembly stores, the client
// record, the local rules), its stop gives that back, and the timer's tick
// runs the clocks of the tunnel, the reassembly and the firewall.
#pragma once
#include "kern_host.h"

extern "C" {
// 0 success; 1 already started or a failed step (everything undone).
uint32_t FilterStart(void);
void FilterStop(void);
// One tick of 55 ms.
void FilterTimer(void);
}
