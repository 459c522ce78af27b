// filetab.cpp - the file table of an area (see filetab.h): the table and
// its growth, the load from the directory, the session's view with its
// pending changes, the record counters (TrcRc), the flush hooks, the
// file-root hook of the trees and the installation.
// Not here: the commands (filecmd.cpp).
//
// Two pools per area, each chained free and per session (newest first):
// - counter entries: (file, level) -> the change of the negated count made
//   at that level (reset: the count was set to 0 there first);
// - pending entries: (file, level) -> the file's entry as the session's
//   level left it (root, mode, and for a file created or deleted in the
//   transaction its own counters). The newest one for a file is what the
//   session sees; level 0's commit writes it into the table.
// A session's levels of one file always descend from its chain's head.
#include "engine/filetab.h"

#include <atomic>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/areafile.h"
#include "engine/btree.h"
#include "engine/engarea.h"
#include "engine/engcodes.h"
#include "engine/enghooks.h"
#include "engine/reclock.h"
#include "engine/segcache.h"
#include "engine/segtrans.h"
#include "engine/treenode.h"
#include "foundation/thread.h"
#include "srvcore/abort.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "srvcore/session.h"

// One counter entry (TrcRc).
struct FileTrc {
  int32_t next = -1;     // the session's next entry, or the next free one
  int32_t delta = 0;     // change of the negated count at this level
  int32_t owner = 0;     // user id of the session
  uint16_t file = 0;
  uint8_t level = 0;
  uint8_t reset = 0;     // the count was set to 0 at this level, then delta
};

// One pending change of the table: the file's entry as a level left it.
struct FilePend {
  int32_t next = -1;
  int32_t owner = 0;
  uint16_t file = 0;
  uint8_t level = 0;
  uint8_t mode = 0;
  uint8_t ownCounters = 0;   // created or deleted in the transaction: counters below
  uint32_t root = 0;
  int32_t runNo = 0;
  int32_t negCount = 0;
};

struct FileTable {
  std::vector<FileTabEntry> files;      // files 0 .. N-1, N a multiple of 128
  FileTabEntry sys[kFileSysCount];      // 65001-65016
  std::vector<FileTrc> trc;             // counter entries, 128 more at a time
  int32_t trcFree = -1;
  std::vector<FilePend> pend;           // pending changes
  int32_t pendFree = -1;
  // The running flush: roots with counters to store -> their file, and the
  // roots whose images it carries already.
  std::unordered_map<uint32_t, uint16_t> taken;
  std::unordered_set<uint32_t> carried;
};

namespace {

// The table changes only under its mutex, taken through TableGuard, which
// moves the generation on before it gives the mutex back (readers take it
// the same way: a move too many costs a cached view, never a stale one).
// A file's view taken at the generation that is still current is still
// its view, so the root lookup of every request can go without the mutex.
// The generation is process-wide, so no table ever repeats one.
std::atomic<uint64_t> gTableGen{1};

class TableGuard {
 public:
  explicit TableGuard(tSysHandle mu) : mu_(mu) {
    if (mu_ != kSysNullHandle) SysMutexLock(mu_);
  }
  ~TableGuard() {
    if (mu_ == kSysNullHandle) return;
    gTableGen.fetch_add(1, std::memory_order_release);
    SysMutexUnlock(mu_);
  }
  TableGuard(const TableGuard&) = delete;
  TableGuard& operator=(const TableGuard&) = delete;

 private:
  tSysHandle mu_;
};

constexpr uint32_t kTrcStep = 128;

// Grows v to n elements; a refused allocation ends the server.
template <class T>
void Grow(SrvInstance* a, std::vector<T>& v, size_t n, int place) {
  try {
    v.resize(n);
  } catch (const std::bad_alloc&) {
    SrvLogErrorArgs(a, kEngMsgOutOfMemoryFatal, place, -1);
  }
}

FileTable* TableOf(SrvInstance* a) { return a->eng ? a->eng->fileTable : nullptr; }

// ---- the table ----

FileTabEntry* FileSlot(FileTable* t, uint16_t file) {
  if (file >= kFileSysFirst && file <= kFileSysLast) return &t->sys[file - kFileSysFirst];
  return file < t->files.size() ? &t->files[file] : nullptr;
}

FileTabEntry* FileSlotGrow(SrvInstance* a, FileTable* t, uint16_t file) {
  if (FileTabEntry* e = FileSlot(t, file)) return e;
  const size_t n = (size_t(file) / kFileTableStep + 1) * kFileTableStep;
  Grow(a, t->files, n, kFilePlaceTableGrow);
  return &t->files[file];
}

}  // namespace

uint8_t FileModeByte(uint8_t flag, uint8_t mode) {
  return uint8_t((flag != 0 ? kFileModeFlag : 0) | (mode == 1 ? kFileMode1 : 0) |
                 (mode == 2 ? kFileMode2 : 0));
}

void FileSetEntry(SrvInstance* a, uint16_t file, uint32_t root, uint8_t flag, uint8_t mode,
                  int resetCounters) {
  FileTable* t = TableOf(a);
  if (!t) return;
  TableGuard g(a->eng->muFileTable);
  FileTabEntry* e = FileSlotGrow(a, t, file);
  e->root = root;
  e->mode = FileModeByte(flag, mode);
  if (resetCounters) {
    e->runNo = e->negCount = 0;
    e->loaded = 1;
    e->changed = 1;
  }
}

void FileSetStandbyEntry(SrvInstance* a, uint16_t file, uint32_t root, int32_t runNo,
                         int32_t negCount, uint8_t modeByte) {
  FileTable* t = TableOf(a);
  if (!t) return;
  TableGuard g(a->eng->muFileTable);
  FileTabEntry* e = FileSlotGrow(a, t, file);
  e->root = root;
  e->mode = uint8_t(modeByte & (kFileModeFlag | kFileMode1 | kFileMode2));
  e->runNo = runNo;
  e->negCount = negCount;
  e->loaded = 1;
  e->changed = 1;
}

namespace {

// The directory entries of one leaf image.
void LoadLeaf(SrvInstance* a, const uint8_t* img) {
  cTreeNodeIndex ix;
  if (TreeNodeWalk(img, kTreeMaxUsed, &ix) == kTreeNodeCorrupt) return;
  for (uint32_t i = 0; i < ix.count; ++i) {
    const uint8_t* e = TreeIndexEntry(img, ix, i);
    if (TreeEntryKeyLen(e) != 2 || TreeLeafBody(e) < 8) continue;
    const uint8_t* k = TreeEntryKey(e);
    const uint16_t file = uint16_t(k[0] << 8 | k[1]);
    if (file == 0) continue;   // the directory is no entry of itself
    FileSetEntry(a, file, TreeGet32(k + 2), k[7], k[6], 0);
  }
}

}  // namespace

int FileTableLoad(SrvInstance* a) {
  EngArea* g = a->eng;
  FileTable* t = new (std::nothrow) FileTable;
  if (!t) {
    SrvLogErrorArgs(a, kEngMsgOutOfMemory, kFilePlaceLoad, -1);
    return -1;
  }
  try {
    t->files.resize(kFileTableStep);
    t->trc.reserve(kTrcStep);
    t->pend.reserve(kTrcStep);
  } catch (const std::bad_alloc&) {
    delete t;
    SrvLogErrorArgs(a, kEngMsgOutOfMemory, kFilePlaceLoad, -1);
    return -1;
  }
  t->files[0].root = kFileDirectoryRoot;
  {
    TableGuard lk(g->muFileTable);
    g->fileTable = t;
  }
  // Straight from the area: down the first children to the leftmost leaf,
  // then along the right siblings. A damaged node ends the walk (the
  // diagnosis finds it); a read fault fails the open.
  uint8_t img[kSegSize];
  uint32_t size;
  {
    cSysMutexGuard h(g->muHeader);
    size = g->hdr.size;
  }
  uint32_t seg = kFileDirectoryRoot;
  bool ok = true;
  for (uint32_t steps = 0; seg >= 2 && seg <= size && steps <= size; ++steps) {
    if (SegReadWriteSegment(a, seg, kSegIoWhole, img) != 0) {
      ok = false;
      break;
    }
    const uint16_t type = TreeNodeType(img);
    if (TreeNodeTree(img) != 0) break;
    if (TreeTypeIsInner(type)) {
      seg = TreeNodeFirstChild(img);
      continue;
    }
    if (!TreeTypeIsLeaf(type)) break;
    LoadLeaf(a, img);
    seg = TreeNodeRight(img);
  }
  if (!ok) {
    FileTableFree(a);
    return -1;
  }
  return 0;
}

