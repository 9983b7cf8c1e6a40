/*
 * Turns solvarin-cli's argv into an Options value and builds the usage text. ParseOptions drives
 * getopt_long in "+" mode, so scanning stops at the first non-option word. Each option goes to
 * takeOption, which fills the answers, kind or profile itself and hands the connect fields to
 * connectOption. A rejected value is thrown as BadValue, and ParseOptions turns it into an error
 * that names the option. The remaining words become the action, which ActionWordsError checks
 * against the action table. ConnectData later takes the connect block from whichever source was
 * given.
 */
#include "tools/solvarin-cli/cli_options.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "cross/utils/ipc_message.h"
#include "tools/solvarin-cli/actions.h"
#include "tools/solvarin-cli/exit_codes.h"
#include "tools/solvarin-cli/profile_file.h"
#include "tools/solvarin-cli/test_key.h"

namespace {

// The usage around what the action table gives: up to the list of actions,
// from its end to the actions that need a gateway, and the rest.
const char kUsageHead[] =
    "usage: solvarin-cli [options] ACTION [ARGS...]   run one action\n"
    "       solvarin-cli [options] -                  read actions from standard input\n"
    "       solvarin-cli [connect options] up         connect, then own the tunnel in the background\n"
    "       solvarin-cli down                         take down the tunnel that 'up' brought up\n"
    "\n"
    "Talks to the solvarind daemon over its sockets in " IPC_RUN_DIR " (the daemon\n"
    "serves user ids of 1000 and more). Pushes from the daemon are printed as\n"
    "they come; the signature (58) and PKI check (59) requests are answered.\n"
    "Each 'reply ...' and 'push ...' line is followed by its meaning in words\n"
    "(\"  = ...\"); a connect shows its stages (\"connecting: ...\") and the end of\n"
    "the tunnel shows \"tunnel down: REASON\". Errors (\"error: ...\") and notes go\n"
    "to standard error, so that standard output holds only replies, pushes, their\n"
    "words and the JSON; an action that fails says why there. Scripts read\n"
    "'status --json': a reply line keeps the daemon's raw answer to this client.\n"
    "\n";

// CliUsage appends this right after the generated action list. After it come the sentence naming
// the actions that need a gateway, then kUsageRest, so this text must end where that sentence
// begins.
const char kUsageAfterActions[] =
    "A one-shot action (status, request) leaves another program's tunnel up; a\n"
    "tunnel brought up by a one-shot 'connect' ends with it: use 'up' for that.\n"
    "Ctrl-C (or SIGTERM) during a connect cancels the attempt.\n"
    "\n"
    "Connect data (a profile's):\n"
    "  --gateway A.B.C.D      the gateway's address (a unicast one)\n"
    "  --profile-type 0|1     0 certificate (signed by this client), 1 ephemeral key\n"
    "  --tunnel-group NAME    tunnel group (up to 20 characters)\n"
    "  --profile-id N         profile identifier\n"
    "  --auth-type N          extended authentication type (131 key agreement)\n"
    "  --profile FILE         the whole connect data from a file, without the options\n"
    "                         above: 1096 bytes, profile type 0 or 1, a gateway address\n"
    "                         (a FIFO or pipe is read to its end, for 30 s at most)\n";

// SOLVARIN_CLI_EXIT_CODE_TABLE is joined in by string-literal concatenation, so the exit code
// table is part of this constant at compile time.
const char kUsageRest[] =
    "Answers to the daemon's requests:\n"
    "  --sign-answer HEX      material returned for 58 (default: the test key's)\n"
    "  --pki-verdict N        verdict returned for 59 (default: the block's own check)\n"
    "  --pki-answer HEX       key data returned for 59 (default: the gateway's key)\n"
    "  --no-answer            leave 58 and 59 unanswered\n"
    "Other:\n"
    "  --kind N               client kind in the registration (0 window client)\n"
    "  -h, --help             this text\n"
    "  --version              the version\n"
    "An option's value follows it (--gateway 203.0.113.1) or joins it with '='\n"
    "(--gateway=203.0.113.1); '--' ends the options.\n"
    "\n" SOLVARIN_CLI_EXIT_CODE_TABLE
    "A script ('-') exits with the status of its last action ('quit' is none).\n"
    "\n"
    "Examples:\n"
    "  solvarin-cli --gateway 203.0.113.1 --profile-type 1 up    connect, get the prompt back\n"
    "  solvarin-cli status                                       state in words\n"
    "  solvarin-cli status --json                                the same for scripts\n"
    "  solvarin-cli request 18 0 1                               statistics of table entry 1\n"
    "  solvarin-cli down                                         disconnect, end 'up'\n"
    "  printf 'connect\\nstatus\\ndisconnect\\n' | solvarin-cli --gateway 203.0.113.1 --profile-type 1 -\n";

// Where an action's meaning starts in the usage.
const size_t kMeaningColumn = 38;
// How long a profile file that is a pipe or FIFO may take to be written.
const int kProfileWaitMs = 30000;

// A value the option cannot take, with the reason.
struct BadValue : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The options' short names for getopt_long; the long names below.
enum OptionId : int {
  // kHelp reuses 'h', so -h and --help give getopt_long the same id. The long-only ids start at
  // 256 and count up, so none can equal a short option character.
  kHelp = 'h', kKind = 256, kSignAnswer, kPkiVerdict, kPkiAnswer, kNoAnswer, kProfile, kGateway,
  kProfileType, kTunnelGroup, kAuthType, kProfileId, kVersion,
};

// Each entry's val is the OptionId that getopt_long returns for it, and optionName searches the
// same table to name an option in error text. The all-null entry ends the table.
const option kLongOptions[] = {
    {"help", no_argument, nullptr, kHelp},           {"version", no_argument, nullptr, kVersion},
    {"kind", required_argument, nullptr, kKind},     {"sign-answer", required_argument, nullptr, kSignAnswer},
    {"pki-verdict", required_argument, nullptr, kPkiVerdict},
    {"pki-answer", required_argument, nullptr, kPkiAnswer},
    {"no-answer", no_argument, nullptr, kNoAnswer},  {"profile", required_argument, nullptr, kProfile},
    {"gateway", required_argument, nullptr, kGateway},
    {"profile-type", required_argument, nullptr, kProfileType},
    {"tunnel-group", required_argument, nullptr, kTunnelGroup},
    {"auth-type", required_argument, nullptr, kAuthType},
    {"profile-id", required_argument, nullptr, kProfileId},
    {nullptr, 0, nullptr, 0}};

// The whole text as a number of at most max (decimal, or 0x-hex where hex).
uint32_t number(const std::string& text, uint32_t max, bool hex = false) {
  uint32_t v = 0;
  // A word that fails to parse leaves v at 0, so it is reported as "not a number" rather than out
  // of range. For example, number("256", UINT8_MAX) parses 256, which is above 255, so it gives
  // "out of range".
  if (!ParseNumberWord(text, &v, hex) || v > max) throw BadValue(v > max ? "out of range" : "not a number");
  return v;
}

// Any odd length or non-hex character is rejected first, so stoul only ever sees two valid digits.
// For example, "0aFF" gives {0x0A, 0xFF}. An empty value gives an empty vector, the same as the
// field's default.
std::vector<unsigned char> fromHex(const std::string& hex) {
  if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    throw BadValue("not an even count of hex digits");
  }
  std::vector<unsigned char> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The connect data options (--gateway, --profile-type, --tunnel-group,
// --auth-type, --profile-id).
void connectOption(int id, const std::string& value, Options* opt) {
  // The options edit opt->connect in place, so a repeated option overwrites the earlier value and
  // the last one wins.
  ProfileConnectData& c = opt->connect;
  if (id == kGateway) {
    in_addr addr{};
    if (inet_pton(AF_INET, value.c_str(), &addr) != 1) throw BadValue("not an IPv4 address");
    c.gatewayIp = ntohl(addr.s_addr);
    std::string wrong = GatewayAddressProblem(c.gatewayIp);
    if (!wrong.empty()) throw BadValue(wrong);
    opt->haveGateway = true;
  } else if (id == kProfileType) {
    // Only the exact words "0" and "1" are accepted; "01" or "1 " is rejected.
    if (value != "0" && value != "1") throw BadValue("not a profile type: 0 (certificate) or 1 (ephemeral key)");
    c.profileType = value == "1" ? 1 : 0;
  } else if (id == kTunnelGroup) {
    // One byte must stay free for the NUL that snprintf writes, so the longest accepted value is
    // sizeof tunnelGroup - 1 characters.
    if (value.size() >= sizeof c.tunnelGroup) {
      throw BadValue("longer than " + std::to_string(sizeof c.tunnelGroup - 1) + " characters");
    }
    snprintf(c.tunnelGroup, sizeof c.tunnelGroup, "%s", value.c_str());
  } else if (id == kAuthType) {
    // This is parsed with hex allowed, so 0x83 works. Values above 255 are rejected before the
    // cast, so the cast never truncates.
    c.authTypeExt = static_cast<uint8_t>(number(value, UINT8_MAX, true));
  } else {
    // The remaining connect id, kProfileId, takes the full 32-bit range.
    c.profileId = number(value, UINT32_MAX, true);
  }
  // This runs after every connect option, not only --profile-type. The zero-initialised connect
  // field has profile type 0, so any connect option fills certText unless type 1 was set earlier.
  if (c.profileType == 0) snprintf(c.certText, sizeof c.certText, "%s", kTestSubject);
  // Any connect option sets this, and ParseOptions uses it to refuse mixing these options with
  // --profile.
  opt->haveConnect = true;
}

// The connect data of a profile file. A pipe or FIFO is read until its
// writer ends it, which may take a command a while (`--profile <(cmd)`).
std::vector<unsigned char> profileFile(const std::string& path) {
  std::vector<unsigned char> bytes;
  // ReadProfileFile returns an empty string on success and otherwise the reason, which becomes the
  // BadValue text.
  std::string wrong = ReadProfileFile(path, kProfileWaitMs, &bytes);
  if (!wrong.empty()) throw BadValue(wrong);
  return bytes;
}

// Takes one option with its value.
void takeOption(int id, const std::string& value, Options* opt) {
  switch (id) {
    // --kind is decimal only, so "0x1" is rejected here while --pki-verdict accepts it.
    case kKind: opt->kind = static_cast<unsigned char>(number(value, UINT8_MAX)); break;
    case kSignAnswer: opt->answers.signAnswer = fromHex(value); break;
    case kPkiVerdict:
      // The flag separates a given verdict of 0 from no verdict at all.
      opt->answers.pkiVerdictGiven = true;
      opt->answers.pkiVerdict = number(value, UINT32_MAX, true);
      break;
    case kPkiAnswer: opt->answers.pkiAnswer = fromHex(value); break;
    case kNoAnswer: opt->answers.answer = false; break;
    // A repeated --profile reads each file and keeps the last one.
    case kProfile: opt->profile = profileFile(value); break;
    default: connectOption(id, value, opt);
  }
}

// Every id passed here came from getopt_long out of kLongOptions, so a name is always found. The
// empty string covers only other values.
std::string optionName(int id) {
  for (const option& o : kLongOptions) {
    if (o.val == id) return std::string("--") + o.name;
  }
  return "";
}

}  // namespace

std::string ActionWordsError(const std::vector<std::string>& words, const Options& opt) {
  if (words.empty()) return "no action";
  const std::string& name = words[0];
  const ActionSpec* action = FindAction(name);
  if (action == nullptr) return "unknown action " + name;
  // A connect that carries no gateway is a mistake, not a connect to 0.0.0.0.
  if (action->needsGateway && !opt.haveGateway && opt.profile.empty()) {
    return name + " needs the gateway: --gateway A.B.C.D (or --profile FILE)";
  }
  // given counts the words after the action name; action->missing describes the words still
  // lacking.
  size_t given = words.size() - 1;
  if (given < action->least) return name + " needs " + action->missing;
  for (size_t i = 1; i < words.size(); i++) {
    // A word is unexpected when it lies past action->most, or when the action has an onlyWord and
    // the word differs from it.
    bool unexpected = i > action->most || (action->onlyWord != nullptr && words[i] != action->onlyWord);
    if (unexpected && action->onlyWord != nullptr) {
      return name + ": unexpected " + words[i] + " (" + name + " takes only " + action->onlyWord + ")";
    }
    if (unexpected) return name + ": unexpected " + words[i];
    uint32_t v = 0;
    // Only the first action->numbers words must be numbers, and hex is allowed. Later words up to
    // most are taken as they stand.
    if (i <= action->numbers && !ParseNumberWord(words[i], &v, true)) return name + ": " + words[i] + " is not a number";
  }
  return "";
}

std::string CliUsage() {
  std::string text = kUsageHead;
  text += "Actions:\n";
  std::string needGateway;
  for (const ActionSpec& a : Actions()) {
    std::string head = std::string("  ") + a.name + (a.syntax[0] != 0 ? " " : "") + a.syntax;
    // The head is padded so the meaning starts at column 38. For example, a 10-character head gets
    // 28 spaces. A head of 36 characters or more gets just two spaces, so its meaning starts
    // further right.
    head += std::string(head.size() < kMeaningColumn - 2 ? kMeaningColumn - head.size() : 2, ' ');
    std::string meaning = a.meaning;
    // Each continuation line of a multi-line meaning is indented 38 spaces so it lines up under
    // the first. The search resumes inside the inserted spaces and finds the next newline.
    for (size_t at = meaning.find('\n'); at != std::string::npos; at = meaning.find('\n', at + 1)) {
      meaning.insert(at + 1, kMeaningColumn, ' ');
    }
    text += head + meaning + "\n";
    if (a.needsGateway) needGateway += std::string(needGateway.empty() ? "" : ", ") + a.name;
  }
  // The names are joined with ", " and the last separator becomes " and ", so "a, b, c" reads "a,
  // b and c".
  size_t last = needGateway.rfind(", ");
  if (last != std::string::npos) needGateway.replace(last, 2, " and ");
  return text + kUsageAfterActions + needGateway + " need --gateway (or --profile).\n" + kUsageRest;
}

bool ParseNumberWord(const std::string& text, uint32_t* value, bool hex) {
  // strtoull would skip leading spaces and accept a sign, turning "-1" into a huge value, so these
  // are refused before it runs.
  if (text.empty() || text[0] == '-' || text[0] == '+' || isspace(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  char* end = nullptr;
  // With hex the base is 0: "0x10" gives 16 and "010" gives 8. Without hex, "010" gives 10.
  unsigned long long v = strtoull(text.c_str(), &end, hex ? 0 : 10);
  // *end must be the terminator, which rejects trailing characters. errno catches overflow of
  // unsigned long long, and the last test rejects values above 32 bits. On failure *value is left
  // unchanged.
  if (errno != 0 || *end != 0 || v > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

ParseOutcome ParseOptions(int argc, char** argv, Options* opt, std::string* error) {
  optind = 0;  // a fresh scan (also of a second argv)
  error->clear();
  // "+": the options end at the action, whose own words follow it. An
  // unknown option or a missing value getopt_long reports itself.
  for (int id; (id = getopt_long(argc, argv, "+h", kLongOptions, nullptr)) != -1;) {
    // Help and version return at once, so later options are ignored and no action is required.
    if (id == kHelp) return ParseOutcome::kHelp;
    if (id == kVersion) return ParseOutcome::kVersion;
    // '?' covers both an unknown option and a missing value. error stays empty because getopt_long
    // has already printed the reason.
    if (id == '?') return ParseOutcome::kBad;
    // optarg is null for no_argument options such as --no-answer, which then see an empty value.
    std::string value = optarg != nullptr ? optarg : "";
    try {
      // The first bad value stops parsing, and the options taken before it remain in opt.
      takeOption(id, value, opt);
    } catch (const BadValue& e) {
      *error = optionName(id) + " " + value + ": " + e.what();
      return ParseOutcome::kBadValue;
    }
  }
  if (optind >= argc) {
    *error = "no action";
    return ParseOutcome::kBad;
  }
  // This check waits until all options are read because --profile may come before or after the
  // connect options.
  if (!opt->profile.empty() && opt->haveConnect) {
    *error = "--profile FILE holds the whole connect data: give it without --gateway, --profile-type, "
             "--tunnel-group, --profile-id and --auth-type";
    return ParseOutcome::kBad;
  }
  opt->action.assign(argv + optind, argv + argc);
  // In script mode no further words are allowed; the actions come from standard input.
  bool script = opt->action[0] == "-";
  *error = script ? (opt->action.size() > 1 ? "-: unexpected " + opt->action[1] : "") : ActionWordsError(opt->action, *opt);
  return error->empty() ? ParseOutcome::kRun : ParseOutcome::kBad;
}

std::string TunnelGroupText(const ProfileConnectData& data) {
  // strnlen stops at the first NUL or at the end of the array, so the copy never reads past the
  // field.
  return std::string(data.tunnelGroup, strnlen(data.tunnelGroup, sizeof data.tunnelGroup));
}

ProfileConnectData ConnectData(const Options& opt) {
  ProfileConnectData data{};
  // The options come first; ParseOptions refuses to take both sources together.
  if (opt.haveConnect) data = opt.connect;
  else if (opt.profile.size() == sizeof data) memcpy(&data, opt.profile.data(), sizeof data);
  return data;
}
