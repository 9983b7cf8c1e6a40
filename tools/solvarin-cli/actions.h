#pragma once
// The actions of solvarin-cli, one row each in one table that the usage,
// the check of an action's words and the dispatch all read: each sends its
// request, prints the reply and its meaning in words, and gives the exit
// status it leads to.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/solvarin-cli/cli_options.h"
#include "tools/solvarin-cli/client_session.h"

struct ActionResult {
  int exitCode;
  bool stop;          // quit, or the daemon is gone
  bool counts = true; // false: a script's status stays its last action's (quit)
};

constexpr size_t kAnyWords = SIZE_MAX;

struct ActionSpec {
  const char* name;
  const char* syntax = "";         // the words after the name, as the usage shows them
  const char* meaning;             // its line in the usage; '\n' starts a continuation line
  size_t least = 0, most = 0;      // how many words after the name it takes
  size_t numbers = 0;              // the first this many of them are numbers
  const char* onlyWord = nullptr;  // the one word it takes, when that is fixed
  bool quietWithIt = false;        // with that word nothing but its answer goes to standard output
  const char* missing = "";        // what a word too few is called ("a command code")
  bool needsGateway = false;       // connect data with a gateway: --gateway or --profile
  // What runs it: in a registered client, or (up, down) alone from the
  // command line.
  ActionResult (*run)(const std::vector<std::string>& words, ClientSession* session, const Options& opt) = nullptr;
  int (*alone)(const Options& opt) = nullptr;
  const char* note = nullptr;      // said on standard error when it succeeded as the one action
};

// The table, in the order the usage lists it.
std::span<const ActionSpec> Actions();
// The row of that name; null for none.
const ActionSpec* FindAction(const std::string& name);
// One action and its words (as on the command line or a line of a script),
// in a registered client.
ActionResult RunAction(const std::vector<std::string>& words, ClientSession* session, const Options& opt);
// IPC_CMD_CONNECT or IPC_CMD_CONNECT_ALT with the connect data of the
// options or the profile file; the flag goes at byte 8. The reply and its
// words go into *lines as well as to the output when lines is given.
int ConnectAction(ClientSession* session, const Options& opt, uint32_t code, uint32_t flag,
                  std::vector<std::string>* lines = nullptr);
// IPC_CMD_DISCONNECT or IPC_CMD_DISCONNECT_FORCE with a reason text; the reply and
// its words go into *lines as well as to the output when lines is given.
int DisconnectAction(ClientSession* session, uint32_t code, const std::string& reason,
                     std::vector<std::string>* lines = nullptr);
