/*
 * Keeps three pieces of state: the host's list of HostAdapter records under the list lock, the
 * filter's list of the FilterAdapter embedded in each record under lock 0, and the tunnel adapter
 * pointer. Binding allocates a record, fills its descriptor and enters it in both lists. Lookups
 * go by device or by name, and the change notifications rewrite fields under lock 0. The dump
 * renders every bound record as text that is counted in full even where the buffer cuts it, so a
 * caller can ask for the length first.
 */
#include "kernel/filter/adapters.h"

#include "kernel/filter/filter_core.h"
#include "kernel/filter/ip_helpers.h"
#include "kernel/filter/send_queues.h"

namespace {

// The filter's adapters (under lock 0) and the tunnel adapter.
ZorListHead filteradapters;
FilterAdapter *vpnadapter;

KERN_spinlock_t *list_lock(void) { return &extension_data->adapterlistlock; }

// The list's entries are the records' own link fields, cast back to the record; the caller holds
// the list lock.
HostAdapter *find_locked(void *netdev) {
  for (ZorListEntry *e = extension_data->adapters.first; e; e = e->next) {
    auto *a = reinterpret_cast<HostAdapter *>(e);
    if (a->netdev == netdev) return a;
  }
  return nullptr;
}

// Length of `s` within `max` bytes.
uint32_t bounded_len(const char *s, uint32_t max) {
  uint32_t n = 0;
  while (n < max && s[n]) n++;
  return n;
}

bool same_bytes(const char *a, const char *b, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (a[i] != b[i]) return false;
  return true;
}

uint32_t max_frame_len(uint32_t mtu) {
  // An MTU no larger than the Ethernet header, 0 included, falls back to ETH_DEFAULT_MTU; the
  // header is then added, so mtu 1500 gives 1500 + ETH_HEADER_LEN.
  return (mtu <= ETH_HEADER_LEN ? ETH_DEFAULT_MTU : mtu) + ETH_HEADER_LEN;
}

void set_hardware_address(FilterAdapter *f, uint32_t len, const uint8_t *addr) {
  static const char *const fixed[] = {nullptr, "NOMACS", "EIPMAC", "PPPMAC"};
  memset(f->hardaddr, 0, sizeof f->hardaddr);
  // Adapters other than Ethernet get the table's fixed ETH_ADDR_LEN bytes for their type, whatever
  // address the host passes.
  if (f->type != ADAPTER_ETHERNET) {
    memcpy(f->hardaddr, fixed[f->type], ETH_ADDR_LEN);
    f->hardaddrlen = ETH_ADDR_LEN;
    return;
  }
  // An Ethernet address longer than the field is clipped; a null address leaves the length 0.
  if (len > ADAPTER_HWADDR_SIZE) len = ADAPTER_HWADDR_SIZE;
  if (addr) memcpy(f->hardaddr, addr, len);
  f->hardaddrlen = addr ? static_cast<uint8_t>(len) : 0;
}

void init_descriptor(HostAdapter *a, const char *name, uint32_t type, uint32_t hwlen,
                     const uint8_t *hw, uint32_t mtu, FilterRecvHandler handler) {
  FilterAdapter *f = &a->filter;
  f->host = a;
  CopyStr(f->name, name, ADAPTER_NAME_SIZE);
  // The name also serves as the description; later only the name changes
  // (Zor_DEVN_ChangeNameAdapter).
  CopyStr(f->descr, name, ADAPTER_NAME_SIZE);
  f->type = static_cast<uint8_t>(type);
  // A new adapter starts not ready; the up notification makes it ready.
  f->filterstate = ADAPTER_NOT_READY;
  set_hardware_address(f, hwlen, hw);
  f->mtu = mtu;
  f->maxframelen = max_frame_len(mtu);
  f->RecvHandler = handler;
  f->ports[PORT_TERM].net = 0;
  f->ports[PORT_NET].net = 1;
}

// Text appended within a buffer; `total` counts the whole text.
struct DumpText {
  char *buf;
  uint32_t cap;
  uint32_t total;
};

void append(DumpText *t, const char *piece) {
  uint32_t n = static_cast<uint32_t>(strlen(piece));
  // The text is counted in full even when it no longer fits or there is no buffer, so total ends
  // as the size the whole dump needs.
  if (t->buf && t->total < t->cap) {
    uint32_t room = t->cap - t->total;
    uint32_t copy = n < room ? n : room;
    memcpy(t->buf + t->total, piece, copy);
  }
  t->total += n;
}

void append_number(DumpText *t, const char *format, uint32_t value) {
  char piece[48];
  KERN_snprintf(piece, sizeof piece, format, static_cast<int>(value));
  append(t, piece);
}

void dump_adapter(DumpText *t, HostAdapter *a) {
  const FilterAdapter *f = &a->filter;
  char name[ADAPTER_NAME_SIZE + 1];
  append(t, "\n Adapter\n {");
  append(t, "\n  ad_name: ");
  CopyStr(name, f->name, sizeof name);
  append(t, name);
  append(t, "\n  ad_descr: ");
  CopyStr(name, f->descr, sizeof name);
  append(t, name);
  append_number(t, "\n  ad_type: %d", f->type);
  append_number(t, "\n  ad_filterstate: %d", f->filterstate);
  append_number(t, "\n  ad_maxframelen: %d", f->maxframelen);
  append_number(t, "\n  ad_hardaddrlen: %d", f->hardaddrlen);
  append(t, "\n  ad_hardaddr: ");
  for (uint32_t i = 0; i < f->hardaddrlen; i++) append_number(t, "%02X ", f->hardaddr[i]);
  append_number(t, "\n  MTU: %d", f->mtu);
  // accepted is read under the record's own lock, the lock unbinding clears it under.
  KERN_spin_lock_lock(&a->statelock);
  uint32_t accepted = a->accepted;
  KERN_spin_lock_unlock(&a->statelock);
  append_number(t, "\n  Accepted: %d", accepted);
  append(t, "\n }");
}

// The bound-adapter dump; returns its length without terminator.
uint32_t build_dump(char *buf, uint32_t cap) {
  DumpText t = {buf, cap, 0};
  append(&t, "Binded adapters\n{");
  if (extension_data) {
    // The list under its lock; the adapters' fields change under lock 0.
    KERN_spin_lock_lock(list_lock());
    DrvFilterLock(FLT_LOCK_CORE);
    for (ZorListEntry *e = extension_data->adapters.first; e; e = e->next)
      dump_adapter(&t, reinterpret_cast<HostAdapter *>(e));
    DrvFilterUnLock(FLT_LOCK_CORE);
    KERN_spin_lock_unlock(list_lock());
  }
  append(&t, "\n}\n\n");
  // The terminator goes after the text when it fits, otherwise over the last byte: with cap 10 and
  // total 25, buf[9] becomes 0 and 25 is returned, which tells the caller the dump was cut.
  if (buf && cap) buf[t.total < cap ? t.total : cap - 1] = 0;
  return t.total;
}

}  // namespace

