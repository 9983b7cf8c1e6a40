/*
 * Helpers for the engine tests. FramedFilter keeps reply areas by request code under a mutex,
 * because the peer's thread reads them through script() while a test body changes them. SetUp
 * saves the state it changes, drops any old channel socket and points the seam at the peer;
 * TearDown stops the peer before restoring anything.
 */
#include "tests/engine/engine_fixture.h"

#include <linux/netlink.h>
#include <unistd.h>

#include "Service/common/engine/drv_channel.h"
#include "Service/common/engine/engine_state.h"
#include "Service/common/engine/filter_netlink_seam.h"
#include "tests/service/service_env.h"

namespace enginetest {

void FramedFilter::set(uint32_t code, Bytes area) {
  std::lock_guard<std::mutex> lock(mtx);
  areas[code] = std::move(area);
}

void FramedFilter::erase(uint32_t code) {
  std::lock_guard<std::mutex> lock(mtx);
  areas.erase(code);
}

NetlinkPeer::Script FramedFilter::script() {
  return [this](const Request& req) -> std::optional<Bytes> {
    std::lock_guard<std::mutex> lock(mtx);
    auto it = areas.find(req.code);
    // A code with no area gets no reply, so its request waits out the time-out.
    if (it == areas.end()) return std::nullopt;
    return ReplyWith(req, it->second);
  };
}

void EngineTest::SetUp() {
  handlersBefore = IPC_ServiceHandlers();
  hooksBefore = Engine_Hooks();
  replyTimeoutBefore = SendIRP_ReplyTimeoutMs;
  // Closing a socket left by an earlier test makes the next request open a fresh one toward this
  // test's peer.
  if (ZorVpnNLSK >= 0) close(ZorVpnNLSK);
  ZorVpnNLSK = -1;
  ZorVpnNLSK_fID = -1;
  SendIRP_ReplyTimeoutMs = 300;
  DRV_FilterGone = DRV_FilterSilent = false;
  FilterSeam_Force({NETLINK_USERSOCK, peer.port()});
  EngineState_Reset();
  peer.set_script(filter.script());
}

void EngineTest::TearDown() {
  // The peer stops first, so no script runs while state is being put back.
  peer.stop();
  if (ZorVpnNLSK >= 0) close(ZorVpnNLSK);
  ZorVpnNLSK = -1;
  SendIRP_ReplyTimeoutMs = replyTimeoutBefore;
  DRV_FilterGone = DRV_FilterSilent = false;
  Engine_SetHooks(hooksBefore);
  IPC_SetServiceHandlers(handlersBefore);
}

std::string LogText() { return ServiceLogText(); }

}  // namespace enginetest
