/*
 * Defines the solvarin-cli action table and the functions behind its rows. RunAction checks the
 * words with ActionWordsError, finds the row by name and calls its run function; rows that carry
 * only an alone function run from the command line instead. Each run function builds a message
 * from the session, sends it, and prints the reply and the meaning that the reply-words functions
 * give it. It returns the exit code and whether a script should stop. ConnectAction and
 * DisconnectAction also serve the background owner, which passes lines to collect what they print.
 */
#include "Service/common/core/connect_requests.h"
#include "tools/solvarin-cli/actions.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "tools/solvarin-cli/background_owner.h"
#include "tools/solvarin-cli/exit_codes.h"
#include "tools/solvarin-cli/output.h"
#include "tools/solvarin-cli/reply_words.h"
#include "tools/solvarin-cli/status_report.h"

namespace {

const char kDaemonGone[] = "error: the daemon closed the connection";

// Word i as a number (ActionWordsError has checked it); 0 when absent.
uint32_t numberAt(const std::vector<std::string>& words, size_t i) {
  // An absent word gives 0, so "request 5" sends result, value1 and value2 of 0.
  uint32_t v = 0;
  if (i < words.size()) ParseNumberWord(words[i], &v, true);
  return v;
}

std::string restFrom(const std::vector<std::string>& words, size_t i) {
  std::string text;
  // Joins the words from i with single spaces; an i at or past the end gives an empty text, as for
  // a disconnect without a reason.
  for (; i < words.size(); i++) text += (text.empty() ? "" : " ") + words[i];
  return text;
}

void putText(ServicePipeMessage_t* msg, const std::string& text) {
  // At most IPC_PAYLOAD_SIZE - 1 bytes are copied and no terminator is written here, so a longer
  // text is cut short.
  memcpy(msg->payload, text.data(), std::min<size_t>(text.size(), IPC_PAYLOAD_SIZE - 1));
}

// Says the line, and keeps it in lines when given.
void tell(const std::string& line, std::vector<std::string>* lines) {
  SayLine(line);
  if (lines != nullptr) lines->push_back(line);
}

// The meaning of a reply after it; a failure's words go to standard error
// too, so that a run whose output goes elsewhere still says what went wrong.
int conclude(const Meaning& m, std::vector<std::string>* lines) {
  // A failure's words are told twice, once after "  = " and once after "error: ", so they reach
  // standard error even when standard output goes elsewhere.
  if (!m.words.empty()) tell("  = " + m.words, lines);
  if (m.exitCode != kExitOk) tell("error: " + m.words, lines);
  return m.exitCode;
}

// The daemon went while a request waited for its reply.
std::string daemonGone(const ClientSession& session) {
  // Only when the session reports the service stopping does the message name that as the cause.
  if (!session.ServiceStopping()) return kDaemonGone;
  return std::string("error: ") + kServiceStoppingWords + ": the daemon closed the connection";
}

// "to gateway A.B.C.D (profile type N, tunnel group G)", from the options or
// the profile file.
std::string connectTarget(const ProfileConnectData& data) {
  std::string text = "to gateway " + DottedAddress(data.gatewayIp) + " (profile type " + std::to_string(data.profileType);
  std::string group = TunnelGroupText(data);
  if (!group.empty()) text += ", tunnel group " + group;
  return text + ")";
}

using Words = std::vector<std::string>;

// A request's own status, ending a script when the daemon is gone.
ActionResult result(int code) { return {code, code == kExitNoDaemon}; }

ActionResult requestAction(const Words& words, ClientSession* session, const Options&) {
  auto msg = session->NewMessage(numberAt(words, 1));
  // Words 2 and 3 go into the message and also into values, so that RequestReplyMeaning can read
  // the reply against what was sent.
  RequestValues values{numberAt(words, 2), numberAt(words, 3)};
  msg->result = values.first;
  msg->value1 = values.second;
  msg->value2 = numberAt(words, 4);
  putText(msg.get(), restFrom(words, 5));
  if (!session->Request(msg.get())) {
    SayError(kDaemonGone);
    return {kExitNoDaemon, true};
  }
  Say("reply " + DescribeMessage(*msg));
  int code = conclude(RequestReplyMeaning(*msg, values), nullptr);
  // Only a reply to command 1 updates the session's noted state, taken from its result field.
  if (msg->code == 1) session->NoteState(msg->result);
  return {code, false};
}

ActionResult interruptAction(const Words&, ClientSession* session, const Options&) {
  auto msg = session->NewMessage(30);
  if (!session->Request(msg.get())) {
    SayError(kDaemonGone);
    return {kExitNoDaemon, true};
  }
  Say("reply " + DescribeMessage(*msg));
  // The meaning is shown but not concluded, so the exit status is kExitOk whenever the daemon
  // answers.
  Say("  = " + RequestReplyMeaning(*msg, {}).words);
  return {kExitOk, false};
}

ActionResult statusAction(const Words& words, ClientSession* session, const Options&) {
  return result(StatusAction(session, words.size() > 1));
}

ActionResult listenAction(const Words& words, ClientSession*, const Options&) {
  // Nothing is sent; this thread only waits the given number of milliseconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(numberAt(words, 1)));
  return {kExitOk, false};
}

// stop ends the script, and counts false leaves the script's status at its previous action's.
ActionResult quitAction(const Words&, ClientSession*, const Options&) { return {kExitOk, true, false}; }

// kCode picks connect or connect-alt, and the optional first word is the flag sent in the result
// field.
template <uint32_t kCode>
ActionResult connectAction(const Words& words, ClientSession* session, const Options& opt) {
  return result(ConnectAction(session, opt, kCode, numberAt(words, 1)));
}

template <uint32_t kCode>
ActionResult disconnectAction(const Words& words, ClientSession* session, const Options&) {
  return result(DisconnectAction(session, kCode, restFrom(words, 1)));
}

// up and down have no run function; they are reached only through alone, from the command line.
int upAction(const Options& opt) { return RunUp(opt); }
int downAction(const Options& opt) { return RunDown(opt.action); }

const char kOneShotNote[] = "note: this tunnel ends with this program; 'solvarin-cli ... up' keeps it up in the background";

// The actions in the order the usage lists them. To add one: a row here and
// its entry in the man page's ACTIONS (cli_documents_test compares them).
const ActionSpec kActions[] = {
    {.name = "status", .syntax = "[--json]",
     .meaning = "the tunnel's state (command 1); --json: state,\ngateway, tunnel address, group and counters",
     .most = 1, .onlyWord = "--json", .quietWithIt = true, .run = statusAction},
    {.name = "connect", .syntax = "[FLAG]", .meaning = "connect (3) with the connect data below",
     .most = 1, .numbers = 1, .needsGateway = true, .run = connectAction<IPC_CMD_CONNECT>, .note = kOneShotNote},
    {.name = "connect-alt", .syntax = "[FLAG]", .meaning = "connect (4), as connect does", .most = 1, .numbers = 1,
     .needsGateway = true, .run = connectAction<IPC_CMD_CONNECT_ALT>, .note = kOneShotNote},
    {.name = "disconnect", .syntax = "[REASON]", .meaning = "disconnect the tunnel this client owns (6)",
     .most = kAnyWords, .run = disconnectAction<IPC_CMD_DISCONNECT>},
    {.name = "disconnect-force", .syntax = "[REASON]", .meaning = "disconnect any client's tunnel of this user (7)",
     .most = kAnyWords, .run = disconnectAction<IPC_CMD_DISCONNECT_FORCE>},
    {.name = "interrupt", .meaning = "cancel a connect attempt in progress (30)", .run = interruptAction},
    {.name = "request", .syntax = "CODE [RESULT [V1 [V2 [TEXT]]]]", .meaning = "any command of the request socket",
     .least = 1, .most = kAnyWords, .numbers = 4, .missing = "a command code", .run = requestAction},
    {.name = "listen", .syntax = "MS", .meaning = "only print pushes for MS milliseconds", .least = 1, .most = 1,
     .numbers = 1, .missing = "a value", .run = listenAction},
    {.name = "quit", .meaning = "end a script", .run = quitAction},
    {.name = "up",
     .meaning = "connect (as 'connect'), then stay in the background\nas the tunnel's owner, logging to syslog (and to\n"
                "standard error while it is a terminal, a file or\nthe journal), until 'down', SIGTERM or the tunnel's end",
     .needsGateway = true, .alone = upAction},
    {.name = "down", .syntax = "[REASON]",
     .meaning = "ask this user's 'up' to disconnect and end; during\nits connect, to stop the attempt",
     .most = kAnyWords, .alone = downAction},
};

}  // namespace

