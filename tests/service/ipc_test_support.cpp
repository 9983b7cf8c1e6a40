/*
 * Builds a private test setting for the IPC server and runs the command-line client against it.
 * The first StartPrivateIpcServer call moves this process into its own mount namespace, lays a
 * tmpfs over the resolved run directory, copies the client there, installs recording handlers and
 * starts the server. The handlers append to one shared Recording under its mutex, and
 * ClearRecording empties it between tests. ClientProcess starts the copied client as a given uid
 * over pipes, and its expect calls all read through one buffer of partial output.
 */
#include "tests/service/ipc_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "cross/utils/ipc_server.h"
#include "cross/utils/service_hooks.h"

namespace {

const char kCliDir[] = "/zor-test-cli";

std::string runParent() {
  char real[PATH_MAX];
  // The mount and PrivateCliPath both use the resolved directory; if it cannot be resolved, the
  // literal path is used.
  if (realpath("/var/run", real) == nullptr) return "/var/run";
  return real;
}

void echoRequest(ServicePipeMessage_t* msg) {
  {
    std::lock_guard<std::mutex> lock(recording().mtx);
    recording().requesters.push_back(msg->clientN);
  }
  // Request answers are 1000 + code and connection answers are 2000 + code, so code 5 gives 1005
  // or 2005 and tests can tell which path answered.
  msg->result = 1000 + msg->code;
}

void echoConnectRequest(ServicePipeMessage_t* msg) { msg->result = 2000 + msg->code; }

int recordDisconnect(const char* reason, int fromUser, const char*, int) {
  g_TunnelOwnerClientN = -1;
  std::lock_guard<std::mutex> lock(recording().mtx);
  // Stored as "reason|fromUser", e.g. reason "timeout" from user 1 becomes "timeout|1".
  recording().disconnects.push_back(std::string(reason) + "|" + std::to_string(fromUser));
  return 0;
}

void recordRestore(const char* reason) {
  std::lock_guard<std::mutex> lock(recording().mtx);
  recording().restores.push_back(reason);
}

bool enterPrivateRunDir(std::string* reason) {
  if (geteuid() != 0) {
    *reason = "needs root for a private mount namespace";
    return false;
  }
  std::string parent = runParent();
  // Marking every mount private after unshare keeps the tmpfs from spreading back to the host's
  // namespace; it hides the real directory only for this process.
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", parent.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    *reason = std::string("private mount namespace: ") + strerror(errno);
    return false;
  }
  std::string dir = parent + kCliDir;
  mkdir(dir.c_str(), 0755);
  // Throws if the file already exists; the fresh tmpfs and the once-only caller keep that from
  // happening.
  std::filesystem::copy_file(ZOR_CLI_PATH, PrivateCliPath());
  chmod(PrivateCliPath().c_str(), 0755);
  return true;
}

}  // namespace

std::string PrivateCliPath() { return runParent() + kCliDir + "/solvarin-cli"; }

// Never destroyed: the server's threads may still record while the test exits.
Recording& recording() {
  static Recording* r = new Recording();
  return *r;
}

void ClearRecording() {
  std::lock_guard<std::mutex> lock(recording().mtx);
  recording().requesters.clear();
  recording().disconnects.clear();
  recording().restores.clear();
}

bool StartPrivateIpcServer(std::string* reason) {
  static std::once_flag once;
  static bool started = false;
  static std::string why;
  // The first attempt's result and reason are cached; a failure is never retried in the same
  // process.
  std::call_once(once, [] {
    if (!enterPrivateRunDir(&why)) return;
    IPC_SetServiceHandlers({echoRequest, echoConnectRequest, recordDisconnect, recordRestore});
    // With umask 0, files the server creates keep the modes it asks for; the test's own mask is
    // put back right after.
    mode_t old = umask(0);
    StartConnections();
    umask(old);
    // Success is judged only by the socket path existing once StartConnections returns.
    started = access(IPC_CONNECTION_SOCKET, F_OK) == 0;
    if (!started) why = "the IPC server did not start";
  });
  *reason = why;
  return started;
}

