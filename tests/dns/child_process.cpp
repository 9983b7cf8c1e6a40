/*
 * Test helpers for a logged child process and for shell commands. A child runs under setpriv so it
 * dies with this process, and its pid is kept until a wait reaps it; after that, running() and
 * stop() see no child. The shell helpers run sh -c, poll a command for expected output, pick
 * per-process network-namespace names and quote text for the shell.
 */
#include "tests/dns/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cross/utils/process_runner.h"

extern char** environ;

bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& logPath) {
  // setpriv --pdeathsig SIGKILL kills the child if this process dies, and posix_spawnp finds
  // setpriv on PATH.
  std::vector<const char*> args = {"setpriv", "--pdeathsig", "SIGKILL", "--"};
  for (const std::string& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output is appended to logPath, standard error shares that descriptor, and standard input reads
  // /dev/null.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, const_cast<char* const*>(args.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  // After a failed spawn pid_ is 0, so running() is false and stop() does nothing.
  if (rc != 0) pid_ = 0;
  return rc == 0;
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t got = waitpid(pid_, &status, WNOHANG);
  // Reaped now, or no child of ours any more: the pid is forgotten, it may
  // be another process's from here on.
  if (got == pid_ || (got < 0 && errno == ECHILD)) {
    pid_ = 0;
    return false;
  }
  // A result of 0 for a live child, or any error other than ECHILD, counts as still running and
  // keeps the pid.
  return true;
}

void ChildProcess::stop(int sig) {
  if (!running()) return;
  kill(pid_, sig);
  // The child gets about 10 s, as 100 polls of 100 ms, and each poll may reap it; only then come
  // SIGKILL and a blocking wait.
  for (int i = 0; i < 100 && running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!running()) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = 0;
}

int Shell(const std::string& command, std::string* out) {
  ProcessResult r = RunProcess({"sh", "-c", command}, std::nullopt, 60000, true);
  if (out != nullptr) *out = r.out + r.err;
  return r.exitCode;
}

namespace {

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  // For " ab " b is 1 and e is 2, so the two characters "ab" are taken; an all-blank text gives an
  // empty string.
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

bool WaitForOutput(const std::string& command, const std::string& expected, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The loop is do-while, so the command runs at least once even with a zero or negative timeout;
  // only trimmed stdout is compared, and stderr is ignored.
  do {
    ProcessResult r = RunProcess({"sh", "-c", command}, std::nullopt, 10000, true);
    if (trimmed(r.out) == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::string FreshNetnsName(const std::string& prefix) {
  std::string names;
  Shell("ip netns list | cut -d' ' -f1", &names);
  size_t at = 0;
  for (size_t end; (end = names.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string name = names.substr(at, end - at);
    if (name.rfind(prefix, 0) != 0) continue;
    // atol stops at the x, so prefix "dt" and name "dt4242x0" give owner 4242.
    pid_t owner = static_cast<pid_t>(atol(name.c_str() + prefix.size()));
    // Only a namespace whose owner pid is gone (ESRCH) is emptied and deleted; this process, a
    // live owner or any other kill error keeps it.
    if (owner <= 0 || owner == getpid() || kill(owner, 0) == 0 || errno != ESRCH) continue;
    Shell("ip netns pids " + name + " | xargs -r kill -9; ip netns del " + name);
  }
  static int counter = 0;
  return prefix + std::to_string(getpid()) + "x" + std::to_string(counter++);
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  // Each quote becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
