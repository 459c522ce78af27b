// keybuild.cpp - the rebuild of one key of a file from its records
// (command 0xC5), with the connection's progress thread sending the job's
// counters and taking the client's answers (0xC6, a cancel in A).
// The job fields of the connection (counters, status, cancel) are shared
// with the progress thread under the job mutex.
#include <cstring>

#include "engine/diagintern.h"
#include "engine/diagnosis.h"
#include "engine/btree.h"
#include "engine/engarea.h"
#include "engine/filetab.h"
#include "engine/reckey.h"
#include "engine/record.h"
#include "engine/segcache.h"
#include "engine/segtrans.h"
#include "engine/structdict.h"
#include "engine/treenode.h"
#include "foundation/file.h"
#include "foundation/thread.h"
#include "srvcore/abort.h"
#include "srvcore/instance.h"
#include "srvcore/reqheader.h"
#include "srvcore/session.h"

namespace {

constexpr uint32_t kJobPayload = 16;   // the four counters, big-endian

uint8_t* Payload(SrvSession* s) { return s->con.buf + kSrvHeaderSize; }

// Empties tree in a level of its own.
void ClearTree(SrvSession* s, uint16_t tree) {
  SegBOT(s);
  s->file = tree;
  s->value2 = 0;
  FileCmdClear(s, 0);
  SegUnLock(s, -1);
  SegEOT(s, 0);
}

void SetCounter(SrvSession* s, uint16_t file, uint8_t sub, int32_t value) {
  s->file = file;
  s->paramA = sub;
  s->value = value;
  FileCmdCounter(s);
}

struct Job {
  SrvSession* s;
  void Set(uint32_t status) {
    cSysMutexGuard g(s->con.jobMutex);
    s->con.jobStatus = status;
  }
  void Counts(uint32_t id, uint32_t read, uint32_t failed, uint32_t stored) {
    cSysMutexGuard g(s->con.jobMutex);
    s->con.jobCount[0] = id;
    s->con.jobCount[1] = read;
    s->con.jobCount[2] = failed;
    s->con.jobCount[3] = stored;
  }
  bool Cancelled() {
    cSysMutexGuard g(s->con.jobMutex);
    return s->con.jobCancel != 0;
  }
};

// The walk over the records of f: each readable record's key entry goes
// into key's tree. 302 done, 303 cancelled.
uint32_t Walk(SrvSession* s, const StructFileRec* f, const StructKeyRec* key) {
  SrvInstance* a = s->con.area;
  const uint32_t half = (a->eng->cache.frames + 1) / 2;
  Job job{s};
  uint32_t read = 0, failed = 0, stored = 0;
  int32_t lowest = 0;
  bool haveLowest = false;
  uint8_t from[kRecPartKeyLen] = {};
  bool first = true;
  uint8_t entry[kRecKeyEntryRoom];
  SegBOT(s);
  for (;;) {
    DgnPutKey(s, from, kRecPartKeyLen);
    const int st = first ? TreeFind(s, f->recordTree, 0, kTreeLockNone)
                         : TreeFindNext(s, f->recordTree, 0, kTreeLockNone, 1);
    first = false;
    const uint8_t* e = Payload(s);
    const bool found = (st == kTreeOk || st == 0x0300) && s->replyLen >= kTreeEntryHead + kRecPartKeyLen &&
                       e[0] == kRecPartKeyLen;
    uint8_t id[kRecIdSize];
    if (found) std::memcpy(id, e + kTreeEntryHead, kRecIdSize);
    const uint8_t part = found ? e[kTreeEntryHead + kRecIdSize] : 0;
    SegUnLock(s, -1);
    if (!found) break;
    // From here the walk goes on after this record's last possible part.
    std::memcpy(from, id, kRecIdSize);
    from[kRecIdSize] = 0xFF;
    if (part != 0) continue;   // a part without its record start
    uint32_t parts = 0;
    uint16_t status = 0;
    const int rc = RecReadParts(s, f, id, kTreeLockNone, s->recBuf, &parts, &status);
    SegUnLock(s, -1);
    if (rc != 0 || status != kTreeOk) {
      ++failed;
    } else {
      ++read;
      const int32_t v = RecIdValue(id);
      if (!haveLowest || v < lowest) lowest = v;
      haveLowest = true;
      const size_t n = RecKeyEntryBuild(s, key, 0, id, entry);
      std::memcpy(Payload(s), entry, n);
      if (TreeStore(s, key->tree, 0, kTreeModeInsert) == kTreeOk) ++stored;
      SegUnLock(s, -1);
    }
    DgnCommitIfFull(s, half);
    job.Counts(uint32_t(id[0]) << 24 | uint32_t(id[1]) << 16 | uint32_t(id[2]) << 8 | id[3], read,
               failed, stored);
    if (job.Cancelled()) {
      SegRBT(s, 0, 0);
      ClearTree(s, key->tree);
      return 303;
    }
  }
  SegEOT(s, 0);
  SegBOT(s);
  SetCounter(s, f->recordTree, 4, int32_t(read));
  if (haveLowest) SetCounter(s, f->recordTree, 5, lowest);
  SegEOT(s, 0);
  return 302;
}

}  // namespace

