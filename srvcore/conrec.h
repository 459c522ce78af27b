// conrec.h - the connection fields of SrvSession: the message buffer, the
// transport's handles and state, the progress counters and the key-rebuild
// job; and the client-visible layout of a shared-memory connection.
// The connection code is in server/connection.h; this record sits here
// because SrvSession, which the engine shares, begins with it.
//
// A shared-memory client reads and writes only its mapping (SrvShmConArea);
// the server copies a request out of it once its length is checked and a
// reply into it, so nothing the server keeps or works on lies where a client
// could change it under the server's feet.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/pf_handle.h"
#include "platform/pf_socket.h"
#include "srvcore/reqheader.h"

struct SrvConListener;
struct SrvInstance;
struct SrvSession;

// Connection kinds (kind field; the info commands report them).
inline constexpr uint8_t kSrvConInternal = 0;
inline constexpr uint8_t kSrvConTcp = 2;
inline constexpr uint8_t kSrvConPipe = 4;
inline constexpr uint8_t kSrvConShm = 5;

// The mapping "T52_SERV_%08x" of a shared-memory connection, host byte
// order; only what the client may see.
inline constexpr uint32_t kSrvShmInterimSize = 52;
struct SrvShmConArea {
  uint8_t msg[kSrvMsgBufSize];        // 0: the client's request, the server's reply
  uint32_t progressActive;            // 2080: 1 while a progress thread runs
  uint32_t interim;                   // 2084: 1 when the reply is in the interim area
  uint8_t interimArea[kSrvShmInterimSize];   // 2088: interim and progress replies
  uint32_t keepAlive;                 // 2140: raised by a waiting client
  uint8_t reserved[12];               // 2144
  uint32_t connected;                 // 2156: 1 while open; the server clears it
};
static_assert(offsetof(SrvShmConArea, progressActive) == 2080 &&
              offsetof(SrvShmConArea, interim) == 2084 &&
              offsetof(SrvShmConArea, interimArea) == 2088 &&
              offsetof(SrvShmConArea, keepAlive) == 2140 &&
              offsetof(SrvShmConArea, connected) == 2156 && sizeof(SrvShmConArea) == 2160);

// Key-rebuild job status while it runs.
inline constexpr uint32_t kSrvJobRunning = 300;

struct SrvConRec {
  // Requests are received into it and replies built in place.
  alignas(16) uint8_t buf[kSrvMsgBufSize];
  // Current message: buf, or the progress thread's buffer while it runs.
  uint8_t* msg;
  // 1 from creation until the transport is closed (by either side, a failed
  // send, or the listener close). Any thread reads it.
  std::atomic<uint32_t> connected;
  uint8_t kind;          // kSrvCon*
  uint8_t dbFlag;        // 0 manager path, 1 the area's dispatcher
  uint8_t crcMode;       // 0 none, 1 mismatch closes, 2 mismatch reported in A
  SrvConListener* listener;
  SrvInstance* area;     // the listener's area; null on the server listener
  int32_t index;         // in the connection table; guarded by the table mutex
  uint32_t number;       // from the connection counter

  // TCP and pipe: the socket (closed by the connection thread only; other
  // threads shut it down) and, for TCP, the peer's IPv4 address.
  tSysSocket sock;
  uint32_t peerAddr;
  // Shared memory: the mapping and its name number, the five events, the
  // send lock. namesGone: the names were removed once the client was in.
  SrvShmConArea* shm;
  tSysHandle shmMap;
  uint32_t shmName;
  bool namesGone;
  tSysHandle evSnd, evSndC, evRcv, evRcvC, evLive;
  tSysHandle sendMutex;
  std::atomic<uint32_t> closeOnce;   // the transport close ran
  // TCP: bytes received after the current request (the client sent the
  // next one early), made on the first such receive; the connection thread's.
  uint8_t* tcpCarry;
  uint32_t tcpCarryLen;

  // Progress counters of long operations, and the area's progress list.
  uint32_t progress[4];
  SrvSession* progressNext;
  // The key rebuild (command 0xC5): counters, status (300 while it runs),
  // cancel byte, the job mutex and the event its progress thread signals at
  // its end.
  uint32_t jobCount[4];
  uint32_t jobStatus;
  uint8_t jobCancel;
  tSysHandle jobMutex;
  tSysHandle jobEnded;
};