void FileTableFree(SrvInstance* a) {
  EngArea* g = a->eng;
  if (!g) return;
  FileTable* t;
  {
    TableGuard lk(g->muFileTable);
    t = g->fileTable;
    g->fileTable = nullptr;
  }
  if (t) {
    for (FileTabEntry& e : t->files) RecLockIndexFree(e.recLocks);
    for (FileTabEntry& e : t->sys) RecLockIndexFree(e.recLocks);
  }
  delete t;
}

// ---- the session's view ----

namespace {

EngSession* Es(SrvSession* s) { return s->eng; }

int32_t FilePendNewest(FileTable* t, EngSession* es, uint16_t file) {
  for (int32_t i = es->pendHead; i >= 0; i = t->pend[i].next)
    if (t->pend[i].file == file) return i;
  return -1;
}

bool FileView(FileTable* t, EngSession* es, uint16_t file, FileTabEntry* out, int32_t* pend) {
  const FileTabEntry* e = FileSlot(t, file);
  const int32_t p = FilePendNewest(t, es, file);
  if (pend) *pend = p;
  if (!e && p < 0) return false;
  *out = e ? *e : FileTabEntry{};
  if (p >= 0) {
    const FilePend& q = t->pend[p];
    out->root = q.root;
    out->mode = q.mode;
    if (q.ownCounters) {
      out->runNo = q.runNo;
      out->negCount = q.negCount;
      out->loaded = 1;
    }
  }
  return true;
}

}  // namespace

uint32_t FileTableSize(SrvInstance* a) {
  FileTable* t = TableOf(a);
  if (!t) return 0;
  TableGuard lk(a->eng->muFileTable);
  return uint32_t(t->files.size());
}

int FileTableGet(SrvInstance* a, uint16_t file, FileTabEntry* out) {
  FileTable* t = TableOf(a);
  if (!t) return 0;
  TableGuard lk(a->eng->muFileTable);
  const FileTabEntry* e = FileSlot(t, file);
  if (!e) return 0;
  *out = *e;
  return 1;
}

void FileTableSetCounters(SrvInstance* a, uint16_t file, int32_t runNo, int32_t negCount) {
  FileTable* t = TableOf(a);
  if (!t) return;
  TableGuard lk(a->eng->muFileTable);
  FileTabEntry* e = FileSlot(t, file);
  if (!e) return;
  e->runNo = runNo;
  e->negCount = negCount;
  e->loaded = 1;
  e->changed = 1;
}

RecLockIndex** FileRecLockSlot(SrvSession* s, uint16_t file) {
  SrvInstance* a = Es(s)->area;
  FileTable* t = TableOf(a);
  FileTabEntry v;
  if (!t || !FileView(t, Es(s), file, &v, nullptr) || v.root == 0) return nullptr;
  return &FileSlotGrow(a, t, file)->recLocks;
}

int FileEntry(SrvSession* s, uint16_t file, FileTabEntry* out) {
  SrvInstance* a = Es(s)->area;
  FileTable* t = TableOf(a);
  if (!t) return 0;
  TableGuard lk(a->eng->muFileTable);
  return FileView(t, Es(s), file, out, nullptr) ? 1 : 0;
}

