/*
 * Keeps a replaceable table of four service callbacks, guarded by a mutex. Each public entry point
 * copies the table under the lock and then calls the chosen handler outside it. Setting the table
 * fills any null member with the standing default and returns the table it replaced. The standing
 * answers leave the message as it is, the standing disconnect clears the tunnel owner and logs,
 * and the standing restore does nothing.
 */
#include "cross/utils/service_hooks.h"

#include <mutex>
#include <string>

#include "cross/utils/log.h"

// -1 means no client owns the tunnel; the standing disConnect puts it back to -1.
std::atomic<int> g_TunnelOwnerClientN{-1};

namespace {

void answerUnchanged(ServicePipeMessage_t*) {}

// Standing disconnect: clears the owner, logs under the name "disConnect" (this file's name when
// file is null), and always returns 0.
int clearOwner(const char* reason, int fromUser, const char* file, int line) {
  g_TunnelOwnerClientN = -1;
  std::string text = std::string("Disconnect: ") + (reason != nullptr ? reason : "") +
                     (fromUser ? " (by the user)" : " (by the service)");
  GetLog().WriteToLogFL(file != nullptr ? file : __FILE__, line, "disConnect", text.c_str());
  return 0;
}

void restoreNothing(const char*) {}

std::mutex g_handlersLock;
ServiceHandlers g_handlers = {answerUnchanged, answerUnchanged, clearOwner, restoreNothing};

// Returns a copy, so the lock is released before the handler runs. A handler may therefore set
// handlers itself without deadlock, but a call already under way keeps using the old handler.
ServiceHandlers current() {
  std::lock_guard<std::mutex> lock(g_handlersLock);
  return g_handlers;
}

}  // namespace

ServiceHandlers IPC_StandingServiceHandlers() {
  return {answerUnchanged, answerUnchanged, clearOwner, restoreNothing};
}

// Never stores a null member, so the four dispatchers below can call their handler without
// checking it.
ServiceHandlers IPC_SetServiceHandlers(const ServiceHandlers& handlers) {
  ServiceHandlers standing = IPC_StandingServiceHandlers();
  std::lock_guard<std::mutex> lock(g_handlersLock);
  ServiceHandlers previous = g_handlers;
  g_handlers.answerClientMessage =
      handlers.answerClientMessage ? handlers.answerClientMessage : standing.answerClientMessage;
  g_handlers.answerClientConnectRequest = handlers.answerClientConnectRequest
                                              ? handlers.answerClientConnectRequest
                                              : standing.answerClientConnectRequest;
  g_handlers.disConnect = handlers.disConnect ? handlers.disConnect : standing.disConnect;
  g_handlers.restoreSuffixesAfterUnmanagedDisconnect =
      handlers.restoreSuffixesAfterUnmanagedDisconnect ? handlers.restoreSuffixesAfterUnmanagedDisconnect
                                                       : standing.restoreSuffixesAfterUnmanagedDisconnect;
  return previous;
}

ServiceHandlers IPC_ServiceHandlers() { return current(); }

void AnswerClientMessage(ServicePipeMessage_t* msg) { current().answerClientMessage(msg); }

void AnswerClientConnectRequest(ServicePipeMessage_t* msg) { current().answerClientConnectRequest(msg); }

int disConnect(const char* reason, int fromUser, const char* file, int line) {
  return current().disConnect(reason, fromUser, file, line);
}

void RestoreSuffixesAfterUnmanagedDisconnect(const char* reason) {
  current().restoreSuffixesAfterUnmanagedDisconnect(reason);
}
