/*
 * Keeps the queue of event codes for the service and rings the doorbell of the registered process.
 * Codes are appended under lock 3; codes older than 60 seconds are pruned at each send, pop and
 * confirm, and a full queue drops its oldest entry. The doorbell is rung only after lock 3 is
 * released. The service pops one code at a time, and each pop rings again while codes remain.
 * SendEventSpinLock serializes the host's send and clear calls.
 */
#include "kernel/filter/event_queue.h"

#include "kernel/filter/filter_core.h"

extern "C" {
EventQueue ClientCfg;
uint32_t ServiceProcessPID;
}

namespace {

KERN_spinlock_t SendEventSpinLock;


void drop_entry_locked(uint32_t i) {
  // Lock 3 is held and i < count. The code and time slots after i shift down by one; with count 5
  // and i 1, three entries move.
  uint32_t after = ClientCfg.count - i - 1;
  memmove(&ClientCfg.code[i], &ClientCfg.code[i + 1], after * sizeof ClientCfg.code[0]);
  memmove(&ClientCfg.time[i], &ClientCfg.time[i + 1], after * sizeof ClientCfg.time[0]);
  ClientCfg.count--;
}

uint32_t queued(void) {
  DrvFilterLock(FLT_LOCK_EVENTS);
  uint32_t n = ClientCfg.count;
  DrvFilterUnLock(FLT_LOCK_EVENTS);
  return n;
}

uint32_t service_pid(void) { return __atomic_load_n(&ServiceProcessPID, __ATOMIC_SEQ_CST); }

// Rings the registered process; a failed doorbell forgets it and its codes,
// unless another process registered meanwhile: that one is kept.
void ring(void) {
  uint32_t pid = service_pid();
  if (EVT_SendEvent(pid) == 0) return;
  // The pid is cleared only if it still holds the one whose doorbell failed. If a newer
  // registration replaced it, the exchange fails and that process keeps its queued codes.
  if (!__atomic_compare_exchange_n(&ServiceProcessPID, &pid, 0u, false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST))
    return;
  DrvRemoveAllEvents();
}

}  // namespace

extern "C" {

void DrvRemoveOldEvents_locked(uint64_t now) {
  for (uint32_t i = 0; i < ClientCfg.count;) {
    // The stamps come from a monotonic clock, so now is never below a stored time and the unsigned
    // difference does not wrap.
    if (now - ClientCfg.time[i] > EVT_MAX_AGE_SEC)
      drop_entry_locked(i);
    else
      i++;
  }
}

void DrvSendEvent(uint32_t code) {
  uint64_t now = DEV_GetRequestEventTimeSec();
  DrvFilterLock(FLT_LOCK_EVENTS);
  DrvRemoveOldEvents_locked(now);
  if (code == 0) {
    DrvFilterUnLock(FLT_LOCK_EVENTS);
    return;
  }
  // On a full queue the oldest entry goes so the new code fits; a burst of 129 codes keeps the
  // last 128.
  if (ClientCfg.count == EVT_QUEUE_SIZE) drop_entry_locked(0);
  ClientCfg.code[ClientCfg.count] = code;
  ClientCfg.time[ClientCfg.count] = now;
  ClientCfg.count++;
  DrvFilterUnLock(FLT_LOCK_EVENTS);
  ring();
}

uint32_t DrvPopEvent(void) {
  uint64_t now = DEV_GetRequestEventTimeSec();
  DrvFilterLock(FLT_LOCK_EVENTS);
  DrvRemoveOldEvents_locked(now);
  if (ClientCfg.count == 0) {
    DrvFilterUnLock(FLT_LOCK_EVENTS);
    return 0;
  }
  uint32_t code = ClientCfg.code[0];
  drop_entry_locked(0);
  uint32_t remaining = ClientCfg.count;
  DrvFilterUnLock(FLT_LOCK_EVENTS);
  if (remaining) ring();
  return code;
}

void DrvConfirmEvent(void) {
  uint64_t now = DEV_GetRequestEventTimeSec();
  // The doorbell is cleared first and rung again if codes are still queued, so a confirm with work
  // left leaves it rung.
  EVT_ClearEvent(service_pid());
  DrvFilterLock(FLT_LOCK_EVENTS);
  DrvRemoveOldEvents_locked(now);
  DrvFilterUnLock(FLT_LOCK_EVENTS);
  if (queued()) ring();
}

void DrvRemoveAllEvents(void) {
  DrvFilterLock(FLT_LOCK_EVENTS);
  ClientCfg.count = 0;
  DrvFilterUnLock(FLT_LOCK_EVENTS);
}

void DrvSetServicePid(uint32_t pid) { __atomic_store_n(&ServiceProcessPID, pid, __ATOMIC_SEQ_CST); }

void DEV_SetRequestEventCode(uint32_t ring_it) {
  if (ring_it == 1)
    EVT_SendEvent(service_pid());
  else
    EVT_ClearEvent(service_pid());
}

uint64_t DEV_GetRequestEventTimeSec(void) {
  uint64_t stamp = 0;
  DrvGetCurFtime(&stamp);
  // Nanoseconds are cut to whole seconds: 125,300,000,000 becomes 125.
  return stamp / 1000000000u;
}

uint32_t EVT_InitEvent(void) {
  KERN_spin_lock_init(&SendEventSpinLock);
  return KERN_RegisterEvent() != 0 ? 1 : 0;
}

void EVT_CloseEvent(void) {
  KERN_DeregisterEvent();
  KERN_spin_lock_free(&SendEventSpinLock);
}

uint32_t EVT_SendEvent(uint32_t pid) {
  KERN_spin_lock_lock(&SendEventSpinLock);
  int r = KERN_SendEvent(pid);
  KERN_spin_lock_unlock(&SendEventSpinLock);
  return r != 0 ? 1 : 0;
}

uint32_t EVT_ClearEvent(uint32_t pid) {
  KERN_spin_lock_lock(&SendEventSpinLock);
  int r = KERN_ClearEvent(pid);
  KERN_spin_lock_unlock(&SendEventSpinLock);
  return r != 0 ? 1 : 0;
}

uint32_t DEV_InitRequestEvent(void) {
  if (EVT_InitEvent() == 0) return 0;
  DrvSetServicePid(0);
  return 1;
}

void DEV_FreeRequestEvent(void) { EVT_CloseEvent(); }

uint32_t DEV_RegisterDevice(void) {
  DrvFilterLock(FLT_LOCK_EVENTS);
  // The queue is emptied before the device is registered, so no stale codes are served.
  memset(&ClientCfg, 0, sizeof ClientCfg);
  DrvFilterUnLock(FLT_LOCK_EVENTS);
  return KERN_RegisterDevice(0x20000) != 0 ? 1 : 0;
}

void DEV_DeregisterDevice(void) { KERN_DeregisterDevice(); }

}  // extern "C"