void RecKeyBuild(SrvSession* s, int (*startProgress)(SrvSession*)) {
  const uint16_t file = s->file, keyNo = s->key;
  SrvConRec& c = s->con;
  c.jobStatus = kSrvJobRunning;
  std::memset(c.jobCount, 0, sizeof c.jobCount);
  c.jobCancel = 0;
  uint32_t result = kSrvJobRunning;
  const StructFileRec* f = nullptr;
  const StructKeyRec* key = nullptr;
  if (!StructHold(s, 1)) {
    result = kRecBuildNoStructure;
  } else if ((f = StructFileByNumber(s->structure, file)) == nullptr) {
    result = kRecBuildNoFile;
  } else if ((key = StructKeyOf(s->structure, f, keyNo)) == nullptr) {
    result = kRecBuildNoKey;
  }
  if (result == kSrvJobRunning) {
    ClearTree(s, key->tree);
    if (key->fieldCount == 0) result = 302;   // an inactive key stays empty
  }
  if (result == kSrvJobRunning) {
    c.jobMutex = SysMutexCreate();
    c.jobEnded = SysEventCreate(1, 0);
    auto closeJob = [&c] {
      if (c.jobMutex != kSysNullHandle) SysFileClose(c.jobMutex);
      if (c.jobEnded != kSysNullHandle) SysFileClose(c.jobEnded);
      c.jobMutex = c.jobEnded = kSysNullHandle;
    };
    if (c.jobMutex == kSysNullHandle || c.jobEnded == kSysNullHandle || startProgress == nullptr ||
        !startProgress(s)) {
      result = kRecBuildNoThread;
    } else {
      cSrvAbort aborted{0, 0, 0};
      try {
        result = Walk(s, f, key);
      } catch (const cSrvAbort& e) {
        aborted = e;
        result = 301;
      }
      {
        cSysMutexGuard g(c.jobMutex);
        c.jobStatus = result;
      }
      SysWait(c.jobEnded);
      // An aborting error ends the request and the connection after all.
      if (aborted.value == kSrvUnwindAbort) {
        closeJob();
        throw aborted;
      }
    }
    closeJob();
  }
  c.jobStatus = result;
  s->value = int32_t(result);
  s->status = 0;
  uint8_t* p = Payload(s);
  for (int i = 0; i < 4; ++i) {
    const uint32_t v = c.jobCount[i];
    p[4 * i] = uint8_t(v >> 24);
    p[4 * i + 1] = uint8_t(v >> 16);
    p[4 * i + 2] = uint8_t(v >> 8);
    p[4 * i + 3] = uint8_t(v);
  }
  s->replyLen = kJobPayload;
}