namespace {

int32_t FilePendAt(SrvSession* s, FileTable* t, uint16_t file) {
  EngSession* es = Es(s);
  for (int32_t i = es->pendHead; i >= 0; i = t->pend[i].next) {
    const FilePend& q = t->pend[i];
    if (q.file == file && q.level == es->level) return i;
    if (q.level < es->level) break;   // older levels follow: none at this one
  }
  FileTabEntry view;
  int32_t from = -1;
  if (!FileView(t, es, file, &view, &from)) view = FileTabEntry{};
  int32_t i = t->pendFree;
  if (i >= 0) {
    t->pendFree = t->pend[i].next;
  } else {
    Grow(es->area, t->pend, t->pend.size() + 1, kFilePlaceTrcGrow);
    i = int32_t(t->pend.size() - 1);
  }
  FilePend& q = t->pend[i];
  q = FilePend{};
  q.file = file;
  q.level = es->level;
  q.owner = s->userId;
  q.root = view.root;
  q.mode = view.mode;
  if (from >= 0 && t->pend[from].ownCounters) {
    q.ownCounters = 1;
    q.runNo = t->pend[from].runNo;
    q.negCount = t->pend[from].negCount;
  }
  q.next = es->pendHead;
  es->pendHead = i;
  return i;
}

void PendFree(FileTable* t, int32_t i) {
  t->pend[i].file = 0;
  t->pend[i].next = t->pendFree;
  t->pendFree = i;
}

// Writes pending entry q into the table (file-table mutex held).
void PendApply(SrvInstance* a, FileTable* t, const FilePend& q) {
  FileTabEntry* e = FileSlotGrow(a, t, q.file);
  e->root = q.root;
  e->mode = q.mode;
  if (q.ownCounters) {
    e->runNo = q.runNo;
    e->negCount = q.negCount;
    e->loaded = 1;
  }
  e->changed = 1;
}

// ---- counters ----

bool FileEntryCounters(SrvSession* s, uint16_t file) {
  EngSession* es = Es(s);
  SrvInstance* a = es->area;
  EngArea* g = a->eng;
  uint32_t root;
  {
    TableGuard lk(g->muFileTable);
    FileTable* t = g->fileTable;
    FileTabEntry* e = t ? FileSlot(t, file) : nullptr;
    if (!e) return false;
    if (e->loaded) return true;
    if (e->root == 0) {   // no tree: nothing stored
      e->loaded = 1;
      return true;
    }
    root = e->root;
  }
  uint32_t size;
  {
    cSysMutexGuard h(g->muHeader);
    size = g->hdr.size;
  }
  if (root < 2 || root > size) return false;
  // The fix stays with the request's other fixes.
  const uint16_t expected = es->expectedTree;
  es->expectedTree = 0;
  const int32_t f = SegReadCache(s, root);
  es->expectedTree = expected;
  const uint8_t* img = SegFrame(a, f);
  const int32_t neg = int32_t(TreeGet32(img + 4));
  const int32_t run = int32_t(TreeGet32(img + 8));
  TableGuard lk(g->muFileTable);
  FileTable* t = g->fileTable;
  FileTabEntry* e = t ? FileSlot(t, file) : nullptr;
  if (!e) return false;
  if (!e->loaded && e->root == root) {
    e->negCount = neg;
    e->runNo = run;
    e->loaded = 1;
  }
  return true;
}

[[noreturn]] void Fail(SrvInstance* a, SrvErrCode code) {
  SrvLogError(a, code);
  SrvThreadEndUnwind(code);   // not reached: the code aborts the request
}

// Entries of es's chain for file, newest first (levels descending).
int CollectTrc(FileTable* t, EngSession* es, uint16_t file, int32_t* out, int cap) {
  int n = 0;
  for (int32_t i = es->trcHead; i >= 0 && n < cap; i = t->trc[i].next)
    if (t->trc[i].file == file) out[n++] = i;
  return n;
}

// v after the changes of entry i.
int32_t ApplyTrc(const FileTrc& c, int32_t v) { return c.reset ? c.delta : v + c.delta; }

// The negated count as es sees it: the view's count, then its levels'
// changes, oldest first (file-table mutex held).
int32_t Query(FileTable* t, EngSession* es, uint16_t file) {
  FileTabEntry view;
  int32_t v = FileView(t, es, file, &view, nullptr) ? view.negCount : 0;
  int32_t ix[256];
  const int n = CollectTrc(t, es, file, ix, 256);
  for (int i = n - 1; i >= 0; --i) v = ApplyTrc(t->trc[ix[i]], v);
  return v;
}

void TrcFree(FileTable* t, int32_t i) {
  t->trc[i].file = 0;
  t->trc[i].next = t->trcFree;
  t->trcFree = i;
}

// Unlinks the entries of chain head for which drop(i) holds, in chain order.
template <class Vec, class F>
void Unlink(Vec& v, int32_t* head, F&& drop) {
  int32_t* link = head;
  while (*link >= 0) {
    const int32_t i = *link;
    const int32_t next = v[i].next;   // drop may chain i into the free list
    if (drop(i)) *link = next;
    else link = &v[i].next;
  }
}

// The counter changes of a count change made outside any transaction (or
// an entry's changes applied at level 0) on the table entry of file.
void TableApply(FileTable* t, uint16_t file, const FileTrc& c) {
  FileTabEntry* e = FileSlot(t, file);
  if (!e) return;
  e->negCount = ApplyTrc(c, e->negCount);
  e->changed = 1;
}

// Types 1-3 for s->file.
void Change(SrvSession* s, FileTable* t, int type) {
  EngSession* es = Es(s);
  const uint16_t file = s->file;
  FileTrc c{};
  c.file = file;
  c.level = es->level;
  c.owner = s->userId;
  if (type == kTrcMore) c.delta = -1;
  else if (type == kTrcLess) c.delta = 1;
  else c.reset = 1;
  if (es->level == 0) {
    // Outside a transaction the change is made at once: a level-0 entry
    // would never be committed.
    const int32_t p = FilePendNewest(t, es, file);
    if (p >= 0 && t->pend[p].ownCounters) t->pend[p].negCount = ApplyTrc(c, t->pend[p].negCount);
    else TableApply(t, file, c);
    return;
  }
  int32_t i = es->trcHead;
  for (; i >= 0; i = t->trc[i].next) {
    const FileTrc& e = t->trc[i];
    if (e.owner != s->userId) Fail(es->area, kFileErrTrcUser);
    if (e.file == file && e.level == es->level) break;
  }
  if (i < 0) {
    i = t->trcFree;
    if (i >= 0) {
      t->trcFree = t->trc[i].next;
    } else {
      Grow(es->area, t->trc, (t->trc.size() / kTrcStep + 1) * kTrcStep, kFilePlaceTrcGrow);
      const int32_t first = int32_t(t->trc.size() - kTrcStep);
      for (int32_t k = int32_t(t->trc.size()) - 1; k > first; --k) TrcFree(t, k);
      i = first;
    }
    t->trc[i] = c;
    t->trc[i].delta = 0;
    t->trc[i].reset = 0;
    t->trc[i].next = es->trcHead;
    es->trcHead = i;
  }
  FileTrc& e = t->trc[i];
  if (type == kTrcReset) {
    e.reset = 1;
    e.delta = 0;
  } else {
    e.delta += c.delta;
  }
}

// The session's pending table changes of levels above to, newest first.
std::vector<int32_t> PendAbove(const EngSession* es, const FileTable* t, uint8_t to) {
  std::vector<int32_t> above;
  for (int32_t i = es->pendHead; i >= 0; i = t->pend[i].next)
    if (t->pend[i].level > to) above.push_back(i);
  return above;
}

// Type 4 after the level was lowered to es->level.
void CommitLevel(SrvSession* s, FileTable* t) {
  EngSession* es = Es(s);
  SrvInstance* a = es->area;
  const uint8_t to = es->level;
  // Pending changes: an inner one replaces the outer one of its file.
  {
    const std::vector<int32_t> above = PendAbove(es, t, to);
    // Oldest first, so the newest of a file is applied or kept last.
    for (auto it = above.rbegin(); it != above.rend(); ++it) {
      FilePend& q = t->pend[*it];
      if (q.owner != s->userId) Fail(a, kFileErrTrcUser);
      if (to == 0) {
        PendApply(a, t, q);
        continue;
      }
      int32_t outer = -1;
      for (int32_t i = es->pendHead; i >= 0; i = t->pend[i].next)
        if (t->pend[i].file == q.file && t->pend[i].level == to) outer = i;
      if (outer >= 0) {
        const int32_t keep = t->pend[outer].next;
        t->pend[outer] = q;
        t->pend[outer].level = to;
        t->pend[outer].next = keep;
        q.level = 0xFF;   // dropped below
      } else {
        q.level = to;
      }
    }
    Unlink(t->pend, &es->pendHead, [&](int32_t i) {
      const bool drop = to == 0 || t->pend[i].level == 0xFF;
      if (drop) PendFree(t, i);
      return drop;
    });
  }
  // Counters: an inner level's change joins the level outside.
  std::vector<int32_t> above;
  for (int32_t i = es->trcHead; i >= 0; i = t->trc[i].next) {
    if (t->trc[i].owner != s->userId) Fail(a, kFileErrTrcUser);
    if (t->trc[i].level > to) above.push_back(i);
  }
  for (auto it = above.rbegin(); it != above.rend(); ++it) {
    FileTrc& c = t->trc[*it];
    if (to == 0) {
      TableApply(t, c.file, c);
      c.level = 0xFF;
      continue;
    }
    int32_t outer = -1;
    for (int32_t i = es->trcHead; i >= 0; i = t->trc[i].next)
      if (t->trc[i].file == c.file && t->trc[i].level == to) outer = i;
    if (outer >= 0) {
      FileTrc& o = t->trc[outer];
      o.delta = ApplyTrc(c, o.delta);
      if (c.reset) o.reset = 1;
      c.level = 0xFF;
    } else {
      c.level = to;
    }
  }
  Unlink(t->trc, &es->trcHead, [&](int32_t i) {
    const bool drop = t->trc[i].level == 0xFF;
    if (drop) TrcFree(t, i);
    return drop;
  });
  if (to == 0 && (es->trcHead >= 0 || es->pendHead >= 0)) Fail(a, kFileErrTrcClear);
}

// Type 5: every entry above the session's level goes.
void DropLevels(EngSession* es, FileTable* t) {
  const uint8_t to = es->level;
  Unlink(t->trc, &es->trcHead, [&](int32_t i) {
    const bool drop = t->trc[i].level > to;
    if (drop) TrcFree(t, i);
    return drop;
  });
  Unlink(t->pend, &es->pendHead, [&](int32_t i) {
    const bool drop = t->pend[i].level > to;
    if (drop) PendFree(t, i);
    return drop;
  });
}

// Type 6: the levels above the session's level were published at once;
// their changes reach the table now. An outer level's pending entry of the
// same file takes the applied state (its own commit would undo it
// otherwise); an applied reset makes the outer levels' earlier changes of
// that file void.
void CommitAll(SrvSession* s, FileTable* t) {
  EngSession* es = Es(s);
  SrvInstance* a = es->area;
  const uint8_t to = es->level;
  std::vector<int32_t> above = PendAbove(es, t, to);
  for (auto it = above.rbegin(); it != above.rend(); ++it) {
    const FilePend& q = t->pend[*it];
    PendApply(a, t, q);
    for (int32_t i = es->pendHead; i >= 0; i = t->pend[i].next)
      if (t->pend[i].file == q.file && t->pend[i].level <= to) {
        const int32_t keep = t->pend[i].next;
        const uint8_t level = t->pend[i].level;
        t->pend[i] = q;
        t->pend[i].level = level;
        t->pend[i].next = keep;
        break;
      }
  }
  above.clear();
  for (int32_t i = es->trcHead; i >= 0; i = t->trc[i].next)
    if (t->trc[i].level > to) above.push_back(i);
  for (auto it = above.rbegin(); it != above.rend(); ++it) {
    const FileTrc& c = t->trc[*it];
    TableApply(t, c.file, c);
    if (c.reset)
      for (int32_t i = es->trcHead; i >= 0; i = t->trc[i].next)
        if (t->trc[i].file == c.file && t->trc[i].level <= to) {
          t->trc[i].delta = 0;
          t->trc[i].reset = 0;
        }
  }
  DropLevels(es, t);
}

}  // namespace

