// areaentry.h - SrvAreaEntry, one configured data area with its run-time
// state, and the global settings that the engine reads.
// Owns: the entry record with its states, open results and flag word; the
// global settings record gSrvSettings.
// Not here: the configuration file, the area table and the setting lists
// (server/config.h), the open area (instance.h).
//
// The configured fields of an entry (id to HsbAddress, and ProcedureLimit)
// change only under the area-table mutex (server/config.h). The run-time
// fields are written by the manager and by the area's own thread and read
// by others while it runs; those shared across threads without one mutex
// are atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/systime.h"
#include "platform/pf_handle.h"

struct SrvInstance;
struct SrvConListener;

inline constexpr int kSrvAreaMax = 1024;        // entries of the area table
inline constexpr int kSrvBackupSlots = 16;      // backup windows of an entry
inline constexpr size_t kSrvEntryText = 128;    // Name, TempPath, CA1-CA8: 127 + NUL
inline constexpr size_t kSrvHsbAddressSize = 48;
inline constexpr int kSrvEntryFiles = 8;        // CA1 to CA8

// States of an entry.
inline constexpr uint8_t kSrvAreaClosed = 0;
inline constexpr uint8_t kSrvAreaOpening = 1;
inline constexpr uint8_t kSrvAreaRecovering = 2;      // a crashed area is rolled back
inline constexpr uint8_t kSrvAreaOpen = 4;
inline constexpr uint8_t kSrvAreaClosing = 5;
inline constexpr uint8_t kSrvAreaCopyRequested = 8;   // hot-standby activation asked to open
inline constexpr uint8_t kSrvAreaCopyOpen = 9;        // open as a hot-standby copy

// Open results (the last open of the entry).
inline constexpr uint8_t kSrvOpenOk = 0;
inline constexpr uint8_t kSrvOpenNoFile = 20;        // area file 1 could not be opened
inline constexpr uint8_t kSrvOpenLocked = 31;        // refusals of the area open ...
inline constexpr uint8_t kSrvOpenBadKind = 51;
inline constexpr uint8_t kSrvOpenRefused52 = 52;
inline constexpr uint8_t kSrvOpenRefused53 = 53;
inline constexpr uint8_t kSrvOpenRecovering = 40;    // crash recovery running
inline constexpr uint8_t kSrvOpenNoResources = 42;   // no memory or no thread

// Flag word of an entry.
inline constexpr uint32_t kSrvEntryOpenNormal = 0x0001;
inline constexpr uint32_t kSrvEntryOpenReadOnly = 0x0002;
inline constexpr uint32_t kSrvEntryExclusive = 0x0004;     // command 0x66, or recovery
inline constexpr uint32_t kSrvEntryCheckpoint = 0x0008;
inline constexpr uint32_t kSrvEntryHsbCopy = 0x0010;
inline constexpr uint32_t kSrvEntryRecovered = 0x0200;     // recovered after a crash
inline constexpr uint32_t kSrvEntryBackupWindow = 0x1000;  // in a backup read-only window
inline constexpr uint32_t kSrvEntryBackupSuspended = 0x100000;

struct SrvAreaEntry {
  // ---- configured, stored in the configuration file ----
  uint32_t id = 0;               // from the table's next id
  uint32_t cache = 0;            // KB
  uint8_t readOnly = 0;
  uint8_t isProtected = 0;       // opening needs the administrator password
  uint8_t transactionLog = 0;    // bit 0 log on, bit 1 also in read-only windows
  uint32_t updateTime = 0;       // s
  uint32_t closeDelay = 0;       // s
  // Backup windows; a slot with 0 minutes is unused. Days: bit n-1 stands
  // for weekday digit n (1 Monday .. 7 Sunday).
  SysClock backupStart[kSrvBackupSlots] = {};
  uint16_t backupMinutes[kSrvBackupSlots] = {};
  uint8_t backupDays[kSrvBackupSlots] = {};
  char name[kSrvEntryText] = {};
  char tempPath[kSrvEntryText] = {};
  // Area file paths without extension, separators as '/'.
  char ca[kSrvEntryFiles][kSrvEntryText] = {};
  uint32_t areaWinPosX = 0, areaWinPosY = 0;
  uint32_t autoDiag = 0;
  uint32_t autoDiagStart = 0;    // s of the day
  uint32_t hsbMode = 0, hsbAutoActivate = 0, hsbAutoSync = 0, hsbAutoDiagRecover = 0;
  uint32_t hsbUpdateTime = 0, hsbConnectionTimeout = 0, hsbMessageTimeout = 0;
  uint32_t hsbConnectionRetry = 0;
  char hsbAddress[kSrvHsbAddressSize] = {};

  // ---- run time (not stored, except ProcedureLimit) ----
  uint32_t sizeKb = 0;                     // reply item 3001; by SrvCfgAreaSize
  std::atomic<uint32_t> attached{0};       // attached sessions (3002)
  std::atomic<uint32_t> internal{0};       // internal sessions
  std::atomic<uint32_t> flags{0};          // kSrvEntry* (3003)
  uint32_t procedureLimit = 0;             // configured
  std::atomic<uint8_t> state{kSrvAreaClosed};
  std::atomic<uint8_t> repairAfterOpen{0};
  std::atomic<uint8_t> openResult{kSrvOpenOk};
  std::atomic<uint8_t> stopRequest{0};
  std::atomic<uint8_t> joinPending{0};
  tSysHandle wake = kSysNullHandle;        // the area thread's wake event
  SrvConListener* listener = nullptr;      // the area's listener while open
  SrvInstance* area = nullptr;             // the open area, or null
  uint64_t lastAutoDiag = 0;               // time of the last automatic diagnosis
  std::atomic<uint8_t> standbyLock{0};     // locked for hot standby (command 'I')
};

// Global settings of the configuration that run-time code reads without
// the area-table mutex (writers hold it). Defaults as for a new table.
struct SrvSettings {
  std::atomic<uint32_t> protocolCrc{0};    // reported by 'N' and 0x4E
  std::atomic<uint32_t> debugOptions{0};   // 0x1 lock-wait events, 0x2 long requests
  std::atomic<uint32_t> memoryLock{0};
  std::atomic<uint32_t> timeSync{1};       // a standby sets its clock from the master
  std::atomic<uint32_t> dcaLimit{112};     // MB of address space for a cache's entry table
  std::atomic<int32_t> winPosX{0};         // kept for the window build
  std::atomic<int32_t> winPosY{0};
};
extern SrvSettings gSrvSettings;
