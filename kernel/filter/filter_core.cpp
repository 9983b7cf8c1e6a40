/*
 * Defines the module-wide state shared by the filter's layers, together with helpers over it: the
 * filter locks held in the extension record, the two clock readings, the copy of the saved
 * configuration and a bounded string copy. The lock helpers do nothing until extension_data is
 * set.
 */
#include "kernel/filter/filter_core.h"

extern "C" {

ExtensionRecord *extension_data;
uint32_t CLI_FilterStarted;
uint32_t curtick;   // advanced by the timer under lock 0, read under it
uint8_t *handshakebuf;
uint8_t *compbuf;
uint8_t *compack;
uint8_t *proxypack;
uint8_t *vmeminfo;
uint32_t updsendbufused;
uint32_t auxsendbufused;
alignas(8) uint8_t updsendbuf[FLT_STATIC_SENDBUF_SIZE];
alignas(8) uint8_t auxsendbuf[FLT_STATIC_SENDBUF_SIZE];

void INC_CURTICK(void) { curtick++; }

void DrvFilterLock(uint32_t n) {
  // Lock numbers at or above FLT_LOCK_COUNT are ignored.
  if (n < FLT_LOCK_COUNT && extension_data) KERN_spin_lock_lock(&extension_data->filterlocks[n]);
}

void DrvFilterUnLock(uint32_t n) {
  if (n < FLT_LOCK_COUNT && extension_data) KERN_spin_lock_unlock(&extension_data->filterlocks[n]);
}

uint32_t DrvGetCurFtime(uint64_t *out) {
  if (out) {
    KERN_DrvGetCurFtime(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, out);
    return 0;
  }
  // DOS date and time: two-second units in bits 0-4, minutes 5-10, hours
  // 11-15, day 16-20, month 21-24, years since 1980 from bit 25.
  constexpr uint32_t kDosEpochYear = 1980;
  uint32_t sec = 0, min = 0, hour = 0, day = 0, month = 0, year = kDosEpochYear;
  KERN_DrvGetCurFtime(&sec, &min, &hour, &day, &month, &year, nullptr);
  // Years before 1980 become 0; 14:37:58 packs as 29 | 37 << 5 | 14 << 11 before the date bits.
  uint32_t years = year >= kDosEpochYear ? year - kDosEpochYear : 0;
  return (sec / 2 & 0x1F) | (min & 0x3F) << 5 | (hour & 0x1F) << 11 | (day & 0x1F) << 16 |
         (month & 0x0F) << 21 | (years & 0x7F) << 25;
}

uint32_t DrvSaveConfig(const void *data, uint32_t length) {
  if (!data || length == 0 || !extension_data) return 0;
  // The copy is allocated before cfglock is taken. A failed allocation still frees the old
  // configuration and leaves its length 0; every path returns 0.
  void *copy = KERN_kmalloc(length);
  KERN_spin_lock_lock(&extension_data->cfglock);
  KERN_kfree(extension_data->savedcfg);
  extension_data->savedcfg = copy;
  extension_data->savedcfglen = copy ? length : 0;
  if (copy) memcpy(copy, data, length);
  KERN_spin_lock_unlock(&extension_data->cfglock);
  return 0;
}

uint32_t FilterGetMaxHeaderSize(void) { return 34; }

void CopyStr(char *dst, const char *src, uint32_t size) {
  if (!dst || size == 0) return;
  uint32_t i = 0;
  // At most size - 1 characters are copied and the rest is zero-filled, so dst is always
  // terminated; a NULL src yields an all-zero area.
  if (src)
    for (; i + 1 < size && src[i]; i++) dst[i] = src[i];
  memset(dst + i, 0, size - i);
}

void DrvFilterTrace(void) {}

}  // extern "C"
