// diagintern.h - what the diagnosis's own files share: the server's
// backup window and alerts as the installed hooks give them, the
// maintenance hold and the checkpoint before a cache reset of the
// changing phases, the record-id rule of the scan, and the one rebuild of
// a tree from its leaves that the repair and the cleanup both use, and
// the key request and batch commit of the key builds.
#pragma once

#include <cstdint>
#include <vector>

struct SrvInstance;
struct SrvSession;
struct DgnResult;

// Enters (begin 1) or leaves a backup window of a; nothing without hooks.
void DgnWindow(SrvInstance* a, int begin);
// Hands a report's path to the alerts; nothing without hooks.
void DgnAlert(const char* path, uint32_t code);

// Holds the area's maintenance counter (no idle checkpoint, no backup
// window) for its lifetime, also when an abort unwinds it.
class DgnMaintenance {
 public:
  explicit DgnMaintenance(SrvInstance* a);
  ~DgnMaintenance();
  DgnMaintenance(const DgnMaintenance&) = delete;
  DgnMaintenance& operator=(const DgnMaintenance&) = delete;

 private:
  SrvInstance* a_;
};

// A checkpoint that wrote every committed image, then (reset) the cache
// emptied: nothing committed is lost by the reset. s's fixes are released
// first; s has no open transaction. 0, or -1 when the checkpoint failed
// (the cache is kept then).
int DgnCheckpointReset(SrvInstance* a, SrvSession* s, bool reset);

// A leaf entry's key (klen bytes) is a record's first part: no part byte,
// or part byte 0.
bool DgnFirstPart(const uint8_t* key, uint32_t klen);
// The record id of a leaf entry's key by the lowest-id rule of the file's
// mode byte; false when the file keeps none.
bool DgnRecordId(uint8_t mode, const uint8_t* key, uint32_t klen, uint32_t* id);

// What a rebuilt tree's counters become: the record count is the first
// parts stored again, the running number runNo, or with fromLowest the
// lowest record id stored when the file's mode keeps one.
struct DgnRebuildCounters {
  int32_t runNo = 0;
  bool fromLowest = false;
};

// Rebuilds the tree of file in one transaction level of s, so that a
// crash leaves the old tree or the whole new one: a new empty root
// (FileCmdRenew), then each segment of segs in turn fixed, copied and
// freed, the sound entries of each leaf among them stored again (a
// duplicate stays out). Without counters both counters stay 0. One
// progress unit per segment. false when the directory has no entry of
// file: nothing changed.
bool DgnRebuildTree(SrvInstance* a, SrvSession* s, DgnResult* r, uint16_t file,
                    const std::vector<uint32_t>& segs, const DgnRebuildCounters* counters);

// Puts key (len bytes) into s's request payload as a tree entry head and
// key, ready for a tree find or delete.
void DgnPutKey(SrvSession* s, const uint8_t* key, uint32_t len);
// Commits s's open level and opens the next once it holds more private
// copies than a commit carries well (8191) or half the cache (half): a
// long key build never fills the cache with one transaction.
void DgnCommitIfFull(SrvSession* s, uint32_t half);
