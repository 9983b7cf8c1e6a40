// The host's adapter notifications that change what the filter does, and the
// choice of the tunnel adapter. A bound adapter's frames go to the packet
// path; a tunnel adapter that comes up again or goes away ends the session
// (the service is asked to reconnect), one that goes down ends it after
// FLT_SESSION_END_DELAY ticks, and an adapter that goes away takes its
// firewall sessions with it. The host calls them by name (kern_host.h:
// Zor_DEVN_BindAdapter, UnBind, ChangeUP, ChangeDOWN); the record-only
// notifications (name, address, MTU) are adapters.h's.
#pragma once
#include "kern_host.h"
#include "kernel/filter/adapters.h"

extern "C" {
// The adapter's filter state and its consequences (lock 0 is taken inside).
void FilterReadyAdapter(FilterAdapter *adapter);
void FilterNotReadyAdapter(FilterAdapter *adapter);
void FilterCloseAdapter(FilterAdapter *adapter);
// Tunnel adapter: set (needs connection state 7 and a ready adapter) and
// test whether it could be set; 0 yes, 1 no.
uint32_t FilterSetVpnAdapter(FilterAdapter *adapter);
uint32_t FilterCheckVpnAdapter(FilterAdapter *adapter);

// Frees every adapter record still bound (module unload).
void DEVN_FreeAllAdapters(void);

// The tunnel-adapter requests of the control entry. FLTS_SetVpnAdapter: 0
// set (the name written back); FLTS_CheckVpnAdapter: 0 could be set, 1 one
// is set already; else:
enum VpnAdapterStatus : int32_t {
  VPNADAPTER_REFUSED = -1,   // no such adapter, not settable, or no name
  VPNADAPTER_NOT_SET = -2,   // accepted but no tunnel adapter resulted
};
int32_t FLTS_SetVpnAdapter(char *name, uint32_t len);
int32_t FLTS_CheckVpnAdapter(const char *name, uint32_t len);
}
