#include "Service/common/core/client_commands.h"
#include "Service/common/core/connect_requests.h"
#include "tools/solvarin-cli/background_owner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/solvarin-cli/actions.h"
#include "tools/solvarin-cli/client_session.h"
#include "tools/solvarin-cli/exit_codes.h"
#include "tools/solvarin-cli/output.h"
#include "tools/solvarin-cli/owner_channel.h"
#include "tools/solvarin-cli/reply_words.h"
#include "tools/solvarin-cli/signal_watch.h"

namespace {

const char kDownReason[] = "solvarin-cli down";
const char kSignalReason[] = "solvarin-cli up stopped";
// While a `down` waits for the connect it stopped, the interrupt goes again
// this often: one that reached the daemon before its attempt began is lost.
const int kInterruptAgainMs = 1000;
// Until the connect is over and the tunnel owned, the tunnel's end is the
// connecting thread's to handle; the channel looks at it this often then.
const int kOwnedYetMs = 100;

std::string joined(const std::vector<std::string>& words, size_t from) {
  std::string text;
  for (size_t i = from; i < words.size(); i++) text += (text.empty() ? "" : " ") + words[i];
  return text;
}

std::string ownerName() { return "solvarin-cli up (pid " + std::to_string(getpid()) + ")"; }

// What the owner channel's thread and the connecting thread share: whether
// the connect still runs, the `down` requests that came meanwhile (answered
// once it has ended), and whether the tunnel is owned in the background.
struct ConnectPhase {
  std::mutex lock;
  bool connecting = true;
  std::vector<int> downs;  // their connections
  std::string reason;      // the first one's
  bool owned = false;      // from now on the tunnel's end ends the process here
};
ConnectPhase g_phase;

bool connecting() {
  std::lock_guard<std::mutex> lock(g_phase.lock);
  return g_phase.connecting;
}

// The owner's answer to "info": who it is, the state, whether its connect
// still runs, and the gateway and group of the connect data it sent (the
// options' or the profile file's).
std::vector<std::string> info(ClientSession* session, const Options& opt) {
  bool attempt = connecting();
  auto reply = session->Ask(1);
  ProfileConnectData data = ConnectData(opt);
  return {"pid " + std::to_string(getpid()),
          "client " + std::to_string(session->id()),
          "state " + std::to_string(reply ? reply->result : 0),
          "connecting " + std::string(attempt ? "1" : "0"),
          "gateway " + (data.gatewayIp != 0 ? DottedAddress(data.gatewayIp) : ""),
          "group " + TunnelGroupText(data)};
}

void interrupt(ClientSession* session) { session->Ask(IPC_CMD_INTERRUPT_CONNECT); }

// "down [REASON]": while the connect runs, the attempt is told to stop and
// the answer waits for its end (stopAfterDown); after it, a disconnect.
void down(ClientSession* session, int fd, const std::string& request) {
  std::string reason = request.size() > 5 ? request.substr(5) : kDownReason;
  bool deferred = false;
  {
    std::lock_guard<std::mutex> lock(g_phase.lock);
    if (g_phase.connecting) {
      if (g_phase.downs.empty()) g_phase.reason = reason;
      g_phase.downs.push_back(fd);
      deferred = true;
    }
  }
  if (deferred) {
    Say("connecting: solvarin-cli down asked to stop; cancelling the attempt");
    interrupt(session);
    return;
  }
  std::vector<std::string> lines = {"down: " + ownerName() + " disconnects"};
  int code = DisconnectAction(session, IPC_CMD_DISCONNECT, reason, &lines);
  OwnerChannelAnswer(fd, lines, code);
}

// Serves the owner channel from before the connect until the tunnel ends (a
// byte on downFd).
void serveOwner(ClientSession* session, const Options& opt, int listenFd, int downFd) {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {downFd, POLLIN, 0}};
    bool stopping = false, owned = false;
    {
      std::lock_guard<std::mutex> lock(g_phase.lock);
      stopping = g_phase.connecting && !g_phase.downs.empty();
      owned = g_phase.owned;
    }
    int ready = poll(fds, owned ? 2 : 1, stopping ? kInterruptAgainMs : owned ? -1 : kOwnedYetMs);
    if (ready == 0 && stopping) interrupt(session);
    if (ready <= 0) continue;
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    std::string request;
    int fd = OwnerChannelNext(listenFd, &request);
    if (fd < 0) continue;
    if (request == "info") {
      OwnerChannelAnswer(fd, info(session, opt), kExitOk);
    } else if (request == "down" || request.rfind("down ", 0) == 0) {
      down(session, fd, request);
    } else {
      OwnerChannelAnswer(fd, {"error: unknown request " + request}, kExitUsage);
    }
  }
  Say("solvarin-cli up ends");
  _exit(kExitOk);
}

