#include "tests/service/service_env.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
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

// Where the log stood when the running test began.
size_t g_testLogStart = 0;

// Every test starts without stored settings (what an earlier one stored in
// the registry file, a switch or a count, is not there for the next) and
// reads only its own part of the log.
class FreshStart : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    unlink((std::string(installDir) + "/registry").c_str());
    std::error_code ec;
    uintmax_t size = std::filesystem::file_size(ServiceLogPath(), ec);
    g_testLogStart = ec ? 0 : static_cast<size_t>(size);
  }
};

const bool g_freshStart = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshStart);
  return true;
}();

}  // namespace

std::string ServiceLogPath() { return g_env->dir->file("SrvLog.csv"); }

std::string ServiceLogText() {
  std::string text = readWholeFile(ServiceLogPath());
  // The log is cut down when it grows too long: then it is all there is.
  return text.size() >= g_testLogStart ? text.substr(g_testLogStart) : text;
}
