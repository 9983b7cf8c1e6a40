// Proxy redirection and TCP NAT on the packet path. The proxy parameters
// below come with requests 18 to 20; this build carries the tunnel directly
// over UDP and rewrites no packet, so the rewrite steps pass every packet
// unchanged and TCP NAT keeps no session.
#pragma once
#include "kern_host.h"

struct IPPacket;

extern "C" {
// The proxy parameters of requests 18 to 20.
extern uint32_t p_UseProxy, p_ProxyState, p_ProxyType, p_ProxyFlags;
extern uint32_t p_TCPProxyIP;
extern uint16_t p_TCPProxyPort;
extern uint32_t p_UDPMyIP, p_UDPProxyIP;
extern uint16_t p_UDPMyPort, p_UDPProxyPort;
extern uint32_t proxifynotstdftpport;

// 1 when the address is the proxy's own (a proxy is in use).
uint32_t ProxyCheckIsProxyIP(uint32_t address);
// 1 when the packet goes to or comes from the proxy in use.
uint32_t ProxyIsProxyPacket(const IPPacket *p);
// Rewrites for the proxy from the TERM or NET side; non-zero refuses.
uint32_t ProxyRewritePacket(IPPacket *p, uint32_t fromnet);

void TCPNAT_Init(void);
void TCPNAT_TimeoutSessions(void);
void TCPNAT_FreeSessions(void);
}
