// netlink_intruder (netlink_intruder.cpp) run as a child of a test, under
// another user's id: its standard output goes to a file of the test's, and
// it is ended (SIGKILL) and reaped when the object goes. The test target
// defines ZOR_NETLINK_INTRUDER, the program's path.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/spawn.h"

namespace testnl {

class Intruder {
 public:
  Intruder(uid_t uid, const std::vector<std::string>& args) {
    char path[] = "/tmp/zor-intruder.XXXXXX";
    const int fd = mkstemp(path);
    out_ = path;
    std::vector<std::string> argv = {ZOR_NETLINK_INTRUDER};
    argv.insert(argv.end(), args.begin(), args.end());
    if (fd >= 0) pid_ = SpawnChild(AsUser(uid, argv), ChildIo{{{fd, STDOUT_FILENO}}, ""});
    if (fd >= 0) close(fd);
  }
  ~Intruder() {
    EndChild(pid_, SIGKILL);
    unlink(out_.c_str());
  }
  Intruder(const Intruder&) = delete;
  Intruder& operator=(const Intruder&) = delete;

  // Its exit status once it ends within timeoutMs (-1: it did not).
  int wait(int timeoutMs) { return WaitChild(pid_, timeoutMs); }
  std::string output() const {
    std::ifstream in(out_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // True once its output holds `text` (at most timeoutMs).
  bool says(const std::string& text, int timeoutMs) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (output().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

}  // namespace testnl
