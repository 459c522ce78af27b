// treetest.h - tree tests on a real open area: a new area (the area
// builder), the engine's open, a session bound to the calling thread, and a
// request frame.
// The free space is a plain set of segment numbers behind the cache's
// free-space hook (the free-space manager is its own part); it grows the
// area file by 256 segments when it runs out, as the manager would.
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
#include "engine/enghooks.h"
#include "engine/segcache.h"
#include "engine/seglock.h"
#include "engine/segtrans.h"
#include "foundation/thread.h"
#include "server/core/abort.h"
#include "server/core/instance.h"
#include "server/core/session.h"
#include "engine/tests/engtest.h"
#include "testing/areabuild/areabuild.h"

namespace treetest {

// ---- free space: a set of free segment numbers ----

// Guarded by its own mutex, as the manager's map is: sessions of several
// threads allocate and commits release.
struct FreeMap {
  SrvInstance* a;
  std::set<uint32_t> free;
  uint32_t grown = 0;
  std::mutex mu;
};

inline FreeMap* AsMap(cSrvSegFreeMgr* m) { return reinterpret_cast<FreeMap*>(m); }

inline uint32_t HeaderSize(SrvInstance* a) {
  cSysMutexGuard g(a->eng->muHeader);
  return a->eng->hdr.size;
}

inline void InstallFreeSpace() {
  static const EngFreeSpaceHooks hooks = {
      /*create*/ [](SrvInstance* a) -> cSrvSegFreeMgr* {
        FreeMap* m = new FreeMap{a, {}, 0, {}};
        for (uint32_t s = 4, n = HeaderSize(a); s <= n; ++s) m->free.insert(s);
        return reinterpret_cast<cSrvSegFreeMgr*>(m);
      },
      /*load*/ [](cSrvSegFreeMgr*, int) { return 0; },
      /*destroy*/ [](cSrvSegFreeMgr* m) { delete AsMap(m); },
      /*allocate*/
      [](cSrvSegFreeMgr* mm, uint32_t count, uint32_t* first, int* beyond) {
        FreeMap* m = AsMap(mm);
        std::lock_guard<std::mutex> g(m->mu);
        if (count != 1) return -1;
        if (m->free.empty()) {
          const uint32_t n = HeaderSize(m->a), add = 256;
          if (AreaAllocateSegments(m->a, n + 1, add) != 0) return -1;
          {
            cSysMutexGuard g(m->a->eng->muHeader);
            m->a->eng->hdr.size = n + add;
          }
          for (uint32_t s = n + 1; s <= n + add; ++s) m->free.insert(s);
          m->grown += add;
        }
        *first = *m->free.begin();
        m->free.erase(m->free.begin());
        *beyond = 0;
        return 0;
      },
      /*release*/
      [](cSrvSegFreeMgr* m, uint32_t first, uint32_t count) {
        std::lock_guard<std::mutex> g(AsMap(m)->mu);
        for (uint32_t s = first; s < first + count; ++s) AsMap(m)->free.insert(s);
        return 0;
      },
      /*test*/
      [](cSrvSegFreeMgr* m, uint32_t seg, int flag) {
        std::lock_guard<std::mutex> g(AsMap(m)->mu);
        bool isFree = AsMap(m)->free.count(seg) != 0;
        return flag == 0 ? int(isFree) : int(!isFree);
      },
      /*markUsed*/
      [](cSrvSegFreeMgr* m, uint32_t seg) {
        std::lock_guard<std::mutex> g(AsMap(m)->mu);
        AsMap(m)->free.erase(seg);
      },
      /*prepareSave*/ [](cSrvSegFreeMgr*) {},
      /*save*/ [](cSrvSegFreeMgr*) {},
      /*getCounts*/
      [](cSrvSegFreeMgr* m, uint32_t* segments, uint32_t* free) {
        std::lock_guard<std::mutex> g(AsMap(m)->mu);
        *segments = HeaderSize(AsMap(m)->a);
        *free = uint32_t(AsMap(m)->free.size());
      },
      /*growArea*/ [](cSrvSegFreeMgr*, uint32_t, int, int) { return 0; },
      /*addSegments*/ [](cSrvSegFreeMgr*, uint32_t, uint32_t) { return 0; },
  };
  EngSetFreeSpaceHooks(&hooks);
}

// ---- an open area with one session ----

class Area {
 public:
  explicit Area(uint32_t segments = 64, uint32_t cacheKb = 4096) {
    InstallFreeSpace();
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
  FreeMap* freeMap() { return AsMap(t_.a->eng->freeMgr); }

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

}  // namespace treetest
