// libFuzzer target: the arp_ignore value as zornfhost reads it from an
// uplink's setting and from the file that keeps it (uplink_arp.h).
// Input: the file's bytes, as many as a read of it takes.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "host/uplink_arp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact heap copy: a read past its end is caught.
  std::unique_ptr<char[]> text(new char[size ? size : 1]);
  for (size_t k = 0; k < size; k++) text[k] = static_cast<char>(data[k]);
  int value = -1;
  if (zornfhost::parse_arp_value(text.get(), size, &value) && value < 0) abort();
  return 0;
}
