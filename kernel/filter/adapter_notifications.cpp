/*
 * Carries the host's adapter notifications into the filter's state and chooses the tunnel adapter.
 * Each state change runs under lock 0 (FLT_LOCK_CORE) and only notes whether the service must be
 * asked to reconnect; that event goes out after the lock is released. The tunnel-adapter requests
 * take the host list's lock and then lock 0 inside it, the order the dump also keeps. Unbinding
 * takes an adapter out of both lookups before its record is freed.
 */
#include "kernel/filter/adapter_notifications.h"

#include "kernel/filter/client_record.h"
#include "kernel/filter/deferred_work.h"
#include "kernel/filter/event_queue.h"
#include "kernel/filter/filter_core.h"
#include "kernel/filter/firewall_sessions.h"
#include "kernel/filter/flow_control.h"
#include "kernel/filter/packet_path.h"
#include "kernel/filter/send_queues.h"
#include "kernel/filter/tunnel_ahead.h"

namespace {

KERN_spinlock_t *list_lock(void) { return &extension_data->adapterlistlock; }

// Frees what the record holds before the lock and the record itself.
void free_record(HostAdapter *a) {
  QUEUE_FreeAdapter(a);
  GuardFreeAhead(a);
  KERN_spin_lock_free(&a->statelock);
  KERN_kfree(a);
}

bool can_be_tunnel_locked(FilterAdapter *adapter) {
  return CLI_FilterStarted && adapter && ClientGetState() == CLIENT_STATE_CONNECTED &&
         adapter->filterstate == ADAPTER_READY;
}

}  // namespace

