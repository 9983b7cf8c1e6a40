#pragma once
// Where the filter's control and event families live: in a kernel host
// (NETLINK_GENERIC, requests to port 0) or in zornfhost (NETLINK_USERSOCK,
// requests to its control port: FilterSeam_SetHostPort's, else the
// environment value ZORNF_CONTROL_PORT's, else the one zornfhost published
// for this network namespace (netlink/host_run_dir.h), else 0x7A4E0001).
// This module alone decides; every other line of the engine is the same
// for both.
//
// It also decides whom the daemon listens to. On NETLINK_USERSOCK any local
// user may bind a free port (zornfhost's own while it is not running) and
// send to any port, so:
// - a request goes only to a verified endpoint: the kernel, or a port where
//   root's process answered a family look-up (credentials the kernel
//   attaches, SCM_CREDENTIALS, uid 0) and still runs (a pidfd of the pid in
//   those credentials); a look-up carries no secret, so it may go anywhere;
// - every reply, family answer and doorbell is taken only from the seam's
//   port with uid 0 (FilterSeam_Receive); anything else is dropped, counted
//   and logged at most once in 10 s, and the wait goes on (until the time-out,
//   or until the verified endpoint's process ends).
// What remains: zornfhost keeps its port until it exits, so another user can
// bind it only once the kernel has closed zornfhost's files at its exit; a
// request reaches that user only when the daemon checked the pidfd before
// the exit showed there and sent after the port was taken: both in the same
// few microseconds.
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "netlink/filter_channel.h"

struct FilterSeam {
  int protocol;   // NETLINK_GENERIC or NETLINK_USERSOCK
  uint32_t port;  // destination port id of requests and look-ups
};

// zornfhost's default control port.
constexpr uint32_t FILTER_SEAM_HOST_PORT = zor::netlink::kHostControlPort;

// The seam in use: the protocol decided on first call (the kernel's
// controller is asked for the request family; when it has none, zornfhost),
// then cached; zornfhost's port is that of the verified endpoint while its
// process runs, else found again.
FilterSeam FilterSeam_Get();
// Sets zornfhost's port (0: back to the environment value, the published
// port or the default) and forgets the cached decision and the endpoint.
void FilterSeam_SetHostPort(uint32_t port);
// Forces a seam (tests and hosts that know where the filter is); forgets
// the verified endpoint, nothing else.
void FilterSeam_Force(const FilterSeam& seam);
// Opens a raw netlink socket of the seam's protocol bound to port (0 lets
// the kernel choose), with the kernel's credentials on what it receives;
// -1 on failure (nothing left open).
int FilterSeam_OpenSocket(const FilterSeam& seam, uint32_t port);
// The port a socket is bound to (0 on failure).
uint32_t FilterSeam_BoundPort(int sock);

// Whether a datagram is the filter's: sent from the seam's port with
// credentials of uid 0 (cred null: none came with it).
bool FilterSeam_FromFilter(const FilterSeam& seam, uint32_t senderPort, const ucred* cred);
// Receives into buf (room bytes) the next datagram that is the filter's,
// waiting at most timeoutMs (0: only what is there now) and dropping every
// other (counted and logged at a bounded rate); its length (cut to room),
// or -1 when none came in time, or the verified endpoint's process ended
// meanwhile (errno EAGAIN), or the socket failed. *senderPid: the pid in its
// credentials. Signals do not end the wait.
ssize_t FilterSeam_Receive(int sock, const FilterSeam& seam, void* buf, size_t room, int timeoutMs,
                           pid_t* senderPid = nullptr);

// Whether requests may go to the seam's endpoint now: the kernel, or the
// verified endpoint of zornfhost whose process still runs. When not, sock
// (bound to ownPort) looks the request family up there, and an answer that
// is the filter's verifies the endpoint.
bool FilterSeam_Ready(int sock, const FilterSeam& seam, uint32_t ownPort);
// Records that root's process senderPid answered a look-up at seam.port.
void FilterSeam_Verified(const FilterSeam& seam, pid_t senderPid);
// Forgets the endpoint at seam.port (a request had no answer at all): the
// next request verifies it again.
void FilterSeam_Forget(const FilterSeam& seam);
