// The driver event listener against a scripted endpoint: doorbells
// counted and drained, one confirmation and one fetched code per tick,
// and a missing event family ending the listener.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "Service/Linux/Service/driver_event_listener.h"
#include "Service/common/engine/drv_channel.h"
#include "Service/common/engine/filter_netlink_seam.h"
#include "Service/common/engine/filter_watch.h"
#include "Service/common/engine/genl_device.h"
#include "cross/utils/log.h"
#include "kernel/include/drv_requests.h"
#include "tests/engine/engine_fixture.h"
#include "tests/netlink/intruder.h"

namespace enginetest {
namespace {

template <typename F>
bool waitFor(F done, int ms) {
  for (int i = 0; i < ms / 10 && !done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The bound of every wait here: reached only when something is wrong.
constexpr int kBoundMs = 30000;

// The peer's script with the first request of one code held in the peer's
// thread until the test releases it (at most kBoundMs): the test acts while
// the engine waits for that answer. Released at the latest when it goes.
class FirstRequestHeld {
 public:
  explicit FirstRequestHeld(uint32_t code) : code_(code) {}
  ~FirstRequestHeld() { release(); }
  FirstRequestHeld(const FirstRequestHeld&) = delete;
  FirstRequestHeld& operator=(const FirstRequestHeld&) = delete;

  NetlinkPeer::Script around(NetlinkPeer::Script script) const {
    return [code = code_, state = state_, script](const Request& req) {
      if (req.code == code) {
        std::unique_lock<std::mutex> lock(state->mtx);
        if (!state->reached) {
          state->reached = true;
          state->cv.notify_all();
          state->cv.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return state->released; });
        }
      }
      return script(req);
    };
  }
  // True once the request is held, false when it has not come in timeoutMs.
  bool reached(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(state_->mtx);
    return state_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return state_->reached; });
  }
  void release() const {
    std::lock_guard<std::mutex> lock(state_->mtx);
    state_->released = true;
    state_->cv.notify_all();
  }

