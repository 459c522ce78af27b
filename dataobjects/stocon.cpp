// stocon.cpp - the in-process client connection, the local read-only
// store and the manager of the local connections.
// Owns: the local store's handles, frames, cache elements, root tables and
// last position (under its mutex); the manager's default connection, list
// and counter (under the manager's mutex).
//
// Invariants of the local store
// 1. Every node is checked before use (engine/treenode.h's walk: used at
//    most 2025, entries back to back inside the used bytes, key length at
//    least 1, a leaf body at least its key) and must carry the tree number
//    it was reached for; a node that fails ends the request with "no
//    entry". Nothing read from the file can make it read outside a frame.
// 2. Every descent and every sibling walk takes at most as many steps as
//    the files hold segments, and a sibling must link back to the node it
//    was reached from, so a cycle in a damaged file ends.
// 3. A segment the files do not hold in full reads as an empty frame.
// 4. The files are opened read-only, others may read: a server that has
//    the area open for writing keeps the store off it (sharing violation),
//    and while the store has it no server opens it for writing.
#include "dataobjects/stocon.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "dataobjects/reqnet.h"
#include "engine/areafile.h"
#include "engine/treenode.h"
#include "foundation/file.h"
#include "foundation/thread.h"
#include "server/dispatch.h"
#include "server/sessions.h"
#include "srvcore/errlog.h"
#include "srvcore/session.h"

namespace {

constexpr uint16_t kSysFileBase = 65000;
constexpr uint32_t kDirectoryRoot = 2;
constexpr uint32_t kOpenFlags = kSysFileRead | kSysFileDenyWrite | kSysFileRandom;

}  // namespace

int cDbaStoConBase::Pause(uint32_t ms) {
  SysSleep(ms);
  return 0;
}

// ---- in process ----

int cDbaStoConCClient::Transmit(DbaReqBlock* b, uint8_t command, uint32_t dataLen, int mode) {
  // Nothing in process sends an interim reply: there is no next one.
  if (mode == kReqNetNext) return kStoConErrNoReply;
  const uint32_t len = kSrvHeaderSize + std::min(dataLen, kReqNetDataMax);
  SrvReqHeader* h = ReqNetHdr(b);
  h->length = SrvBe32(len);
  h->command = command;
  std::memcpy(s_->con.buf, b->msg, len);
  SrvReqCallNet(s_);
  if (mode == kReqNetSendOnly) return 0;
  const uint32_t back =
      std::clamp<uint32_t>(SrvBe32(SrvHdr(s_->con.buf)->length), kSrvHeaderSize, kSrvMsgBufSize);
  std::memcpy(b->msg, s_->con.buf, back);
  h->status = SrvBe16(h->status);
  return 0;
}

void cDbaStoConCClient::GetIdentity(uint16_t* userId, uint16_t* slot, const char** text, int32_t*,
                                    int32_t*) {
  *userId = s_->ownUserId;
  *slot = s_->ownSlot;
  *text = s_->userName;
}

int cDbaStoConCClient::Pause(uint32_t ms) {
  if (SrvSesPause(s_, ms)) SrvSesAbort(s_);
  return 0;
}

// ---- the local store ----

struct cDbaStoConLocal::Hit {
  uint32_t seg = 0;
  int idx = -1;
  const uint8_t* node = nullptr;
  cTreeNodeIndex ix;
};

cDbaStoConLocal::cDbaStoConLocal(int number) : cDbaStoConBase(number), mu_(SysMutexCreate()) {
  for (tSysHandle& f : files_) f = kSysNullHandle;
}

cDbaStoConLocal::cDbaStoConLocal(int number, const char* path) : cDbaStoConLocal(number) {
  openResult_ = Open(path);
}

cDbaStoConLocal::~cDbaStoConLocal() {
  Close();
  SysFileClose(mu_);
}

