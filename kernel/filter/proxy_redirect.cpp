/*
 * Holds the proxy parameters that requests 18 to 20 set and tells whether an address or packet
 * belongs to the proxy in use (a zero address never matches); the rewrite and TCP NAT entry points
 * do nothing.
 */
#include "kernel/filter/proxy_redirect.h"

#include "kernel/filter/ip_helpers.h"

extern "C" {

uint32_t p_UseProxy, p_ProxyState, p_ProxyType, p_ProxyFlags;
uint32_t p_TCPProxyIP;
uint16_t p_TCPProxyPort;
uint32_t p_UDPMyIP, p_UDPProxyIP;
uint16_t p_UDPMyPort, p_UDPProxyPort;
uint32_t proxifynotstdftpport;

uint32_t ProxyCheckIsProxyIP(uint32_t address) {
  return p_UseProxy && address && (address == p_TCPProxyIP || address == p_UDPProxyIP);
}

uint32_t ProxyIsProxyPacket(const IPPacket *p) {
  return ProxyCheckIsProxyIP(p->dst) || ProxyCheckIsProxyIP(p->src);
}

uint32_t ProxyRewritePacket(IPPacket *, uint32_t) { return 0; }

void TCPNAT_Init(void) {}
void TCPNAT_TimeoutSessions(void) {}
void TCPNAT_FreeSessions(void) {}

}  // extern "C"
