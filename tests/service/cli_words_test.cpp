// What solvarin-cli says about the daemon's replies and pushes, and the exit
// status each leads to.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "tools/solvarin-cli/exit_codes.h"
#include "tools/solvarin-cli/push_words.h"
#include "tools/solvarin-cli/reply_words.h"

namespace {

// Builds a zero-filled message on the heap and sets the header fields, so the payload and every
// field not passed here compare as zero. In the connect tables, value1 carries the tunnel state
// and value2 the error.
std::unique_ptr<ServicePipeMessage_t> message(uint32_t code, uint32_t result, uint32_t value1 = 0, uint32_t value2 = 0,
                                              int32_t clientN = 0) {
  auto m = std::make_unique<ServicePipeMessage_t>();
  memset(m.get(), 0, sizeof *m);
  m->code = code;
  m->clientN = clientN;
  m->result = result;
  m->value1 = value1;
  m->value2 = value2;
  return m;
}

// Keeps the bits of a negative error while the message field is unsigned: u(-5) is 0xFFFFFFFB, and
// the words still read it as "error -5".
uint32_t u(int32_t v) { return static_cast<uint32_t>(v); }

// One row of the connect table. result, state and error go into the message as result, value1 and
// value2. ownVerdict, stopping and anotherUser go into the ReplyContext. words only has to appear
// somewhere in the produced text.
struct ConnectCase {
  uint32_t result, state, error;
  int32_t ownVerdict;
  int exitCode;
  const char* words;
  bool stopping = false;     // the daemon's phase file says it stops
  bool anotherUser = false;  // the tunnel's commands are refused to this user
};

// The same result 7 with error 111 leads to kExitNoGateway but with error -5 to
// kExitAuthentication, so the exit status depends on the error as well as on the result.
TEST(CliWords, ConnectRepliesSayWhyAndExitByKind) {
  // The two result-11 rows differ only in anotherUser: the words about whose tunnel it is come
  // from the context, not from the message.
  const ConnectCase cases[] = {
      {0, 7, 0, 0, kExitOk, "connected (tunnel state 7)"},
      {7, 3, 111, 0, kExitNoGateway, "error 111: Connection refused"},
      {2, 0, 51, 0, kExitNoGateway, "error 51: No gateway address"},
      {5, 2, ENETUNREACH, 0, kExitNoGateway, "error 101: Network is unreachable"},
      {8, 5, 16, 0, kExitNoGateway, "error 16: No answer from the gateway"},
      {7, 4, u(-5), 0, kExitAuthentication, "error -5: Not possible in the current connection state"},
      {7, 3, u(-16), 0, kExitAuthentication, "error -16: The gateway refused the SYN request"},
      {7, 5, 67, 0, kExitAuthentication, "error 67: The gateway refused the SYN OK"},
      {8, 5, u(-9999), 0, kExitAuthentication, "error -9999: Confirmation time exceeded"},
      {7, 4, 5, 5, kExitAuthentication, "this client refused the gateway's PKI data (verdict 5"},
      {1, 3, u(-9998), 0, kExitInterrupted, "not connected: the attempt was cancelled (result 1); error -9998: Connection cancelled"},
      // A stop of the daemon cancels the attempt, or cuts its push short: its
      // fault, to be tried again, whatever the reply's error.
      {1, 3, u(-9998), 0, kExitNoDaemon,
       "not connected: the service is stopping (result 1); error -9998: Connection cancelled; tunnel state 3", true},
      {8, 5, u(-9999), 0, kExitNoDaemon, "not connected: the service is stopping (result 8); error -9999: ", true},
      {7, 4, 5, 5, kExitNoDaemon, "not connected: the service is stopping (result 7)", true},
      {1, 4, 16, 0, kExitRefused, "a state no stage handles"},
      {10, 3, 0, 0, kExitRefused, "another connect or disconnect is in progress"},
      {11, 7, 0, 0, kExitRefused,
       "not connected: another client of this user owns the tunnel (disconnect-force takes it down) (result 11)"},
      {11, 7, 0, 0, kExitRefused,
       "not connected: the tunnel is another user's; only that user (or root stopping the service) can end it (result 11)",
       false, true},
      {9, 6, u(-22), 0, kExitRefused, "error -22: Request value out of range"},
  };
  for (const ConnectCase& c : cases) {
    // Code 3 is the connect reply here; the row's state and error land in value1 and value2.
    auto m = message(3, c.result, c.state, c.error);
    // The third field shows up as the seconds in "within N s", as the link-failure test shows; the
    // two flags are stopping and anotherUser.
    ReplyContext context{c.ownVerdict, "203.0.113.1", 5, c.stopping, c.anotherUser};
    Meaning meaning = ConnectionReplyMeaning(*m, context);
    EXPECT_EQ(meaning.exitCode, c.exitCode) << c.words;
    // find, not equality: each row names only the telling part of the words.
    EXPECT_NE(meaning.words.find(c.words), std::string::npos) << meaning.words;
  }
}

// Every kind of connect failure, by the result and error that show it.
TEST(CliWords, EachConnectFailureKindHasItsExitStatus) {
  // ConnectExitStatus sees only result and error, so stopping and tunnel ownership play no part
  // here. The kind is chosen by both values: error 16 with result 7 or 8 is kExitNoGateway, but
  // with result 1 it is kExitRefused.
  const struct {
    const char* kind;
    uint32_t result;
    int32_t error;
    int exitCode;
  } cases[] = {
      {"host unreachable", 7, EHOSTUNREACH, kExitNoGateway},
      {"the gateway socket could not be used", 5, EACCES, kExitNoGateway},
      {"network unreachable", 7, ENETUNREACH, kExitNoGateway},
      {"refused (nothing listens)", 7, ECONNREFUSED, kExitNoGateway},
      {"no answer", 7, 16, kExitNoGateway},
      {"no answer to the SYN OK", 8, 16, kExitNoGateway},
      {"socket time-out", 7, ETIMEDOUT, kExitNoGateway},
      {"no gateway address", 2, 51, kExitNoGateway},
      {"the gateway refused the SYN request", 7, -16, kExitAuthentication},
      {"the gateway refused the SYN OK", 7, 67, kExitAuthentication},
      {"the gateway's certificate status", 7, 65, kExitAuthentication},
      {"one-time password", 8, 62, kExitAuthentication},
      {"the PKI push timed out", 8, -9999, kExitAuthentication},
      {"credentials not accepted", 7, -5, kExitAuthentication},
      {"interrupted", 1, -9998, kExitInterrupted},
      {"refused by the filter: a set-up request", 4, -5, kExitRefused},
      {"refused by the filter: the session keys", 9, -22, kExitRefused},
      {"a state no stage handles", 1, 16, kExitRefused},
      {"busy", 10, 0, kExitRefused},
      {"owned by another client", 11, 0, kExitRefused},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectExitStatus(c.result, c.error), c.exitCode) << c.kind;
}

// A failure on the link to the gateway says first what happened there, then
// the raw result and error; the words of result 7 are not given for it.
TEST(CliWords, LinkFailuresSayWhatHappenedFirst) {
  const struct {
    uint32_t result, error;
    const char* words;
  } cases[] = {
      {7, 16, "not connected: no answer from the gateway 203.0.113.1 within 6 s (result 7); error 16: "},
      {8, 16, "not connected: no answer from the gateway 203.0.113.1 within 6 s (result 8); error 16: "},
      {7, 111, "not connected: the gateway 203.0.113.1 refused the connection (result 7); error 111: Connection refused"},
      {5, EHOSTUNREACH, "not connected: the gateway 203.0.113.1 cannot be reached (host unreachable) (result 5)"},
  };
  for (const auto& c : cases) {
    // The context gives no verdict, the gateway address and 6, which the words show as "within 6
    // s".
    Meaning m = ConnectionReplyMeaning(*message(3, c.result, 3, c.error), {0, "203.0.113.1", 6});
    // rfind(words, 0) == 0 holds only when the text starts with words, so this checks the order
    // and not just presence.
    EXPECT_EQ(m.words.rfind(c.words, 0), 0u) << m.words;
    // A failure on the link must not be blamed on credentials.
    EXPECT_EQ(m.words.find("credentials"), std::string::npos) << m.words;
    EXPECT_EQ(m.exitCode, kExitNoGateway) << m.words;
  }
  // With an empty gateway address the address is left out of the words rather than printed blank;
  // the 2 gives "within 2 s".
  Meaning unknownGateway = ConnectionReplyMeaning(*message(3, 7, 3, 16), {0, "", 2});
  EXPECT_EQ(unknownGateway.words.rfind("not connected: no answer from the gateway within 2 s (result 7)", 0), 0u)
      << unknownGateway.words;
}

// No filter answers the daemon: the words say first which program is not
// running and how to start it. A socket's 5 is the system's EIO.
TEST(CliWords, AMissingFilterIsNamedFirst) {
  // Result 2 with error 5 is reported as the absent filter, with the start advice, and exits as
  // refused.
  Meaning m = ConnectionReplyMeaning(*message(3, 2, 0, 5), {0, "203.0.113.1", 0});
  EXPECT_EQ(m.words.rfind(std::string("not connected: ") + kFilterAbsentWords + " (result 2); error 5: The filter cannot be reached", 0), 0u)
      << m.words;
  EXPECT_NE(m.words.find("systemctl start zornfhost"), std::string::npos);
  EXPECT_EQ(m.exitCode, kExitRefused);
  // The same error number 5 under result 5 is read as the socket's EIO. It gets the system text
  // and no filter words, so how an error is read hinges on the result.
  Meaning socket = ConnectionReplyMeaning(*message(3, 5, 2, EIO), {0, "203.0.113.1", 0});
  EXPECT_EQ(socket.words.find(kFilterAbsentWords), std::string::npos) << socket.words;
  EXPECT_NE(socket.words.find("error 5: Input/output error"), std::string::npos) << socket.words;
}

// A disconnect the daemon refused leaves the tunnel up: the words say whose
// it is and who can end it, never advice that cannot work.
TEST(CliWords, DisconnectRepliesTellWhetherTheTunnelWentDownAndWhoCanEndIt) {
  // State 0 reads as disconnected with kExitOk under both codes 6 and 7. With state 7 the words
  // depend on the code and on whether the tunnel is another user's.
  const struct {
    uint32_t code, state;
    bool anotherUser;
    int exitCode;
    const char* words;
  } cases[] = {
      {6, 0, false, kExitOk, "disconnected: not connected"},
      {7, 0, false, kExitOk, "disconnected: not connected"},
      {6, 7, false, kExitRefused,
       "still connected: another client of this user owns the tunnel (disconnect-force takes it down)"},
      {6, 7, true, kExitRefused,
       "still connected: the tunnel is another user's; only that user (or root stopping the service) can end it"},
      {7, 7, true, kExitRefused,
       "still connected: the tunnel is another user's; only that user (or root stopping the service) can end it"},
      {7, 7, false, kExitRefused, "still connected: the disconnect did not take the tunnel down"},
  };
  for (const auto& c : cases) {
    // A default context with only the ownership flag set; the other fields play no part in these
    // replies.
    ReplyContext context;
    context.anotherUsersTunnel = c.anotherUser;
    // The state is passed as the message's result field here, not as value1 as in the connect
    // tables.
    Meaning m = ConnectionReplyMeaning(*message(c.code, c.state), context);
    // Compared whole, so no other text may be added to these replies.
    EXPECT_EQ(m.words, c.words) << c.code << " " << c.state;
    EXPECT_EQ(m.exitCode, c.exitCode) << m.words;
  }
}

TEST(CliWords, StatisticsAreLabelledAndSignedStatusesSigned) {
  // Code 18 with result 0 is read as one statistics entry taken from the payload.
  auto m = message(18, 0);
  // Six 4-byte words. The expected text reads the all-ones first word as "expires never" and the
  // last, 2, as "(gateway)".
  const uint32_t head[] = {0xFFFFFFFFu, 0, 0, 0, 0xCB007101u /* 203.0.113.1 */, 2 /* gateway */};
  const uint32_t counters[] = {3, 0, 2, 1};
  memcpy(m->payload, head, sizeof head);
  // The counters start at byte 24, just after the six 4-byte head words.
  memcpy(m->payload + 24, counters, sizeof counters);
  // The context's second field appears as the entry number, "entry 1".
  Meaning entry = RequestReplyMeaning(*m, {0, 1});
  EXPECT_EQ(entry.words,
            "entry 1: 203.0.113.1 (gateway), expires never; packets tunnelled 3, malformed 0, passed 2, refused 1");
  // A negative result gives no figures at all, only the error words, and the exit is refused.
  Meaning failed = RequestReplyMeaning(*message(18, u(-1002)), {4, 0});
  EXPECT_EQ(failed.exitCode, kExitRefused);
  EXPECT_EQ(failed.words, "no statistics: error -1002: The filter's reply has a wrong size");

  auto fw = message(35, 0);
  const uint32_t figures[] = {4, 50216, 7, 9};
  // Code 35 reads four figures in order: sessions, table bytes, overall throughput and tunnelled
  // throughput.
  memcpy(fw->payload, figures, sizeof figures);
  EXPECT_EQ(RequestReplyMeaning(*fw, {}).words,
            "firewall: sessions 4, session table 50216 bytes, throughput (bytes per 2^20 time units) all 7, tunnelled 9");
  // Code 16 with result -7 is a refusal whose words carry the error text.
  Meaning rules = RequestReplyMeaning(*message(16, u(-7)), {});
  EXPECT_EQ(rules.exitCode, kExitRefused);
  EXPECT_EQ(rules.words, "refused: error -7: Local rules out of order or of the wrong size");
}

TEST(CliWords, CodesTheRequestSocketSendsBackAreRefused) {
  // For these codes the result (5) does not change the words: each is echoed back, not answered.
  for (uint32_t code : {2u, 3u, 6u, 34u, 42u, 99u}) {
    Meaning m = RequestReplyMeaning(*message(code, 5), {});
    EXPECT_EQ(m.exitCode, kExitRefused) << code;
    EXPECT_EQ(m.words, "not a command of the request socket: sent back unchanged") << code;
  }
  // For code 1, value1 non-zero reads as still connecting, and the result names the stage. Value1
  // 0 reads as failed, stopped at that stage.
  EXPECT_EQ(RequestReplyMeaning(*message(1, 3, 1), {}).words, "connecting (waiting for the gateway)");
  EXPECT_EQ(RequestReplyMeaning(*message(1, 3, 0), {}).words, "connect failed (stopped at: waiting for the gateway)");
  EXPECT_EQ(RequestReplyMeaning(*message(1, 0, 1), {}).words, "connecting (starting)");
  // Stage 0 is "starting", and 7 reads simply as connected, matching state 7 in the connect table.
  EXPECT_EQ(ConnectingWords(0), "connecting (starting)");
  EXPECT_EQ(ConnectingWords(7), "connected");
}

TEST(CliWords, PushesThatEndTheTunnelNameTheReason) {
  const int own = 1;
  // clientN 3 is not this client (own is 1), so the push names that client.
  EXPECT_EQ(TunnelDownReason(*message(50, 0, 0, 0, 3), own), "disconnected by client 3");
  // The service's own disconnect: the filter gone, else the gateway's link or the filter.
  int asked = 0;
  // A probe that reports the filter gone.
  auto gone = [&] {
    asked++;
    return true;
  };
  auto there = [&] {
    asked++;
    return false;
  };
  // clientN equal to own counts as the service's own disconnect: the probe is asked and, since the
  // filter is gone, the absent-filter words are given.
  EXPECT_EQ(TunnelDownReason(*message(50, 0, 0, 0, own), own, gone),
            std::string("the network filter went away: ") + kFilterAbsentWords);
  // clientN -1 is also treated as the service's own. With the filter there, the generic reason
  // about the gateway link or the filter is given.
  EXPECT_EQ(TunnelDownReason(*message(50, 0, 0, 0, -1), own, there),
            "the service ended it: the link to the gateway failed (the gateway went away) or the filter ended it");
  // Once for each of the two own-disconnect pushes above.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(TunnelDownReason(*message(50, 0, 0, 0, 3), own, gone), "disconnected by client 3");
  EXPECT_EQ(asked, 2) << "asked about the filter where a client is named";
  // value2 1 on code 50 gives the filter's reconnect request instead of the client or service
  // wording.
  EXPECT_EQ(TunnelDownReason(*message(50, 0, 0, 1, own), own), "the filter asked for a reconnect");
  EXPECT_EQ(TunnelDownReason(*message(50, 0, 0, 3, -1), own), "cleaned up after stand-by");
  // Code 63 is read by its value1; these two values give different reasons.
  EXPECT_EQ(TunnelDownReason(*message(63, 0, 74), own), "session time-out");
  EXPECT_EQ(TunnelDownReason(*message(63, 0, 68), own), "ended by the gateway");
  // A stop, restart or upgrade of the daemon: the tunnel is not brought back.
  EXPECT_EQ(TunnelDownReason(*message(45, 1, 0, 0, -1), own),
            "the service is stopping (stopped, restarted or upgraded); the tunnel does not come back by itself: "
            "run 'solvarin-cli ... up' again once the service is back");
  // DescribePush gives the short account of the same push, without the advice to run the client
  // again.
  EXPECT_EQ(DescribePush(*message(45, 1, 0, 0, -1)),
            "the service is stopping: this client is closed and the tunnel taken down");
  // An empty reason means the push does not end the tunnel, as for code 50 with result 7 and for
  // code 51.
  EXPECT_EQ(TunnelDownReason(*message(50, 7), own), "");
  EXPECT_EQ(TunnelDownReason(*message(51, 32, 3080), own), "");
  // The push for code 60 reuses the words of connect error -16.
  EXPECT_EQ(DescribePush(*message(60, u(-16))), "the gateway refused the SYN request, detail -16");
}

}  // namespace
