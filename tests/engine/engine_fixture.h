// The engine's tests against a scripted filter endpoint: a fresh request
// channel pointed at the peer, engine state back to its start values, and
// a script that answers framed requests by code.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "Service/common/engine/engine_hooks.h"
#include "cross/utils/service_hooks.h"
#include "tests/engine/netlink_peer.h"

namespace enginetest {

// Replies by request code: a data area, or no answer for codes not listed.
// Test bodies change the areas while the peer's thread answers from them.
class FramedFilter {
 public:
  void set(uint32_t code, Bytes area);
  void erase(uint32_t code);
  NetlinkPeer::Script script();

 private:
  std::mutex mtx;
  std::map<uint32_t, Bytes> areas;
};

// What a test changes of the engine's process-wide state is put back at
// its end: the IPC server's handlers, the engine's hooks, the channel's
// time-out and its mark of a filter gone; the peer answers no more once the
// test's TearDown has run, so the members its scripts use may go.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  FramedFilter filter;  // before the peer: its thread answers from it until the peer is gone
  NetlinkPeer peer;

 private:
  ServiceHandlers handlersBefore{};
  EngineHooks hooksBefore{};
  unsigned replyTimeoutBefore = 0;
};

// The daemon log so far (tests/service/service_env.h).
std::string LogText();

}  // namespace enginetest
