// The shutdown's watchdog against a scripted filter: while a request of the
// daemon's own channel hangs, its last act is the filter disconnect on a
// socket of its own, and its end comes at the bound whatever the filter does.
#include "Service/common/core/shutdown_watchdog.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "Service/common/engine/drv_channel.h"
#include "kernel/include/drv_requests.h"
#include "tests/engine/engine_fixture.h"
#include "tests/service/ipc_test_support.h"

namespace {

using enginetest::FramedArea;
using Clock = std::chrono::steady_clock;

std::atomic<int> g_ends{0};
std::atomic<int> g_disconnectsAtEnd{-1};
enginetest::NetlinkPeer* g_peer = nullptr;

void recordEnd() {
  g_disconnectsAtEnd = g_peer->requests(RQC_DISCONNECT);
  g_ends++;
}

// The threads of this process.
size_t threadCount() {
  std::error_code ec;
  auto tasks = std::filesystem::directory_iterator("/proc/self/task", ec);
  return static_cast<size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

class ShutdownWatchdogTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_ends = 0;
    g_disconnectsAtEnd = -1;
    g_peer = &peer;
    SendIRP_ReplyTimeoutMs = kHangMs;
  }
  // Far beyond the bounds below: an end that waited for the hanging request
  // comes this late.
  static constexpr unsigned kHangMs = 6000;
  // The watchdog's threads (its own and its disconnect's, with the
  // disconnect's socket) are gone before the next test: counted before it
  // starts, waited for after its end.
  void startWatchdog(unsigned boundMs) {
    threadsBefore = threadCount();
    StartShutdownWatchdog(boundMs, recordEnd);
  }
  void TearDown() override {
    EXPECT_TRUE(Eventually([&] { return threadCount() <= threadsBefore; }, 5000)) << "the watchdog's threads outlive it";
    EngineTest::TearDown();
  }
  size_t threadsBefore = 0;
  // A request of the daemon's channel that the filter never answers, on a
  // thread of its own; it holds SendIRP_Busy for its whole time-out (joined
  // at the end of the test, however it ends).
  std::jthread hangingRequest() {
    return std::jthread([] {
      uint8_t buf[DRV_PREFIX_ROOM + 8] = {};
      SendIRP(RQC_GETINFO, buf + DRV_PREFIX_ROOM, 8, nullptr);
    });
  }
};

TEST_F(ShutdownWatchdogTest, TakesTheTunnelDownBesideAHangingRequestThenEnds) {
  filter.set(RQC_DISCONNECT, FramedArea(0, 0, {}));
  std::jthread hang = hangingRequest();
  ASSERT_TRUE(Eventually([&] { return peer.requests(RQC_GETINFO) == 1; }));
  const unsigned bound = kWatchdogLastActMs + 500;
  auto start = Clock::now();
  startWatchdog(bound);
  EXPECT_TRUE(Eventually([] { return g_ends.load() == 1; }, kHangMs + 2000));
  auto took = Clock::now() - start;
  EXPECT_EQ(g_disconnectsAtEnd.load(), 1) << "the end came before the disconnect";
  EXPECT_GE(took, std::chrono::milliseconds(bound - kWatchdogLastActMs));
  EXPECT_LT(took, std::chrono::milliseconds(bound + 1500)) << "the end waited for the hanging request";
  EXPECT_NE(enginetest::LogText().find("Shutdown still running after 500 ms"), std::string::npos);
}

TEST_F(ShutdownWatchdogTest, EndsAtTheBoundWhileItsDisconnectStillWaits) {
  // The disconnect is answered only once the end has come (or after 5 s).
  auto script = filter.script();
  peer.set_script([script](const enginetest::Request& req) -> std::optional<enginetest::Bytes> {
    if (req.code != RQC_DISCONNECT) return script(req);
    Eventually([] { return g_ends.load() > 0; }, 5000);
    return enginetest::ReplyWith(req, FramedArea(0, 0, {}));
  });
  const unsigned bound = 500;  // less than the disconnect's own time-out
  auto start = Clock::now();
  startWatchdog(bound);
  ASSERT_TRUE(Eventually([] { return g_ends.load() == 1; }, 5000));
  auto took = Clock::now() - start;
  EXPECT_EQ(g_disconnectsAtEnd.load(), 1) << "the disconnect was sent (and not answered)";
  EXPECT_GE(took, std::chrono::milliseconds(bound - 10));
  // The disconnect's reply may take 1500 ms: an end that waited for it comes then.
  EXPECT_LT(took, std::chrono::milliseconds(bound + 700)) << "the end waited for the disconnect's reply";
}

}  // namespace
