// Every action of solvarin-cli, run as a user runs it, against a daemon of
// this process that records each message it is sent and answers as the
// daemon would in the view of the row: the message code and fields each
// action sends, its exit status, its words on standard output, and an
// "error: ..." line on standard error for each that fails (nothing there but
// notes for the others). The views: no tunnel; a tunnel of another user's or
// of another client of this user (which the daemon shows this user as "not
// connected"); a daemon that stops during a connect; a connect cancelled.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Service/common/core/client_commands.h"
#include "Service/common/core/connect_requests.h"
#include "Service/common/core/instance_lock.h"
#include "Service/common/engine/engine_state.h"
#include "cross/utils/ipc_server.h"
#include "cross/utils/service_hooks.h"
#include "tests/common/test_dir.h"
#include "tests/service/ipc_test_support.h"
#include "tools/solvarin-cli/exit_codes.h"

namespace {

constexpr uid_t kUser = 1000;
constexpr int32_t kCancelled = -9998;
constexpr uint32_t kGetState = 1, kFirewall = 35, kUnknownCode = 99;

enum class View {
  kNoTunnel,          // connects, disconnects what its caller owns
  kAnotherUsers,      // the tunnel's commands refused to this user, as for another user's tunnel
  kOwnOtherClients,   // a tunnel of another client of this user: a plain disconnect refused
  kStopping,          // its phase file says it stops; the connect it was in ends cancelled
  kCancelled,         // the connect ends cancelled (an interrupt)
};

// The daemon of the test: what it was sent, and whom it answers as owner.
struct RecordingDaemon {
  std::mutex mtx;
  View view = View::kNoTunnel;
  int owner = -1;
  std::vector<std::string> sent;  // each message described (describe())
};
RecordingDaemon& recordingDaemon() {
  static RecordingDaemon* d = new RecordingDaemon();  // the server's threads may outlive the test
  return *d;
}

// "request|connection CODE RESULT VALUE1 VALUE2", then the connect data
// (" to GATEWAY type T group G") or the text (" 'TEXT'").
std::string describe(const char* socket, const ServicePipeMessage_t& m) {
  std::string text = std::string(socket) + " " + std::to_string(m.code) + " " + std::to_string(m.result) + " " +
                     std::to_string(m.value1) + " " + std::to_string(m.value2);
  if (m.code == IPC_CMD_CONNECT || m.code == IPC_CMD_CONNECT_ALT) {
    ProfileConnectData data;
    memcpy(&data, m.payload, sizeof data);
    in_addr a{htonl(data.gatewayIp)};
    return text + " to " + inet_ntoa(a) + " type " + std::to_string(data.profileType) + " group " +
           std::string(data.tunnelGroup, strnlen(data.tunnelGroup, sizeof data.tunnelGroup));
  }
  const char* p = reinterpret_cast<const char*>(m.payload);
  size_t n = strnlen(p, 64);
  return n == 0 ? text : text + " '" + std::string(p, n) + "'";
}

void clearReply(ServicePipeMessage_t* m) {
  m->result = m->value1 = m->value2 = 0;
  memset(m->payload, 0, sizeof m->payload);
}

void answerRequest(ServicePipeMessage_t* msg) {
  RecordingDaemon& d = recordingDaemon();
  std::lock_guard<std::mutex> lock(d.mtx);
  d.sent.push_back(describe("request", *msg));
  if (msg->code == kUnknownCode) return;  // sent back unchanged
  clearReply(msg);
  if (msg->code == kGetState) {
    msg->result = msg->clientN == d.owner ? CS_CONNECT : CS_NOINIT;  // the owner's alone
  } else if (msg->code == kFirewall && d.view != View::kAnotherUsers) {
    const uint32_t figures[] = {2, 50216, 0, 0};  // refused to another user: all zero
    memcpy(msg->payload, figures, sizeof figures);
  }
}

void answerConnection(ServicePipeMessage_t* msg) {
  RecordingDaemon& d = recordingDaemon();
  std::lock_guard<std::mutex> lock(d.mtx);
  d.sent.push_back(describe("connection", *msg));
  uint32_t code = msg->code;
  int client = msg->clientN;
  clearReply(msg);
  bool othersTunnel = d.view == View::kAnotherUsers || d.view == View::kOwnOtherClients;
  if (code == IPC_CMD_CONNECT || code == IPC_CMD_CONNECT_ALT) {
    if (d.view == View::kStopping || d.view == View::kCancelled) {
      msg->result = 1;
      msg->value2 = static_cast<uint32_t>(kCancelled);
    } else if (othersTunnel) {
      msg->result = CONNECT_OWNED_OTHER;
      msg->value1 = CS_CONNECT;
    } else {
      msg->value1 = CS_CONNECT;
      d.owner = client;
    }
    return;
  }
  // A disconnect: refused for another user's tunnel, and a plain one for
  // another client's of this user.
  bool refused = d.view == View::kAnotherUsers || (d.view == View::kOwnOtherClients && code == IPC_CMD_DISCONNECT);
  if (!refused && client == d.owner) d.owner = -1;
  msg->result = refused ? CS_CONNECT : CS_NOINIT;
}

const std::vector<std::string> kConnectData = {"--gateway", "203.0.113.1", "--profile-type", "1",
                                               "--tunnel-group", "sales"};
std::vector<std::string> withConnectData(std::vector<std::string> action) {
  action.insert(action.begin(), kConnectData.begin(), kConnectData.end());
  return action;
}

const char kToGateway[] = " to 203.0.113.1 type 1 group sales";
const char kNoSuchUp[] = "error: no solvarin-cli up of this user runs";
const char kAnotherUsers[] = "the tunnel is another user's; only that user (or root stopping the service) can end it";
const char kOwnOther[] = "another client of this user owns the tunnel (disconnect-force takes it down)";

struct Row {
  View view;
  std::vector<std::string> args;  // options and action
  int exitCode;
  std::string sends;              // one of the messages it sent (describe()); "nothing": none at all
  std::vector<std::string> out;   // lines of standard output that start so, in this order
  std::string err;                // standard error's first line starts so; "": it stays empty
};

class CliActions : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    if (!StartPrivateIpcServer(&reason)) GTEST_SKIP() << reason;
    before = AnswerWith(answerRequest, answerConnection);
    runtime = UserRuntimeDirectory(kUser);
    ASSERT_NE(runtime, "");
  }
  void TearDown() override {
    unlink(SOLVARIND_PHASE_PATH);
    if (before.answerClientMessage != nullptr) IPC_SetServiceHandlers(before);  // the other tests' echo server
  }

  void run(const Row& row) {
    std::string what;
    for (const std::string& a : row.args) what += " " + a;
    SCOPED_TRACE("solvarin-cli" + what);
    {
      std::lock_guard<std::mutex> lock(recordingDaemon().mtx);
      recordingDaemon().view = row.view;
      recordingDaemon().sent.clear();
    }
    // The phase file names this process, which serves the sockets.
    if (row.view == View::kStopping) {
      std::ofstream(SOLVARIND_PHASE_PATH) << getpid() << " " << InstancePhaseWord(INSTANCE_STOPPING) << "\n";
    }
    // A file a row's own: up's background owner keeps writing to the one it got.
    const std::string errLog = runtime + "/stderr-" + std::to_string(++rowsRun) + ".log";
    ClientProcess cli(kUser, row.args, false, errLog);
    for (const std::string& line : row.out) EXPECT_NE(cli.expect(line), "") << "standard output: no " << line;
    EXPECT_EQ(cli.waitExit(10000), row.exitCode);
    unlink(SOLVARIND_PHASE_PATH);
    std::string err = readWholeFile(errLog);
    if (row.err.empty()) {
      EXPECT_EQ(err, "") << "standard error";
    } else {
      EXPECT_EQ(err.rfind(row.err, 0), 0u) << "standard error: " << err;
    }
    std::lock_guard<std::mutex> lock(recordingDaemon().mtx);
    const std::vector<std::string>& sent = recordingDaemon().sent;
    std::string all;
    for (const std::string& s : sent) all += "\n  " + s;
    if (row.sends == "nothing") {
      EXPECT_TRUE(sent.empty()) << "sent:" << all;
    } else {
      EXPECT_NE(std::find(sent.begin(), sent.end(), row.sends), sent.end())
          << "did not send " << row.sends << "; sent:" << all;
    }
  }

  std::string runtime;
  ServiceHandlers before{};
  int rowsRun = 0;
};

