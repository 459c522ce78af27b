// manager.h - the database manager: the single-letter commands every new
// connection talks to, the life cycle of area entries (who opens and stops
// an area), and the AutoDiag scheduler of the 15-second tick.
// Owns: SrvMgrCommand (the connection's manager hook), the join of a
// connection into an open area, the stop of every area at server stop, the
// scheduler, the slow-down of wrong administrator passwords, and the hooks
// through which the area run time and hot standby are reached.
// Not here: the area table and its file (config.h), the area thread
// (arearun.h), the transports and the connection thread (connection.h).
//
// Every command runs entirely under the area-table mutex, also while 'a',
// 'b' and 'c' wait for an area thread; the area thread never needs that
// mutex to change the state, so the wait cannot deadlock. The mutex is held
// by a guard: an unwind releases it.
#pragma once

#include <cstdint>

#include "foundation/thread.h"
#include "srvcore/areaentry.h"
#include "srvcore/errcode.h"
#include "srvcore/session.h"

// Statuses of the manager commands.
inline constexpr uint16_t kSrvMgrOk = 0;
inline constexpr uint16_t kSrvMgrUnknown = 19;
inline constexpr uint16_t kSrvMgrNoEntry = 20;        // 'U', 'Z'; a hot-standby refusal
inline constexpr uint16_t kSrvMgrNoId = 21;
inline constexpr uint16_t kSrvMgrFull = 22;
inline constexpr uint16_t kSrvMgrBadPassword = 23;
inline constexpr uint16_t kSrvMgrNotUnique = 24;
inline constexpr uint16_t kSrvMgrInUse = 25;
inline constexpr uint16_t kSrvMgrNotOpen = 26;
inline constexpr uint16_t kSrvMgrBackup = 27;
inline constexpr uint16_t kSrvMgrHsbRefused30 = 30;
inline constexpr uint16_t kSrvMgrHsbRefused31 = 31;
inline constexpr uint16_t kSrvMgrRecovering = 40;
inline constexpr uint16_t kSrvMgrClosing = 41;
inline constexpr uint16_t kSrvMgrNoThread = 42;
inline constexpr uint16_t kSrvMgrRepairFailed = 43;
inline constexpr uint16_t kSrvMgrHsbCopy = 45;
inline constexpr uint16_t kSrvMgrCacheFull = 50;

// An unknown key in a setting list: "Invalid area info received".
inline constexpr SrvErrCode kSrvMsgBadAreaInfo = 0x10330214;

inline constexpr uint32_t kSrvAreaThreadStack = 16 * 1024;
// How often the scheduler may retry an entry, and the diagnosis minute's
// repeat guard of the run loop.
inline constexpr uint64_t kSrvAutoDiagRetry = 5ull * 60 * 10000000ull;   // 5 min, 100 ns

// Handles the manager request in s->con.msg and leaves the reply there:
// 0 send the reply and go on, 1 send it then close. The connection thread
// calls it (installed by SrvMgrInstall) for every request of a connection
// whose database flag is 0. Takes the area-table mutex.
int SrvMgrCommand(SrvSession* s);

// Installs SrvMgrCommand as the connections' manager hook.
void SrvMgrInstall();

// The connection's listener becomes the area's listener, its area the open
// area, its database flag 1; the entry's join-pending flag is set and its
// wake event signalled. e is open (state 4); s's own thread.
void SrvMgrJoinArea(SrvSession* s, SrvAreaEntry* e);

// The area thread the manager starts for an entry (arearun.h installs
// SrvAreaThread at start). Null: no area can be opened (status 42).
void SrvMgrSetAreaThread(tSysThreadProc proc);

// Clears e's open result, stop request and flag word, sets state 1 and
// starts the area thread (16 KB). 1 started; 0 when it could not start
// (state 0, open result 42). Under the area-table mutex.
int SrvMgrStartArea(SrvAreaEntry* e);

// Every open, opening or recovering area is asked to stop; then, while an
// area thread runs or an entry is not yet closed, STOP_PENDING (hint 3000)
// is reported every 100 ms (and areas that opened meanwhile are asked too).
void SrvAreaStopAll();

// The AutoDiag scheduler (every 15 s from the wait loop): opens, without
// waiting, each closed entry with AutoDiag whose AutoDiagStart minute is
// now, at most once per 5 minutes.
void SrvAreaSchedule();
// The same with the minute of the day and the time given (tests).
void SrvAreaScheduleAt(uint32_t minuteOfDay, uint64_t now);

// ---- hooks of hot standby (later parts) ----

// The pair status of an entry as command 'H' replies it.
struct SrvHsbPair {
  uint8_t status[4];      // byte 2 bit 0x01: the area may be opened here
  uint32_t localKind;     // bit 0x10 / 0x01: the refusal to give (30 / 20)
  uint32_t remoteKind;
  uint64_t localStamp;
  uint64_t remoteStamp;
};
inline constexpr uint8_t kSrvHsbMayOpen = 0x01;   // in status[2]
struct SrvMgrHsbHooks {
  // HsbPairStatus.
  void (*pairStatus)(SrvAreaEntry* e, SrvHsbPair* out);
  // Sub-commands 16, 32, 64, 256, 512 and 4096 of 'I'; *kbs gets the
  // throughput of 4096. Returns the operation's result.
  int32_t (*control)(SrvAreaEntry* e, uint32_t sub, uint32_t* kbs);
};
// Null: no hot standby; every area may be opened here and the hot-standby
// sub-commands are unknown ones (value 0).
void SrvMgrSetHsbHooks(const SrvMgrHsbHooks* hooks);

// Wrong administrator passwords in a row (reset by a right one); each
// wrong one delays its reply by 200 ms per earlier failure, at most 3 s,
// after the area-table mutex is released.
uint32_t SrvMgrPasswordFailures();
inline constexpr uint32_t kSrvMgrPasswordDelayStepMs = 200;
inline constexpr uint32_t kSrvMgrPasswordDelayMaxMs = 3000;
// The same count for every check of the administrator password (the
// manager's and the administration requests'): a wrong one is counted and
// the calling thread sleeps by the earlier failures; no lock may be held.
// A right one ends the row.
void SrvMgrPasswordWrong();
void SrvMgrPasswordRight();