int32_t TrcRc(SrvSession* s, int type, int lockTable) {
  EngSession* es = Es(s);
  if (!es || !es->area || !es->area->eng) return 0;
  SrvInstance* a = es->area;
  EngArea* g = a->eng;
  // A session without counter entries or pending changes (they change only
  // by its own thread, or while it waits) has no level to commit or drop:
  // no take of the mutex, which would also move the generation on and cost
  // every thread its root view.
  if ((type == kTrcCommitLevel || type == kTrcDropLevels || type == kTrcCommitAll) &&
      es->trcHead < 0 && es->pendHead < 0)
    return 0;
  // What is applied at level 0 must have its counters loaded first (a
  // fix, with the file-table mutex released).
  if (lockTable) {
    if (type >= kTrcQuery && type <= kTrcReset) {
      FileEntryCounters(s, s->file);
    } else if ((type == kTrcCommitLevel && es->level == 0) || type == kTrcCommitAll) {
      std::vector<uint16_t> files;
      {
        TableGuard lk(g->muFileTable);
        FileTable* t = g->fileTable;
        if (t)
          for (int32_t i = es->trcHead; i >= 0; i = t->trc[i].next)
            if (t->trc[i].level > es->level) files.push_back(t->trc[i].file);
      }
      for (uint16_t f : files) FileEntryCounters(s, f);
    }
  }
  TableGuard hold(lockTable ? g->muFileTable : kSysNullHandle);
  FileTable* t = g->fileTable;
  if (!t) return 0;
  switch (type) {
    case kTrcQuery:
      return Query(t, es, s->file);
    case kTrcMore:
    case kTrcLess:
    case kTrcReset:
      Change(s, t, type);
      return 0;
    case kTrcCommitLevel:
      CommitLevel(s, t);
      return 0;
    case kTrcDropLevels:
      DropLevels(es, t);
      return 0;
    case kTrcCommitAll:
      CommitAll(s, t);
      return 0;
    default:
      return 0;
  }
}

void FileSessionEnd(SrvSession* s) {
  EngSession* es = Es(s);
  if (!es || !es->area || !es->area->eng) return;
  FileLocksRelease(s);
  EngArea* g = es->area->eng;
  TableGuard lk(g->muFileTable);
  FileTable* t = g->fileTable;
  if (!t) {
    es->trcHead = es->pendHead = -1;
    return;
  }
  Unlink(t->trc, &es->trcHead, [&](int32_t i) {
    TrcFree(t, i);
    return true;
  });
  Unlink(t->pend, &es->pendHead, [&](int32_t i) {
    PendFree(t, i);
    return true;
  });
}

// ---- flush hooks ----

namespace {

template <class F>
void EachEntry(FileTable* t, F&& fn) {
  for (size_t i = 0; i < t->files.size(); ++i) fn(uint16_t(i), t->files[i]);
  for (uint32_t i = 0; i < kFileSysCount; ++i) fn(uint16_t(kFileSysFirst + i), t->sys[i]);
}

}  // namespace

void FileTableTakeCounters(SrvInstance* a) {
  FileTable* t = TableOf(a);
  if (!t) return;
  TableGuard lk(a->eng->muFileTable);
  t->taken.clear();
  t->carried.clear();
  EachEntry(t, [&](uint16_t file, FileTabEntry& e) {
    if (e.changed) {
      e.storedRunNo = e.runNo;
      e.storedNegCount = e.negCount;
      e.wbRun = e.wbCount = 1;
      e.changed = 0;
    }
    if ((e.wbRun || e.wbCount) && e.root != 0) t->taken[e.root] = file;
  });
}

namespace {

// Puts e's stored counters into img when img is the root of file.
bool PutStored(uint8_t* img, uint16_t file, const FileTabEntry& e) {
  if (TreeNodeTree(img) != file || !TreeTypeIsRoot(TreeNodeType(img))) return false;
  TreePut32(img + 4, uint32_t(e.storedNegCount));
  TreePut32(img + 8, uint32_t(e.storedRunNo));
  return true;
}

void PatchImage(SrvInstance* a, uint32_t seg, uint8_t* image) {
  FileTable* t = TableOf(a);
  if (!t) return;
  TableGuard lk(a->eng->muFileTable);
  auto it = t->taken.find(seg);
  if (it == t->taken.end()) return;
  // Carried whatever it holds now: LogRoots must never log this segment
  // from the disk behind the flush's own image of it.
  t->carried.insert(seg);
  const FileTabEntry* e = FileSlot(t, it->second);
  if (e && e->root == seg) PutStored(image, it->second, *e);
}

// The taken roots the flush does not carry go into its log as they are on
// disk with the taken counters, so a rollback restores both together; only
// while the disk holds the root's current image (none in the cache that
// is newer), which is then what the flush leaves there.
void LogRoots(SrvInstance* a) {
  if (!gEngTxLog.add) return;
  FileTable* t = TableOf(a);
  if (!t) return;
  std::vector<std::pair<uint32_t, uint16_t>> roots;
  {
    TableGuard lk(a->eng->muFileTable);
    for (const auto& [root, file] : t->taken)
      if (!t->carried.count(root)) roots.push_back({root, file});
  }
  for (const auto& [root, file] : roots) {
    uint8_t img[kSegSize];
    if (!SegIsClean(a, root)) continue;
    if (SegReadWriteSegment(a, root, kSegIoWhole, img) != 0) continue;
    {
      TableGuard lk(a->eng->muFileTable);
      const FileTabEntry* e = FileSlot(t, file);
      if (!e || e->root != root || !PutStored(img, file, *e)) continue;
      t->carried.insert(root);
    }
    gEngTxLog.add(a, img, root);
  }
}

}  // namespace

void FileTableWriteCounters(SrvInstance* a) {
  struct Job {
    uint16_t file;
    uint32_t root;
    int32_t run, neg;
  };
  std::vector<Job> jobs;
  {
    FileTable* t = TableOf(a);
    if (!t) return;
    TableGuard lk(a->eng->muFileTable);
    EachEntry(t, [&](uint16_t file, FileTabEntry& e) {
      if (e.root != 0 && (e.wbRun || e.wbCount))
        jobs.push_back({file, e.root, e.storedRunNo, e.storedNegCount});
    });
  }
  for (const Job& j : jobs) {
    uint8_t head[32];
    if (SegReadWriteSegment(a, j.root, 0, head) != 0) continue;
    // Only a root of its own file takes the counters (never a segment that
    // was freed and reused since the take).
    if (TreeNodeTree(head) != j.file || !TreeTypeIsRoot(TreeNodeType(head))) continue;
    TreePut32(head + 4, uint32_t(j.neg));
    TreePut32(head + 8, uint32_t(j.run));
    if (SegReadWriteSegment(a, j.root, kSegIoWrite, head) != 0) continue;
    TableGuard lk(a->eng->muFileTable);
    FileTable* t = TableOf(a);
    FileTabEntry* e = t ? FileSlot(t, j.file) : nullptr;
    if (e && e->root == j.root && e->storedRunNo == j.run && e->storedNegCount == j.neg)
      e->wbRun = e->wbCount = 0;
  }
}