// The rows run in order: `up` owns the tunnel until the `down` after it.
TEST_F(CliActions, EachActionSendsItsMessageAndSaysWhatHappened) {
  const Row rows[] = {
      {View::kNoTunnel, {"status"}, kExitOk, "request 1 0 0 0", {"reply code=1 ", "  = not connected"}, ""},
      {View::kNoTunnel, {"status", "--json"}, kExitOk, "request 1 0 0 0",
       {R"({"state":0,"state_name":"CS_NOINIT","connected":false,"words":"not connected",)"}, ""},
      {View::kNoTunnel, withConnectData({"connect", "5"}), kExitOk, std::string("connection 3 5 0 0") + kToGateway,
       {"  = connected (tunnel state 7)"}, "note: this tunnel ends with this program"},
      {View::kNoTunnel, withConnectData({"connect-alt"}), kExitOk, std::string("connection 4 0 0 0") + kToGateway,
       {"  = connected (tunnel state 7)"}, "note: this tunnel ends with this program"},
      {View::kNoTunnel, {"disconnect", "going", "home"}, kExitOk, "connection 6 0 0 0 'going home'",
       {"  = disconnected: not connected"}, ""},
      {View::kNoTunnel, {"disconnect-force", "bye"}, kExitOk, "connection 7 0 0 0 'bye'",
       {"  = disconnected: not connected"}, ""},
      {View::kNoTunnel, {"interrupt"}, kExitOk, "request 30 0 0 0", {"  = the connect attempt in progress"}, ""},
      {View::kNoTunnel, {"request", "33", "1400", "2", "7", "eth0"}, kExitOk, "request 33 1400 2 7 'eth0'",
       {"reply code=33 "}, ""},
      {View::kNoTunnel, {"request", "99"}, kExitRefused, "request 99 0 0 0",
       {"  = not a command of the request socket: sent back unchanged"},
       "error: not a command of the request socket: sent back unchanged"},
      {View::kNoTunnel, {"listen", "10"}, kExitOk, "nothing", {}, ""},
      // up: its note on standard error; beside it, status in words from up's
      // view under the daemon's raw answer to a non-owner, and --json as the words.
      {View::kNoTunnel, withConnectData({"up"}), kExitOk, std::string("connection 3 0 0 0") + kToGateway,
       {"  = connected (tunnel state 7)"}, "up: solvarin-cli (pid "},
      {View::kNoTunnel, {"status"}, kExitOk, "request 1 0 0 0",
       {"reply code=1 ", "  = connected (the tunnel of this user's solvarin-cli up, pid "}, ""},
      {View::kNoTunnel, {"status", "--json"}, kExitOk, "request 1 0 0 0",
       {R"({"state":7,"state_name":"CS_CONNECT","connected":true,"words":"connected","owner":{"program":"solvarin-cli up",)"},
       ""},
      {View::kNoTunnel, {"down"}, kExitOk, "connection 6 0 0 0 'solvarin-cli down'",
       {"down: solvarin-cli up (pid ", "  = disconnected: not connected"}, ""},
      {View::kNoTunnel, {"down"}, kExitRefused, "connection 6 0 0 0 'solvarin-cli down'", {},
       std::string(kNoSuchUp) + ", and no tunnel is up"},
      // A tunnel of another client of this user: disconnect-force is the way.
      {View::kOwnOtherClients, {"down"}, kExitRefused, "connection 6 0 0 0 'solvarin-cli down'", {},
       std::string(kNoSuchUp) + "; " + kOwnOther},
      {View::kOwnOtherClients, {"disconnect"}, kExitRefused, "connection 6 0 0 0",
       {std::string("  = still connected: ") + kOwnOther}, std::string("error: still connected: ") + kOwnOther},
      // Another user's tunnel: never advice that cannot work.
      {View::kAnotherUsers, {"status"}, kExitOk, "request 35 0 0 0",
       {std::string("  = not connected: another user's tunnel is up; ") +
        "only that user (or root stopping the service) can end it"}, ""},
      {View::kAnotherUsers, {"status", "--json"}, kExitOk, "request 35 0 0 0",
       {R"({"state":0,"state_name":"CS_NOINIT","connected":false,"words":"not connected: another user's tunnel is up; )"},
       ""},
      {View::kAnotherUsers, {"down"}, kExitRefused, "request 35 0 0 0", {},
       std::string(kNoSuchUp) + "; " + kAnotherUsers},
      {View::kAnotherUsers, {"disconnect-force"}, kExitRefused, "connection 7 0 0 0",
       {std::string("  = still connected: ") + kAnotherUsers}, std::string("error: still connected: ") + kAnotherUsers},
      {View::kAnotherUsers, withConnectData({"connect"}), kExitRefused, std::string("connection 3 0 0 0") + kToGateway,
       {std::string("  = not connected: ") + kAnotherUsers + " (result 11)"},
       std::string("error: not connected: ") + kAnotherUsers},
      // A daemon that stops while a connect runs: its fault, to retry (3);
      // a cancel is the user's (6).
      {View::kStopping, withConnectData({"connect"}), kExitNoDaemon, std::string("connection 3 0 0 0") + kToGateway,
       {"  = not connected: the service is stopping (result 1); error -9998: Connection cancelled"},
       "error: not connected: the service is stopping (result 1)"},
      {View::kStopping, withConnectData({"up"}), kExitNoDaemon, std::string("connection 3 0 0 0") + kToGateway,
       {"  = not connected: the service is stopping (result 1)"}, "error: not connected: the service is stopping"},
      {View::kCancelled, withConnectData({"up"}), kExitInterrupted, std::string("connection 3 0 0 0") + kToGateway,
       {"  = not connected: the attempt was cancelled (result 1)"}, "error: not connected: the attempt was cancelled"},
  };
  for (const Row& row : rows) run(row);
}

}  // namespace
