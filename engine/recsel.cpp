// recsel.cpp - condition lists, the filtered read, skip, count, build and
// combine (see recsel.h).
// Every tree access goes through the in-process tree calls with the
// client's rules (kTreeFromClient), so a root a client names is checked
// where it is read. Each handler takes its request into locals first: the
// tree calls overwrite the session's fields and the payload.
#include "engine/recsel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "engine/btree.h"
#include "engine/enghooks.h"
#include "engine/reckey.h"
#include "engine/record.h"
#include "engine/segcache.h"
#include "engine/segtrans.h"
#include "engine/treenode.h"
#include "foundation/sysstr.h"
#include "foundation/thread.h"
#include "srvcore/abort.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "srvcore/reqheader.h"
#include "srvcore/session.h"

namespace {

constexpr int kChainA = 0, kChainB = 1, kChainC = 2;

// Read flags (parameter A) and more flags (parameter B).
constexpr uint8_t kRdSet = 0x01, kRdRecord = 0x02, kRdRecordIfPrefix = 0x04, kRdPrefix = 0x08,
                  kRdPrefixBack = 0x10, kRdLowest = 0x20, kRdHighest = 0x40, kRdListC = 0x80;
constexpr uint8_t kRdByRatio = 0x01, kRdSetLookup = 0x02;
// Skip and count flags (parameter A).
constexpr uint8_t kSkBackward = 0x01, kSkWanted = 0x02, kSkCount = 0x20, kSkListB = 0x40,
                  kSkListC = 0x80;

// Statuses of this part besides the tree's.
constexpr uint16_t kStLaterEnd = 0x0200;    // a later step found no entry
constexpr uint16_t kStNoRecord = 0x0100;    // prefix missed: no record read

// A count steps this many keys exactly from each end.
constexpr int kCountExact = 100;

uint8_t* Payload(SrvSession* s) { return s->con.buf + kSrvHeaderSize; }
uint32_t Received(const SrvSession* s) {
  return s->reqLen > kSrvHeaderSize ? s->reqLen - kSrvHeaderSize : 0;
}
uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

[[noreturn]] void Fail(SrvSession* s, SrvErrCode code, int32_t a1 = -1, int32_t a2 = -1) {
  SrvLogErrorArgs(s->con.area, code, a1, a2);
  SrvThreadEndUnwind(code);   // not reached for a session with a request frame
}

// ---- trees ----

// A tree to walk: a file's (root 0) or the temporary tree at root.
struct Where {
  uint16_t tree = 0;
  uint32_t root = 0;
};

// One entry as a tree delivered it.
struct Entry {
  uint32_t size = 0;   // 0: none
  uint8_t b[kTreeEntryHead + kTreeMaxReadBody];
  const uint8_t* key() const { return b + kTreeEntryHead; }
  uint32_t klen() const { return b[0]; }
  // The record id a key entry ends with.
  const uint8_t* tailId() const { return b + size - kRecIdSize; }
};

// The entry of a key alone: where steps start from.
Entry KeyEntry(const uint8_t* key, uint32_t klen) {
  Entry e;
  e.size = kTreeEntryHead + klen;
  e.b[0] = uint8_t(klen);
  std::memcpy(e.b + kTreeEntryHead, key, klen);
  return e;
}

int Compare(const Entry& e, const uint8_t* key, uint32_t klen) {
  return TreeKeyCompare(e.key(), e.klen(), key, klen);
}

void PutKey(SrvSession* s, const uint8_t* key, uint32_t klen) {
  uint8_t* p = Payload(s);
  p[0] = uint8_t(klen);
  TreePut16(p + 1, klen);
  p[3] = p[4] = 0;
  std::memmove(p + kTreeEntryHead, key, klen);
}

void Set(SrvSession* s, const Where& w) {
  s->file = w.tree;
  s->value2 = int32_t(w.root);
  s->status = 0;
}

// The entry the last tree call put in the payload, for statuses 0 and 0x0300.
int Took(SrvSession* s, Entry* e) {
  const int st = s->status;
  e->size = 0;
  if ((st == kTreeOk || st == kTreeNotFound) && s->replyLen >= kTreeEntryHead &&
      s->replyLen <= sizeof e->b) {
    e->size = s->replyLen;
    std::memcpy(e->b, Payload(s), e->size);
  }
  return st;
}

// Read by key: the entry, or the next greater one (0x0300); none past the
// end (0x4300) or in an empty tree (0x0B00).
int Find(SrvSession* s, const Where& w, const uint8_t* key, uint32_t klen, Entry* e, int flags = 0) {
  PutKey(s, key, klen);
  Set(s, w);
  TreeRead(s, kTreeLockNone, kTreeFromClient | flags);
  return Took(s, e);
}

bool Exists(SrvSession* s, const Where& w, const uint8_t* key, uint32_t klen) {
  Entry e;
  return Find(s, w, key, klen, &e) == kTreeOk;
}

// The entry after (dir 1) or before (dir -1) key; 0x8300 at the end.
int Step(SrvSession* s, const Where& w, const uint8_t* key, uint32_t klen, int dir, Entry* e) {
  uint8_t k[256];
  std::memcpy(k, key, klen);
  PutKey(s, k, klen);
  Set(s, w);
  s->value = dir;
  TreeReadNext(s, kTreeLockNone, kTreeFromClient);
  const int st = s->status;
  e->size = 0;
  if (st == kTreeOk) Took(s, e);
  return st == kTreeOk ? kTreeOk : kTreeEnd;
}
int Step(SrvSession* s, const Where& w, const Entry& from, int dir, Entry* e) {
  return Step(s, w, from.key(), from.klen(), dir, e);
}

// Moves e to the entry after (dir 1) or before (dir -1) it; false at the end.
bool Advance(SrvSession* s, const Where& w, int dir, Entry* e) {
  Entry next;
  if (Step(s, w, *e, dir, &next) != kTreeOk) return false;
  *e = next;
  return true;
}

// The results of a request: value, status 0 and the request's file again.
void Answer(SrvSession* s, uint16_t file, int64_t value, uint32_t replyLen = 0) {
  s->replyLen = replyLen;
  s->value = int32_t(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
  s->status = 0;
  s->file = file;
}

const uint8_t kLowest[1] = {0};
uint8_t gHighest[255];
struct HighestInit {
  HighestInit() { std::memset(gHighest, 0xFF, sizeof gHighest); }
} const gHighestInit;

// The lowest key: 0 or the tree's empty status.
int First(SrvSession* s, const Where& w, Entry* e) {
  const int st = Find(s, w, kLowest, 1, e);
  return e->size ? kTreeOk : st;
}
// The highest key: 0 or 0x8300.
int Last(SrvSession* s, const Where& w, Entry* e) {
  if (Find(s, w, gHighest, sizeof gHighest, e) == kTreeOk) return kTreeOk;
  return Step(s, w, gHighest, sizeof gHighest, -1, e);
}
// The greatest key not above key: 0 or 0x8300.
int AtMost(SrvSession* s, const Where& w, const uint8_t* key, uint32_t klen, Entry* e) {
  if (Find(s, w, key, klen, e) == kTreeOk) return kTreeOk;
  return Step(s, w, key, klen, -1, e);
}

// The ordinal of key among total entries (an estimate).
int64_t Position(SrvSession* s, const Where& w, const Entry& e, int32_t total) {
  PutKey(s, e.key(), e.klen());
  Set(s, w);
  s->value = total;
  TreeKeyPosition(s, kTreeFromClient);
  SegUnLock(s, -1);
  return s->value;
}

// Root is the root of a temporary tree that a client may name.
bool ClientSet(SrvSession* s, uint32_t root) {
  if (root == 0) return false;
  s->file = kTreeFirstTemp;
  s->value2 = int32_t(root);
  const bool ok = TreeGetRoot(s, kTreeFromClient) >= 0;
  SegUnLock(s, -1);
  return ok;
}

// One insert (1: it was new) or delete (1: it was there) in a result set,
// in a level of its own.
bool SetInsert(SrvSession* s, uint32_t root, const uint8_t* key, uint32_t klen) {
  PutKey(s, key, klen);
  const int st = TreeUpdateTx(s, kTreeFirstTemp, root, kTreeLockNone, kTreeModeInsert);
  SegUnLock(s, -1);
  return st == kTreeOk;
}
bool SetDelete(SrvSession* s, uint32_t root, const uint8_t* key, uint32_t klen) {
  PutKey(s, key, klen);
  const int st = TreeDeleteTx(s, kTreeFirstTemp, root, kTreeLockNone);
  SegUnLock(s, -1);
  return st == kTreeOk;
}

// Progress replies while a build or combine runs (parameter B set).
class Progress {
 public:
  Progress(SrvSession* s, bool on) : s_(s), on_(on && gEngSession.progress) {
    if (!on_) return;
    Put(0, 0);
    gEngSession.progress(s_, 1);
  }
  ~Progress() {
    if (on_) gEngSession.progress(s_, 0);
  }
  void Put(uint32_t count, uint32_t read) {
    if (!on_) return;
    cSysMutexGuard hold(s_->con.area->progressMutex);
    s_->con.progress[0] = count;
    s_->con.progress[1] = read;
  }

 private:
  SrvSession* s_;
  bool on_;
};

// ---- evaluation ----

// The bytes of field i of key: [*at, *at + *n).
bool FieldOf(const RecSelList* l, const uint8_t* key, uint32_t klen, uint32_t i, uint32_t* at,
             uint32_t* n) {
  uint32_t pos = 0;
  for (uint32_t f = 0; f < uint32_t(l->fieldCount); ++f) {
    if (pos >= klen) return false;
    const int32_t w = l->widths[f];
    uint32_t end;
    if (w == kRecSelWidthText || w == kRecSelWidthDesc) {
      const void* stop = std::memchr(key + pos, w == kRecSelWidthText ? 0 : 0xFF, klen - pos);
      end = stop ? uint32_t(static_cast<const uint8_t*>(stop) - key) + 1 : klen;
    } else {
      end = std::min(klen, pos + uint32_t(w));
    }
    if (f == i) {
      *at = pos;
      *n = end - pos;
      return true;
    }
    pos = end;
  }
  return false;
}

// A text field's bytes without its end byte, for the text tests.
uint32_t TextLen(const uint8_t* p, uint32_t n, int32_t width) {
  if (n > 0 && ((width == kRecSelWidthText && p[n - 1] == 0) ||
                (width == kRecSelWidthDesc && p[n - 1] == 0xFF)))
    return n - 1;
  return n;
}

bool Contains(const uint8_t* text, uint32_t tl, const uint8_t* v, uint32_t vl) {
  if (vl == 0) return true;
  if (vl > tl) return false;
  for (uint32_t i = 0; i + vl <= tl; ++i)
    if (std::memcmp(text + i, v, vl) == 0) return true;
  return false;
}

// The test of one condition; -1 for a test type without meaning.
int Test(const RecSelList* l, const RecSelCond* c, const uint8_t* f, uint32_t n) {
  const int32_t w = l->widths[c->field];
  switch (c->test) {
    case kRecSelGe: return SysStrCmpLen(f, c->value, n, c->len) >= 0;
    case kRecSelGt: return SysStrCmpLen(f, c->value, n, c->len) > 0;
    case kRecSelLt: return SysStrCmpLen(f, c->value, n, c->len) < 0;
    case kRecSelLe: return SysStrCmpLen(f, c->value, n, c->len) <= 0;
    case kRecSelEq: return SysStrCmpLen(f, c->value, n, c->len) == 0;
    case kRecSelContains:
      return Contains(f, TextLen(f, n, w), c->value, TextLen(c->value, c->len, w));
    case kRecSelMatch:
      return SysStrMatchN(reinterpret_cast<const char*>(f),
                          reinterpret_cast<const char*>(c->value), TextLen(f, n, w),
                          TextLen(c->value, c->len, w), 0) != 0;
    default: return -1;
  }
}

// ---- the session's lists ----

RecSelList** Head(SrvSession* s, int chain) {
  return chain == kChainA ? &s->selA : chain == kChainB ? &s->selB : &s->selC;
}

RecSelList* FindC(SrvSession* s, int32_t id) {
  for (RecSelList* l = s->selC; l != nullptr; l = l->next)
    if (l->id == id) return l;
  return nullptr;
}

// Unlinks and frees the list of chain with id (chains A and B: the list).
void Drop(SrvSession* s, int chain, int32_t id) {
  for (RecSelList** p = Head(s, chain); *p != nullptr; p = &(*p)->next) {
    if (chain == kChainC && (*p)->id != id) continue;
    RecSelList* l = *p;
    *p = l->next;
    if (chain == kChainC) --s->selCCount;
    RecSelListFree(l);
    return;
  }
}

void DropChain(SrvSession* s, int chain) {
  RecSelList** head = Head(s, chain);
  while (RecSelList* l = *head) {
    *head = l->next;
    RecSelListFree(l);
  }
  if (chain == kChainC) s->selCCount = 0;
}

int ChainOf(uint8_t command) {
  switch (command) {
    case 0xAA: case 0xAB: return kChainA;
    case 0xA1: case 0xA2: return kChainB;
    default: return kChainC;
  }
}

// 0xAA, 0xA1, 0xA5.
void Create(SrvSession* s) {
  const int chain = ChainOf(s->command);
  const uint16_t file = s->file;
  const int32_t id = chain == kChainC ? s->value : 0;
  const uint32_t root = uint32_t(s->value2);
  const uint8_t* p = Payload(s);
  const uint32_t got = Received(s);
  s->replyLen = 0;
  if (file == 0) {
    Drop(s, chain, id);
    return;
  }
  // Checked whole before anything changes.
  if (got < 2) Fail(s, kRecSelErrBadData);
  const uint32_t n = uint32_t(p[0]) << 8 | p[1];
  if (n > kRecSelMaxFields || 2 + n > got) Fail(s, kRecSelErrBadData);
  const bool forSet = chain == kChainC && file == kRecSelSetFile;
  uint8_t widths[kRecSelMaxFields];
  std::memcpy(widths, p + 2, n);
  if (forSet && !ClientSet(s, root)) Fail(s, kRecSelErrBadData);
  const bool replaces = chain != kChainC || FindC(s, id) != nullptr;
  if (chain == kChainC && !replaces && s->selCCount >= kRecSelMaxChain) Fail(s, kRecSelErrBadData);
  RecSelList* l = RecSelListMake(forSet ? kTreeFirstTemp : file, forSet ? root : 0, widths, n);
  if (l == nullptr) Fail(s, kRecSelErrBadData);
  Drop(s, chain, id);
  l->id = id;
  RecSelList** head = Head(s, chain);
  l->next = *head;
  *head = l;
  if (chain == kChainC) ++s->selCCount;
  s->file = file;
  s->value = id;
}

// 0xAB, 0xA2, 0xA6.
void AddItem(SrvSession* s) {
  const int chain = ChainOf(s->command);
  RecSelList* l = chain == kChainC ? FindC(s, s->value) : *Head(s, chain);
  if (l == nullptr) Fail(s, chain == kChainC ? kRecSelErrBadData : kRecSelErrNotActive);
  const uint8_t* p = Payload(s);
  const uint32_t got = Received(s);
  if (got < kTreeEntryHead || kTreeEntryHead + uint32_t(p[0]) > got) Fail(s, kRecSelErrBadData);
  const SrvErrCode rc = RecSelListAdd(l, s->file, s->paramA, s->paramB, p + kTreeEntryHead, p[0],
                                      chain == kChainA);
  if (rc != 0) Fail(s, rc);
  s->replyLen = 0;
}

// The list of a skip, count or read: chain C by id (missing: refused),
// or list B (missing: not active); null for none.
const RecSelList* ListOf(SrvSession* s, bool c, bool b, int32_t id) {
  if (c) {
    const RecSelList* l = FindC(s, id);
    if (l == nullptr) Fail(s, kRecSelErrBadData);
    return l;
  }
  if (b) {
    if (s->selB == nullptr) Fail(s, kRecSelErrNotActive);
    return s->selB;
  }
  return nullptr;
}

Where WhereOf(const RecSelList* l) { return Where{l->file, l->root}; }

void SaveKey(SrvSession* s, const Entry& e) {
  const uint32_t k = e.size ? e.klen() : 0;
  s->selKey[0] = uint8_t(k);
  TreePut16(s->selKey + 1, k);
  s->selKey[3] = s->selKey[4] = 0;
  std::memcpy(s->selKey + kTreeEntryHead, e.key(), k);
}

void ReplyEntry(SrvSession* s, const Entry& e) {
  std::memcpy(Payload(s), e.b, e.size);
  s->replyLen = e.size;
}

// ---- read ----

struct ReadReq {
  uint16_t file = 0, keyTree = 0, lock = 0;
  int32_t steps = 0, value2 = 0;
  uint8_t a = 0, b = 0;
  uint8_t key[256] = {};
  uint32_t klen = 0;
  uint8_t prefix[256] = {};
  uint32_t plen = 0;
  uint8_t ratio[8] = {};
};

ReadReq TakeRead(SrvSession* s, uint16_t options) {
  ReadReq r;
  r.file = s->file;
  r.keyTree = s->key;
  r.lock = options;
  r.steps = s->value;
  r.value2 = s->value2;
  r.a = s->paramA;
  r.b = s->command == 0xA0 ? 0 : s->paramB;
  const uint8_t* p = Payload(s);
  const uint32_t got = Received(s);
  if (got < kTreeEntryHead) Fail(s, kRecSelErrBadData);
  if (r.b & kRdByRatio) {
    if (got < kTreeEntryHead + 8) Fail(s, kRecSelErrBadData);
    std::memcpy(r.ratio, p + kTreeEntryHead, 8);
    r.steps = 0;
    r.a &= kRdSet | kRdRecord;
    return r;
  }
  // From either end: no steps and no prefix test.
  if (r.a & (kRdLowest | kRdHighest)) {
    r.steps = 0;
    r.a &= uint8_t(~(kRdRecordIfPrefix | kRdPrefix));
  }
  r.klen = p[0];
  if (kTreeEntryHead + r.klen > got) Fail(s, kRecSelErrBadData);
  std::memcpy(r.key, p + kTreeEntryHead, r.klen);
  const uint32_t at = kTreeEntryHead + r.klen;
  if (at < got) {
    r.plen = p[at];
    if (at + 1 + r.plen > got) Fail(s, kRecSelErrBadData);
    std::memcpy(r.prefix, p + at + 1, r.plen);
  }
  return r;
}

bool Prefixed(const ReadReq& r, const Entry& e) {
  return e.klen() >= r.plen && std::memcmp(e.key(), r.prefix, r.plen) == 0;
}

// Skips the keys that fail list, from e on in direction dir (RecSelStep);
// with stopOutside a key outside the prefix ends the skipping. 0, or
// 0x8300 when the tree ends first.
int Skip(SrvSession* s, const Where& w, const RecSelList* list, const ReadReq& r,
         bool stopOutside, int dir, Entry* e) {
  while (!RecSelEval(list, e->key(), e->klen(), 0, nullptr, nullptr)) {
    if (stopOutside && !Prefixed(r, *e)) return kTreeOk;
    if (!Advance(s, w, dir, e)) return kTreeEnd;
  }
  return kTreeOk;
}

// A data-tree entry that does not begin a record is passed by in dir.
int ToPartZero(SrvSession* s, const Where& w, int dir, Entry* e) {
  while (e->klen() == kRecPartKeyLen && e->key()[kRecIdSize] != 0)
    if (!Advance(s, w, dir, e)) return kTreeEnd;
  return kTreeOk;
}

struct Positioned {
  bool found = false;
  uint16_t status = 0;     // the key's status
  bool backDone = false;   // the prefix's step back was made
  Entry e;
};

// Steps 1-3 and 5-6 of a read: the entry the read lands on.
Positioned Position(SrvSession* s, const ReadReq& r, const Where& w, const RecSelList* list,
                    bool dataTree) {
  Positioned out;
  Entry& e = out.e;
  const bool ends = r.a & (kRdLowest | kRdHighest);
  const int dir = (r.a & kRdHighest) || r.steps < 0 ? -1 : 1;
  const bool stopOutside = (r.a & (kRdRecordIfPrefix | kRdPrefix)) ==
                           (kRdRecordIfPrefix | kRdPrefix);
  int st;
  if (r.b & kRdByRatio) {
    uint8_t* p = Payload(s);
    std::memset(p, 0, kTreeEntryHead);
    std::memcpy(p + kTreeEntryHead, r.ratio, 8);
    Set(s, w);
    TreeRead(s, kTreeLockNone, kTreeFromClient | kTreeReadByRatio);
    st = Took(s, &e);
  } else if (r.a & kRdHighest) {
    st = Last(s, w, &e);
  } else if (ends) {
    st = Find(s, w, kLowest, 1, &e);
  } else if (r.steps == 0) {
    st = Find(s, w, r.key, r.klen, &e);
  } else {
    st = kTreeOk;
  }
  if (r.steps == 0 || ends) {
    if (e.size == 0) {
      out.status = uint16_t(st);
      return out;
    }
    out.status = uint16_t(st);
    if (dataTree && ToPartZero(s, w, dir, &e) != kTreeOk) {
      out.status = kTreeEnd;
      return out;
    }
    if (list != nullptr) {
      if ((r.a & (kRdPrefix | kRdPrefixBack)) == (kRdPrefix | kRdPrefixBack) && !Prefixed(r, e)) {
        Advance(s, w, -1, &e);
        out.backDone = true;
      }
      if (Skip(s, w, list, r, stopOutside, dir, &e) != kTreeOk) {
        out.status = kTreeEnd;
        return out;
      }
    }
    out.found = true;
    return out;
  }
  // Steps: |n| times from the request's key.
  const uint32_t n = r.steps < 0 ? uint32_t(-int64_t(r.steps)) : uint32_t(r.steps);
  Entry cur = KeyEntry(r.key, r.klen);
  for (uint32_t i = 0; i < n; ++i) {
    Entry next;
    int rc = Step(s, w, cur, dir, &next);
    if (rc == kTreeOk && dataTree) rc = ToPartZero(s, w, dir, &next);
    if (rc == kTreeOk && list != nullptr) rc = Skip(s, w, list, r, stopOutside, dir, &next);
    if (rc != kTreeOk) {
      if (i == 0) {
        out.status = kTreeEnd;
        return out;
      }
      out.status = kStLaterEnd;
      break;
    }
    cur = next;
  }
  e = cur;
  out.found = true;
  return out;
}

void RecSelRead(SrvSession* s, uint16_t options) {
  const ReadReq r = TakeRead(s, options);
  Where w;
  const RecSelList* list = nullptr;
  bool isSet = false, dataTree = false;
  if (r.a & kRdSet) {
    w = Where{kTreeFirstTemp, uint32_t(r.value2)};
    isSet = true;
  } else if (r.a & kRdListC) {
    list = ListOf(s, true, false, r.value2);
    w = WhereOf(list);
    isSet = list->root != 0;
  } else if (r.keyTree != 0) {
    w = Where{r.keyTree, 0};
    if (s->selB != nullptr && s->selB->root == 0 && s->selB->file == r.keyTree) list = s->selB;
  } else {
    w = Where{r.file, 0};
    dataTree = true;
  }
  const bool wantRecord = dataTree || (r.a & kRdRecord);
  for (;;) {
    Positioned pos = Position(s, r, w, list, dataTree);
    if (!pos.found) {
      SegUnLock(s, -1);
      SaveKey(s, Entry{});
      s->replyLen = 0;
      s->value = 0;
      s->status = pos.status;
      s->file = r.file;
      return;
    }
    Entry& e = pos.e;
    uint16_t st = pos.status;
    bool match = true;
    if (r.a & kRdPrefix) {
      match = Prefixed(r, e);
      if (!match && (r.a & kRdPrefixBack) && !pos.backDone && Advance(s, w, -1, &e))
        match = Prefixed(r, e);
      if (match && (r.a & kRdRecord) && (r.a & kRdRecordIfPrefix)) st = 0;
    } else if (r.a & (kRdLowest | kRdHighest)) {
      st = 0;
    }
    SaveKey(s, e);
    // The key entry is the reply.
    auto replyKey = [&](uint16_t status) {
      SegUnLock(s, -1);
      ReplyEntry(s, e);
      s->value = match;
      s->status = status;
      s->file = r.file;
    };
    if (isSet && (r.b & kRdSetLookup) && r.keyTree != 0 &&
        !Exists(s, Where{r.keyTree, 0}, e.key(), e.klen())) {
      std::memset(e.b, 0, std::min<uint32_t>(16, e.size));
      return replyKey(st);
    }
    if (!wantRecord) return replyKey(st);
    if ((r.a & kRdRecordIfPrefix) && !match) return replyKey(st | kStNoRecord);
    // The record: part 0 of the id that ends the key entry (a data-tree
    // entry is that key already).
    if (e.size < kTreeEntryHead + kRecIdSize) Fail(s, kRecSelErrNoRecord, w.tree, -2);
    uint8_t id[kRecIdSize];
    std::memcpy(id, dataTree ? e.key() : e.tailId(), kRecIdSize);
    SegUnLock(s, -1);   // no fixes are held while the record read may wait
    int lock = r.lock;
    if ((pos.status & 0x0100) && (lock < kTreeLockTest || lock > 6)) lock = kTreeLockNone;
    uint8_t key[kRecPartKeyLen];
    RecPartKey(id, 0, key);
    PutKey(s, key, kRecPartKeyLen);
    Set(s, Where{r.file, 0});
    s->word = 0;
    TreeRead(s, lock, kTreeFromClient | kTreeReadNoWait);
    const uint16_t rs = s->status;
    if (rs == kTreeWouldWait) {
      SegUnLock(s, -1);
      continue;   // waited for a writer: the whole read again
    }
    if ((rs & 0xFF00 & ~(kTreeRecLocked | kTreeRecNotOwn)) != 0 || s->replyLen == 0) {
      // No record for the key: gone meanwhile (the key too), or dangling.
      if (!dataTree && Exists(s, w, e.key(), e.klen())) {
        if (!isSet) Fail(s, kRecSelErrNoRecord, w.tree, -2);
        SetDelete(s, w.root, e.key(), e.klen());
      }
      SegUnLock(s, -1);
      continue;
    }
    SegUnLock(s, -1);
    if (rs & kTreeRecLocked) st = uint16_t(kTreeRecLocked | (st & 0x00FF));
    else st = uint16_t(st | rs);
    s->value = match;
    s->status = st;
    s->file = r.file;
    return;
  }
}

// ---- skip and count ----

struct RangeReq {
  uint16_t file = 0, keyTree = 0;
  int32_t value = 0, value2 = 0;
  uint8_t a = 0;
  uint8_t start[256] = {};
  uint32_t slen = 0;
  uint8_t target[256] = {};
  uint32_t tlen = 0;
  int32_t total = 0;
};

RangeReq TakeRange(SrvSession* s) {
  RangeReq r;
  r.file = s->file;
  r.keyTree = s->key;
  r.value = s->value;
  r.value2 = s->value2;
  r.a = s->command == 0xA3 ? kSkListB : s->paramA;
  if (s->command == 0xA3) r.value = 0;
  const uint8_t* p = Payload(s);
  const uint32_t got = Received(s);
  if (got < kTreeEntryHead) Fail(s, kRecSelErrBadData);
  r.slen = p[0];
  uint32_t at = kTreeEntryHead + r.slen;
  if (at > got) Fail(s, kRecSelErrBadData);
  std::memcpy(r.start, p + kTreeEntryHead, r.slen);
  if (at < got) {
    r.tlen = p[at];
    if (at + 1 + r.tlen > got) Fail(s, kRecSelErrBadData);
    std::memcpy(r.target, p + at + 1, r.tlen);
    at += 1 + r.tlen;
    // The count's total follows, in the client's own order (little-endian).
    if (at + 4 <= got) r.total = int32_t(TreeGet32(p + at));
  }
  return r;
}

Where RangeWhere(const RangeReq& r, const RecSelList* list) {
  if (list != nullptr) return WhereOf(list);
  return Where{r.keyTree != 0 ? r.keyTree : r.file, 0};
}

// Whether e lies beyond the target key in direction dir.
bool Past(const RangeReq& r, const Entry& e, int dir) {
  if (r.tlen == 0) return false;
  const int c = Compare(e, r.target, r.tlen);
  return dir > 0 ? c > 0 : c < 0;
}

void RecSelSkip(SrvSession* s) {
  const RangeReq r = TakeRange(s);
  const RecSelList* list = ListOf(s, r.a & kSkListC, r.a & kSkListB, r.value2);
  const Where w = RangeWhere(r, list);
  const int dir = (r.a & kSkBackward) ? -1 : 1;
  const bool limited = r.a & kSkWanted;
  const uint32_t wanted = r.value > 0 ? uint32_t(r.value) : 0;
  uint32_t taken = 0;
  uint16_t st = kTreeOk;
  Entry cur = KeyEntry(r.start, r.slen), last;
  bool atStart = r.slen == 0;
  while (!limited || taken < wanted) {
    Entry next;
    int rc;
    if (atStart) {
      rc = dir > 0 ? First(s, w, &next) : Last(s, w, &next);
      atStart = false;
    } else {
      rc = Step(s, w, cur, dir, &next);
    }
    if (rc != kTreeOk) {
      st = kTreeEnd;
      break;
    }
    if (Past(r, next, dir)) break;
    if (RecSelEval(list, next.key(), next.klen(), 0, nullptr, nullptr)) {
      ++taken;
      last = next;
    }
    cur = next;
  }
  SegUnLock(s, -1);
  SaveKey(s, last);
  s->replyLen = 0;
  if (last.size) ReplyEntry(s, last);
  s->value = int32_t(taken);
  s->status = st;
  s->file = r.file;
}

void RecSelCount(SrvSession* s) {
  const RangeReq r = TakeRange(s);
  const RecSelList* list = ListOf(s, r.a & kSkListC, r.a & kSkListB, r.value2);
  const Where w = RangeWhere(r, list);
  const uint32_t wanted = (r.a & kSkWanted) && r.value > 0 ? uint32_t(r.value) : 0;
  auto passes = [&](const Entry& e) {
    return RecSelEval(list, e.key(), e.klen(), 0, nullptr, nullptr) != 0;
  };
  Entry at, edge, firstKey;
  bool placed = false;
  int64_t count = 0;
  // From the start forward.
  if (r.slen) Find(s, w, r.start, r.slen, &at);
  else First(s, w, &at);
  int rc = at.size ? kTreeOk : kTreeEnd;
  firstKey = at;
  int stepped = 0;
  int64_t fwd = 0;
  while (rc == kTreeOk && !Past(r, at, 1) && stepped < kCountExact) {
    ++stepped;
    if (passes(at)) {
      ++fwd;
      if (wanted && uint64_t(fwd) == wanted) {
        SaveKey(s, at);
        placed = true;
      }
    }
    edge = at;
    if (!Advance(s, w, 1, &at)) rc = kTreeEnd;
  }
  if (rc != kTreeOk || Past(r, at, 1)) {
    count = fwd;
  } else {
    // From the target backward, down to the last key counted forward.
    Entry back;
    int rb = r.tlen ? AtMost(s, w, r.target, r.tlen, &back) : Last(s, w, &back);
    int backSteps = 0;
    int64_t bwd = 0;
    Entry backEdge;
    while (rb == kTreeOk && Compare(back, edge.key(), edge.klen()) > 0 &&
           backSteps < kCountExact) {
      ++backSteps;
      if (passes(back)) ++bwd;
      backEdge = back;
      if (!Advance(s, w, -1, &back)) rb = kTreeEnd;
    }
    count = fwd + bwd;
    if (rb == kTreeOk && Compare(back, edge.key(), edge.klen()) > 0) {
      // The keys between the two edges, estimated by their positions and
      // weighed by the share of the stepped keys that passed.
      const int64_t between = Position(s, w, backEdge, r.total) - Position(s, w, edge, r.total) - 1;
      const double share = double(fwd + bwd) / double(stepped + backSteps);
      if (between > 0) count += int64_t(std::llround(double(between) * share));
    }
  }
  if (wanted && !placed && r.total > 0) {
    // Beyond the keys stepped: by ratio from the start's position.
    const int64_t from = firstKey.size ? Position(s, w, firstKey, r.total) : 0;
    uint8_t* p = Payload(s);
    std::memset(p, 0, kTreeEntryHead);
    PutBe32(p + kTreeEntryHead, uint32_t(std::min<int64_t>(from + wanted - 1, r.total - 1)));
    PutBe32(p + kTreeEntryHead + 4, uint32_t(r.total));
    Set(s, w);
    TreeRead(s, kTreeLockNone, kTreeFromClient | kTreeReadByRatio);
    Entry e;
    Took(s, &e);
    SaveKey(s, e);
  }
  SegUnLock(s, -1);
  Answer(s, r.file, count);
}

// ---- build and combine ----

void RecSelBuild(SrvSession* s, uint16_t options) {
  const uint8_t mode = uint8_t(options >> 8);
  const uint32_t target = uint32_t(s->value2);
  const uint32_t filterSet = uint32_t(s->value);
  const uint16_t keyField = s->key;
  const uint16_t file = s->file;
  const bool ranged = s->paramA != 0, progress = s->paramB != 0;
  RecSelList* list = s->selA;
  if (list == nullptr) Fail(s, kRecSelErrNotActive);
  const uint8_t* p = Payload(s);
  const uint32_t got = Received(s);
  if (got < 4) Fail(s, kRecSelErrBadData);
  int64_t count = int32_t(Be32(p));
  uint8_t from[256], to[256];
  uint32_t flen = 0, tlen = 0;
  if (ranged) {
    uint32_t at = 4;
    if (at >= got || at + 1 + p[at] > got) Fail(s, kRecSelErrBadData);
    flen = p[at];
    std::memcpy(from, p + at + 1, flen);
    at += 1 + flen;
    if (at >= got || at + 1 + p[at] > got) Fail(s, kRecSelErrBadData);
    tlen = p[at];
    std::memcpy(to, p + at + 1, tlen);
  }
  const uint32_t take = keyField >= 255 ? uint32_t(keyField - 255) & 0xFF : 0;
  if (!ClientSet(s, target) || (mode == 1 && !ClientSet(s, filterSet))) return Answer(s, file, 0);
  const Where w = WhereOf(list);
  Progress prog(s, progress);
  cSegOwnLevel level(s);
  Entry e;
  if (flen) Find(s, w, from, flen, &e);
  else First(s, w, &e);
  uint32_t read = 0;
  while (e.size) {
    if (tlen && Compare(e, to, tlen) > 0) break;
    ++read;
    uint8_t rk[256];
    uint32_t rl = 0;
    if (RecSelEval(list, e.key(), e.klen(), take, rk, &rl)) {
      if (take == 0 && e.size >= kTreeEntryHead + kRecIdSize) {
        rl = kRecIdSize;
        std::memcpy(rk, e.tailId(), kRecIdSize);
      }
      if (rl > 0 && rl <= kTreeMaxKey && (mode != 1 || Exists(s, Where{kTreeFirstTemp, filterSet}, rk, rl))) {
        if (SetInsert(s, target, rk, rl)) ++count;
        else if (mode == 3 && SetDelete(s, target, rk, rl)) --count;
      }
    }
    prog.Put(uint32_t(count), read);
    if (!Advance(s, w, 1, &e)) break;
  }
  SegUnLock(s, -1);
  level.Commit();
  s->selA = nullptr;
  RecSelListFree(list);
  Answer(s, file, count);
}

void RecSelCombine(SrvSession* s) {
  const uint32_t first = uint32_t(s->value), second = uint32_t(s->value2);
  const uint8_t mode = s->paramA;
  const bool progress = s->paramB != 0;
  const uint16_t file = s->file;
  const uint8_t* p = Payload(s);
  if (Received(s) < 8) Fail(s, kRecSelErrBadData);
  int64_t count = int32_t(Be32(p + 4));
  const Where w1{kTreeFirstTemp, first}, w2{kTreeFirstTemp, second};
  Entry e1, e2;
  const bool ok = ClientSet(s, first) && ClientSet(s, second) && First(s, w1, &e1) == kTreeOk &&
                  First(s, w2, &e2) == kTreeOk;
  SegUnLock(s, -1);
  if (!ok) count = 0;
  if (ok) {
    Progress prog(s, progress);
    cSegOwnLevel level(s);
    uint32_t read = 0;
    // Union walks the first set into the second; the others walk the
    // second and remove by their test against the first.
    Entry e = mode == 1 ? e1 : e2;
    const Where& walk = mode == 1 ? w1 : w2;
    while (e.size) {
      ++read;
      if (mode == 1) {
        if (SetInsert(s, second, e.key(), e.klen())) ++count;
      } else {
        const bool inFirst = Exists(s, w1, e.key(), e.klen());
        if (inFirst != (mode == 2) && SetDelete(s, second, e.key(), e.klen())) --count;
      }
      prog.Put(uint32_t(count), read);
      if (!Advance(s, walk, 1, &e)) break;
    }
    SegUnLock(s, -1);
    level.Commit();
  }
  PutBe32(Payload(s), uint32_t(count));
  Answer(s, file, count, 4);
}

// 0xA4: the saved key entry's head and key.
void SavedKey(SrvSession* s) {
  const uint32_t n = kTreeEntryHead + s->selKey[0];
  std::memcpy(Payload(s), s->selKey, n);
  s->replyLen = n;
}

}  // namespace

RecSelList* RecSelListMake(uint16_t file, uint32_t root, const uint8_t* widths, uint32_t n) {
  if (n > kRecSelMaxFields) return nullptr;
  auto* l = new (std::nothrow) RecSelList{};
  if (l == nullptr) return nullptr;
  l->file = file;
  l->root = root;
  l->fieldCount = int32_t(n);
  for (uint32_t i = 0; i < n; ++i) l->widths[i] = widths[i];
  return l;
}

void RecSelListFree(RecSelList* list) {
  if (list == nullptr) return;
  for (int32_t i = 0; i < list->condCount; ++i) delete list->conds[i];
  delete list;
}

SrvErrCode RecSelListAdd(RecSelList* list, uint32_t field, uint32_t test, uint32_t combination,
                         const uint8_t* value, uint32_t len, int excludeTerminator) {
  if (list->condCount >= int32_t(kRecSelMaxConds)) return kRecSelErrTooMany;
  if (field == 0 || field > uint32_t(list->fieldCount) || len > 255) return kRecSelErrBadData;
  const int32_t w = list->widths[field - 1];
  if (excludeTerminator) len = TextLen(value, len, w);
  auto* c = new (std::nothrow) RecSelCond{};
  if (c == nullptr) return kRecSelErrBadData;
  c->field = field - 1;
  c->test = test;
  c->combination = combination;
  c->len = len;
  std::memcpy(c->value, value, len);
  list->conds[list->condCount++] = c;
  return 0;
}

int RecSelEval(const RecSelList* list, const uint8_t* key, uint32_t klen, uint32_t takeField,
               uint8_t* out, uint32_t* outLen) {
  if (outLen != nullptr) *outLen = 0;
  if (list == nullptr) return 1;
  bool result = true, remembered = false;
  int c = 1;   // the running test result
  for (int32_t i = 0; i < list->condCount; ++i) {
    const RecSelCond* cond = list->conds[i];
    uint32_t at = 0, n = 0;
    const bool has = FieldOf(list, key, klen, cond->field, &at, &n);
    const int t = Test(list, cond, key + at, has ? n : 0);
    if (t >= 0) c = t;
    switch (cond->combination) {
      case kRecSelAnd: result = result && c; break;
      case kRecSelOr: result = result || c; break;
      case kRecSelXor: result = result != bool(c); break;
      case kRecSelGroup: remembered = c; break;
      case kRecSelOrGroup: result = result || (remembered && c); break;
      case kRecSelXorGroup: result = result != (remembered && c); break;
      default: break;
    }
  }
  if (result && takeField != 0 && out != nullptr && outLen != nullptr &&
      takeField <= uint32_t(list->fieldCount)) {
    uint32_t at = 0, n = 0;
    if (FieldOf(list, key, klen, takeField - 1, &at, &n)) {
      std::memcpy(out, key + at, n);
      *outLen = n;
    }
  }
  return result;
}

void RecSelCommand(SrvSession* s, uint16_t options) {
  switch (s->command) {
    case 0xAA: case 0xA1: case 0xA5: return Create(s);
    case 0xAB: case 0xA2: case 0xA6: return AddItem(s);
    case 0xAD:
      DropChain(s, kChainA);
      s->replyLen = 0;
      return;
    case 0xA7:
      if (s->value == 0) DropChain(s, kChainC);
      else Drop(s, kChainC, s->value);
      s->replyLen = 0;
      return;
    case 0xA0: case 0xA9: return RecSelRead(s, options);
    case 0xA3: return RecSelSkip(s);
    case 0xA8:
      if (s->paramA & kSkCount) return RecSelCount(s);
      return RecSelSkip(s);
    case 0xA4: return SavedKey(s);
    case 0xAC: return RecSelBuild(s, options);
    case 0xAF: return RecSelCombine(s);
    default: return;
  }
}

void RecSelFreeAll(SrvSession* s) {
  for (int chain : {kChainA, kChainB, kChainC}) DropChain(s, chain);
  s->selKey[0] = 0;
}

uint32_t RecSelListCount(const SrvSession* s, int chain) {
  const RecSelList* l = chain == kChainA ? s->selA : chain == kChainB ? s->selB : s->selC;
  uint32_t n = 0;
  for (; l != nullptr; l = l->next) ++n;
  return n;
}