int cDbaStoConLocal::Open(const char* path) {
  cSysMutexGuard g(mu_);
  if (!path || IsOpen()) return kStoConErrOpen;
  tSysHandle first = kSysNullHandle;
  int rc = SysFileOpen(&first, path, kOpenFlags);
  if (rc < 0) return rc;
  uint8_t disk[kAreaHeaderSize];
  if (SysFileReadAt64(first, disk, kAreaHeaderSize, 0) != int(kAreaHeaderSize) ||
      disk[12] != kAreaMark || disk[13] != 'E') {
    SysFileClose(first);
    return kStoConErrFormat;
  }
  files_[0] = first;
  AreaHeaderUnseal(disk, &hdr_);
  // Further files: beside the first, the digit of ".ca1" replaced.
  const std::string name(path);
  for (int i = 0; i + 1 < kAreaMaxFiles && hdr_.ends[i] < kAreaLastFile; ++i) {
    if (name.empty() || name.back() != '1') {
      CloseLocked();
      return kStoConErrFormat;
    }
    std::string next = name;
    next.back() = char('1' + i + 1);
    rc = SysFileOpen(&files_[i + 1], next.c_str(), kOpenFlags);
    if (rc < 0) {
      CloseLocked();
      return rc;
    }
  }
  // What the files hold, file by file, as their end table places it.
  segCount_ = 0;
  uint32_t prevEnd = 0;
  for (int i = 0; i < kAreaMaxFiles && files_[i] != kSysNullHandle; ++i) {
    const uint64_t bytes = SysFileSize64(files_[i]);
    const uint64_t held = bytes == UINT64_MAX ? 0 : bytes / kSegSize;
    const bool last = i + 1 == kAreaMaxFiles || files_[i + 1] == kSysNullHandle;
    const uint64_t end = last ? prevEnd + held : std::min<uint64_t>(hdr_.ends[i], prevEnd + held);
    segCount_ = uint32_t(std::min<uint64_t>(end, kAreaLastFile));
    if (!last) prevEnd = hdr_.ends[i];
  }
  SysFileIdentity(files_[0], &id_);
  frames_ = new (std::nothrow) uint8_t[size_t(kFrames) * kSegSize];
  if (!frames_) {
    CloseLocked();
    return -12;
  }
  elms_ = new (std::nothrow) lcCacheElm[kFrames];
  if (!elms_) {
    CloseLocked();
    return -12;
  }
  bySeg_.reserve(kFrames * 2);
  for (uint32_t i = 0; i < kFrames; ++i) {
    elms_[i].frame = frames_ + size_t(i) * kSegSize;
    elms_[i].seg = -1;
    lru_.Append(&elms_[i]);
  }
  path_ = name;
  reads_ = 0;
  BuildRoots();
  pos_ = Position{};
  return 0;
}

void cDbaStoConLocal::Close() {
  cSysMutexGuard g(mu_);
  CloseLocked();
}

int cDbaStoConLocal::Reopen(const char* path) {
  const std::string p = path ? path : "";
  cSysMutexGuard g(mu_);
  CloseLocked();
  openResult_ = path ? Open(p.c_str()) : kStoConErrOpen;
  return openResult_;
}

void cDbaStoConLocal::CloseLocked() {
  for (tSysHandle& f : files_) {
    SysFileClose(f);
    f = kSysNullHandle;
  }
  lru_.Reset();
  delete[] elms_;
  elms_ = nullptr;
  bySeg_.clear();
  delete[] frames_;
  frames_ = nullptr;
  userRoots_.clear();
  sysRoots_.clear();
  segCount_ = 0;
  pos_ = Position{};
}

void cDbaStoConLocal::GetIdentity(uint16_t* userId, uint16_t* slot, const char** text,
                                  int32_t* value1, int32_t* value2) {
  *userId = 1;
  *slot = 1;
  *text = "?";
  *value1 = 0;
  *value2 = 0;
}

// The frame of seg, read when it has none (the least recently used frame
// is taken) and checked once then; null for a segment the files do not
// hold.
cDbaStoConLocal::lcCacheElm* cDbaStoConLocal::Segment(uint32_t seg) {
  if (seg == 0 || seg > segCount_ || !frames_) return nullptr;
  lcCacheElm* e = nullptr;
  if (linear_) {
    for (uint32_t i = 0; i < kFrames; ++i)
      if (elms_[i].seg == int64_t(seg)) {
        e = &elms_[i];
        break;
      }
  } else {
    auto it = bySeg_.find(seg);
    if (it != bySeg_.end()) e = it->second;
  }
  if (e) {
    lru_.Prepend(e);
    return e;
  }
  e = static_cast<lcCacheElm*>(lru_.Tail());
  if (e->seg >= 0) bySeg_.erase(uint32_t(e->seg));
  uint64_t off = 0;
  const int file = AreaSegmentPlace(hdr_, seg, &off);
  const int n = file >= 0 && files_[file] != kSysNullHandle
                    ? SysFileReadAt64(files_[file], e->frame, kSegSize, off)
                    : -1;
  ++reads_;
  if (n != int(kSegSize)) std::memset(e->frame, 0, kSegSize);   // a short read: empty
  cTreeNodeIndex ix;
  e->count = TreeNodeWalk(e->frame, kTreeMaxUsed, &ix);
  if (e->count > int32_t(kTreeStoredIndexMax)) e->count = kTreeNodeCorrupt;
  if (e->count >= 0) {
    std::memcpy(e->off, ix.off, sizeof(uint16_t) * uint32_t(e->count));
    e->used = ix.used;
    e->leaf = ix.leaf;
  }
  e->seg = seg;
  bySeg_[seg] = e;
  lru_.Prepend(e);
  return e;
}

