// libFuzzer target: the control port zornfhost publishes, as the daemon
// reads it from its file (netlink/host_run_dir.h). Input: the file's
// bytes, as many as a read of it takes.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "netlink/host_run_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact heap copy: a read past its end is caught.
  std::unique_ptr<char[]> text(new char[size ? size : 1]);
  for (size_t k = 0; k < size; k++) text[k] = static_cast<char>(data[k]);
  uint32_t port = 0;
  if (zor::netlink::parse_host_port(text.get(), size, &port) && port == 0) abort();
  return 0;
}
