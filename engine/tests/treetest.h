// treetest.h - tree tests on a real open area: a new area (the area
// builder), the engine's open, a session bound to the calling thread, and a
// request frame. Free space is the area's free-space manager.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/areafile.h"
#include "engine/areafmt.h"
#include "engine/btree.h"
#include "engine/engarea.h"
#include "engine/freespace.h"
#include "engine/enghooks.h"
#include "engine/segcache.h"
#include "engine/seglock.h"
#include "engine/segtrans.h"
#include "foundation/thread.h"
#include "srvcore/abort.h"
#include "srvcore/instance.h"
#include "srvcore/session.h"
#include "engine/tests/engtest.h"
#include "testing/areabuild/areabuild.h"

namespace treetest {

// ---- an open area with one session ----

class Area {
 public:
  explicit Area(uint32_t segments = 64, uint32_t cacheKb = 4096) {
    SegFreeMgrInstall();
    SegLockInstall();
    AreaBuildSpec spec;
    spec.segments = segments;
    t_.Build(spec);
    t_.cfg.cacheKb = cacheKb;
    t_.cfg.transactionLog = 0;
    EXPECT_EQ(kAreaOpenOk, t_.Open());
    s_ = t_.Session(0);
  }
  ~Area() {
    for (auto& s : t_.sessions) SegUnLock(s.get(), -1);
  }
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;

  TestArea& test() { return t_; }
  SrvInstance* inst() { return t_.a; }
  SrvSession* s() { return s_; }
  // The area's size in segments and its free segments, by the manager.
  uint32_t Segments() {
    uint32_t segs = 0, free = 0;
    SegFreeMgrGetCounts(t_.a->eng->freeMgr, &segs, &free);
    return segs;
  }
  uint32_t FreeSegments() {
    uint32_t segs = 0, free = 0;
    SegFreeMgrGetCounts(t_.a->eng->freeMgr, &segs, &free);
    return free;
  }
  bool IsFree(uint32_t seg) { return SegFreeMgrTest(t_.a->eng->freeMgr, seg, 0) == 1; }

  // A further session in slot, run by the calling thread from now on.
  SrvSession* Attach(uint16_t slot) { return t_.Session(slot); }

 private:
  TestArea t_;
  SrvSession* s_ = nullptr;
};

// Runs fn as a request: 0 when it returned, else the code it aborted with.
template <class F>
SrvErrCode Request(F&& fn) {
  try {
    fn();
  } catch (const cSrvAbort& e) {
    return e.code ? e.code : SrvErrCode(e.value);
  }
  return 0;
}

// ---- request payloads ----

inline uint8_t* Payload(SrvSession* s) { return s->con.buf + kSrvHeaderSize; }

// A leaf entry of key and data.
inline std::vector<uint8_t> Entry(const std::string& key, const std::string& data) {
  std::vector<uint8_t> e(kTreeEntryHead + key.size() + data.size());
  const uint32_t body = uint32_t(key.size() + data.size());
  e[0] = uint8_t(key.size());
  e[1] = uint8_t(body);
  e[2] = uint8_t(body >> 8);
  std::memcpy(e.data() + kTreeEntryHead, key.data(), key.size());
  std::memcpy(e.data() + kTreeEntryHead + key.size(), data.data(), data.size());
  return e;
}

inline void PutEntry(SrvSession* s, const std::string& key, const std::string& data) {
  std::vector<uint8_t> e = Entry(key, data);
  std::memcpy(Payload(s), e.data(), e.size());
}

inline void PutKey(SrvSession* s, const std::string& key) { PutEntry(s, key, ""); }

// The key and data of the entry in the reply payload.
inline std::string ReplyKey(SrvSession* s) {
  const uint8_t* p = Payload(s);
  return std::string(reinterpret_cast<const char*>(p + kTreeEntryHead), p[0]);
}
inline std::string ReplyData(SrvSession* s) {
  const uint8_t* p = Payload(s);
  uint32_t body = TreeLeafBody(p);
  return std::string(reinterpret_cast<const char*>(p + kTreeEntryHead + p[0]), body - p[0]);
}

// A new empty root leaf of tree number tree, made on s in a transaction
// level of its own and committed; its segment. Inside a request frame.
inline uint32_t CommitEmptyRoot(SrvSession* s, uint16_t tree) {
  SegBOT(s);
  int32_t f = -1;
  const uint32_t seg = SegNew(s, &f);
  uint8_t img[kSegSize];
  TreeNodeInit(img, kSegSize, kTreeTypeRootLeaf, tree);
  SegWriteCache(s, f, img);
  SegEOT(s, 0);
  return seg;
}

}  // namespace treetest