// The node at seg when it is sound and belongs to tree; ix then indexes
// it (valid until the next segment read replaces its frame).
const uint8_t* cDbaStoConLocal::Node(uint32_t seg, uint16_t tree, cTreeNodeIndex* ix) {
  const lcCacheElm* e = Segment(seg);
  if (!e || e->count < 0 || TreeNodeTree(e->frame) != tree) return nullptr;
  ix->count = uint32_t(e->count);
  ix->used = e->used;
  ix->leaf = e->leaf;
  ix->off = e->off;
  return e->frame;
}

uint32_t cDbaStoConLocal::Root(uint16_t file) const {
  if (file > kSysFileBase) {
    const uint32_t i = file - kSysFileBase;
    return i < sysRoots_.size() ? sysRoots_[i] : 0;
  }
  return file < userRoots_.size() ? userRoots_[file] : 0;
}

void cDbaStoConLocal::BuildRoots() {
  userRoots_.assign(1, kDirectoryRoot);   // file 0: the directory itself
  sysRoots_.clear();
  struct One {
    uint16_t file;
    uint32_t root;
  };
  std::vector<One> found;
  uint32_t maxUser = 0, maxSys = 0;
  cTreeNodeIndex ix;
  uint32_t seg = kDirectoryRoot;
  for (uint32_t steps = 0; seg != 0 && steps < segCount_; ++steps) {
    const uint8_t* n = Node(seg, 0, &ix);
    if (!n) break;
    if (!ix.leaf) {
      seg = TreeNodeFirstChild(n);
      continue;
    }
    for (uint32_t i = 0; i < ix.count; ++i) {
      const uint8_t* e = TreeIndexEntry(n, ix, i);
      if (TreeEntryKeyLen(e) != 2 || TreeLeafBody(e) < 8) continue;
      const uint8_t* k = TreeEntryKey(e);
      const uint16_t file = uint16_t(k[0] << 8 | k[1]);
      const uint32_t root = TreeGet32(k + 2);
      if (file == 0) continue;
      found.push_back({file, root});
      if (file > kSysFileBase) maxSys = std::max<uint32_t>(maxSys, file - kSysFileBase);
      else maxUser = std::max<uint32_t>(maxUser, file);
    }
    seg = TreeNodeRight(n);
  }
  userRoots_.resize(maxUser + 1, 0);
  userRoots_[0] = kDirectoryRoot;
  sysRoots_.assign(maxSys + 1, 0);
  for (const One& o : found) {
    if (o.file > kSysFileBase) sysRoots_[o.file - kSysFileBase] = o.root;
    else userRoots_[o.file] = o.root;
  }
}

// Down from file's root to the leaf that holds key: h->node, h->ix, and
// h->idx the key's entry (exact) or the last one below it (-1 none). False
// on damage or without a tree.
bool cDbaStoConLocal::Descend(uint16_t file, const uint8_t* key, uint32_t klen, Hit* h) {
  uint32_t seg = Root(file);
  for (uint32_t steps = 0; seg != 0 && steps < segCount_; ++steps) {
    const uint8_t* n = Node(seg, file, &h->ix);
    if (!n) return false;
    const cTreeFound f = TreeNodeFind(n, h->ix, key, klen);
    if (!h->ix.leaf) {
      seg = TreeNodeChildFor(n, h->ix, f);
      continue;
    }
    h->seg = seg;
    h->node = n;
    h->idx = f.le;
    return true;
  }
  return false;
}

