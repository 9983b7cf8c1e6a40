#pragma once
// A test whose change lasts for the rest of its process (a stop that is
// for good) runs in a process of its own: it starts this program again
// with itself as the only test, and that run's outcome is its own. Use:
//   TEST_F(Suite, Name) {
//     if (!InProcessOfItsOwn()) return;
//     ...
//   }
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/common/spawn.h"
#include "tests/common/test_dir.h"

// The environment variable that names the test a process runs on its own.
inline constexpr char kOwnProcessVariable[] = "ZOR_OWN_PROCESS_TEST";

// The current test's full name, as --gtest_filter takes it.
inline std::string CurrentTestName() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(test->test_suite_name()) + "." + test->name();
}

// True in the test's own process, where the test goes on. Elsewhere the
// test runs there (bounded by timeoutMs), its failure is reported with that
// run's output, and the answer is false.
inline bool InProcessOfItsOwn(int timeoutMs = 120000) {
  const std::string name = CurrentTestName();
  const char* own = getenv(kOwnProcessVariable);
  if (own != nullptr && name == own) return true;

  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot find this program to run " << name << " on its own";
    return false;
  }
  self[n] = '\0';
  // The parent's gtest settings (filter, shuffle, repeat, output file) are
  // not the child's: it runs this one test once.
  std::vector<std::string> env = {std::string(kOwnProcessVariable) + "=" + name};
  for (char** e = environ; *e != nullptr; e++) {
    if (strncmp(*e, "GTEST_", 6) != 0 && strncmp(*e, kOwnProcessVariable, strlen(kOwnProcessVariable)) != 0)
      env.push_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  TestDir dir("zor-own-process");
  const std::string output = dir.file("output");
  std::vector<std::string> argv = AsUser(0, {self, "--gtest_filter=" + name});
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << name << " in a process of its own: " << strerror(rc);
    return false;
  }
  int status = WaitChild(pid, timeoutMs);
  if (status < 0) status = EndChild(pid, SIGKILL);
  const std::string text = readWholeFile(output);
  if (status != 0) {
    ADD_FAILURE() << name << " in a process of its own ended with status " << status << ":\n" << text;
  } else if (text.find("[  SKIPPED ] 1 test") != std::string::npos) {
    [&] { GTEST_SKIP() << name << " was skipped in its own process:\n" << text; }();
  }
  return false;
}
