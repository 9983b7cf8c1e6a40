#include "kernel/filter/filter_life.h"

#include "kernel/filter/adapters.h"
#include "kernel/filter/client_record.h"
#include "kernel/filter/deferred_work.h"
#include "kernel/filter/event_queue.h"
#include "kernel/filter/filter_core.h"
#include "kernel/filter/filter_random.h"
#include "kernel/filter/firewall_sessions.h"
#include "kernel/filter/flow_control.h"
#include "kernel/filter/ip_reassembly.h"
#include "kernel/filter/local_rules.h"
#include "kernel/filter/memory_pool.h"
#include "kernel/filter/proxy_redirect.h"
#include "kernel/filter/send_queues.h"
#include "kernel/filter/tunnel_control.h"

namespace {

uint32_t firewall_up;

uint8_t *alloc_buffer(uint32_t size) { return static_cast<uint8_t *>(KERN_kmalloc(size)); }

void free_buffer(uint8_t *&p) {
  KERN_kfree(p);
  p = nullptr;
}

// Frees what start allocated; lock 0 held. Safe on a half-done start.
void release_core(void) {
  if (firewall_up) {
    FIREWALL_Enable(0);
    FIREWALL_DeInitialize();
    firewall_up = 0;
  }
  ClientFreeTlvBuffer();
  free_buffer(handshakebuf);
  free_buffer(compbuf);
  free_buffer(compack);
  free_buffer(proxypack);
  TCPNAT_FreeSessions();
  if (vmeminfo) {
    IPStopPortState(PORT_TERM);
    IPStopPortState(PORT_NET);
    MVInit(nullptr, 0);
    free_buffer(vmeminfo);
  }
  LCFGFreeMemory();
  ClientClearRecord();
}

// The allocations and start-up steps taken under lock 0; 0 when all worked.
uint32_t start_core_locked(void) {
  FilterResetAdapterList();
  if (!(handshakebuf = alloc_buffer(FLT_HANDSHAKE_BUF_SIZE))) return 1;
  if (!(compbuf = alloc_buffer(FLT_COMPBUF_SIZE))) return 1;
  if (!(compack = alloc_buffer(FLT_COMPACK_SIZE))) return 1;
  if (!(proxypack = alloc_buffer(FLT_PROXYPACK_SIZE))) return 1;
  TCPNAT_Init();
  if (FIREWALL_Initialize() != 0) return 1;
  firewall_up = 1;
  FIREWALL_Enable(1);
  ClientSetSessionEndTick(FLT_NO_SESSION_END);
  ClientClearAddressTable();
  AddNewClient(-1, 1);
  if (!(vmeminfo = alloc_buffer(FLT_POOL_HEADER_SIZE + FLT_POOL_ARENA_SIZE))) return 1;
  memset(vmeminfo, 0, FLT_POOL_HEADER_SIZE);
  MVInit(vmeminfo + FLT_POOL_HEADER_SIZE, FLT_POOL_ARENA_SIZE);
  return 0;
}

void restart_ip_state(void) {
  IPStopPortState(PORT_TERM);
  IPStopPortState(PORT_NET);
  IPStartPortState(PORT_TERM);
  IPStartPortState(PORT_NET);
}

// Tunnel work of one tick while connected; lock 0 held.
void tunnel_tick_locked(void) {
  if (ClientGetState() != CLIENT_STATE_CONNECTED) return;
  GuardTreatTimer();
  if (ClientGetSessionEndTick() < curtick) {
    FIREWALL_EnableTcpVpnCloseOnDisconnect(1);
    ClientDisconnect(0);
    DrvSendEvent(DrvSendEvent_RECONNECT_IFNEEDED);
  }
  TCPNAT_TimeoutSessions();
}

}  // namespace

extern "C" {

uint32_t FilterStart(void) {
  if (CLI_FilterStarted) return 1;
  if (FilterSeedRandom() != 0) return 1;
  ClientClearRecord();
  LCFGReadOnStart();

  DrvFilterLock(FLT_LOCK_CORE);
  uint32_t failed = start_core_locked();
  updsendbufused = 0;
  auxsendbufused = 0;
  if (failed)
    release_core();
  else
    restart_ip_state();
  DrvFilterUnLock(FLT_LOCK_CORE);
  if (failed) return 1;
  CLI_FilterStarted = 1;
  return 0;
}

void FilterStop(void) {
  if (!CLI_FilterStarted) return;
  CLI_FilterStarted = 0;
  // Frames still in the queues live in the pool that goes now; the workers
  // finish with theirs first.
  FilterSettleWork();
  QUEUE_ForgetAllFrames();
  DrvFilterLock(FLT_LOCK_CORE);
  release_core();
  FlowWakeAll();
  DrvFilterUnLock(FLT_LOCK_CORE);
}

void FilterTimer(void) {
  if (!CLI_FilterStarted) return;
  // The tick and the tunnel's state are read and written under the core lock
  // (the packet path's deadlines, the tunnel's timers), and so here.
  DrvFilterLock(FLT_LOCK_CORE);
  INC_CURTICK();
  tunnel_tick_locked();
  IPPortTimer(PORT_TERM);
  IPPortTimer(PORT_NET);
  FIREWALL_Timer();
  DrvFilterUnLock(FLT_LOCK_CORE);
}

}  // extern "C"