extern "C" {

HostAdapter *DEVN_FindAdapter(void *netdev) {
  if (!extension_data || !netdev) return nullptr;
  KERN_spin_lock_lock(list_lock());
  HostAdapter *a = find_locked(netdev);
  KERN_spin_lock_unlock(list_lock());
  return a;
}

uint32_t FilterAdapterCount(void) {
  uint32_t n = 0;
  for (ZorListEntry *e = filteradapters.first; e; e = e->next) n++;
  return n;
}

uint32_t FilterAdapterListed(const FilterAdapter *adapter) {
  for (ZorListEntry *e = filteradapters.first; e; e = e->next)
    if (e == &adapter->link) return 1;
  return 0;
}

void DEVN_ForEachAdapter(void (*fn)(HostAdapter *adapter, void *ctx), void *ctx) {
  if (!extension_data) return;
  KERN_spin_lock_lock(list_lock());
  for (ZorListEntry *e = extension_data->adapters.first; e; e = e->next)
    fn(reinterpret_cast<HostAdapter *>(e), ctx);
  KERN_spin_lock_unlock(list_lock());
}

void FilterCreateAdapter(FilterAdapter *adapter) {
  if (!adapter) return;
  DrvFilterLock(FLT_LOCK_CORE);
  zorInsertTailList(&filteradapters, &adapter->link);
  DrvFilterUnLock(FLT_LOCK_CORE);
}

void FilterUnlistAdapter_locked(FilterAdapter *adapter) {
  zorRemoveEntryList(&filteradapters, &adapter->link);
}

uint32_t DEVN_BindAdapter(void *netdev, const char *name, uint32_t type, uint32_t hwaddrlen,
                          const uint8_t *hwaddr, uint32_t mtu, FilterRecvHandler handler) {
  // Returns 1 for a missing name or extension data, a type above ADAPTER_PPP or a device already
  // bound, and 2 when no memory is left.
  if (!extension_data || !name || type > ADAPTER_PPP) return 1;
  if (netdev && DEVN_FindAdapter(netdev)) return 1;
  auto *a = static_cast<HostAdapter *>(KERN_kmalloc(sizeof(HostAdapter)));
  if (!a) return 2;
  memset(a, 0, sizeof *a);
  // A record bound without a device is keyed by its own address, which no other record shares.
  a->netdev = netdev ? netdev : a;
  a->accepted = 1;
  KERN_spin_lock_init(&a->statelock);
  QUEUE_InitAdapter(a);
  init_descriptor(a, name, type, hwaddrlen, hwaddr, mtu, handler);
  // The record enters the host list first, then the filter's list under lock 0.
  zorInterlockedInsertTailList(&extension_data->adapters, &a->link, list_lock());
  FilterCreateAdapter(&a->filter);
  return 0;
}

HostAdapter *DEVN_FindAdapterByName_locked(const char *name, uint32_t len) {
  uint32_t n = bounded_len(name, len);
  for (ZorListEntry *e = extension_data->adapters.first; e; e = e->next) {
    auto *a = reinterpret_cast<HostAdapter *>(e);
    const char *own = a->filter.name;
    // Only accepted records match, and lengths must agree before bytes are compared: with len 16,
    // "eth0" measures 4 and does not match a record named "eth01".
    if (a->accepted && bounded_len(own, ADAPTER_NAME_SIZE) == n && same_bytes(own, name, n))
      return a;
  }
  return nullptr;
}

void FilterCopyAdapterName(char *dst, uint32_t len, const char *name) {
  uint32_t n = bounded_len(name, ADAPTER_NAME_SIZE);
  if (n > len) n = len;
  memcpy(dst, name, n);
  // The terminator is written only if room is left: copying "eth0" into len 4 fills all four bytes
  // and writes none.
  if (n < len) dst[n] = 0;
}

FilterAdapter *FilterGetVpnAdapter(void) { return vpnadapter; }

void FilterStoreVpnAdapter(FilterAdapter *adapter) { vpnadapter = adapter; }

void FilterClearVpnAdapter(void) { vpnadapter = nullptr; }

void FilterResetAdapterList(void) {
  // Empties the list without touching its entries; DEVN_FreeAllAdapters calls it after the records
  // are freed.
  zorInitializeListHead(&filteradapters);
  vpnadapter = nullptr;
}

uint32_t Zor_DEVN_ChangeNameAdapter(void *netdev, const char *name) {
  HostAdapter *a = DEVN_FindAdapter(netdev);
  if (!a || !name) return 1;
  DrvFilterLock(FLT_LOCK_CORE);
  CopyStr(a->filter.name, name, ADAPTER_NAME_SIZE);
  DrvFilterUnLock(FLT_LOCK_CORE);
  return 0;
}

uint32_t Zor_DEVN_ChangeAddrAdapter(void *netdev, uint32_t hwaddrlen, const uint8_t *hwaddr) {
  HostAdapter *a = DEVN_FindAdapter(netdev);
  if (!a) return 1;
  DrvFilterLock(FLT_LOCK_CORE);
  set_hardware_address(&a->filter, hwaddrlen, hwaddr);
  DrvFilterUnLock(FLT_LOCK_CORE);
  return 0;
}

uint32_t Zor_DEVN_ChangeMtuAdapter(void *netdev, uint32_t mtu) {
  HostAdapter *a = DEVN_FindAdapter(netdev);
  if (!a) return 1;
  DrvFilterLock(FLT_LOCK_CORE);
  a->filter.mtu = mtu;
  // The drain reads it without lock 0 (adapters.h).
  __atomic_store_n(&a->filter.maxframelen, max_frame_len(mtu), __ATOMIC_RELAXED);
  DrvFilterUnLock(FLT_LOCK_CORE);
  return 0;
}

void *Zor_NETDEV_getaddinfo(void *netdev) { return DEVN_FindAdapter(netdev); }

// A caller needs one byte more than this to receive the whole dump terminated.
uint32_t FLTS_GetDDataLen(void) { return build_dump(nullptr, 0); }

uint32_t FLTS_GetDData(char *buffer, uint32_t length) { return build_dump(buffer, length); }

}  // extern "C"
