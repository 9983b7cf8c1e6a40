/*
 * Turns the daemon's pushes into words. DescribePush gives a meaning for each known code.
 * ConnectProgress gives a "connecting:" stage line. TunnelDownReason gives why a push ends the
 * tunnel, or "" when it does not. All three return "" for codes they do not list. Fields are read
 * as result (byte 8), value1 (byte 12) and value2 (byte 16).
 */
#include "tools/solvarin-cli/push_words.h"

#include "Service/common/engine/engine_state.h"
#include "tools/solvarin-cli/reply_words.h"

namespace {

// Message 50's byte 16: why the state was announced.
enum StateChangeReason : uint32_t { kChanged = 0, kReconnect = 1, kStandbyReconnect = 2, kStandbyCleanup = 3 };
// Message 63's byte 12.
constexpr uint32_t kSessionTimeout = 74;
// A stop, restart or upgrade of the daemon ends the tunnel for good: it is
// not brought back when the daemon runs again.
const char kNotBroughtBack[] =
    " (stopped, restarted or upgraded); the tunnel does not come back by itself: run 'solvarin-cli ... up' again "
    "once the service is back";

// States up to CS_CONNECT get their name in brackets, and CS_CONNECT also gets ", connected".
// Higher values show the number alone.
std::string state(uint32_t s) {
  std::string text = "state " + std::to_string(s);
  if (s <= CS_CONNECT) text += " (" + StateName(s) + (s == CS_CONNECT ? ", connected)" : ")");
  return text;
}

// kChanged and any unlisted value add nothing, so only the reconnect and stand-by causes are
// appended.
std::string why(uint32_t reason) {
  switch (reason) {
    case kReconnect: return ", the filter asked for a reconnect";
    case kStandbyReconnect: return ", reconnect after stand-by";
    case kStandbyCleanup: return ", cleaned up after stand-by";
  }
  return "";
}

// A status of 0xFFFFFFFF shows as -1.
std::string signedText(uint32_t v) { return std::to_string(static_cast<int32_t>(v)); }

// The checks run in a fixed order: first the cause in value2, then the number of another client,
// and last filterGone. In the session, filterGone is a request on the request socket, so it is
// asked only when nothing cheaper explains the end. An empty filterGone is skipped.
std::string stateDownReason(const ServicePipeMessage_t& m, int ownId, const std::function<bool()>& filterGone) {
  switch (m.value2) {
    case kReconnect: return "the filter asked for a reconnect";
    case kStandbyReconnect: return "taken down for a reconnect after stand-by";
    case kStandbyCleanup: return "cleaned up after stand-by";
  }
  // A disconnect request or an owner's unregistering names its client.
  if (m.clientN >= 0 && m.clientN != ownId) return "disconnected by client " + std::to_string(m.clientN);
  // The service's own disconnect: the filter gone, the gateway's socket
  // failed (the gateway went away), or the filter ended the tunnel.
  if (filterGone && filterGone()) return std::string("the network filter went away: ") + kFilterAbsentWords;
  // Reached when no cause, no other client and no missing filter explains the disconnect.
  return "the service ended it: the link to the gateway failed (the gateway went away) or the filter ended it";
}

}  // namespace

std::string DescribePush(const ServicePipeMessage_t& m) {
  switch (m.code) {
    case 45: return "the service is stopping: this client is closed and the tunnel taken down";
    // For example, value2 of 2 appends ", reconnect after stand-by" after the state text.
    case 50: return "the tunnel changed: " + state(m.result) + why(m.value2);
    case 51: return "local rules: " + std::to_string(m.result) + " header bytes, " + std::to_string(m.value1) +
                    " table bytes";
    case 52: return "local rule texts changed: " + std::to_string(m.result) + " entries";
    case 54: return "the first gateway answers again: the tunnel was moved off the alternative one";
    case 58: return "the service asks for the SYN request's signature material";
    case 59: return "the service asks to check the gateway's PKI data (" + std::to_string(m.result) + " bytes)";
    case 60: return "the gateway refused the SYN request, detail " + signedText(m.result);
    case 61: return "the gateway refused the SYN OK";
    case 62: return "the gateway reports a one-time password error, code " + std::to_string(m.result);
    // A value1 of 74 means a time-out. Any other value is read as the gateway's own end.
    case 63: return std::string("the session ended: ") + (m.value1 == kSessionTimeout ? "session time-out" : "ended by the gateway");
    // A nonzero result means the query failed, and its signed status is appended.
    case 64: return "access level " + std::to_string(m.value1) +
                    (m.result != 0 ? " (the query failed, status " + signedText(m.result) + ")" : "");
    case 65: return "another window client asked for the window count";
  }
  return "";
}

// Code 51, the local rules push, marks the stage where the keys are set and the tunnel is up.
std::string ConnectProgress(const ServicePipeMessage_t& m) {
  switch (m.code) {
    case 58: return "connecting: signing the connection request";
    case 59: return "connecting: the gateway answered; checking its PKI data";
    case 51: return "connecting: keys set, the tunnel is up";
    case 60: return "connecting: the gateway refused the connection request";
    case 61: return "connecting: the gateway refused the confirmation";
    case 62: return "connecting: the gateway refused the one-time password";
  }
  return "";
}

std::string TunnelDownReason(const ServicePipeMessage_t& m, int ownId, const std::function<bool()>& filterGone) {
  switch (m.code) {
    case 45: return kServiceStoppingWords + std::string(kNotBroughtBack);
    // A state push that reports CS_CONNECT is the tunnel coming up, not going down, so it gives
    // "".
    case 50: return m.result == CS_CONNECT ? "" : stateDownReason(m, ownId, filterGone);
    case 63: return m.value1 == kSessionTimeout ? "session time-out" : "ended by the gateway";
  }
  return "";
}
