// instance.h - SrvInstance, the record of one open data area.
// Holds so far what the logs need: the area's names, the error-log and
// user-log mutexes and the slot table through which the error log finds
// the session of the calling thread. The engine's and the run time's
// fields join it as those parts are built; the area thread creates and
// frees the record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/pf_handle.h"

struct SrvSession;
struct EngArea;
struct SrvAreaEntry;
struct SrvConListener;
struct SrvAreaRun;

inline constexpr int kSrvUserSlots = 512;
// Area-file names and the base path: 127 characters and the terminator.
inline constexpr size_t kSrvAreaNameSize = 128;
inline constexpr int kSrvAreaFiles = 8;

struct SrvInstance {
  // The path of area file 1 without extension; the error log is this +
  // ".err", the user log this + ".log". Fixed while the area is open.
  char basePath[kSrvAreaNameSize];
  // Area files 1-8 as opened ("" for files the area does not have).
  char fileNames[kSrvAreaFiles][kSrvAreaNameSize];
  tSysHandle errLogMutex;    // serialises writers of the area's error log
  tSysHandle userLogMutex;   // serialises writers of the area's user log
  // Session of each slot, and the thread that runs its requests (0: none).
  // Written under the users mutex; the error log reads them without a lock.
  std::atomic<SrvSession*> sessions[kSrvUserSlots];
  std::atomic<uint32_t> threadIds[kSrvUserSlots];
  // The storage engine's part (engine/engarea.h): area files, header copy,
  // segment cache, engine mutexes. Made by AreaInit, freed by AreaFree.
  EngArea* eng;
  // ---- read by the connections; made and set by the area run time ----
  tSysHandle progressMutex;        // progress replies of the area's sessions
  std::atomic<uint8_t> closing;    // 1 once the area is closing
  SrvAreaEntry* entry;             // the area's entry (fixed while open)
  SrvConListener* listener;        // the area's listener (fixed while open)
  SrvAreaRun* run;                 // the run time's part (server/arearun.h)
};

// Sets up the parts of a zeroed record that exist so far: the base path and
// the two log mutexes. 0, -kSysErrGeneric when basePath does not fit, or
// -kSysErrNoMemory when a mutex cannot be made (nothing is left to free).
int SrvInstanceInit(SrvInstance* a, const char* basePath);
// Closes what SrvInstanceInit made; the record may then be freed.
void SrvInstanceFree(SrvInstance* a);