ServiceHandlers AnswerWith(void (*request)(ServicePipeMessage_t*), void (*connection)(ServicePipeMessage_t*)) {
  // No-op disconnect and restore handlers stop recording while the test's answers are in place.
  return IPC_SetServiceHandlers({request, connection, [](const char*, int, const char*, int) { return 0; },
                                 [](const char*) {}});
}

std::string UserRuntimeDirectory(uid_t uid) {
  std::string dir = "/var/run/zor-test-runtime-" + std::to_string(uid);
  mkdir(dir.c_str(), 0700);
  // An existing directory is reused because mkdir's failure is ignored; only a failed chown gives
  // "", and then XDG_RUNTIME_DIR is left unchanged.
  if (chown(dir.c_str(), uid, uid) != 0) return "";
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  return dir;
}

bool Eventually(const std::function<bool()>& cond, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // cond is checked before the deadline, so a condition that is already true wins even with ms =
  // 0.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

ClientProcess::ClientProcess(uid_t uid, const std::vector<std::string>& options, bool script,
                             const std::string& errLog) {
  int toChild[2], fromChild[2];
  // On any pipe failure, child, in and out stay -1, which kill and the destructor treat as nothing
  // to clean up.
  if (pipe2(toChild, O_CLOEXEC) != 0) return;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return;
  }
  std::vector<std::string> args = {PrivateCliPath()};
  args.insert(args.end(), options.begin(), options.end());
  if (script) args.push_back("-");
  // Both of its streams, as a user at a terminal reads them, unless its
  // errors go to a file of their own.
  ChildIo io{{{toChild[0], 0}, {fromChild[1], 1}}, errLog};
  if (errLog.empty()) io.dups.push_back({fromChild[1], 2});
  child = SpawnChild(AsUser(uid, args), io);
  // The parent must drop its copy of the child's write end, or read would never see end of file
  // after the child exits.
  close(toChild[0]);
  close(fromChild[1]);
  in = toChild[1];
  out = fromChild[0];
}

ClientProcess::~ClientProcess() {
  kill();
  if (in >= 0) close(in);
  if (out >= 0) close(out);
}

void ClientProcess::send(const std::string& line) {
  std::string text = line + "\n";
  if (write(in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return;
}

bool ClientProcess::readLine(std::string* line, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Lines already buffered are returned without polling, so several lines read in one chunk are
    // handed out one by one.
    size_t end = pending.find('\n');
    if (end != std::string::npos) {
      *line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out, POLLIN, 0};
    // A timeout or interrupted poll loops back and recomputes the time left.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out, buf, sizeof buf);
    // On end of file or error, any partial line stays in pending.
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
}

std::string ClientProcess::expect(const std::string& prefix, int timeoutMs) {
  return expectOneOf({prefix}, timeoutMs);
}

std::string ClientProcess::expectOneOf(const std::vector<std::string>& prefixes, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readLine(&line, static_cast<int>(left.count()))) return "";
    for (const std::string& prefix : prefixes) {
      // This is a starts-with test; lines that do not match are used up and lost.
      if (line.rfind(prefix, 0) == 0) return line;
    }
  }
}

int ClientProcess::registeredId(int timeoutMs) {
  std::string line = expect("registered id=", timeoutMs);
  // "registered id=7" gives 7; stoi throws if the rest is not a number.
  return line.empty() ? -1 : std::stoi(line.substr(strlen("registered id=")));
}

void ClientProcess::kill() {
  if (child <= 0) return;
  EndChild(child, SIGKILL);
  child = -1;
}

int ClientProcess::waitExit(int timeoutMs) {
  int status = WaitChild(child, timeoutMs);
  // After a timeout, child is kept so the destructor can still kill it.
  if (status >= 0) child = -1;
  return status;
}
