// solvarin-cli up while its connect runs, against a daemon of this process
// whose connect takes until the test lets it go: the same user's status
// answers at once with the attempt's stage (also as JSON), down stops the
// attempt with the daemon's interrupt (and disconnects one that connected
// all the same), and up ends with its own status; status --json after
// up --profile FILE shows the gateway and group of the profile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Service/common/core/client_commands.h"
#include "Service/common/engine/engine_state.h"
#include "cross/utils/ipc_server.h"
#include "cross/utils/service_hooks.h"
#include "tests/service/ipc_test_support.h"
#include "tools/solvarin-cli/exit_codes.h"

namespace {

constexpr uid_t kUser = 1000;
constexpr uint32_t kStage = CS_WAIT_SYNRR;  // where the slow attempt waits
constexpr int32_t kCancelled = -9998;
constexpr uint32_t kDisconnect = 6, kGetState = 1, kPing = 29, kInterrupt = 30;

// The daemon's side: a connect that waits for an interrupt (honoured, or
// taken too late: the attempt connects all the same; or the first one lost,
// as one that came before the attempt was marked) or connects at once.
struct SlowDaemon {
  enum class Mode { kHonoursInterrupt, kConnectsAnyway, kLosesFirstInterrupt, kConnectsAtOnce };
  std::mutex mtx;
  std::condition_variable changed;
  Mode mode = Mode::kHonoursInterrupt;
  bool attempt = false, interrupted = false, connected = false;
  int disconnects = 0, interrupts = 0;
  ProfileConnectData sent{};
};
SlowDaemon& slowDaemon() {
  static SlowDaemon* d = new SlowDaemon();  // the server's threads may outlive the test
  return *d;
}

void answerRequest(ServicePipeMessage_t* msg) {
  SlowDaemon& d = slowDaemon();
  std::lock_guard<std::mutex> lock(d.mtx);
  uint32_t code = msg->code;
  msg->result = msg->value1 = msg->value2 = 0;
  if (code == kGetState) {
    msg->result = d.connected ? CS_CONNECT : d.attempt ? kStage : CS_NOINIT;
    msg->value1 = d.attempt ? IPC_STATE_ATTEMPT_RUNNING : 0;
  } else if (code == kInterrupt) {
    if (d.interrupts++ == 0 && d.mode == SlowDaemon::Mode::kLosesFirstInterrupt) return;
    d.interrupted = true;
    d.changed.notify_all();
  } else if (code != kPing) {
    msg->result = 1;  // statistics, firewall: none
  }
}

void answerConnection(ServicePipeMessage_t* msg) {
  SlowDaemon& d = slowDaemon();
  std::unique_lock<std::mutex> lock(d.mtx);
  if (msg->code == kDisconnect) {
    d.disconnects++;
    d.connected = false;
    msg->result = CS_NOINIT;
    return;
  }
  memcpy(&d.sent, msg->payload, sizeof d.sent);
  d.attempt = true;
  d.interrupted = false;
  d.changed.notify_all();
  if (d.mode != SlowDaemon::Mode::kConnectsAtOnce) {
    d.changed.wait_for(lock, std::chrono::seconds(20), [&] { return d.interrupted; });
  }
  d.attempt = false;
  bool cancelled = d.interrupted && d.mode != SlowDaemon::Mode::kConnectsAnyway;
  d.connected = !cancelled;
  msg->result = cancelled ? 1 : 0;
  msg->value1 = cancelled ? CS_NOINIT : CS_CONNECT;
  msg->value2 = cancelled ? static_cast<uint32_t>(kCancelled) : 0;
}

// Runs one action of the same user: its first line starting with prefix.
std::string oneShot(const std::vector<std::string>& args, const std::string& prefix, int* exitCode) {
  ClientProcess c(kUser, args, false);
  std::string line = c.expect(prefix, 3000);
  *exitCode = c.waitExit(3000);
  return line;
}

class UpOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    if (!StartPrivateIpcServer(&reason)) GTEST_SKIP() << reason;
    resetDaemon();  // an earlier test's attempt, connection and count
    before = AnswerWith(answerRequest, answerConnection);
    runtime = UserRuntimeDirectory(kUser);
    ASSERT_NE(runtime, "");
  }
  void TearDown() override {
    if (before.answerClientMessage != nullptr) IPC_SetServiceHandlers(before);  // the other tests' echo server
  }

  static void resetDaemon() {
    SlowDaemon& d = slowDaemon();
    std::lock_guard<std::mutex> lock(d.mtx);
    d.mode = SlowDaemon::Mode::kHonoursInterrupt;
    d.attempt = d.interrupted = d.connected = false;
    d.disconnects = d.interrupts = 0;
    d.sent = ProfileConnectData{};
  }
  static void setMode(SlowDaemon::Mode mode) {
    std::lock_guard<std::mutex> lock(slowDaemon().mtx);
    slowDaemon().mode = mode;
  }
  static bool attempting() {
    std::lock_guard<std::mutex> lock(slowDaemon().mtx);
    return slowDaemon().attempt;
  }
  std::string runtime;
  ServiceHandlers before{};
};

