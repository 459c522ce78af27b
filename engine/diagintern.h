// diagintern.h - what the diagnosis's own files share: the server's
// backup window and alerts as the installed hooks give them.
#pragma once

#include <cstdint>

struct SrvInstance;

// Enters (begin 1) or leaves a backup window of a; nothing without hooks.
void DgnWindow(SrvInstance* a, int begin);
// Hands a report's path to the alerts; nothing without hooks.
void DgnAlert(const char* path, uint32_t code);

struct SrvSession;
struct DgnResult;

// Holds the area's maintenance counter (no idle checkpoint, no backup
// window) for its lifetime, also when an abort unwinds it.
struct DgnMaintenance {
  SrvInstance* a;
  explicit DgnMaintenance(SrvInstance* x);
  ~DgnMaintenance();
  DgnMaintenance(const DgnMaintenance&) = delete;
  DgnMaintenance& operator=(const DgnMaintenance&) = delete;
};

// A checkpoint that writes every committed image (s's fixes released
// first), then with reset the segment cache emptied. 0, or -1 when the
// checkpoint failed (nothing is reset then).
int DgnFlush(SrvInstance* a, SrvSession* s, int reset);