extern "C" {

void FilterReadyAdapter(FilterAdapter *adapter) {
  if (!adapter) return;
  bool raise = false;
  DrvFilterLock(FLT_LOCK_CORE);
  // Only a change to ready counts: a repeated up notification for an adapter already ready raises
  // nothing.
  bool came_up = adapter->filterstate != ADAPTER_READY;
  adapter->filterstate = ADAPTER_READY;
  if (came_up && CLI_FilterStarted && FilterGetVpnAdapter()) {
    // The tunnel adapter coming back up ends the session, with TCP close on disconnect enabled
    // first; any other adapter coming up while the client is not connected also asks for a
    // reconnect.
    if (adapter == FilterGetVpnAdapter()) {
      FIREWALL_EnableTcpVpnCloseOnDisconnect(1);
      ClientDisconnect(0);
      raise = true;
    } else if (ClientGetState() != CLIENT_STATE_CONNECTED) {
      raise = true;
    }
  }
  DrvFilterUnLock(FLT_LOCK_CORE);
  if (raise) DrvSendEvent(DrvSendEvent_RECONNECT_IFNEEDED);
}

void FilterNotReadyAdapter(FilterAdapter *adapter) {
  if (!adapter) return;
  DrvFilterLock(FLT_LOCK_CORE);
  adapter->filterstate = ADAPTER_NOT_READY;
  // Going down does not end the tunnel's session at once: the client's end tick is set
  // FLT_SESSION_END_DELAY ticks ahead.
  if (CLI_FilterStarted && adapter == FilterGetVpnAdapter())
    ClientSetSessionEndTick(curtick + FLT_SESSION_END_DELAY);
  DrvFilterUnLock(FLT_LOCK_CORE);
}

void FilterCloseAdapter(FilterAdapter *adapter) {
  if (!adapter) return;
  bool raise = false;
  DrvFilterLock(FLT_LOCK_CORE);
  // Firewall sessions go first, then the filter listing, and the tunnel pointer is cleared while
  // lock 0 is still held.
  if (CLI_FilterStarted) FIREWALL_RemoveAllSessionsByAdapter(adapter, FW_ANY_TUNNEL);
  FilterUnlistAdapter_locked(adapter);
  if (adapter == FilterGetVpnAdapter()) {
    FilterClearVpnAdapter();
    if (CLI_FilterStarted) {
      ClientDisconnect(0);
      raise = true;
    }
  }
  DrvFilterUnLock(FLT_LOCK_CORE);
  if (raise) DrvSendEvent(DrvSendEvent_RECONNECT_IFNEEDED);
}

uint32_t FilterSetVpnAdapter(FilterAdapter *adapter) {
  DrvFilterLock(FLT_LOCK_CORE);
  bool ok = can_be_tunnel_locked(adapter);
  if (ok) FilterStoreVpnAdapter(adapter);
  DrvFilterUnLock(FLT_LOCK_CORE);
  // 0 means set; 1 means refused (filter not started, null adapter, client not connected or
  // adapter not ready).
  return ok ? 0 : 1;
}

uint32_t FilterCheckVpnAdapter(FilterAdapter *adapter) {
  DrvFilterLock(FLT_LOCK_CORE);
  bool ok = can_be_tunnel_locked(adapter);
  DrvFilterUnLock(FLT_LOCK_CORE);
  return ok ? 0 : 1;
}

void DEVN_FreeAllAdapters(void) {
  if (!extension_data) return;
  KERN_spin_lock_lock(list_lock());
  // Each record leaves the host list before it is freed; the filter's list and the tunnel pointer,
  // which point into these records, are reset afterwards.
  while (ZorListEntry *e = zorRemoveHeadList(&extension_data->adapters))
    free_record(reinterpret_cast<HostAdapter *>(e));
  KERN_spin_lock_unlock(list_lock());
  FilterResetAdapterList();
}

uint32_t Zor_DEVN_BindAdapter(void *netdev, const char *name, uint32_t type, uint32_t hwaddrlen,
                              const uint8_t *hwaddr, uint32_t mtu) {
  return DEVN_BindAdapter(netdev, name, type, hwaddrlen, hwaddr, mtu, RecvHandler);
}

uint32_t Zor_DEVN_UnBindAdapter(void *netdev) {
  HostAdapter *a = DEVN_FindAdapter(netdev);
  if (!a) return 1;
  KERN_spin_lock_lock(&a->statelock);
  // Cleared first, so that name lookups, which skip records not accepted, no longer pick the
  // adapter; the unlink that follows hides it from DEVN_FindAdapter as well.
  a->accepted = 0;
  KERN_spin_lock_unlock(&a->statelock);
  zorInterlockedRemoveEntryList(&extension_data->adapters, &a->link, list_lock());
  // A worker may still be protecting frames of its send list, or opening and
  // delivering its frames from the network.
  FilterSettleWork();
  // With workers settled, the filter side is torn down in order: sessions, filter listing, tunnel
  // pointer, then the flow state kept for the device, and the memory last.
  FilterCloseAdapter(&a->filter);
  DrvFilterLock(FLT_LOCK_CORE);
  FlowForget(a->netdev);
  DrvFilterUnLock(FLT_LOCK_CORE);
  free_record(a);
  return 0;
}

uint32_t Zor_DEVN_ChangeDOWNAdapter(void *netdev) {
  HostAdapter *a = DEVN_FindAdapter(netdev);
  if (!a) return 1;
  FilterNotReadyAdapter(&a->filter);
  return 0;
}

uint32_t Zor_DEVN_ChangeUPAdapter(void *netdev) {
  HostAdapter *a = DEVN_FindAdapter(netdev);
  if (!a) return 1;
  FilterReadyAdapter(&a->filter);
  return 0;
}

int32_t FLTS_SetVpnAdapter(char *name, uint32_t len) {
  if (!name || !extension_data) return VPNADAPTER_REFUSED;
  // When a tunnel adapter is already set, the given name is never looked up: the current adapter's
  // name is written back and 0 returned.
  if (FilterAdapter *vpn = FilterGetVpnAdapter()) {
    FilterCopyAdapterName(name, len, vpn->name);
    return 0;
  }
  // The list lock stays held through FilterSetVpnAdapter, so the record found stays on the list
  // while it is set.
  KERN_spin_lock_lock(list_lock());
  HostAdapter *a = DEVN_FindAdapterByName_locked(name, len);
  int32_t r = 0;
  if (!a || FilterSetVpnAdapter(&a->filter) != 0)
    r = VPNADAPTER_REFUSED;
  else if (!FilterGetVpnAdapter())
    r = VPNADAPTER_NOT_SET;
  else
    FilterCopyAdapterName(name, len, FilterGetVpnAdapter()->name);
  KERN_spin_lock_unlock(list_lock());
  return r;
}

int32_t FLTS_CheckVpnAdapter(const char *name, uint32_t len) {
  if (!name || len < 1 || !extension_data) return VPNADAPTER_REFUSED;
  // Any tunnel adapter already set answers 1, whatever name was asked for.
  if (FilterGetVpnAdapter()) return 1;
  KERN_spin_lock_lock(list_lock());
  HostAdapter *a = DEVN_FindAdapterByName_locked(name, len);
  int32_t r = a && FilterCheckVpnAdapter(&a->filter) == 0 ? 0 : VPNADAPTER_REFUSED;
  KERN_spin_lock_unlock(list_lock());
  return r;
}

}  // extern "C"