// The connect has ended while `down` asked to stop it: nothing stays
// connected (a connect that succeeded all the same is disconnected), each
// `down` gets the outcome, and `up` ends with the connect's own status
// (interrupted when it had connected).
int stopAfterDown(ClientSession* session, int code, const std::vector<std::string>& connectLines,
                  const std::vector<int>& downs, const std::string& reason) {
  std::vector<std::string> lines = {"down: " + ownerName() + " stopped its connect attempt"};
  // The connect's failure is up's to tell, not down's.
  std::copy_if(connectLines.begin(), connectLines.end(), std::back_inserter(lines),
               [](const std::string& line) { return line.rfind("error: ", 0) != 0; });
  int downCode = kExitOk;
  if (code == kExitOk) {
    Say("up: solvarin-cli down asked to stop before the connect ended: disconnecting");
    downCode = DisconnectAction(session, IPC_CMD_DISCONNECT, reason, &lines);
    code = kExitInterrupted;
  }
  for (int fd : downs) OwnerChannelAnswer(fd, lines, downCode);
  return code;
}

// The child of `up`: connects with its output on the pipe to the parent,
// serving the owner channel all along, tells the parent the connect's exit
// status, then owns the tunnel.
[[noreturn]] void owner(const Options& opt, int listenFd, int statusFd, int keptErr) {
  ClientConnection conn;
  std::string error;
  int code = RegisterClient(&conn, opt.kind, &error);
  auto finish = [statusFd](int c) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (write(statusFd, &byte, 1) != 1) c = kExitRefused;
    return c;
  };
  if (code != kExitOk) {
    SayError("error: " + error);
    _exit(finish(code));
  }
  Say("registered id=" + std::to_string(conn.id));
  static ClientSession session(conn, opt.answers);
  int down[2];
  if (pipe2(down, O_CLOEXEC) != 0) _exit(finish(kExitRefused));
  int downWrite = down[1];
  session.OnTunnelDown([downWrite](const std::string&) {
    char byte = 0;
    if (write(downWrite, &byte, 1) != 1) _exit(kExitOk);
  });
  session.StartPushReader();
  WatchStopSignals(&session, [] {
    DisconnectAction(&session, IPC_CMD_DISCONNECT, kSignalReason);
    _exit(kExitOk);
  });
  std::thread channel(serveOwner, &session, std::cref(opt), listenFd, down[0]);
  std::vector<std::string> connectLines;
  code = ConnectAction(&session, opt, IPC_CMD_CONNECT, 0, &connectLines);
  std::vector<int> downs;
  std::string reason;
  {
    std::lock_guard<std::mutex> lock(g_phase.lock);
    g_phase.connecting = false;
    downs.swap(g_phase.downs);
    reason = g_phase.reason;
  }
  if (!downs.empty()) _exit(finish(stopAfterDown(&session, code, connectLines, downs, reason)));
  if (code != kExitOk) _exit(finish(code));
  SayNote("up: solvarin-cli (pid " + std::to_string(getpid()) + ") owns the tunnel in the background and logs to syslog" +
          (keptErr >= 0 ? " and to this standard error" : "") + "; 'solvarin-cli down' takes it down");
  finish(code);
  close(statusFd);
  {
    std::lock_guard<std::mutex> lock(g_phase.lock);
    g_phase.owned = true;
  }
  signal(SIGPIPE, SIG_IGN);  // a kept standard error whose reader went
  SayInBackground(keptErr);
  if (chdir("/") != 0) SayError("error: cannot leave the working directory");
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  channel.join();  // it ends the process with the tunnel
  _exit(kExitOk);
}

// Copies what fd holds now to the stream; false once the writer has closed it.
bool drain(int fd, FILE* to) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 && errno == EAGAIN;
    fwrite(buf, 1, static_cast<size_t>(n), to);
    fflush(to);
  }
}