std::span<const ActionSpec> Actions() { return kActions; }

// Names must match exactly; the first matching row wins, and an unknown name gives null.
const ActionSpec* FindAction(const std::string& name) {
  for (const ActionSpec& a : kActions) {
    if (name == a.name) return &a;
  }
  return nullptr;
}

int ConnectAction(ClientSession* session, const Options& opt, uint32_t code, uint32_t flag,
                  std::vector<std::string>* lines) {
  auto msg = session->NewMessage(code);
  msg->result = flag;
  const ProfileConnectData data = ConnectData(opt);
  // The connect data is copied byte for byte into the payload.
  memcpy(msg->payload, &data, sizeof data);
  Say("connecting: " + connectTarget(data));
  auto start = std::chrono::steady_clock::now();
  if (!session->ConnectionRequest(msg.get())) {
    tell(daemonGone(*session), lines);
    return kExitNoDaemon;
  }
  // The time the request took, in whole seconds, goes into the reply's meaning.
  auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  // The gateway text is empty when the connect data has no gateway address (0).
  ReplyContext context{session->PkiVerdict(), data.gatewayIp != 0 ? DottedAddress(data.gatewayIp) : "",
                       static_cast<unsigned>(took.count())};
  // The daemon's state is asked about only for the cases that need it: stopping for any nonzero
  // result, and another user's tunnel only for CONNECT_OWNED_OTHER.
  context.serviceStopping = msg->result != 0 && session->ServiceStopping();
  context.anotherUsersTunnel = msg->result == CONNECT_OWNED_OTHER && session->TunnelOfAnotherUser();
  tell("reply " + DescribeMessage(*msg), lines);
  int exitCode = conclude(ConnectionReplyMeaning(*msg, context), lines);
  // Only a successful connect notes the new state, taken from value1.
  if (exitCode == kExitOk) session->NoteState(msg->value1);
  return exitCode;
}

