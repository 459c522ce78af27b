// session.h - SrvSession, the record of one connection or internal session.
// Holds so far what the error log and the user log read; the connection
// and session fields of the other server parts join it as they are built.
// A session is used by one thread at a time: the thread that runs its
// requests, whose id the area keeps at the session's slot.
#pragma once

#include <cstdint>

struct EngSession;
#include "server/core/conrec.h"

// Login states: the user log's logout text depends on them.
inline constexpr uint8_t kSrvLoginNone = 0;     // not logged in: no logout line
inline constexpr uint8_t kSrvLoginIn = 1;       // command 0x71 with success
inline constexpr uint8_t kSrvLoginOut = 2;      // command 0x65
inline constexpr uint8_t kSrvLoginError = 3;    // ended by an aborting error

inline constexpr int kSrvUserNameSize = 24;       // identification text 1
inline constexpr int kSrvComputerNameSize = 64;   // identification text 2

struct SrvSession {
  // ---- connection fields (conrec.h): first, so the record begins with its
  // message buffer ----
  SrvConRec con;
  // ---- session fields ----
  uint16_t slot;           // user slot 0-511 while attached
  uint16_t userId;         // user number 1-65535
  uint8_t loginState;      // kSrvLogin*
  uint8_t command;         // command byte of the request in progress
  int32_t value;           // request value in, reply value out (host order)
  uint16_t status;         // reply status of the request
  char userName[kSrvUserNameSize];           // from the client: any bytes
  char computerName[kSrvComputerNameSize];   // from the client: any bytes
  // The storage engine's per-session state (engine/segcache.h): transaction
  // level, private copies, fixes, wait event. Made by SegSessionInit.
  EngSession* eng;
};