void FileTableSendToStandby(SrvInstance* a) {
  if (!gEngHsb.sendFileEntry) return;
  struct Item {
    uint16_t file;
    FileTabEntry e;
  };
  std::vector<Item> items;
  {
    FileTable* t = TableOf(a);
    if (!t) return;
    TableGuard lk(a->eng->muFileTable);
    EachEntry(t, [&](uint16_t file, FileTabEntry& e) {
      if (e.wbRun || e.wbCount) items.push_back({file, e});
    });
  }
  for (const Item& i : items)
    gEngHsb.sendFileEntry(a, i.file, i.e.root, i.e.storedRunNo, i.e.storedNegCount, i.e.mode);
}

// ---- the trees' file roots ----

namespace {

// Another session's lock older than s's transaction keeps s off the file.
bool FileLockedFor(const FileTabEntry& e, SrvSession* s) {
  if (e.lockMode == 0 || e.lockSlot == s->slot) return false;
  const uint64_t mine = s->eng->serial;
  return mine == 0 || e.lockSerial < mine;
}

// The last view the thread took, and of what.
struct RootSeen {
  const FileTable* t = nullptr;
  const EngSession* es = nullptr;
  uint64_t gen = 0;
  uint16_t file = 0;
  bool found = false;
  FileTabEntry view;
};
thread_local RootSeen tRootSeen;

uint32_t FileRootHook(SrvSession* s, uint16_t file, int testLock, int* locked) {
  *locked = 0;
  EngSession* es = Es(s);
  SrvInstance* a = es->area;
  FileTable* t = TableOf(a);
  if (!t) return file == 0 ? kFileDirectoryRoot : 0;
  RootSeen& seen = tRootSeen;
  if (seen.t != t || seen.es != es || seen.file != file ||
      seen.gen != gTableGen.load(std::memory_order_acquire)) {
    // The mutex is taken without TableGuard: this changes nothing, and the
    // generation read under it is the one the view belongs to.
    cSysMutexGuard lk(a->eng->muFileTable);
    seen.found = FileView(t, es, file, &seen.view, nullptr);
    seen.t = t;
    seen.es = es;
    seen.file = file;
    seen.gen = gTableGen.load(std::memory_order_relaxed);
  }
  if (!seen.found) return 0;
  // The lock test is made anew: it depends on s's transaction as well.
  if (testLock && file != 0 && FileLockedFor(seen.view, s)) *locked = 1;
  return seen.view.root;
}

void TrcRcHook(SrvSession* s, int type) { TrcRc(s, type, 1); }

}  // namespace

void FileTableInstall() {
  EngFileTableHooks h{};
  h.load = FileTableLoad;
  h.free = FileTableFree;
  h.takeCounters = FileTableTakeCounters;
  h.patchImage = PatchImage;
  h.logRoots = LogRoots;
  h.writeCounters = FileTableWriteCounters;
  h.sendToStandby = FileTableSendToStandby;
  h.trcRc = TrcRcHook;
  EngSetFileTableHooks(&h);
  TreeSetFileRootHook(FileRootHook);
}

// ---- commands ----

