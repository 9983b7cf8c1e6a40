// The engine's tests against a scripted filter endpoint: a fresh request
// channel pointed at the peer, engine state back to its start values, and
// a script that answers framed requests by code.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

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

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  FramedFilter filter;  // before the peer: its thread answers from it until the peer is gone
  NetlinkPeer peer;
};

// The daemon log so far (tests/service/service_env.h).
std::string LogText();

}  // namespace enginetest
