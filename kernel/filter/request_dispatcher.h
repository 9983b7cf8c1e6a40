// The request dispatcher of the framed requests (codes 0-47), and what only
// requests read: the gateway blocks and the update answer.
#pragma once
#include "kern_host.h"

extern "C" {
// Runs request `code` as internal_FilterGetInformation does, under filter
// lock 1 / without it.
int32_t FilterGetInformation(uint32_t code, uint8_t *buffer, uint32_t length);
int32_t FilterGetInformation_nolock(uint32_t code, uint8_t *buffer, uint32_t length);
// Runs request `code` on the 24-byte request header and payload in `buffer`
// (`length` bytes), taking filter lock 1 when `lock` is non-zero. Result:
// 24 + reply payload length, or a negative status.
int32_t internal_FilterGetInformation(uint32_t code, uint8_t *buffer, uint32_t length,
                                      uint32_t lock);

// Gateway blocks returned by requests 28 and 29 (nothing writes them).
extern uint8_t gateway_block28[268];
extern uint8_t gateway_block29[200];
// The update answer that request 13 hands over (a DrvUpdateAnswer head and
// its data, at most the static send buffer of update answers) and its
// waiting flag; nothing in the filter makes one.
constexpr uint32_t UPD_ANSWER_SIZE = 1600;
extern uint8_t upd_answer[UPD_ANSWER_SIZE];
extern uint32_t upd_answer_waiting;
}
