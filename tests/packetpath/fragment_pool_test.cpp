// A datagram to the gateway above the MTU is cut into fragments, each a
// frame of the filter's pool: when the pool runs out during the cut, the
// fragments before the first that found none leave, the rest do not, and
// the datagram's own frame goes back to the pool all the same.
#include <gtest/gtest.h>

#include <vector>

#include "byte_order.h"
#include "kernel/filter/filter_core.h"
#include "kernel/filter/ip_helpers.h"
#include "kernel/filter/memory_pool.h"
#include "tests/packetpath/harness.h"

namespace pp {
namespace {

uint32_t PoolFree() {
  DrvFilterLock(FLT_LOCK_CORE);
  uint32_t n = MVFreeBytes();
  DrvFilterUnLock(FLT_LOCK_CORE);
  return n;
}

// Takes the pool's memory until about `left` bytes are free; Release()
// gives it back.
class PoolHog {
 public:
  explicit PoolHog(uint32_t left) {
    DrvFilterLock(FLT_LOCK_CORE);
    for (uint32_t chunk = 1 << 16; chunk >= 16; chunk /= 2) {
      while (MVFreeBytes() > left + chunk + 64) {
        void *p = MVAlloc(chunk);
        if (!p) break;
        taken_.push_back(p);
      }
    }
    DrvFilterUnLock(FLT_LOCK_CORE);
  }
  ~PoolHog() { Release(); }
  void Release() {
    DrvFilterLock(FLT_LOCK_CORE);
    for (void *p : taken_) MVFree(p);
    DrvFilterUnLock(FLT_LOCK_CORE);
    taken_.clear();
  }

 private:
  std::vector<void *> taken_;
};

class FragmentPool : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ASSERT_TRUE(h.Connect(GetParam())); }
  Harness h;
};

// The datagram is cut into 3 fragments; the pool is left a little less
// each time, from room for everything down to room for nothing: every frame
// comes back each time, and some shortage cut the datagram short.
TEST_P(FragmentPool, AFragmentWithoutMemoryEndsTheCutAndTheDatagramsFrameGoesBack) {
  const Bytes datagram = FromClient(Ip{}, Udp(40001, 9000, Bytes(3001, 0x5A)));
  ASSERT_EQ(h.FromStack(FromClient(Ip{}, Udp(40001, 9000, Bytes(10, 1)))), 1u);  // the flow is open
  h.Drain();
  ASSERT_EQ(h.FromStack(datagram), 1u);
  ASSERT_EQ(h.Drain().size(), 3u) << "with room for all, three fragments";
  const uint32_t before = PoolFree();
  bool cutShort = false;
  for (uint32_t left = 12000; left >= 256; left -= 256) {
    PoolHog hog(left);
    h.FromStack(datagram);
    const std::vector<Sent> frames = h.Drain();
    const size_t sent = frames.size();
    hog.Release();
    ASSERT_EQ(PoolFree(), before) << "with " << left << " bytes left the pool lost frames (" << sent << " sent)";
    for (size_t i = 0; i < sent; i++)
      EXPECT_EQ(load_be16(&frames[i].bytes[14 + 6]) & IP_OFFSET_MASK, i * 1480 / 8)
          << "with " << left << " bytes left, a fragment left after one that did not";
    cutShort |= sent > 0 && sent < 3;
  }
  EXPECT_TRUE(cutShort) << "no shortage fell inside the cut";
}

INSTANTIATE_TEST_SUITE_P(Modes, FragmentPool, ::testing::Values(false, true));

}  // namespace
}  // namespace pp