 private:
  // Shared with the script, which the peer's thread may still run after
  // the test has let go of this.
  struct State {
    std::mutex mtx;
    std::condition_variable cv;
    bool reached = false, released = false;
  };
  uint32_t code_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class ListenerTest : public EngineTest {
 protected:
  void TearDown() override {
    DriverEventDestroy();
    DriverEvent_PollMs = 333;
    FilterWatch_PeriodMs = watchPeriodBefore;
    EngineTest::TearDown();
  }
  const unsigned watchPeriodBefore = FilterWatch_PeriodMs;
  // The log from here on. A line of the test's own marks the place, which a
  // log cut down meanwhile (once it has grown long) still shows.
  void markLog() { GetLog().WriteToLog(kLogMark); }
  static std::string logSinceMark() {
    const std::string text = LogText();
    const size_t at = text.rfind(kLogMark);
    return at == std::string::npos ? text : text.substr(at);
  }
  static constexpr const char* kLogMark = "listener test starts here";
  // A doorbell from the filter's port.
  void doorbell(uint32_t port) {
    Bytes m(20, 0);
    Put32(m, 0, 20);
    Put16(m, 4, kPeerEventFamily);
    peer.send(port, m);
  }
};

// Doorbells rung while the poller is busy with a tick are all counted by
// the time its next tick looks: that tick, however many it saw, confirms
// once and fetches one code. The first tick (of one doorbell) is held at
// its confirmation until the three are counted, so that no tick can take
// some of them before the others.
TEST_F(ListenerTest, DoorbellsOfOneTickGiveOneConfirmationAndOneCode) {
  Bytes code(8, 0);
  Put32(code, 4, 0);
  filter.set(IOCTL_GETCODE, code);
  filter.set(IOCTL_CONFIRM, Bytes(4, 0));
  FirstRequestHeld confirmation(IOCTL_CONFIRM);
  peer.set_script(confirmation.around(filter.script()));
  SendIRP_ReplyTimeoutMs = kBoundMs;  // the held confirmation is waited for
  FilterWatch_PeriodMs = 0;           // no probe: only the ticks ask the filter
  DriverEvent_PollMs = 100;
  markLog();
  int32_t port = DriverEventCreate();
  ASSERT_EQ(static_cast<uint32_t>(port), EVENT_PORT_BASE | static_cast<uint32_t>(getpid()));
  ASSERT_TRUE(waitFor([&] { return driverevent_child_started.load() && peer.lookups() > 0; }, kBoundMs));
  doorbell(static_cast<uint32_t>(port));
  ASSERT_TRUE(confirmation.reached(kBoundMs)) << "no tick confirmed the first doorbell";
  const unsigned doorbells = 3;
  for (unsigned i = 0; i < doorbells; i++) doorbell(static_cast<uint32_t>(port));
  EXPECT_TRUE(waitFor([&] { return driversocketSIG_handler_dataavailable.load() == doorbells; }, kBoundMs))
      << driversocketSIG_handler_dataavailable.load() << " doorbells counted";
  confirmation.release();
  EXPECT_TRUE(waitFor([&] { return peer.requests(IOCTL_GETCODE) >= 2; }, kBoundMs));
  DriverEventDestroy();  // the poller has ended: what it asked is all there
  const std::string log = logSinceMark();
  EXPECT_EQ(countOf(log, "; ZorVpnEvent\r\n"), 2);  // one line per tick that saw doorbells
  EXPECT_EQ(peer.requests(IOCTL_CONFIRM), 2);
  EXPECT_EQ(peer.requests(IOCTL_GETCODE), 2);
  EXPECT_EQ(driversocketSIG_handler_dataavailable.load(), 0u);
  EXPECT_EQ(countOf(log, "Daemon driver event process was started with pid: " + std::to_string(port)), 1);
  EXPECT_EQ(driverevent_pid.load(), 0);
}

// Datagrams at the listener's port that are not the filter's (another
// user's, a root process's from another port) are no doorbells: nothing is
// confirmed or fetched for them; the filter's next doorbell is.
TEST_F(ListenerTest, DatagramsOfOthersAreNoDoorbells) {
  filter.set(IOCTL_GETCODE, Bytes(8, 0));
  filter.set(IOCTL_CONFIRM, Bytes(4, 0));
  FilterWatch_PeriodMs = 0;
  DriverEvent_PollMs = 50;
  int32_t port = DriverEventCreate();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(waitFor([&] { return driverevent_child_started.load() && peer.lookups() > 0; }, kBoundMs));
  testnl::Intruder other(1001, {"forge", std::to_string(port), "200", std::to_string(kPeerEventFamily)});
  EXPECT_EQ(other.wait(kBoundMs), 0);
  const int rootSock = FilterSeam_OpenSocket({NETLINK_USERSOCK, 0}, 0);
  Bytes bell(20, 0);
  Put32(bell, 0, 20);
  Put16(bell, 4, kPeerEventFamily);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = static_cast<uint32_t>(port);
  sendto(rootSock, bell.data(), bell.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(rootSock);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // ten ticks of the poller
  EXPECT_EQ(peer.requests(IOCTL_CONFIRM), 0) << "another's datagram was taken for a doorbell";
  doorbell(static_cast<uint32_t>(port));
  EXPECT_TRUE(waitFor([&] { return peer.requests(IOCTL_CONFIRM) == 1; }, kBoundMs));
}

TEST_F(ListenerTest, MissingEventFamilyEndsTheListener) {
  FilterSeam_Force({NETLINK_USERSOCK, 0x7BFFFFF0});  // nobody there
  DriverEvent_PollMs = 50;
  markLog();
  ASSERT_GT(DriverEventCreate(), 0);
  ASSERT_TRUE(waitFor([] { return driverevent_child_failed.load(); }, kBoundMs));
  EXPECT_EQ(driverevent_pid.load(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(countOf(logSinceMark(), "ZorNFFilter event creation failed!"), 1);
  DriverEventDestroy();
  EXPECT_EQ(driverevent_pid.load(), 0);
}

// The stand-alone device helpers against the same endpoint.
TEST_F(ListenerTest, DeviceControlCallChecksAndCutsItsReply) {
  utl_drv_ipc_device* dev = utl_drv_ipc_device_open("/tmp/SolvrnVpn");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->familyId, kPeerRequestFamily);
  peer.set_script([](const Request& req) { return ReplyWith(req, Bytes(40, 0x61)); });
  uint8_t in[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  uint8_t out[16] = {};
  uint32_t size = 0;
  int before = peer.total_requests();
  EXPECT_EQ(utl_drv_ipc_device_iocontrol(dev, in, sizeof in, out, &size), 1);
  EXPECT_EQ(peer.total_requests(), before) << "nothing is sent without room for the reply";
  size = sizeof out;
  EXPECT_EQ(utl_drv_ipc_device_iocontrol(dev, in, sizeof in, out, &size), 0);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(out[15], 0x61);
  int timedOut = 0;
  EXPECT_EQ(utl_drv_ipc_event_wait(dev, 60, &timedOut), 0);
  EXPECT_EQ(timedOut, 1);
  EXPECT_EQ(utl_drv_ipc_device_close(dev), 0);
  EXPECT_EQ(utl_drv_ipc_device_close(nullptr), 1);
}

}  // namespace
}  // namespace enginetest
