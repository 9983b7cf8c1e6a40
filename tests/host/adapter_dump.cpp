// Prints the adapters the filter of the zornfhost in this network namespace
// has bound (its adapter dump, through the control endpoint on the default
// port), for the host's shell tests. Exits 1 when no dump came.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "host/control_endpoint.h"
#include "kernel/include/drv_requests.h"
#include "tests/host/netlink_client.h"

int main() {
  testnl::Client client(zornfhost::kControlPort);
  std::optional<std::vector<uint8_t>> len =
      client.ioctl(zornfhost::kRequestFamilyId, IOCTL_GETDDATALEN, std::vector<uint8_t>(4));
  if (!len || len->size() < 8) return 1;
  std::optional<std::vector<uint8_t>> text = client.ioctl(
      zornfhost::kRequestFamilyId, IOCTL_GETDDATA, std::vector<uint8_t>(testnl::u32_at(*len, 4) + 1));
  if (!text || text->empty()) return 1;
  text->push_back(0);
  std::fputs(reinterpret_cast<const char *>(text->data()), stdout);
  return 0;
}