namespace {

tFileDataStructHook gDataStruct = nullptr;

constexpr int kMaxLockTrees = 256;

uint8_t* Payload(SrvSession* s) { return s->con.buf + kSrvHeaderSize; }
SrvInstance* AreaOf(SrvSession* s) { return s->eng->area; }

[[noreturn]] void Abort(SrvSession* s, SrvErrCode code, int32_t arg1, int32_t arg2) {
  SrvLogErrorArgs(AreaOf(s), code, arg1, arg2);
  SrvThreadEndUnwind(code);   // not reached for a session with a request frame
}

// Logs an aborting code without ending the request (0x81's 5104).
void LogOnly(SrvSession* s, SrvErrCode code, int32_t arg) {
  const int32_t value = s->value;
  const uint16_t status = s->status;
  try {
    SrvLogErrorArgs(AreaOf(s), code, arg, -1);
  } catch (const cSrvAbort&) {
  } catch (const cSrvThreadEnd&) {
  }
  s->value = value;
  s->status = status;
}

uint32_t AreaSize(SrvInstance* a) { return EngAreaSize(a->eng); }

// The request fields a handler reads; its own tree calls overwrite them in s.
struct Req {
  uint16_t file;
  int32_t value, value2;
  uint8_t a, b;
  uint16_t key;
  SrvTreePos pos;
};

Req Take(SrvSession* s) {
  s->status = 0;
  s->replyLen = 0;
  return Req{s->file, s->value, s->value2, s->paramA, s->paramB, s->key, s->treePos};
}

// After a handler: the request's file again, no reply data, and the
// client's read position as it was (the handler's directory reads are not
// the client's).
void Done(SrvSession* s, const Req& r) {
  s->file = r.file;
  s->replyLen = 0;
  s->treePos = r.pos;
}


// The view of file for s (no entry: a zero entry, false).
bool View(SrvSession* s, uint16_t file, FileTabEntry* out) {
  if (FileEntry(s, file, out)) return true;
  *out = FileTabEntry{};
  return false;
}

// Commits a pending entry made at level 0 at once (no transaction to wait for).
void PendDone(SrvSession* s, FileTable* t, int32_t i) {
  EngSession* es = s->eng;
  if (es->level != 0) return;
  PendApply(AreaOf(s), t, t->pend[i]);
  Unlink(t->pend, &es->pendHead, [&](int32_t k) {
    if (k != i) return false;
    PendFree(t, k);
    return true;
  });
}

// Records file's new state for s's level: root, mode byte, and (create or
// delete) counters of its own, both 0.
void Pending(SrvSession* s, uint16_t file, uint32_t root, uint8_t mode, bool resetCounters) {
  SrvInstance* a = AreaOf(s);
  TableGuard lk(a->eng->muFileTable);
  FileTable* t = a->eng->fileTable;
  if (!t) return;
  const int32_t i = FilePendAt(s, t, file);
  FilePend& q = t->pend[i];
  q.root = root;
  q.mode = mode;
  if (resetCounters) {
    q.ownCounters = 1;
    q.runNo = q.negCount = 0;
  }
  PendDone(s, t, i);
}

// ---- the directory and the bitmap ----

void PutDirKey(SrvSession* s, uint16_t file) {
  uint8_t* p = Payload(s);
  std::memset(p, 0, 13);
  p[0] = 2;
  p[1] = 2;
  p[5] = uint8_t(file >> 8);
  p[6] = uint8_t(file);
}

void PutDirEntry(SrvSession* s, uint16_t file, uint32_t root, uint8_t mode, uint8_t flag) {
  PutDirKey(s, file);
  uint8_t* p = Payload(s);
  p[1] = 8;
  TreePut32(p + 7, root);
  p[11] = mode;
  p[12] = flag;
}

uint8_t DirMode(uint8_t mode) { return mode == 1 || mode == 2 ? mode : 0; }

// True when the directory has file's entry (left in the payload).
bool DirFind(SrvSession* s, uint16_t file) {
  PutDirKey(s, file);
  return TreeFind(s, 0, 0, kTreeLockNone) == kTreeOk;
}

// Number n's place in the bitmap's data part: false outside bytes 1-2024.
bool BitPlace(uint32_t n, uint32_t* byte, uint8_t* bit) {
  *byte = n / 8;
  *bit = uint8_t(0x80u >> (n % 8));
  return *byte >= 1 && *byte <= kFileBitmapBytes;
}

// Sets (free) or clears number n's bit in s's copy of segment 3, when it
// is not so already.
void BitmapSet(SrvSession* s, uint32_t n, bool free) {
  uint32_t byte;
  uint8_t bit;
  if (!BitPlace(n, &byte, &bit)) return;
  const int32_t f = FileFixAny(s, kFileNumberBitmap);
  uint8_t img[kSegSize];
  std::memcpy(img, SegFrame(AreaOf(s), f), kSegSize);
  uint8_t& b = img[kSegHeaderSize + byte];
  if (((b & bit) != 0) == free) return;
  b = uint8_t(free ? b | bit : b & ~bit);
  SegWriteCache(s, f, img);
}

// A new empty root leaf of tree; returns its segment.
uint32_t NewRoot(SrvSession* s, uint16_t tree) {
  int32_t f = -1;
  const uint32_t seg = SegNew(s, &f);
  f = FileFixAny(s, seg);   // the new copy is not fixed and may have moved
  uint8_t img[kSegSize];
  TreeNodeInit(img, kSegSize, kTreeTypeRootLeaf, tree);
  SegWriteCache(s, f, img);
  return seg;
}

// Reserves the lowest free number: 0 when none is left. A number whose
// file exists (a bitmap of an older area) is taken out and skipped.
uint32_t Reserve(SrvSession* s) {
  const int32_t f = FileFixAny(s, kFileNumberBitmap);
  uint8_t img[kSegSize];
  std::memcpy(img, SegFrame(AreaOf(s), f), kSegSize);
  uint32_t found = 0;
  bool changed = false;
  for (uint32_t j = 1; j <= kFileBitmapBytes && !found; ++j) {
    uint8_t& b = img[kSegHeaderSize + j];
    for (uint32_t k = 0; k < 8 && b && !found; ++k) {
      if (!(b & (0x80u >> k))) continue;
      b = uint8_t(b & ~(0x80u >> k));
      changed = true;
      FileTabEntry e;
      if (View(s, uint16_t(8 * j + k), &e) && e.root != 0) continue;
      found = 8 * j + k;
    }
  }
  if (changed) SegWriteCache(s, f, img);
  return found;
}

// ---- clear ----

// Empties the tree (file, or root when not 0), keeping its root; the
// root's own words 4 and 8 (a file's counters) stay. Returns the status
// (0, or 251 for a locked file); *rootOut/*treeOut get root and tree.
uint16_t Clear(SrvSession* s, uint16_t file, uint32_t root, int flags, uint32_t* rootOut,
               uint16_t* treeOut) {
  SrvInstance* a = AreaOf(s);
  if (root == 0 && file == 0) Abort(s, kFileErrNoTree, 0, -1);   // never the directory
  if (root == kFileDirectoryRoot) Abort(s, kFileErrBadRoot, 0, -2);
  uint32_t rootSeg = root;
  if (root == 0) {
    FileTabEntry e;
    View(s, file, &e);
    rootSeg = e.root;
  }
  s->file = file;
  s->value2 = int32_t(root);
  s->status = 0;
  const int32_t rf = TreeGetRoot(
      s, kTreeRootFileLock | kTreeRootAbort | kTreeRootChange | (flags & kTreeFromClient));
  if (rf < 0) return s->status;
  const uint8_t* rimg = SegFrame(a, rf);
  const uint16_t tree = TreeNodeTree(rimg);
  const uint32_t first = TreeNodeType(rimg) == kTreeTypeInnerRoot ? TreeNodeFirstChild(rimg) : 0;
  uint8_t img[kSegSize];
  TreeNodeInit(img, kSegSize, kTreeTypeRootLeaf, tree);
  std::memcpy(img, rimg, 12);   // update counter, the words at 4 and 8
  SegWriteCache(s, rf, img);
  SegUnLock(s, -1);
  if (rootOut) *rootOut = rootSeg;
  if (treeOut) *treeOut = tree;
  // Level by level, each from its first node along the right siblings; the
  // first node of a level gives the next level's start. A node of another
  // tree ends the walk (what lies beyond is not this tree's).
  const uint32_t size = AreaSize(a);
  uint32_t steps = 0;
  for (uint32_t start = first; start != 0;) {
    uint32_t next = 0;
    bool firstOfLevel = true;
    for (uint32_t seg = start; seg != 0;) {
      if (seg < 2 || seg > size || seg == rootSeg || ++steps > size) return kTreeOk;
      const int32_t f = FileFixAny(s, seg);
      const uint8_t* n = SegFrame(a, f);
      const uint16_t type = TreeNodeType(n);
      if (!TreeNumbersMatch(TreeNodeTree(n), tree) ||
          (type != kTreeTypeLeaf && type != kTreeTypeInner)) {
        SegUnLock(s, -1);
        return kTreeOk;
      }
      if (firstOfLevel && type == kTreeTypeInner) next = TreeNodeFirstChild(n);
      firstOfLevel = false;
      const uint32_t right = TreeNodeRight(n);
      SegFree(s, f);
      SegUnLock(s, -1);
      seg = right;
    }
    start = next;
  }
  return kTreeOk;
}

// The file's record count starts again at 0 (a clear by file number).
void ResetCount(SrvSession* s, uint16_t file) {
  s->file = file;
  TrcRc(s, kTrcReset, 1);
}

// True when root is the root of a file of the table, as any session or s sees it.
bool IsFileRoot(SrvSession* s, uint32_t root) {
  SrvInstance* a = AreaOf(s);
  TableGuard lk(a->eng->muFileTable);
  FileTable* t = a->eng->fileTable;
  if (!t) return root == kFileDirectoryRoot;
  bool hit = false;
  EachEntry(t, [&](uint16_t, FileTabEntry& e) { hit = hit || e.root == root; });
  for (int32_t i = s->eng->pendHead; i >= 0 && !hit; i = t->pend[i].next)
    hit = t->pend[i].root == root;
  return hit;
}

void FreeRootCore(SrvSession* s, uint16_t tree, uint32_t root) {
  SrvInstance* a = AreaOf(s);
  if (root < 2 || root > AreaSize(a) || root == kFileDirectoryRoot || IsFileRoot(s, root))
    Abort(s, kFileErrBadRoot, tree, -2);
  const int32_t f = FileFixAny(s, root);
  const uint8_t* img = SegFrame(a, f);
  if (!TreeTypeIsRoot(TreeNodeType(img)) || (tree != 0xFFFF && TreeNodeTree(img) != tree))
    Abort(s, kFileErrBadRoot, tree, -2);
  SegFree(s, f);
}

// ---- counters ----

// The counters s changes for file: the table entry, or, for a file
// created or deleted in s's transaction, every pending entry of it (a
// running number taken is taken for all levels). Mutex held.
struct CounterPair {
  int32_t run, neg;
};

bool GetPair(FileTable* t, EngSession* es, uint16_t file, CounterPair* out) {
  FileTabEntry v;
  if (!FileView(t, es, file, &v, nullptr)) return false;
  out->run = v.runNo;
  out->neg = v.negCount;
  return true;
}

void SetPair(FileTable* t, EngSession* es, uint16_t file, const CounterPair& c) {
  const int32_t p = FilePendNewest(t, es, file);
  if (p >= 0 && t->pend[p].ownCounters) {
    for (int32_t i = es->pendHead; i >= 0; i = t->pend[i].next)
      if (t->pend[i].file == file && t->pend[i].ownCounters) {
        t->pend[i].runNo = c.run;
        t->pend[i].negCount = c.neg;
      }
    return;
  }
  if (FileTabEntry* e = FileSlot(t, file)) {
    e->runNo = c.run;
    e->negCount = c.neg;
    e->changed = 1;
  }
}

// The reversed negated form of a running number (0 for 0).
int32_t Reversed(int32_t run) {
  if (run == 0) return 0;
  const uint32_t v = uint32_t(-int64_t(run));
  return int32_t((v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24));
}

}  // namespace

