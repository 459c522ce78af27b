// diagintern.h - what the diagnosis's own files share: the server's
// backup window and alerts as the installed hooks give them, and the
// frame of the phases that change the area.
#pragma once

#include <cstdint>

struct SrvInstance;
struct SrvSession;

// Enters (begin 1) or leaves a backup window of a; nothing without hooks.
void DgnWindow(SrvInstance* a, int begin);
// Hands a report's path to the alerts; nothing without hooks.
void DgnAlert(const char* path, uint32_t code);

// A checkpoint that wrote every committed image, then (reset) the cache
// emptied: nothing committed is lost by the reset. s's fixes are released
// first. 0, or -1 when the checkpoint failed (the cache is kept then).
int DgnCheckpointReset(SrvInstance* a, SrvSession* s, bool reset);

// Holds the area's maintenance counter (no idle checkpoint, no backup
// window) for its lifetime, also when an abort unwinds it.
struct DgnMaintenance {
  SrvInstance* a;
  explicit DgnMaintenance(SrvInstance* x);
  ~DgnMaintenance();
  DgnMaintenance(const DgnMaintenance&) = delete;
  DgnMaintenance& operator=(const DgnMaintenance&) = delete;
};
