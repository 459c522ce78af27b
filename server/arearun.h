// arearun.h - the run time of an open data area: the area thread, its four
// tick threads (progress, flush timer, backup windows, statistics), the run
// loop with the clock, the daily AutoDiag and the idle close, the ordered
// close, backup windows and the read-only switch, the statistics ring.
// Owns: SrvAreaRun (the run time's part of SrvInstance), the area thread
// and everything it starts.
// Not here: the engine's part of the area and the checkpoint itself
// (engine/), the entry's states as the manager reads them (manager.h).
//
// Threads per open area: the area thread, four tick threads, one thread per
// attached session. The tick threads end on the closing flag and their
// events; each subtracts itself from the running count under the cache
// mutex, and the area thread waits for the count to reach 0.
// Lock order: area-table mutex, backup mutex, read-only mutex, checkpoint
// mutex, cache mutex. The area thread never takes the area-table mutex to
// change the entry's state (the manager waits for it while holding that).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/pf_handle.h"
#include "srvcore/areaentry.h"

struct SrvInstance;
struct SrvSession;
struct SrvHsbMaster;
class cSrvSlaveInst;

inline constexpr uint32_t kSrvTickThreadStack = 8 * 1024;
inline constexpr int kSrvStatRing = 60;
// An area opened inside a backup window stays read-only at least this long.
inline constexpr uint32_t kSrvBackupMinSeconds = 180;

// One statistics sample: cumulative counts.
struct SrvStatSample {
  uint64_t requests, msgBytes, hsbBytes, fileBytes;
};

struct SrvAreaRun {
  SrvAreaEntry* entry;
  tSysHandle evProgress, evFlush, evBackup, evStat;   // the tick threads' events
  tSysHandle muState, muReadOnly, muBackup, muStat, muRing, muUsers;
  std::atomic<uint32_t> running;     // tick threads (+ attached session threads); cache mutex
  std::atomic<uint64_t> clock;       // area clock (100 ns), renewed each second
  uint64_t fileStamp;                // time stamp of area file 1
  std::atomic<uint8_t> idleFlush;    // the idle close asked for its checkpoint
  std::atomic<uint8_t> leavePending; // a window end waits (hot standby busy)
  // Backup window (muBackup): end in UTC seconds (0 = none), the request of
  // command 0xBE with its minutes, the just-ended flag of SrvAreaBackupWindow.
  int64_t windowEnd;
  std::atomic<uint8_t> backupRequest;
  std::atomic<uint32_t> backupRequestMinutes;
  int justEnded;
  // Statistics (requests and message bytes counted by the dispatcher).
  std::atomic<uint64_t> requests, msgBytes;
  SrvStatSample ring[kSrvStatRing];   // muRing
  int ringPos;
  // Sessions that get progress replies (progress mutex of the instance).
  SrvSession* progressHead;
  // Last flush-timer ticks of the hot-standby cycles.
  uint32_t lastHsbCycle;
  uint8_t hsbCycleRan;
  // The area's hot-standby master (null without one; fixed while open).
  SrvHsbMaster* hsbMaster;
  // An area open as a copy: the standby connection that opened it (muUsers;
  // null once its "<standby>" session closed).
  cSrvSlaveInst* hsbStandby;
};

// The area thread (arg: the entry in state 1 or 8). Started by the manager
// (stack 16 KB) through SrvMgrSetAreaThread, or by hot-standby activation.
uint32_t SrvAreaThread(void* entry);

// Installs SrvAreaThread as the manager's area thread.
void SrvAreaRunInstall();

// The run loop of an open area (the area thread).
void SrvAreaRunLoop(SrvAreaEntry* e, SrvInstance* a);

// Starts the four tick threads (8 KB each) and adds 4 to the running
// count: 1 ok, 0 failed (those started end again).
int SrvAreaStartTickThreads(SrvInstance* a);

// 1 when no session is attached, no join is pending, the hot-standby master
// is idle and the area is not inside a read-only window.
int SrvAreaIsIdle(SrvAreaEntry* e, SrvInstance* a);

