#pragma once
// The exit status of solvarin-cli: what scripts may rely on. --help lists
// them (SOLVARIN_CLI_EXIT_CODE_TABLE).
constexpr int kExitOk = 0;              // the action did what was asked
constexpr int kExitRefused = 1;         // refused or failed: not allowed, busy, owned by another client, filter error or no filter
constexpr int kExitUsage = 2;           // bad options or action
constexpr int kExitNoDaemon = 3;        // solvarind is not running, waits for its filter, is stopping, or does not answer
constexpr int kExitNoGateway = 4;       // the gateway is unreachable, refuses the connection or does not answer
constexpr int kExitAuthentication = 5;  // the gateway or this client refused the other's credentials
constexpr int kExitInterrupted = 6;     // the connect attempt was cancelled, or a signal ended the client

// The man page and the README give the same words (cli_documents_test).
#define SOLVARIN_CLI_EXIT_CODE_TABLE                                                        \
  "Exit status:\n"                                                                          \
  "  0  done (connected, disconnected, answered)\n"                                        \
  "  1  refused: not allowed (user id below 1000), busy, owned by another client,\n"       \
  "     or the filter refused the request or is not running\n"                             \
  "  2  bad options or action (a profile file that is no profile among them)\n"           \
  "  3  no daemon: solvarind is not running, still waits for the network filter,\n"      \
  "     is stopping, or does not answer\n"                                                 \
  "  4  no gateway: the gateway is unreachable, refuses the connection or does not\n"     \
  "     answer\n"                                                                          \
  "  5  authentication: the gateway or this client refused the other's credentials\n"     \
  "  6  interrupted: the connect attempt was cancelled (interrupt, Ctrl-C, SIGTERM,\n"    \
  "     or down while up connects)\n"
