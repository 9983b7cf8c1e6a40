// solvarin-cli: a client program of the daemon for people, tests and the demo.
//
//   solvarin-cli [options] ACTION [ARGS...]   one action, then exit
//   solvarin-cli [options] -                  actions read line by line from stdin
//   solvarin-cli [connect options] up         connect, then own the tunnel in the background
//   solvarin-cli down                         end what `up` brought up
//
// Output, one line each: "registered id=N", "reply ...", "push ...",
// "  = WORDS" after a reply or push (its meaning), "connecting: ..." (the
// stages of a connect), "tunnel down: REASON", "answered ...", "push socket
// closed"; on standard error "error: ...", "note: ...", "interrupted" and
// the usage. The exit status is in exit_codes.h.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tools/solvarin-cli/actions.h"
#include "tools/solvarin-cli/background_owner.h"
#include "tools/solvarin-cli/cli_options.h"
#include "tools/solvarin-cli/client_session.h"
#include "tools/solvarin-cli/exit_codes.h"
#include "tools/solvarin-cli/output.h"
#include "tools/solvarin-cli/signal_watch.h"

namespace {

std::vector<std::string> split(const std::string& line) {
  std::istringstream in(line);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// The actions of standard input, one a line, until its end or "quit": the
// status of the last action (blank lines and "quit" are none).
int runScript(ClientSession* session, const Options& opt) {
  int code = kExitOk;
  std::string line;
  while (std::getline(std::cin, line)) {
    ActionResult r = RunAction(split(line), session, opt);
    if (r.counts) code = r.exitCode;
    if (r.stop) break;
  }
  return code;
}

int runOneAction(ClientSession* session, const Options& opt, const ActionSpec& action) {
  int code = RunAction(opt.action, session, opt).exitCode;
  if (code == kExitOk && action.note != nullptr) SayNote(action.note);
  return code;
}

int run(int argc, char** argv) {
  BlockStopSignals();
  static Options opt;  // read by the push thread until the process ends
  std::string error;
  switch (ParseOptions(argc, argv, &opt, &error)) {
    case ParseOutcome::kHelp: fputs(CliUsage().c_str(), stdout); return kExitOk;
    case ParseOutcome::kVersion: printf("solvarin-cli %s\n", ZOR_VERSION); return kExitOk;
    case ParseOutcome::kBadValue:  // its one line says what the option takes
      fprintf(stderr, "solvarin-cli: %s\n", error.c_str());
      return kExitUsage;
    case ParseOutcome::kBad:
      if (!error.empty()) fprintf(stderr, "solvarin-cli: %s\n", error.c_str());
      fputs("solvarin-cli --help tells the options and actions\n", stderr);
      return kExitUsage;
    case ParseOutcome::kRun: break;
  }
  const bool script = opt.action[0] == "-";
  const ActionSpec* action = script ? nullptr : FindAction(opt.action[0]);  // checked by ParseOptions
  if (action != nullptr && action->alone != nullptr) return action->alone(opt);
  // For scripts the JSON object alone goes to the output.
  bool quiet = action != nullptr && action->quietWithIt && opt.action.size() > 1;
  ClientConnection conn;
  int code = RegisterClient(&conn, opt.kind, &error);
  if (code != kExitOk) {
    SayError("error: " + error);
    return code;
  }
  static ClientSession session(conn, opt.answers);
  if (!quiet) {
    Say("registered id=" + std::to_string(conn.id));
    session.StartPushReader();
  }
  WatchStopSignals(&session, [] {
    SayError("interrupted");
    _exit(kExitInterrupted);
  });
  return script ? runScript(&session, opt) : runOneAction(&session, opt, *action);
}

}  // namespace

// Whatever goes wrong ends in a line and an exit status, never in an abort.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "solvarin-cli: error: %s\n", e.what());
  } catch (...) {
    fputs("solvarin-cli: error: an unexpected failure\n", stderr);
  }
  return kExitRefused;
}
