// shmtrans.h - the shared-memory transport: the status block "T52_SERV"
// with its mutex "T52_SERV_PRT" and events "T52_SERV_REQ" / "T52_SERV_REP",
// the accept thread that answers connection requests, and per connection
// the mapping "T52_SERV_%08x" with its events "_SND", "_SND_C", "_RCV",
// "_RCV_C" and "_LIVE".
// The status block (160 bytes, host order): 0 u32 148; 24 the system name;
// 80 the version text; 92 "*"; 148 request word (1 new connection; 0xFF00
// set by the server when it stops); 152 answer (the new connection's name
// number, 0 when refused); 156 heartbeat (+1 every 2000 ms without a
// request). The connection mapping: SrvShmConArea (conrec.h).
//
// A connection's name number is drawn from the kernel's random source, not
// from the connection counter, so no local user can guess the name of
// another's connection; and its names are removed as soon as the client's
// first request arrives (the client has opened everything by then), so no
// one can open the connection afterwards.
// Called by connection.cpp only.
#pragma once

#include <cstdint>

#include "server/connection.h"

inline constexpr const char* kSrvShmName = "T52_SERV";
inline constexpr uint32_t kSrvShmStatusSize = 160;
inline constexpr uint32_t kSrvShmRequestNew = 1;
inline constexpr uint32_t kSrvShmRequestEnd = 0xFF00;
inline constexpr uint32_t kSrvShmWaitMs = 20000;     // receive and send waits
inline constexpr uint32_t kSrvShmHeartbeatMs = 2000;

// Creates the status block (refused when it exists: another server runs),
// its mutex and events, and starts the accept thread (8 KB). 1 ok (l->shm
// set), 0 failed with nothing left.
int SrvShmStart(SrvConListener* l);
// Sets the request word to 0xFF00 under "T52_SERV_PRT" (waiting at most
// 2000 ms for a client that holds it), signals the accept thread and waits
// in 100 ms steps until it has ended.
void SrvShmStop(SrvConListener* l);
// Closes the mutex and events and unmaps the status block (its name goes).
void SrvShmCleanup(SrvConListener* l);

// Makes the mapping and the five events of a new connection (its name
// number in s->con.shmName) and the send lock; connected 1. 1 ok, 0 failed
// (what was made is released).
int SrvShmConOpen(SrvSession* s);
// Closes the six handles and unmaps the mapping.
void SrvShmConRelease(SrvSession* s);

// Waits for the client's request (20000 ms, again while the client raises
// its keep-alive counter); checks its length (32 to 2080) and copies it into
// dst with the length in host order. Reads the interim area instead while
// a progress thread runs. 1 ok, 0 failed, closed or silent.
int SrvShmReceive(SrvSession* s, uint8_t* dst);
// Under the send lock: the reply into the message buffer (interim field 0),
// or with interim (or while a progress thread runs) into the interim area
// (at most 52 bytes; interim field 1 when interim); signals "_RCV" and waits
// 20000 ms for "_RCV_C". 1 taken while connected, else 0.
int SrvShmSend(SrvSession* s, const uint8_t* msg, uint32_t len, int interim);
// Clears connected (record and mapping) and signals "_SND" and "_RCV_C".
void SrvShmWake(SrvSession* s);