int32_t FileFixAny(SrvSession* s, uint32_t seg) {
  EngSession* es = s->eng;
  const uint16_t expected = es->expectedTree;
  es->expectedTree = 0;
  const int32_t f = SegReadCache(s, seg);
  es->expectedTree = expected;
  return f;
}

void FileSetDataStructHook(tFileDataStructHook fn) { gDataStruct = fn; }

void FileCmdExists(SrvSession* s) {
  Req r = Take(s);
  FileTabEntry e;
  s->value = View(s, r.file, &e) && e.root != 0 ? 1 : 0;
  Done(s, r);
}

void FileCmdSetMode(SrvSession* s) {
  Req r = Take(s);
  const uint8_t mode = FileModeByte(r.b, r.a);
  FileTabEntry e;
  if (r.file == 0 || !View(s, r.file, &e) || e.root == 0) {
    s->status = kTreeNotFound;
    return Done(s, r);
  }
  if (e.mode != mode) {
    if (!DirFind(s, r.file)) {
      s->status = kTreeNotFound;
      return Done(s, r);
    }
    uint8_t* p = Payload(s);
    p[11] = DirMode(r.a);
    p[12] = r.b;
    if (TreeStore(s, 0, 0, kTreeModeReplace) == kTreeOk) Pending(s, r.file, e.root, mode, false);
  }
  s->status = kTreeOk;
  Done(s, r);
}

void FileCmdCreate(SrvSession* s, uint8_t mode, uint8_t flag, int flags) {
  (void)flags;
  Req r = Take(s);
  if (r.file == 0 && r.a != 0) {
    const uint32_t n = Reserve(s);
    if (n == 0) s->status = kFileNoNumber;
    else s->value = int32_t(n);
    return Done(s, r);
  }
  // File 0 is the directory; numbers from 65400 on are temporary trees,
  // whose segments every temporary tree would take for its own.
  if (r.file == 0 || r.file >= kTreeFirstTemp) Abort(s, kFileErrNoTree, r.file, -1);
  s->value = r.file;
  if (DirFind(s, r.file)) return Done(s, r);   // it exists: nothing changes
  const uint32_t root = NewRoot(s, r.file);
  PutDirEntry(s, r.file, root, DirMode(mode), flag);
  if (TreeStore(s, 0, 0, kTreeModeInsert) != kTreeOk) {
    SegFree(s, FileFixAny(s, root));
  } else {
    BitmapSet(s, r.file, false);   // no longer offered
    Pending(s, r.file, root, FileModeByte(flag, mode), true);
  }
  s->value = r.file;
  s->status = kTreeOk;
  Done(s, r);
}

void FileCmdRenew(SrvSession* s) {
  Req r = Take(s);
  if (r.file == 0 || r.file >= kTreeFirstTemp) Abort(s, kFileErrNoTree, r.file, -1);
  if (!DirFind(s, r.file)) {
    s->status = kTreeNotFound;
    return Done(s, r);
  }
  const uint8_t mode = Payload(s)[11], flag = Payload(s)[12];
  const uint32_t root = NewRoot(s, r.file);
  PutDirEntry(s, r.file, root, mode, flag);
  if (TreeStore(s, 0, 0, kTreeModeReplace) != kTreeOk) {
    SegFree(s, FileFixAny(s, root));
    s->status = kTreeNotFound;
    return Done(s, r);
  }
  Pending(s, r.file, root, FileModeByte(flag, mode), true);
  s->value2 = int32_t(root);
  s->status = kTreeOk;
  Done(s, r);
}

void FileCmdNewRoot(SrvSession* s, int flags) {
  (void)flags;
  Req r = Take(s);
  s->value2 = int32_t(NewRoot(s, r.file));
  Done(s, r);
}

void FileCmdDelete(SrvSession* s, int flags) {
  Req r = Take(s);
  if (r.file == 0) Abort(s, kFileErrNoTree, 0, -1);
  FileTabEntry e;
  if (!View(s, r.file, &e) || e.root == 0) return Done(s, r);
  uint32_t root = 0;
  const uint16_t st = Clear(s, r.file, 0, flags, &root, nullptr);
  if (st != kTreeOk) {
    s->status = st;
    return Done(s, r);
  }
  ResetCount(s, r.file);
  Pending(s, r.file, 0, 0, true);
  PutDirKey(s, r.file);
  if (TreeRemove(s, 0, 0) == kTreeOk) SegFree(s, FileFixAny(s, root));
  if (r.file >= kFileFirstReturned && r.file <= kFileLastReturned) BitmapSet(s, r.file, true);
  s->status = kTreeOk;
  Done(s, r);
}

void FileCmdClear(SrvSession* s, int flags) {
  Req r = Take(s);
  const uint16_t st = Clear(s, r.file, uint32_t(r.value2), flags, nullptr, nullptr);
  if (st == kTreeOk && r.value2 == 0) ResetCount(s, r.file);
  s->status = st;
  Done(s, r);
}

void FileCmdFreeRoot(SrvSession* s, int flags) {
  (void)flags;
  Req r = Take(s);
  FreeRootCore(s, r.file, uint32_t(r.value2));
  Done(s, r);
}

void FileCmdCounter(SrvSession* s) {
  Req r = Take(s);
  const uint16_t file = r.file;
  const uint8_t sub = r.a;
  FileEntryCounters(s, file);
  SrvInstance* a = AreaOf(s);
  EngSession* es = s->eng;
  {
    TableGuard lk(a->eng->muFileTable);
    FileTable* t = a->eng->fileTable;
    FileTabEntry v;
    if (!t || !FileView(t, es, file, &v, nullptr) || v.root == 0) {
      // Released before the abort: the unwind must not hold it.
      goto unknown;
    }
    CounterPair c;
    GetPair(t, es, file, &c);
    switch (sub) {
      case 0:
        s->value = -Query(t, es, file);
        break;
      case 1:
      case 2:
        s->file = file;
        Change(s, t, kTrcMore);
        GetPair(t, es, file, &c);
        c.run -= 1;
        SetPair(t, es, file, c);
        s->value = sub == 1 ? c.run : Reversed(c.run);
        break;
      case 3:
        s->file = file;
        Change(s, t, kTrcLess);
        break;
      case 4:
        c.neg = -r.value;
        SetPair(t, es, file, c);
        break;
      case 5:
        c.run = r.value;
        SetPair(t, es, file, c);
        break;
      case 6:
        s->value = c.run;
        break;
      case 7:
        s->value = int32_t(v.root);
        break;
      case 8:
      case 9:
        c.run -= 1;
        SetPair(t, es, file, c);
        s->value = sub == 8 ? c.run : Reversed(c.run);
        break;
      default:
        break;
    }
    if (sub > 0 && sub <= 9)
      if (FileTabEntry* e = FileSlot(t, file)) e->changed = 1;
    Done(s, r);
    return;
  }
unknown:
  Abort(s, kFileErrNoTree, file, -1);
}

void FileCmdRootInfo(SrvSession* s) {
  Req r = Take(s);
  uint32_t root = uint32_t(r.value2);
  if (root == 0) {
    FileTabEntry e;
    View(s, r.file, &e);
    root = e.root;
  }
  s->value = 0;
  s->word = 0;
  if (root >= 2 && root <= AreaSize(AreaOf(s))) {
    const uint8_t* img = SegFrame(AreaOf(s), FileFixAny(s, root));
    s->word = TreeNodeTree(img);
    s->value = TreeTypeIsRoot(TreeNodeType(img)) ? 1 : 0;
  }
  Done(s, r);
}

