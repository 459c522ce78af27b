// freemap.h - a stand-in for the free-space manager behind the segment
// cache's free-space hook, for tests and benchmarks of the parts above the
// cache until the manager is built: a set of free segment numbers under a
// mutex, filled at the area's open with every segment from 4 up, grown by
// 256 segments at the end of the area file when it runs out. It stores no
// free table; a reopened area starts with all segments from 4 free again.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

#include "engine/areafile.h"
#include "engine/engarea.h"
#include "engine/enghooks.h"
#include "foundation/thread.h"

namespace testfree {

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

}  // namespace testfree