// Copies the child's standard output and error to this process's own until
// it is connected or has failed; Ctrl-C here cancels its attempt. Its exit
// status.
int relay(pid_t child, int outFd, int errFd, int statusFd) {
  int sigFd = signalfd(-1, &StopSignals(), SFD_CLOEXEC);
  fcntl(outFd, F_SETFL, O_NONBLOCK);
  fcntl(errFd, F_SETFL, O_NONBLOCK);
  for (bool out = true, err = true; out || err;) {
    pollfd fds[3] = {{out ? outFd : -1, POLLIN, 0}, {err ? errFd : -1, POLLIN, 0}, {sigFd, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents != 0) {
      signalfd_siginfo si;
      if (read(sigFd, &si, sizeof si) > 0) kill(child, SIGINT);
    }
    // Standard output first: a line the child wrote there before one on
    // standard error stays before it.
    if (fds[0].revents != 0) out = drain(outFd, stdout);
    if (fds[1].revents != 0) err = drain(errFd, stderr);
  }
  unsigned char code = 0;
  if (read(statusFd, &code, 1) == 1) {
    // A child that did not connect ends right after telling: waited for, so
    // that its lock is free for the next `up` once this one has returned.
    if (code != kExitOk) waitpid(child, nullptr, 0);
    return code;
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : kExitInterrupted;
}

// No `up` of this user answers `down`: what holds the tunnel, as far as the
// daemon tells this user, so that the advice fits. A plain disconnect is
// refused for every client but the owner: its reply tells whether a tunnel
// of another client is up, and it changes nothing then.
int downWithoutUp(const std::string& reason) {
  const std::string noUp = "error: no solvarin-cli up of this user runs";
  ClientConnection conn;
  std::string error;
  int code = RegisterClient(&conn, 0, &error);
  if (code != kExitOk) {
    SayError(noUp + "; " + error);
    return code;
  }
  ClientSession session(conn, PushAnswers{});
  if (session.TunnelOfAnotherUser()) {
    SayError(noUp + "; " + AnotherUsersTunnelWords());
    return kExitRefused;
  }
  auto state = session.Ask(1);
  if (state && state->value1 == IPC_STATE_ATTEMPT_RUNNING) {
    SayError(noUp + "; a connect attempt of another client runs (" + ConnectingWords(state->result) + ")");
    return kExitRefused;
  }
  auto msg = session.NewMessage(IPC_CMD_DISCONNECT);
  memcpy(msg->payload, reason.data(), std::min<size_t>(reason.size(), IPC_PAYLOAD_SIZE - 1));
  if (!session.ConnectionRequest(msg.get())) {
    SayError(noUp + "; the daemon closed the connection");
    return kExitNoDaemon;
  }
  SayError(msg->result == CS_CONNECT ? noUp + "; " + kOwnOtherClientsTunnel : noUp + ", and no tunnel is up");
  return kExitRefused;
}

}  // namespace

int RunUp(const Options& opt) {
  std::string error;
  int listenFd = OwnerChannelListen(&error);
  if (listenFd < 0) {
    std::vector<std::string> lines;
    int code = 0;
    if (errno == EADDRINUSE && OwnerChannelAsk("info", &lines, &code)) {
      SayError("error: this user's solvarin-cli up (pid " + OwnerChannelValue(lines, "pid") +
               ") owns a tunnel already; 'solvarin-cli down' first");
    } else {
      SayError("error: " + error);
    }
    return kExitRefused;
  }
  int out[2], err[2], status[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(status, O_CLOEXEC) != 0) {
    SayError(std::string("error: ") + strerror(errno));
    return kExitRefused;
  }
  int keptErr = StandardErrorToKeep();
  fflush(stdout);
  pid_t child = fork();
  if (child < 0) {
    SayError(std::string("error: cannot start the background owner: ") + strerror(errno));
    return kExitRefused;
  }
  if (child == 0) {
    // A session of its own: the terminal's signals and hang-up stay with
    // the parent, which passes Ctrl-C on while the connect runs. Its
    // standard output and error reach the parent's through pipes, which the
    // parent reads until the connect has ended.
    setsid();
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(null, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    for (int fd : {out[0], out[1], err[0], err[1], status[0]}) close(fd);
    owner(opt, listenFd, status[1], keptErr);
  }
  if (keptErr >= 0) close(keptErr);
  close(listenFd);
  close(out[1]);
  close(err[1]);
  close(status[1]);
  return relay(child, out[0], err[0], status[0]);
}

int RunDown(const std::vector<std::string>& words) {
  std::vector<std::string> lines;
  int code = kExitRefused;
  std::string reason = joined(words, 1);
  if (!OwnerChannelAsk(reason.empty() ? "down" : "down " + reason, &lines, &code)) {
    return downWithoutUp(reason.empty() ? kDownReason : reason);
  }
  for (const std::string& line : lines) SayLine(line);
  return code;
}