// Moves h to an existing entry: an index before the leaf's first goes to
// the last entry of the left leaf, one past its last to the first of the
// right leaf. 1 there, 0 when there is none, -1 when a leaf on the way is
// damaged.
int cDbaStoConLocal::Settle(uint16_t file, Hit* h) {
  for (uint32_t steps = 0; steps < segCount_; ++steps) {
    if (h->idx >= 0 && uint32_t(h->idx) < h->ix.count) return 1;
    const bool back = h->idx < 0;
    const uint32_t seg = back ? TreeNodeLeft(h->node) : TreeNodeRight(h->node);
    if (seg == 0) return 0;
    const uint8_t* n = Node(seg, file, &h->ix);
    // The neighbour must link back: a damaged link ends the walk.
    if (!n || !h->ix.leaf || (back ? TreeNodeRight(n) : TreeNodeLeft(n)) != h->seg) return -1;
    h->seg = seg;
    h->node = n;
    h->idx = back ? int(h->ix.count) - 1 : 0;
  }
  return -1;
}

uint32_t cDbaStoConLocal::Deliver(DbaReqBlock* b, uint16_t file, const Hit& h) {
  const uint8_t* e = TreeIndexEntry(h.node, h.ix, uint32_t(h.idx));
  const uint32_t size = TreeLeafSize(e);   // inside the node: the walk checked it
  std::memcpy(ReqNetData(b), e, size);
  pos_ = Position{h.seg, uint32_t(h.idx), file};
  return size;
}

uint32_t cDbaStoConLocal::Read(DbaReqBlock* b, uint16_t file, uint16_t* status) {
  const uint8_t* d = ReqNetData(b);
  uint8_t key[256];
  const uint32_t klen = d[0];
  std::memcpy(key, d + kReqNetEntryHead, klen);
  Hit h;
  if (!Descend(file, key, klen, &h) || h.ix.count == 0) {
    *status = kStoStEmpty;
    return 0;
  }
  const uint8_t* e = h.idx >= 0 ? TreeIndexEntry(h.node, h.ix, uint32_t(h.idx)) : nullptr;
  if (e && TreeKeyCompare(TreeEntryKey(e), TreeEntryKeyLen(e), key, klen) == 0) {
    *status = 0;
    return Deliver(b, file, h);
  }
  ++h.idx;   // the next greater entry, here or in a leaf to the right
  const int at = Settle(file, &h);
  if (at <= 0) {
    *status = at == 0 ? kStoStNoGreater : kStoStEmpty;
    return 0;
  }
  *status = kStoStNotFound;
  return Deliver(b, file, h);
}

uint32_t cDbaStoConLocal::Step(DbaReqBlock* b, uint16_t file, int32_t step, uint16_t* status) {
  const uint8_t* d = ReqNetData(b);
  uint8_t key[256];
  const uint32_t klen = d[0];
  std::memcpy(key, d + kReqNetEntryHead, klen);
  const int dir = step < 0 ? -1 : 1;
  Hit h;
  bool at = false;
  if (pos_.seg != 0 && pos_.file == file) {
    const uint8_t* n = Node(pos_.seg, file, &h.ix);
    if (n && h.ix.leaf && pos_.index < h.ix.count) {
      const uint8_t* e = TreeIndexEntry(n, h.ix, pos_.index);
      if (TreeKeyCompare(TreeEntryKey(e), TreeEntryKeyLen(e), key, klen) == 0) {
        at = true;
        h.seg = pos_.seg;
        h.node = n;
        h.idx = int(pos_.index) + dir;
      }
    }
  }
  if (!at) {
    if (!Descend(file, key, klen, &h)) {
      *status = kStoStEmpty;
      return 0;
    }
    const uint8_t* e = h.idx >= 0 ? TreeIndexEntry(h.node, h.ix, uint32_t(h.idx)) : nullptr;
    const bool exact = e && TreeKeyCompare(TreeEntryKey(e), TreeEntryKeyLen(e), key, klen) == 0;
    // A missing key steps to its next greater, or the greatest below it.
    if (exact || dir > 0) h.idx += dir;
  }
  const int found = Settle(file, &h);
  if (found <= 0) {
    *status = found == 0 ? kStoStEnd : kStoStEmpty;
    return 0;
  }
  *status = 0;
  return Deliver(b, file, h);
}

