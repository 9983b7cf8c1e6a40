#pragma once
// The daemon's watch on the filter between its events. Every
// FilterWatch_PeriodMs (while no connect attempt runs) the event poller asks
// the filter for its information (RQC_GETINFO), on a socket of its own
// with a reply time-out of FilterWatch_ProbeReplyMs, beside the request
// channel (a probe neither waits behind a request nor holds one up):
// - no answer at all (zornfhost ended or hangs, the module was unloaded):
//   the filter is gone and the tunnel with it, each time it goes, however
//   often it went and came back before; it stays marked gone
//   (DRV_FilterGone) until it answers again, and no request waits long for
//   it meanwhile (none of a client's while it hangs: DRV_FilterSilent);
// - the daemon's mirror says connected while the filter says idle, on two
//   probes in a row (the filter was restarted between two probes; a
//   disconnect of the filter's own raises an event, handled in between):
//   the tunnel is gone.
// Either way the daemon disconnects on its own (tunnel owner, status file,
// DNS suffixes), its state becomes 0 and the clients get message 50. A
// filter that answers is given the event listener's port again
// (IOCTL_SETPID only stores it), so one that was restarted sends its events
// to the daemon once more. One that answers again holding a tunnel that the
// daemon ended while it did not answer (a host that hung and went on) is
// told to disconnect it: no tunnel stays up that the daemon does not hold.
#include <cstdint>

// Period of the probes (ms; five times as long while the filter is gone and
// no tunnel is held); 0 switches the watch off.
extern unsigned FilterWatch_PeriodMs;
// How long a probe waits for the filter's reply (ms).
extern unsigned FilterWatch_ProbeReplyMs;

// Called on every poller tick with the port the listener receives on (0:
// none); probes when the period has passed.
void FilterWatch_Tick(uint32_t listenerPort);
// Starts the period anew and forgets what the probes found (the listener's
// start).
void FilterWatch_Reset();
