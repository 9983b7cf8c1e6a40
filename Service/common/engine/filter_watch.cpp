#include "Service/common/engine/filter_watch.h"

#include <chrono>
#include <mutex>
#include <string>

#include "Service/common/engine/drv_channel.h"
#include "Service/common/engine/engine_state.h"
#include "Service/common/engine/event_dispatcher.h"
#include "Service/common/engine/filter_setup.h"
#include "cross/utils/log.h"
#include "cross/utils/service_hooks.h"

unsigned FilterWatch_PeriodMs = 2000;
unsigned FilterWatch_ProbeReplyMs = 1000;

namespace {

using Clock = std::chrono::steady_clock;

const char kGoneReason[] = "Filter gone";
const unsigned kGonePeriods = 5;

// Touched by the poller thread only.
Clock::time_point g_lastProbe = Clock::now();
bool g_gone = false;          // the last probe had no answer
bool g_idleUnderTunnel = false;  // the last probe found the filter idle under a tunnel

// A tunnel up, held by an owner, or left half-way by an attempt: the daemon
// has something to end should the filter be gone.
bool tunnelHeld() { return filterState != CS_NOINIT || g_TunnelOwnerClientN >= 0; }

void logLine(int line, const std::string& text) {
  GetLog().WriteToLogFL(__FILE__, line, "FilterWatch", text.c_str());
}

// The tunnel is gone without a disconnect of the daemon's: it makes one.
void tunnelGone(const std::string& why) {
  logLine(__LINE__, why);
  disConnect(kGoneReason, 0, __FILE__, __LINE__);
  filterState = CS_NOINIT;  // also when the request found no filter
  RestoreSuffixesAfterUnmanagedDisconnect(kGoneReason);
  AnnounceOwnDisconnect();
}

void probe(uint32_t listenerPort) {
  DrvReply reply;
  const Clock::time_point start = Clock::now();
  int32_t r = DRV_RequestOwnSocket(RQC_GETINFO, nullptr, 0, 0, reply, FilterWatch_ProbeReplyMs);
  if (r == DRV_CHANNEL_FAILED) {
    // A host that has ended refuses the probe at once; one that hangs lets
    // it run out of time.
    DRV_FilterSilent = Clock::now() - start >= std::chrono::milliseconds(FilterWatch_ProbeReplyMs);
    // Every loss ends the tunnel held at that moment, also one connected
    // while the filter was marked gone (it came back and went again between
    // two probes): the mark only slows the probes down, bounds the waits of
    // the requests and tells when the filter answers again.
    DRV_FilterGone = true;
    if (tunnelHeld()) tunnelGone("The filter does not answer: the tunnel is gone");
    g_gone = true;
    return;
  }
  DRV_FilterGone = false;
  DRV_FilterSilent = false;
  if (g_gone) {
    logLine(__LINE__, "The filter answers again");
    // A host that hung and went on may not have taken the disconnect the
    // daemon sent while it did not answer.
    if (reply.header.state != CS_NOINIT && !tunnelHeld()) {
      logLine(__LINE__, "The filter holds a tunnel the daemon ended while it did not answer: it is taken down");
      disConnect(kGoneReason, 0, __FILE__, __LINE__);
    }
  }
  g_gone = false;
  if (listenerPort != 0) SetServicePID(listenerPort);
  bool idleUnderTunnel = filterState == CS_CONNECT && reply.header.state == CS_NOINIT;
  if (idleUnderTunnel && g_idleUnderTunnel) tunnelGone("The filter holds no tunnel any more");
  g_idleUnderTunnel = idleUnderTunnel && !g_idleUnderTunnel;
}

}  // namespace

void FilterWatch_Reset() {
  g_lastProbe = Clock::now();
  g_gone = g_idleUnderTunnel = false;
}

void FilterWatch_Tick(uint32_t listenerPort) {
  const auto period = std::chrono::milliseconds(FilterWatch_PeriodMs);
  if (FilterWatch_PeriodMs == 0 || Clock::now() - g_lastProbe < period) return;
  std::unique_lock<std::mutex> attempt(mtx_connecting_started, std::try_to_lock);
  if (!attempt.owns_lock()) return;  // a connect attempt drives the state now
  // A filter that is gone is asked less often (each probe logs its failure),
  // but not while a tunnel is held: one made since the filter came back is
  // ended within the usual period should the filter go again.
  if (g_gone && !tunnelHeld() && Clock::now() - g_lastProbe < kGonePeriods * period) return;
  g_lastProbe = Clock::now();
  probe(listenerPort);
}
