// tcptrans.h - the TCP transport: a listening socket on the configured
// port (4722) with its accept thread, and each TCP connection's receive,
// send and close.
// A message on the stream is its 4-byte big-endian length, then the rest.
// Called by connection.cpp only: start, stop and clean-up for the server
// listener; receive and send on a connection's own thread (interim replies
// from others); close from any thread.
#pragma once

#include <cstdint>

#include "server/connection.h"

// Binds, listens (backlog kSrvConMax; reuse-address, keep-alive, no-delay, linger
// 3 s) and starts the accept thread (4 KB). 1 ok (l->tcp set), 0 failed:
// nothing is left open and TCP is off.
int SrvTcpStart(SrvConListener* l, const SrvTransportConfig& config);
// Shuts the listening socket down (a close would not wake the accept on
// Linux) and waits in 20 ms steps until the accept thread has ended.
void SrvTcpStop(SrvConListener* l);
// Frees what the start made; after the stop and after every TCP connection
// has ended.
void SrvTcpCleanup(SrvConListener* l);
uint16_t SrvTcpPort(const SrvConListener* l);

// Reads one message into dst (2080 bytes): the length (4 bytes, converted
// to host order in place), then the rest. One receive takes what has
// arrived; bytes of a next message are kept for the next call. A length
// below 32 or above 2080 fails at once, without waiting for more. 1 ok,
// 0 failed or closed.
int SrvTcpReceive(SrvSession* s, uint8_t* dst);
// Frees what the receive keeps for a connection (at its close).
void SrvTcpRelease(SrvSession* s);
// Sends len bytes of msg whole: 1, or 0 when not every byte was taken.
int SrvTcpSend(SrvSession* s, const uint8_t* msg, uint32_t len);
// Wakes the connection's thread: both directions shut down, once.
void SrvTcpWake(SrvSession* s);