// Waits up to ms on the entry's wake event; a wake clears the join-pending
// flag. Returns the stop request.
int SrvAreaWaitWake(SrvAreaEntry* e, uint32_t ms);

// Enters / leaves a read-only window (nested). Nothing for an area open
// read-only for good. takeCheckpointMutex: the window takes the checkpoint
// mutex for its whole length (0: the caller holds it). Lock order: the
// checkpoint mutex, then the read-only mutex.
void SrvInstReadOnlyBegin(SrvInstance* a, int takeCheckpointMutex);
void SrvInstReadOnlyEnd(SrvInstance* a, int takeCheckpointMutex);

// Minutes left in the configured backup window of e that is active at
// minuteOfDay on weekday (Monday 0 .. Sunday 6), or 0. *justEnded: set by
// the caller when a window just ended; it suppresses a window that did not
// start this very minute, and is cleared when one is returned.
uint32_t SrvAreaBackupWindowAt(const SrvAreaEntry* e, int minuteOfDay, int weekday,
                               int* justEnded);
// The same at the local time now.
uint32_t SrvAreaBackupWindow(SrvInstance* a, int* justEnded);

// Asks for a backup window of minutes (0: end the active one) on the next
// backup tick (command 0xBE).
void SrvAreaBackupRequest(SrvInstance* a, uint32_t minutes);

// The figures of command 'n': per second (perMinute 0) or per minute over
// the ring; bytes in KB.
void SrvAreaStatDelta(SrvInstance* a, uint64_t* requests, uint64_t* kb, uint64_t* fileKb,
                      uint64_t* hsbKb, int perMinute);

// The read and write rates of the cache for command 'n', in percent:
// read = 100 x (fixes - reads) / fixes, 0 when reads exceed fixes or both
// are 0; write = 100 x (cache writes - area writes) / cache writes, 0 when
// area writes exceed cache writes, 100 when both are 0.
void SrvAreaCacheRates(SrvInstance* a, uint8_t* readRate, uint8_t* writeRate);
// The same from the counts.
uint8_t SrvCacheReadRate(uint64_t fixes, uint64_t reads);
uint8_t SrvCacheWriteRate(uint64_t cacheWrites, uint64_t areaWrites);

// The progress list: s gets a progress reply every second while on it.
// Under the instance's progress mutex.
void SrvInstProgressAdd(SrvInstance* a, SrvSession* s);
void SrvInstProgressRemove(SrvInstance* a, SrvSession* s);

// Hooks of later parts. The automatic diagnosis of the run loop (the
// diagnosis run); null: none runs, the time is still noted.
using tSrvAreaAutoDiagHook = void (*)(SrvInstance* a);
void SrvAreaSetAutoDiagHook(tSrvAreaAutoDiagHook fn);

// The hot-standby master of an area (a later part). Without the table no
// master is made: the area never streams, is always idle for it and counts
// no standby bytes.
struct SrvAreaHsbHooks {
  SrvHsbMaster* (*create)(SrvAreaEntry* e);            // HsbMasterCreate; null: none
  void (*setArea)(SrvHsbMaster* m, SrvInstance* a);    // HsbMasterSetArea
  void (*destroy)(SrvHsbMaster* m);                    // HsbMasterDestroy
  int (*cycle)(SrvHsbMaster* m, int atOpen);           // HsbMasterCycle: 1 did something
  int (*streaming)(SrvHsbMaster* m);                   // HsbMasterStreaming
  int (*busy)(SrvHsbMaster* m);   // 1 while a window may not start or end
  uint64_t (*bytes)(SrvHsbMaster* m);                  // HsbMasterBytes
  uint32_t (*state)(SrvHsbMaster* m);                  // the master's state, 0-8 (0 disconnected)
};
// Installs the table (copied; null removes it). At start, before any area
// opens.
void SrvAreaSetHsbHooks(const SrvAreaHsbHooks* h);
// The state of a's hot-standby master: 0 without a master or its entry.
uint32_t SrvAreaHsbState(SrvInstance* a);
