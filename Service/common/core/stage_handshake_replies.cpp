// The stages that wait for the gateway's handshake replies: the SYN RR and
// the PKI check it starts with the client, the SYN OK and the wait for the
// SYN OKF, and the session keys that follow.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "Service/common/core/connect_attempt.h"
#include "Service/common/core/wiped_message.h"
#include "Service/common/engine/engine_state.h"
#include "Service/common/engine/gateway_socket.h"
#include "Service/common/engine/handshake_requests.h"
#include "cross/common/drv_error.h"
#include "cross/utils/ipc_server.h"
#include "cross/utils/sleep.h"

namespace connect_attempt {

namespace {

// Used when the filter's getStageTimeout call fails or reports zero seconds.
const uint32_t kDefaultStageTimeout = 5;   // seconds, when the filter names none
const unsigned kPollMs = 25;
// waitSynOkf sends once, then keeps going while resendsLeft counts down from 5 to 0 by
// post-decrement. Without a push deadline that makes six SYN OK sends before it gives up.
const unsigned kSynOkResends = 5;          // six SYN OK sends in all
// With a push deadline, each pass waits at most this long, so the SYN OK is sent again every 10
// seconds until the deadline passes.
const auto kPushPassMax = std::chrono::seconds(10);

// Falls back to kDefaultStageTimeout when the filter call fails or gives zero. The chosen value is
// also stored in stage_timeout, which is why appKeys calls this without using the result.
uint32_t stageTimeout() {
  uint32_t seconds = 0;
  if (getStageTimeout(seconds) != 0 || seconds == 0) seconds = kDefaultStageTimeout;
  stage_timeout = seconds;
  return seconds;
}

// Polls the gateway socket until the deadline; done() ends the wait early.
// False when the attempt was cancelled.
template <typename Done>
bool waitForGateway(Attempt& a, Clock::time_point deadline, const char* cancelReason, Done done) {
  // Returns true both when the wait succeeds and when the deadline passes, so callers re-read
  // filterState and treatReceivedPacket_Error afterwards. A nonzero checkPacket result also ends
  // the wait. The cancel check runs before each poll, so an interruption is seen within one
  // kPollMs sleep.
  while (Clock::now() < deadline) {
    if (is_interupt_connecton(a.result, *a.error)) {
      // Kept so the caller can use it as the disconnect reason of the cancelled exit.
      a.cancelReason = cancelReason;
      return false;
    }
    if (checkPacket() != 0 || done()) return true;
    Sleep(kPollMs);
  }
  return true;
}

// The client checks the gateway's PKI block (push 59); its answer carries
// the key data for the transport key.
bool checkPkiData(Attempt& a) {
  logLine("CS_APP_SYNOK CHECK PKI DATA");
  PkiBlockHeader pki;
  memcpy(&pki, tbuff, sizeof pki);
  // Summed in 64 bits, so large lengths cannot wrap around to a small total that would pass the
  // size checks below.
  uint64_t total = uint64_t{sizeof pki} + pki.lengthA + pki.lengthB + pki.lengthC;
  // The whole block is copied from tbuff into the message payload, so it must fit both buffers.
  if (total > sizeof tbuff || total > IPC_PAYLOAD_SIZE) {
    logLine("PKI block of " + num(static_cast<long long>(total)) + " bytes does not fit");
    DISCONNECT("PKI block too long");
    return a.fail(CONNECT_REFUSED, CONNECT_ERR_BAD_SIZE);
  }
  WipedMessage check(IPC_MSG_CHECK_PKI);
  // result carries only the first two parts' lengths. The third part's presence, together with a
  // nonzero pushDeadline, is what enables the push deadline below.
  check.msg->result = pki.lengthA + pki.lengthB;
  check.msg->value1 = connect_data.profileId;
  check.msg->value2 = PKI_CHECK_SUBCODE;
  memcpy(check.msg->payload, tbuff, total);
  if (pki.lengthC != 0 && pki.pushDeadline != 0) {
    // pushDeadline is compared with wall-clock seconds since the epoch. The remaining span is then
    // moved onto the steady clock: a deadline 30 s ahead becomes steady now + 30 s.
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto remaining = std::chrono::seconds(pki.pushDeadline) - now;
    if (remaining <= decltype(remaining)::zero()) {
      logLine("Push time exceeded before confirmation");
      return a.fail(CONNECT_NO_SYNOKF, CONNECT_ERR_PUSH_TIMEOUT);
    }
    if (remaining >= std::chrono::seconds(4294967296LL)) {
      logLine("Push waiting interval exceeds uint32 seconds");
      return a.fail(CONNECT_REFUSED, CONNECT_ERR_PUSH_TOO_LONG);
    }
    a.hasPushDeadline = true;
    a.pushDeadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(remaining);
  }
  // The wait for the answer is bounded by the IPC layer; a silent client
  // fails the attempt and is dropped, so it cannot hold the daemon.
  if (IPC_SendToClient(check.msg.get(), a.client) != 1) {
    logLine("Client #" + num(a.client) + " did not answer the PKI check - dropped");
    IPC_DropClient(a.client);
    a.cancelReason = "Initiator did not answer the PKI check";
    return a.fail(CONNECT_CANCELLED, CONNECT_ERR_CANCELLED);
  }
  // A nonzero value2 in the answer is the client's refusal code and becomes the attempt's error.
  // value1 is logged beside it.
  if (check.msg->value2 != 0) {
    char text[128];
    snprintf(text, sizeof text, "CHECK PKI DATA error %i; msgToClient.Ret2: %i", static_cast<int>(check.msg->value2),
             static_cast<int>(check.msg->value1));
    logLine(text);
    return a.fail(CONNECT_REFUSED, static_cast<int32_t>(check.msg->value2));
  }
  logLine("VESK CMS Verify OK!");
  // The answer's value1 is the key length, clamped to the payload size so the key is never read
  // past the payload.
  uint32_t keyLength = std::min<uint32_t>(check.msg->value1, IPC_PAYLOAD_SIZE);
  int32_t r = createTransportKey(check.msg->payload, keyLength);
  if (r != 0) {
    logLine("Create transport key error " + num(r));
    DISCONNECT("Failed to create transport key");
    return a.fail(CONNECT_REFUSED, r);
  }
  logLine("CS_APP_SYNOK CHECK PKI DATA OK!");
  return true;
}

// For codes -16 and -15, the first little-endian 32-bit word of tbuff goes to the client. For the
// OTP error, the extended OTP message is sent. Other codes send nothing extra.
void pushRefusalDetail(Attempt& a, int32_t e) {
  if (e == -16 || e == -15) {
    WipedMessage detail(IPC_MSG_SYNRR_REFUSED);
    detail.msg->result = load_le32(tbuff);
    IPC_SendToClient(detail.msg.get(), a.client);
  } else if (e == CONNECT_ERR_OTP) {
    sendExtendedOTPError(a.client);
  }
}

}  // namespace

bool waitSynRr(Attempt& a) {
  logLine("CS_WAIT_SYNRR");
  // Cleared first so only errors from this exchange end the wait. The socket is closed and opened
  // again for each call.
  treatReceivedPacket_Error = 0;
  closeWinsock();
  if (openSocket() != 0) {
    logLine("Open socket ERROR: " + num(errno));
    return a.fail(CONNECT_SOCKET_FAILED, lerr);
  }
  uint16_t localPort = 0;
  if (connectSocket(connect_data.gatewayIp, static_cast<uint16_t>(sendPacketRules.port), &localPort,
                    &hostlocalipaddress) != 0) {
    logLine("Connect socket ERROR: " + num(errno));
    return a.fail(CONNECT_SOCKET_FAILED, lerr);
  }
  // The local port chosen at connect is saved in setconnectkeys. appKeys fills the keys with it
  // later, and the four bytes at offset 12 of that struct go to setClientSocketData as one word.
  setconnectkeys.localPort = localPort;
  uint32_t portWord;
  memcpy(&portWord, reinterpret_cast<const uint8_t*>(&setconnectkeys) + 12, 4);
  setClientSocketData(hostlocalipaddress, portWord);
  // On failure the callee has already set *a.error, so only the result is copied here.
  int32_t r = CreateAndSendSynRQPacket(Packet, ENGINE_PACKET_SIZE, a.error);
  if (r != 0) {
    a.result = r;
    return false;
  }
  bool ocsp = false;
  auto deadline = Clock::now() + std::chrono::seconds(stageTimeout());
  // The wait ends when the filter reaches CS_APP_SYNOK or reports an error. An OCSP error is noted
  // separately because it sends the filter back to CS_NOINIT.
  if (!waitForGateway(a, deadline, "Client interrupted connection while waiting for SYNRR", [&] {
        if (filterState == CS_APP_SYNOK || treatReceivedPacket_Error != 0) {
          ocsp = treatReceivedPacket_Error == CONNECT_ERR_OCSP;
          return true;
        }
        return false;
      })) {
    return false;
  }
  if (ocsp) {
    DISCONNECT("OCSP data error, restarting synchronization");
    filterState = CS_NOINIT;
    return a.fail(CONNECT_REFUSED, CONNECT_ERR_OCSP);
  }
  // Neither the state nor an error after the wait means the deadline passed, which ends as
  // CONNECT_ERR_NO_STAGE.
  if (filterState == CS_APP_SYNOK) return checkPkiData(a);
  int32_t e = treatReceivedPacket_Error;
  pushRefusalDetail(a, e);
  return a.fail(CONNECT_REFUSED, e != 0 ? e : CONNECT_ERR_NO_STAGE);
}

bool appSynOk(Attempt& a) {
  logLine("CS_APP_SYNOK");
  treatReceivedPacket_Error = 0;
  int32_t r = treatSendPacket_SYNOK();
  if (r != 0) {
    logLine("treatSendPacket_SYNOK failed, code=" + num(r) + ": " + GetDrvError(r));
    DISCONNECT("Failed to build SYNOK packet");
    return a.fail(CONNECT_SYNOK_FAILED, r);
  }
  // Building the SYN OK must leave the filter in CS_WAIT_SYNOKF. Any other state fails with the
  // filter's error, or with CONNECT_ERR_NO_STAGE when none was recorded.
  if (filterState != CS_WAIT_SYNOKF) {
    logLine("ConnectToVesk_CS_APP_WAIT_SYNOKF_ERROR");
    return a.fail(CONNECT_NO_SYNOKF, treatReceivedPacket_Error != 0 ? treatReceivedPacket_Error : CONNECT_ERR_NO_STAGE);
  }
  return true;
}

bool waitSynOkf(Attempt& a) {
  logLine("CS_WAIT_SYNOKF");
  unsigned resendsLeft = kSynOkResends;
  treatReceivedPacket_Error = 0;
  for (;;) {
    if (sendSocket(Packet, packetLen) != 0) {
      logLine("CS_WAIT_SYNOKF sendSocket error");
      DISCONNECT("Failed to send SYNOK packet");
      return a.fail(CONNECT_SOCKET_FAILED, lerr);
    }
    // With a push deadline, each pass lasts at most kPushPassMax and never beyond the deadline: 25
    // s left gives passes of 10, 10 and 5 s. Without one, each pass lasts one stage timeout.
    auto deadline = a.hasPushDeadline ? std::min(Clock::now() + kPushPassMax, a.pushDeadline)
                                      : Clock::now() + std::chrono::seconds(stageTimeout());
    if (!waitForGateway(a, deadline, "Client interrupted connection while waiting for SYNOKF", [] {
          if (filterState == CS_APP_KEYS) return true;
          if (treatReceivedPacket_Error == 0) return false;
          logLine("ERROR! WAITING SYNOKF (" + num(treatReceivedPacket_Error) + ")");
          return true;
        })) {
      return false;
    }
    if (filterState == CS_APP_KEYS || treatReceivedPacket_Error != 0) break;
    // Push-deadline waits are bounded only by time; resendsLeft is never decremented on this path.
    if (a.hasPushDeadline) {
      if (Clock::now() >= a.pushDeadline) {
        logLine("Push time exceeded!");
        return a.fail(CONNECT_NO_SYNOKF, CONNECT_ERR_PUSH_TIMEOUT);
      }
    } else if (resendsLeft-- == 0) {
      break;
    }
  }
  logLine("Finish waiting SYNOKF");
  if (filterState == CS_APP_KEYS) return true;
  int32_t e = treatReceivedPacket_Error;
  logLine("CS_APP_KEYS not set. Error: " + num(e));
  // An OKF refusal forwards the first 76 bytes of tbuff to the client as the refusal detail.
  if (e == CONNECT_ERR_OKF_REFUSED) {
    WipedMessage detail(IPC_MSG_SYNOKF_REFUSED);
    memcpy(detail.msg->payload, tbuff, 76);
    IPC_SendToClient(detail.msg.get(), a.client);
  } else if (e == CONNECT_ERR_OTP) {
    sendExtendedOTPError(a.client);
  }
  // The return value is not used: fail stores the result and error, and the stage still logs and
  // resets the filter before returning false.
  a.fail(CONNECT_NO_SYNOKF, e != 0 ? e : CONNECT_ERR_NO_STAGE);
  logLine("ConnectToVesk_CS_APP_WAIT_SYNOKF_ERROR");
  // Only a filter still waiting for the SYN OKF is disconnected and put back to CS_NOINIT.
  if (filterState == CS_WAIT_SYNOKF) {
    DISCONNECT("SYNOKF wait failed, resetting filter state");
    filterState = CS_NOINIT;
  }
  return false;
}

bool appKeys(Attempt& a) {
  logLine("CS_APP_KEYS");
  // Called only to refresh stage_timeout.
  stageTimeout();
  FillConnectKeys(setconnectkeys.localPort);
  int32_t r = setKeys(&setconnectkeys);
  if (r != 0) {
    logLine("CS_APP_KEYS setKeys error " + GetDrvError(r));
    DISCONNECT("Failed to set connection keys");
    return a.fail(CONNECT_KEYS_FAILED, r);
  }
  return true;
}

}  // namespace connect_attempt

using namespace connect_attempt;

void sendExtendedOTPError(int client) {
  logLine("CS_APP_SYNOK OTP INNER ERROR!");
  WipedMessage otp(IPC_MSG_OTP_ERROR);
  // Only the first byte of tbuff is sent and logged as the OTP error code.
  otp.msg->result = tbuff[0];
  logLine("OTP INNER ERROR CODE: " + num(tbuff[0]));
  IPC_SendToClient(otp.msg.get(), client);
}