const std::vector<std::string> kUp = {"--gateway", "203.0.113.1", "--profile-type", "1", "--tunnel-group", "sales", "up"};

// "stage" in the status of each kind: at once, though the connect runs on.
void expectConnectingStatus() {
  int code = -1;
  std::string words = oneShot({"status"}, "  = ", &code);
  EXPECT_EQ(words.rfind("  = connecting (waiting for the gateway) (the connect of this user's solvarin-cli up, pid ", 0), 0u)
      << "status during up's connect: '" << words << "'";
  EXPECT_EQ(code, kExitOk);
  std::string json = oneShot({"status", "--json"}, "{", &code);
  EXPECT_NE(json.find("\"state\":3,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"connected\":false"), std::string::npos) << json;
  EXPECT_NE(json.find("\"words\":\"connecting (waiting for the gateway)\""), std::string::npos) << json;
  EXPECT_EQ(code, kExitOk);
}

// However the daemon takes down's interrupt, nothing stays connected, down
// says how the connect ended and up ends interrupted.
TEST_F(UpOwner, StatusAnswersDuringTheConnectAndDownStopsIt) {
  const struct {
    SlowDaemon::Mode mode;
    const char* downSays;
    int interrupts, disconnects;  // at least that many interrupts taken; disconnects
  } cases[] = {
      {SlowDaemon::Mode::kHonoursInterrupt, "  = not connected: the attempt was cancelled", 1, 0},
      // It came before the attempt was marked and was lost: up sends it
      // again while down waits.
      {SlowDaemon::Mode::kLosesFirstInterrupt, "  = not connected: the attempt was cancelled", 2, 0},
      // It came too late: the attempt connected all the same.
      {SlowDaemon::Mode::kConnectsAnyway, "  = disconnected: not connected", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.downSays);
    resetDaemon();
    setMode(c.mode);
    ClientProcess up(kUser, kUp, false);
    ASSERT_TRUE(Eventually([] { return attempting(); }));
    expectConnectingStatus();

    ClientProcess down(kUser, {"down"}, false);
    EXPECT_NE(down.expect("down: solvarin-cli up (pid "), "");
    EXPECT_NE(down.expect(c.downSays), "");
    EXPECT_EQ(down.waitExit(5000), kExitOk);
    EXPECT_NE(up.expect("connecting: solvarin-cli down asked to stop; cancelling the attempt"), "");
    EXPECT_EQ(up.waitExit(5000), kExitInterrupted);
    std::lock_guard<std::mutex> lock(slowDaemon().mtx);
    EXPECT_FALSE(slowDaemon().connected);
    EXPECT_GE(slowDaemon().interrupts, c.interrupts);
    EXPECT_EQ(slowDaemon().disconnects, c.disconnects);
  }
}

TEST_F(UpOwner, StatusJsonAfterUpWithAProfileShowsItsGatewayAndGroup) {
  setMode(SlowDaemon::Mode::kConnectsAtOnce);
  ProfileConnectData profile{};
  profile.profileType = 1;
  profile.gatewayIp = 0xCB007101;  // 203.0.113.1
  snprintf(profile.tunnelGroup, sizeof profile.tunnelGroup, "sales");
  const std::string file = runtime + "/profile.bin";
  FILE* f = fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(&profile, sizeof profile, 1, f), 1u);
  fclose(f);
  chmod(file.c_str(), 0644);

  ClientProcess up(kUser, {"--profile", file, "up"}, false);
  EXPECT_NE(up.expect("connecting: to gateway 203.0.113.1 (profile type 1, tunnel group sales)"), "");
  ASSERT_EQ(up.waitExit(5000), kExitOk);
  int code = -1;
  std::string json = oneShot({"status", "--json"}, "{", &code);
  EXPECT_NE(json.find("\"connected\":true"), std::string::npos) << json;
  EXPECT_NE(json.find("\"gateway\":\"203.0.113.1\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"group\":\"sales\""), std::string::npos) << json;
  {
    std::lock_guard<std::mutex> lock(slowDaemon().mtx);
    EXPECT_EQ(memcmp(&slowDaemon().sent, &profile, sizeof profile), 0) << "the profile was not sent as it stands";
  }
  ClientProcess down(kUser, {"down"}, false);
  EXPECT_EQ(down.waitExit(5000), kExitOk);
}

}  // namespace
