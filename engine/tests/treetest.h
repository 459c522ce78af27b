// treetest.h - tree tests on a real open area: an area file of free
// segments with the empty directory root in segment 2, the engine's open,
// a session bound to the calling thread, and a request frame.
// The free space is a plain set of segment numbers behind the cache's
// free-space hook (the free-space manager is its own part); it grows the
// area file by 256 segments when it runs out, as the manager would.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/areafile.h"
#include "engine/areafmt.h"
#include "engine/btree.h"
#include "engine/engarea.h"
#include "engine/enghooks.h"
#include "engine/segcache.h"
#include "foundation/thread.h"
#include "server/core/abort.h"
#include "server/core/instance.h"
#include "server/core/session.h"
#include "testing/tempdir.h"

namespace treetest {

// Writes base + ".ca1": header, segment 2 the empty directory root (type 0,
// tree 0), segment 3 the free-number bitmap, every further segment free.
inline void WriteArea(const std::string& base, uint32_t segments) {
  std::vector<uint8_t> file(size_t(segments) * kSegSize, 0);
  SrvAreaHeader h{};
  h.size = segments;
  h.mark = kAreaMark;
  h.format = 'E';
  h.charset = 1;
  h.ends[0] = kAreaLastFile;
  AreaHeaderSeal(&h, file.data());
  SegHeader dir{};
  dir.type = kSegTypeRootLeaf;
  SegHeaderPut(file.data() + kSegSize, dir);
  SegHeader bitmap{};
  bitmap.type = kSegTypeLeaf;
  SegHeaderPut(file.data() + 2 * kSegSize, bitmap);
  for (uint32_t s = 4; s <= segments; ++s) SegMakeFree(file.data() + size_t(s - 1) * kSegSize);
  std::ofstream out(base + ".ca1", std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
}

// ---- free space: a set of free segment numbers ----

struct FreeMap {
  SrvInstance* a;
  std::set<uint32_t> free;
  uint32_t grown = 0;
};

inline FreeMap* AsMap(cSrvSegFreeMgr* m) { return reinterpret_cast<FreeMap*>(m); }

inline uint32_t HeaderSize(SrvInstance* a) {
  cSysMutexGuard g(a->eng->muHeader);
  return a->eng->hdr.size;
}

inline void InstallFreeSpace() {
  static const EngFreeSpaceHooks hooks = {
      /*create*/ [](SrvInstance* a) -> cSrvSegFreeMgr* {
        FreeMap* m = new FreeMap{a, {}, 0};
        for (uint32_t s = 4, n = HeaderSize(a); s <= n; ++s) m->free.insert(s);
        return reinterpret_cast<cSrvSegFreeMgr*>(m);
      },
      /*load*/ [](cSrvSegFreeMgr*, int) { return 0; },
      /*destroy*/ [](cSrvSegFreeMgr* m) { delete AsMap(m); },
      /*allocate*/
      [](cSrvSegFreeMgr* mm, uint32_t count, uint32_t* first, int* beyond) {
        FreeMap* m = AsMap(mm);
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
        for (uint32_t s = first; s < first + count; ++s) AsMap(m)->free.insert(s);
        return 0;
      },
      /*test*/
      [](cSrvSegFreeMgr* m, uint32_t seg, int flag) {
        bool isFree = AsMap(m)->free.count(seg) != 0;
        return flag == 0 ? int(isFree) : int(!isFree);
      },
      /*markUsed*/ [](cSrvSegFreeMgr* m, uint32_t seg) { AsMap(m)->free.erase(seg); },
      /*prepareSave*/ [](cSrvSegFreeMgr*) {},
      /*save*/ [](cSrvSegFreeMgr*) {},
      /*getCounts*/
      [](cSrvSegFreeMgr* m, uint32_t* segments, uint32_t* free) {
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
    base_ = dir_.File("area");
    WriteArea(base_, segments);
    inst_.reset(new SrvInstance());
    EXPECT_EQ(0, SrvInstanceInit(inst_.get(), base_.c_str()));
    AreaSettings cfg;
    std::snprintf(cfg.ca[0], sizeof cfg.ca[0], "%s", base_.c_str());
    cfg.cacheKb = cacheKb;
    cfg.transactionLog = 0;
    EXPECT_EQ(0, AreaInit(inst_.get(), cfg));
    EXPECT_EQ(0, AreaOpenFirstFile(inst_.get(), AreaAccessNormal()));
    EXPECT_EQ(kAreaOpenOk, AreaOpen(inst_.get(), AreaAccessNormal()));
    s_ = Attach(0);
  }
  ~Area() {
    for (auto& s : sessions_) {
      SegUnLock(s.get(), -1);
      inst_->sessions[s->slot].store(nullptr);
      inst_->threadIds[s->slot].store(0);
      SegSessionFree(s.get());
    }
    AreaClose(inst_.get());
    AreaCloseFiles(inst_.get());
    AreaFree(inst_.get());
    SrvInstanceFree(inst_.get());
  }
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;

  SrvInstance* inst() { return inst_.get(); }
  SrvSession* s() { return s_; }
  FreeMap* freeMap() { return AsMap(inst_->eng->freeMgr); }
  const std::string& dir() const { return dir_.path(); }

  // A further session in slot (bound to the calling thread).
  SrvSession* Attach(uint16_t slot) {
    sessions_.emplace_back(new SrvSession());
    SrvSession* s = sessions_.back().get();
    s->slot = slot;
    s->userId = uint16_t(slot + 1);
    EXPECT_EQ(0, SegSessionInit(inst_.get(), s));
    inst_->sessions[slot].store(s);
    inst_->threadIds[slot].store(SysThreadId());
    return s;
  }

 private:
  TestTempDir dir_;
  std::string base_;
  std::unique_ptr<SrvInstance> inst_;
  std::vector<std::unique_ptr<SrvSession>> sessions_;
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

inline uint8_t* Payload(SrvSession* s) { return s->msg + kSrvReqHeaderSize; }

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
