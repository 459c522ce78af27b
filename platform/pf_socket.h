// pf_socket.h - native IPv4 sockets for the foundation's socket classes.
// Owns: the socket descriptor type, the socket error codes, and the one
// place where errno becomes one of them (each call knows which code its
// failure means, as the Windows socket layer did).
// Rules kept here for every caller: poll, never select (descriptors pass
// 1024); every send carries MSG_NOSIGNAL, so a peer that went away gives an
// error and never a SIGPIPE; names go through getaddrinfo.
// A close from another thread must be PfSckShutdown only: the descriptor's
// owner closes it, so a blocked call never runs on a reused number.
// Addresses are IPv4 in network order (as in sockaddr_in); ports in host order.
#pragma once

#include <cstddef>
#include <cstdint>

using tSysSocket = int;
inline constexpr tSysSocket kSysNoSocket = -1;

// Socket error codes, returned negated (-kSysErrSckConnect).
inline constexpr int kSysErrSckNoLib = 701;        // socket library not available
inline constexpr int kSysErrSckHostName = 702;     // local host name not available
inline constexpr int kSysErrSckPortText = 703;     // port text is not a number
inline constexpr int kSysErrSckService = 704;      // unknown TCP service name
inline constexpr int kSysErrSckBadHost = 705;      // bad or unknown host address
inline constexpr int kSysErrSckNoSocket = 706;     // no socket
inline constexpr int kSysErrSckConnect = 707;      // connect failed or timed out
inline constexpr int kSysErrSckNotConn = 708;      // not connected
inline constexpr int kSysErrSckWait = 709;         // wait failed
inline constexpr int kSysErrSckReceive = 710;      // receive failed or connection closed
inline constexpr int kSysErrSckBuffer = 711;       // no buffer or line too long
inline constexpr int kSysErrSckIcmpShort = 712;    // short ICMP reply
inline constexpr int kSysErrSckSend = 713;         // send failed (or no write buffer)
inline constexpr int kSysErrSckBind = 714;         // bind failed
inline constexpr int kSysErrSckListen = 715;       // listen failed
inline constexpr int kSysErrSckAcceptThr = 716;    // accept thread not started
inline constexpr int kSysErrSckClose = 718;        // close failed
inline constexpr int kSysErrSckIcmpType = 719;     // unexpected ICMP reply
inline constexpr int kSysErrSckIcmpId = 720;       // ICMP reply for another process
inline constexpr int kSysErrSckUnreach = 721;      // destination unreachable
inline constexpr int kSysErrSckProxyAddr = 722;    // bad proxy address
inline constexpr int kSysErrSckAddrQuery = 723;    // address query failed
inline constexpr int kSysErrSckSocks5 = 724;       // SOCKS 5 refused
inline constexpr int kSysErrSckSocks4 = 725;       // SOCKS 4 refused
inline constexpr int kSysErrSckProxyRecv = 726;    // proxy reply not received
inline constexpr int kSysErrSckProxySend = 727;    // proxy request not sent

// Option bits of a socket object (its "kind").
inline constexpr int kSckKindWait = 1;      // sends and receives wait for readiness first
inline constexpr int kSckKindLinger = 2;    // linger 3 seconds on close
inline constexpr int kSckKindNoDelay = 4;   // no Nagle delay

// New TCP stream socket (close-on-exec): the descriptor, or -706.
int PfSckOpenStream();

// Reuse-address and keep-alive always; linger and no-delay from kind.
// Best effort: an option the system refuses does not fail the socket.
void PfSckSetOptions(tSysSocket s, int kind);

// Connects s; timeoutMs 0 = blocking, else non-blocking with a poll for
// at most that long, and blocking mode again afterwards. 0 or -707.
int PfSckConnect(tSysSocket s, uint32_t addr, uint16_t port, uint32_t timeoutMs);

// 0 or -714 / -715.
int PfSckBind(tSysSocket s, uint32_t addr, uint16_t port);
int PfSckListen(tSysSocket s, int backlog);

// Accepts one connection: the new descriptor, or -1 once the listening
// socket was shut down or broke. Transient failures (an aborted handshake,
// a signal, descriptors or memory running out for a moment) are retried.
int PfSckAccept(tSysSocket s);

// Both directions; wakes a call blocked on s in another thread. Never closes.
void PfSckShutdown(tSysSocket s);
// Closes the descriptor (owner only): 0 or -718.
int PfSckClose(tSysSocket s);

// Sends at most n bytes once: the count sent (> 0), 0 when the socket would
// block, or -713.
int PfSckSend(tSysSocket s, const void* p, size_t n);
// One receive: the count (> 0), or -710 for a closed connection or an error.
int PfSckRecv(tSysSocket s, void* p, size_t n);

// Waits until s is readable (or writable): 0 ready (also on a hang-up or an
// error, which the next call reports), -2 after timeoutMs (-1 = forever),
// -709 when the wait itself fails.
int PfSckWait(tSysSocket s, int32_t timeoutMs, bool forWrite);

// Local or peer address of s: 0 or -723.
int PfSckLocalAddr(tSysSocket s, uint32_t* addr, uint16_t* port);
int PfSckPeerAddr(tSysSocket s, uint32_t* addr, uint16_t* port);

// Dotted IPv4 text only (the a, a.b, a.b.c and a.b.c.d forms the classic
// inet_addr reads): 0 or -705.
int PfSckParseDotted(const char* text, uint32_t* addr);
// Dotted IPv4 text, else a host-name lookup: 0 or -705.
int PfSckResolve(const char* text, uint32_t* addr);
// Every IPv4 address of text (dotted, or a host name) into addrs, at most
// max of them: their count, or -705 when there is none.
int PfSckResolveAll(const char* text, uint32_t* addrs, int max);
// Writes the dotted text of addr (at least 16 bytes wanted; bounded).
void PfSckAddrText(uint32_t addr, char* buf, size_t size);
// Looks up a TCP service name: 0 and the port, or -704.
int PfSckServicePort(const char* name, uint16_t* port);
// The host's full name (canonical name of its lookup, else the plain host
// name when the lookup knows no better): 0 or -702.
int PfSckHostName(char* buf, size_t size);

// ICMP echo sockets: a raw socket where the process may have one, else the
// unprivileged datagram ICMP socket (net.ipv4.ping_group_range), bound to
// the wanted identifier when that is free. Returns the descriptor or -706;
// *raw tells which kind, *ident the identifier that goes on the wire (the
// system writes it, and the checksum, on a datagram socket).
int PfSckIcmpOpen(uint16_t wantIdent, bool* raw, uint16_t* ident);
// Sends one ICMP message to addr: 0 or -713.
int PfSckIcmpSend(tSysSocket s, uint32_t addr, const void* p, size_t n);
// Receives one message: the count (raw: with its IP header; datagram: the
// ICMP message alone), or -721 / -719 for an ICMP error the system queued
// on a datagram socket (unreachable / other), or -710.
int PfSckIcmpRecv(tSysSocket s, void* p, size_t n);