int DisconnectAction(ClientSession* session, uint32_t code, const std::string& reason, std::vector<std::string>* lines) {
  auto msg = session->NewMessage(code);
  putText(msg.get(), reason);
  if (!session->ConnectionRequest(msg.get())) {
    tell(daemonGone(*session), lines);
    return kExitNoDaemon;
  }
  ReplyContext context;
  // A CS_CONNECT result to a disconnect leads to asking whether the tunnel belongs to another
  // user.
  context.anotherUsersTunnel = msg->result == CS_CONNECT && session->TunnelOfAnotherUser();
  tell("reply " + DescribeMessage(*msg), lines);
  int exitCode = conclude(ConnectionReplyMeaning(*msg, context), lines);
  // Unlike ConnectAction, the state is noted from result whatever the exit code.
  session->NoteState(msg->result);
  return exitCode;
}

ActionResult RunAction(const std::vector<std::string>& words, ClientSession* session, const Options& opt) {
  // An empty line does nothing, and its counts false leaves a script's status as it was.
  if (words.empty()) return {kExitOk, false, false};
  std::string wrong = ActionWordsError(words, opt);
  if (!wrong.empty()) {
    SayError("error: " + wrong);
    return {kExitUsage, false};
  }
  const ActionSpec* action = FindAction(words[0]);
  // Rows without run (up, down) have only alone, which works from the command line and not inside
  // a session or script.
  if (action->run == nullptr) {
    SayError("error: " + words[0] + " runs only from the command line");
    return {kExitUsage, false};
  }
  return action->run(words, session, opt);
}
