#include "tests/service/service_env.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "cross/utils/execution_dir.h"
#include "cross/utils/log.h"
#include "tests/common/test_dir.h"

namespace {

class ServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir = std::make_unique<TestDir>();
    snprintf(installDir, sizeof installDir, "%s", dir->path().c_str());
    GetLog().CreateLogFile(ServiceLogPath().c_str());
  }
  // Logging stops first: reader threads of the IPC server may still write.
  void TearDown() override {
    GetLog().LogEnable(0);
    dir.reset();
  }
  std::unique_ptr<TestDir> dir;
};

ServiceEnvironment* const g_env =
    static_cast<ServiceEnvironment*>(::testing::AddGlobalTestEnvironment(new ServiceEnvironment));

// Every test starts without stored settings: what an earlier one stored in
// the registry file (a switch, a count) is not there for the next.
class FreshRegistry : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    unlink((std::string(installDir) + "/registry").c_str());
  }
};

const bool g_freshRegistry = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshRegistry);
  return true;
}();

}  // namespace

std::string ServiceLogPath() { return g_env->dir->file("SrvLog.csv"); }

std::string ServiceLogText() { return readWholeFile(ServiceLogPath()); }