void FileCmdIsEmpty(SrvSession* s) {
  Req r = Take(s);
  FileTabEntry e;
  View(s, r.file, &e);
  s->value = 1;
  if (e.root >= 2 && e.root <= AreaSize(AreaOf(s))) {
    const uint8_t* img = SegFrame(AreaOf(s), FileFixAny(s, e.root));
    s->value = TreeNodeUsed(img) == 0 ? 1 : 0;
  }
  Done(s, r);
}

void FileLocksRelease(SrvSession* s) {
  EngSession* es = s->eng;
  if (!es || !es->area || !es->area->eng) return;
  EngArea* g = es->area->eng;
  TableGuard lk(g->muFileTable);
  if (!g->fileTable) return;
  EachEntry(g->fileTable, [&](uint16_t, FileTabEntry& e) {
    if (e.lockMode != 0 && e.lockSlot == s->slot) {
      e.lockMode = 0;
      e.lockSlot = 0;
      e.lockSerial = 0;
    }
  });
}


// Whether es waits, through a chain of waits (for a segment's transaction
// or for a file lock's older transactions), on the session of slot target.
// Cache mutex held.
static bool WaitsOn(SrvInstance* a, const EngSession* es, int16_t target) {
  for (int steps = 0; es && steps < kSrvUserSlots; ++steps) {
    int16_t next = es->waitsFor >= 0 ? es->waitsFor : es->fileLockWaitsFor;
    if (next < 0) return false;
    if (next == target) return true;
    SrvSession* o = a->sessions[next].load();
    es = o ? o->eng : nullptr;
  }
  return false;
}

void FileCmdLock(SrvSession* s) {
  Req r = Take(s);
  s->value = kFileLockDone;
  if (r.a == 0) {
    FileLocksRelease(s);
    return Done(s, r);
  }
  uint16_t all[kMaxLockTrees];
  const int n = gDataStruct ? gDataStruct(s, r.file, all, kMaxLockTrees) : 0;
  if (n <= 0) {
    s->value = kFileNotDescribed;
    return Done(s, r);
  }
  uint16_t trees[kMaxLockTrees];
  int count = 0;
  if (r.key != 0) {
    if (r.key >= n) {
      s->value = kFileNoKey;
      return Done(s, r);
    }
    trees[count++] = all[0];
    trees[count++] = all[r.key];
  } else {
    for (int i = 0; i < n && i < kMaxLockTrees; ++i) trees[count++] = all[i];
  }
  SrvInstance* a = AreaOf(s);
  EngArea* g = a->eng;
  EngSession* es = s->eng;
  uint64_t serial;
  {
    cEngCacheGuard c(g);
    serial = ++g->cache.txSerial;
  }
  int bad = -1;
  bool busy = false;
  {
    TableGuard lk(g->muFileTable);
    FileTable* t = g->fileTable;
    for (int i = 0; i < count && bad < 0 && t; ++i) {
      FileTabEntry* e = FileSlot(t, trees[i]);
      if (!e) bad = trees[i];
      else if (e->lockMode != 0) busy = true;
    }
    if (bad < 0 && !busy && t)
      for (int i = 0; i < count; ++i) {
        FileTabEntry* e = FileSlot(t, trees[i]);
        e->lockSerial = serial;
        e->lockSlot = s->slot;
        e->lockMode = r.a;
      }
  }
  if (bad >= 0) {
    LogOnly(s, kFileErrNoTree, bad);
    s->value = kFileBadTree;
    return Done(s, r);
  }
  if (busy) {
    s->status = kFileLocked;
    return Done(s, r);
  }
  // Transactions older than the lock may still write these files: wait
  // until they have ended. One that waits for this session, directly or
  // through others (a segment wait or another file lock's wait), cannot
  // end first: the lock is given up (251) rather than all waiting for
  // ever. The wait names whom it waits for, under the cache mutex with the
  // check, so of two lockers waiting for each other exactly one gives up.
  bool waited = false;
  struct WaitMark {
    EngArea* g;
    EngSession* es;
    ~WaitMark() {
      cEngCacheGuard c(g);
      es->fileLockWaitsFor = -1;
    }
  } mark{g, es};
  for (;;) {
    bool older = false, cycle = false, closing = false;
    {
      cEngCacheGuard c(g);
      closing = es->wakeStatus == kSegWakeClosing && waited;
      int16_t first = -1;
      for (int i = 0; i < kSrvUserSlots; ++i) {
        SrvSession* o = a->sessions[i].load();
        if (!o || o == s || !o->eng) continue;
        const uint64_t os = o->eng->serial ? o->eng->serial : o->eng->keptSerial;
        if (os == 0 || os >= serial) continue;
        older = true;
        if (first < 0) first = int16_t(i);
        if (WaitsOn(a, o->eng, int16_t(s->slot))) cycle = true;
      }
      es->fileLockWaitsFor = older && !cycle ? first : -1;
    }
    if (closing) {
      if (gEngSession.abort) gEngSession.abort(s);
      throw cSrvAbort{kSrvUnwindAbort, 0, 0};
    }
    if (cycle) {
      TableGuard lk(g->muFileTable);
      if (g->fileTable)
        EachEntry(g->fileTable, [&](uint16_t, FileTabEntry& e) {
          if (e.lockMode != 0 && e.lockSlot == s->slot && e.lockSerial == serial) {
            e.lockMode = 0;
            e.lockSlot = 0;
            e.lockSerial = 0;
          }
        });
      s->status = kFileLocked;
      break;
    }
    if (!older) break;
    if (!waited && gEngSession.waitReply) gEngSession.waitReply(s, 1);
    waited = true;
    SysWaitTimeout(es->waitEvent, kTreeFileLockWaitMs);
  }
  if (waited && gEngSession.waitReply) gEngSession.waitReply(s, 0);
  Done(s, r);
}

void FileCommand(SrvSession* s) {
  switch (s->command) {
    case 0x76:
      FileCmdExists(s);
      break;
    case 0x77: {
      cSegOwnLevel level(s);
      FileCmdSetMode(s);
      level.Commit();
      break;
    }
    case 0x78: {
      cSegOwnLevel level(s);
      FileCmdCreate(s, 0, 0, kTreeFromClient);
      level.Commit();
      break;
    }
    case 0x79: {
      cSegOwnLevel level(s);
      FileCmdNewRoot(s, kTreeFromClient);
      level.Commit();
      break;
    }
    case 0x7A: {
      cSegOwnLevel level(s);
      FileCmdDelete(s, kTreeFromClient);
      level.Commit();
      break;
    }
    case 0x7B: {
      // A client frees only temporary trees it names by root: never the
      // tree of a file of the directory.
      if (s->value2 == 0 || IsFileRoot(s, uint32_t(s->value2)))
        Abort(s, kFileErrBadRoot, s->file, -2);
      cSegOwnLevel level(s);
      FileCmdClear(s, kTreeFromClient);
      if (s->status == kTreeOk) FileCmdFreeRoot(s, kTreeFromClient);
      level.Commit();
      break;
    }
    case 0x7C:
    case 0x7D: {
      cSegOwnLevel level(s);
      FileCmdClear(s, kTreeFromClient);
      level.Commit();
      break;
    }
    case 0x7E:
      FileCmdCounter(s);
      break;
    case 0x7F:
      FileCmdRootInfo(s);
      break;
    case 0x80:
      FileCmdIsEmpty(s);
      break;
    case 0x81:
      FileCmdLock(s);
      break;
    default:
      return;
  }
  SegUnLock(s, -1);
}