int cDbaStoConLocal::Transmit(DbaReqBlock* b, uint8_t command, uint32_t dataLen, int mode) {
  (void)dataLen;
  // Nothing here sends an interim reply: there is no next one.
  if (mode == kReqNetNext) return kStoConErrNoReply;
  cSysMutexGuard g(mu_);
  SrvReqHeader* h = ReqNetHdr(b);
  const uint16_t file = SrvBe16(h->file);
  int32_t value = int32_t(SrvBe32(h->value));
  uint16_t status = 0;
  uint32_t reply = 0;
  switch (command) {
    case 0x76:
      value = Root(file) != 0 ? 1 : 0;
      break;
    case 0x82:
      reply = Read(b, file, &status);
      break;
    case 0x83:
      reply = Step(b, file, value, &status);
      break;
    default:
      status = kStoStBadCommand;
      break;
  }
  h->value = SrvBe32(uint32_t(value));
  h->status = status;
  h->error = 0;
  h->length = SrvBe32(kSrvHeaderSize + reply);
  return 0;
}

// ---- ids ----

int StoNewId(DbaReqBlock* b, uint16_t file, uint32_t* id) {
  int32_t v = 0;
  const int r = ReqNetFileCounter(b, file, 8, &v);
  if (r != 0) {
    *id = 0;
    return r;
  }
  *id = v < 0 ? uint32_t(0) - uint32_t(v) : uint32_t(v);
  return 0;
}

// ---- the manager ----

namespace {

struct Manager {
  tSysHandle mu = kSysNullHandle;
  std::string path;
  cDbaStoConLocal* def = nullptr;
  cListDL named;
  int counter = 1;
};
Manager* gMgr = nullptr;

}  // namespace

int StoLocalMgrCreate(const char* path) {
  if (gMgr) return -1;
  Manager* m = new (std::nothrow) Manager;
  if (!m) return -1;
  m->mu = SysMutexCreate();
  if (m->mu == kSysNullHandle) {
    delete m;
    return -1;
  }
  m->path = path ? std::string(path) : std::string(SrvServerDir()) + "t52_serv";
  gMgr = m;
  return 0;
}

void StoLocalMgrDestroy() {
  Manager* m = gMgr;
  if (!m) return;
  {
    cSysMutexGuard g(m->mu);
    m->named.DeleteAll();
    delete m->def;
    m->def = nullptr;
  }
  SysFileClose(m->mu);
  gMgr = nullptr;
  delete m;
}

cDbaStoConLocal* StoLocalMgrGetDefault() {
  Manager* m = gMgr;
  if (!m) return nullptr;
  cSysMutexGuard g(m->mu);
  if (!m->def) {
    cDbaStoConLocal* c = new (std::nothrow) cDbaStoConLocal(1, m->path.c_str());
    if (!c) return nullptr;
    if (c->OpenResult() != 0) {
      delete c;
      return nullptr;
    }
    m->def = c;
  }
  ++m->def->refs;
  return m->def;
}

void StoLocalMgrReleaseDefault() {
  Manager* m = gMgr;
  if (!m) return;
  cDbaStoConLocal* c;
  {
    cSysMutexGuard g(m->mu);
    c = m->def;
  }
  if (c) StoLocalMgrRelease(c);
}

cDbaStoConLocal* StoLocalMgrGetNamed(const char* path) {
  Manager* m = gMgr;
  if (!m || !path) return nullptr;
  cSysMutexGuard g(m->mu);
  PfFileId id;
  if (SysFileNameIdentity(path, 0, &id) == 0) {
    for (cListElmDL* e = m->named.Head(); e; e = e->Succ()) {
      cDbaStoConLocal* c = static_cast<cDbaStoConLocal*>(e);
      if (c->IsOpen() && c->FileId() == id) {
        ++c->refs;
        return c;
      }
    }
  }
  cDbaStoConLocal* c = new (std::nothrow) cDbaStoConLocal(m->counter + 1, path);
  if (!c) return nullptr;
  if (c->OpenResult() != 0) {
    delete c;
    return nullptr;
  }
  ++m->counter;
  m->named.Append(c);
  c->refs = 1;
  return c;
}

void StoLocalMgrRelease(cDbaStoConLocal* c) {
  Manager* m = gMgr;
  if (!m || !c) return;
  cSysMutexGuard g(m->mu);
  if (--c->refs > 0) return;
  if (c == m->def) m->def = nullptr;
  else m->named.Remove(c);
  delete c;
}

int StoLocalMgrReopen() {
  Manager* m = gMgr;
  if (!m) return -1;
  cSysMutexGuard g(m->mu);
  if (!m->def) return -1;
  return m->def->Reopen(m->path.c_str());
}
