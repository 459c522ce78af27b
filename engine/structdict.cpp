// structdict.cpp - loading file 30, the area's current structure and the
// sessions' references, lookups, and the hooks of the file locks and the
// error log.
// Lock order: the cache mutex may be held when the structure mutex is
// taken (a log line naming a tree); the structure mutex is held only to
// read or swap the current pointer and the counts, never across a read.
#include "engine/structdict.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "engine/btree.h"
#include "engine/engarea.h"
#include "engine/filetab.h"
#include "engine/segcache.h"
#include "foundation/thread.h"
#include "srvcore/abort.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "srvcore/reqheader.h"
#include "srvcore/session.h"

namespace {

// Turns the stored tables of file 30 into one in-memory structure per area and lends it to
// sessions by count. ReadStored gathers the parts, StructFromStored checks, converts and lays them
// out, and Hold installs the result as structCur and gives the session a reference plus buffers
// sized for it. structCur and the refs counts change under muStruct; the area's own pointer is not
// counted, so a structure is deleted when its count is 0 and it is no longer current. The lookups
// take no lock and rely on the caller holding a reference or the mutex.
std::atomic<uint32_t> gLive{0};

// How a hold answers a structure that cannot be loaded: raise the damage,
// quietly fail, or fail quietly only when file 30 holds none.
enum class Fail { kRaise, kQuiet, kQuietWithoutOne };
int Hold(SrvSession* s, Fail fail);

EngArea* AreaEng(SrvSession* s) { return s->eng->area->eng; }

// ---- reading file 30 ----

// The request fields and message buffer of s, put back after the load's
// reads (its caller's request goes on with them).
class SavedRequest {
 public:
  // The whole buffer is copied because ReadPart builds its search keys in it and finds the entries
  // there, over whatever the running request had in it.
  explicit SavedRequest(SrvSession* s) : s_(s) {
    std::memcpy(buf_, s->con.buf, sizeof buf_);
    value_ = s->value;
    value2_ = s->value2;
    file_ = s->file;
    key_ = s->key;
    a_ = s->paramA;
    b_ = s->paramB;
    word_ = s->word;
    status_ = s->status;
    replyLen_ = s->replyLen;
    pos_ = s->treePos;
    expected_ = s->eng->expectedTree;
  }
  // Runs on each return from StructLoad, failed ones included, so the caller finds its request
  // unchanged whichever way the load went.
  ~SavedRequest() {
    std::memcpy(s_->con.buf, buf_, sizeof buf_);
    s_->value = value_;
    s_->value2 = value2_;
    s_->file = file_;
    s_->key = key_;
    s_->paramA = a_;
    s_->paramB = b_;
    s_->word = word_;
    s_->status = status_;
    s_->replyLen = replyLen_;
    s_->treePos = pos_;
    s_->eng->expectedTree = expected_;
  }
  SavedRequest(const SavedRequest&) = delete;
  SavedRequest& operator=(const SavedRequest&) = delete;

 private:
  SrvSession* s_;
  uint8_t buf_[kSrvMsgBufSize];
  int32_t value_, value2_;
  uint16_t file_, key_, word_, status_;
  uint8_t a_, b_;
  uint32_t replyLen_;
  SrvTreePos pos_;
  uint16_t expected_;
};

// Reads part into *out piece by piece. 0, 1 when its first piece is
// missing, kStructBadPieces when the pieces do not make a whole part.
// *body: the entry body of the first piece.
int ReadPart(SrvSession* s, uint16_t part, std::string* out, uint32_t* body) {
  // A later failure can leave a partial part in *out, so its content counts only when 0 is
  // returned.
  out->clear();
  uint32_t total = 0;
  // Pieces are numbered from 1 and each repeats the total length of the part. With a total of 250
  // and pieces of 100, 100 and 50 bytes the part is whole; a third piece of 60 would exceed the
  // total and is refused at once, and a last piece of 40 fails the final size comparison.
  for (uint32_t piece = 1;; ++piece) {
    if (piece > kStructPiecesMax) return kStructBadPieces;
    uint8_t* p = s->con.buf + kSrvHeaderSize;
    p[0] = uint8_t(kStructKeySize);
    TreePut16(p + 1, kStructKeySize);
    p[3] = p[4] = 0;
    StructEntryKey(p + kTreeEntryHead, part, uint16_t(piece));
    const int st = TreeFind(s, kStructFile, 0, kTreeLockNone);
    // The entry is read from the session's message buffer afterwards, so the unlock can come
    // first; placed here it covers the found and the not found outcome alike.
    SegUnLock(s, -1);
    // Only a missing first piece means that the part does not exist. A gap after it means a part
    // was cut short, which must not pass for an absent table.
    if (st != kTreeOk) return piece == 1 ? 1 : kStructBadPieces;
    const uint32_t klen = p[0], blen = TreeLeafBody(p);
    // The body must hold the key and the piece head before anything is subtracted: n below is
    // unsigned and would wrap to a huge length otherwise.
    if (klen != kStructKeySize || blen < klen + kStructPieceHead) return kStructBadPieces;
    const uint8_t* d = p + kTreeEntryHead + klen;
    const uint32_t n = blen - klen - kStructPieceHead;
    const uint32_t claimed = StructGet32(d);
    if (piece == 1) {
      total = claimed;
      if (body) *body = blen;
    }
    if (claimed != total || n > kStructPieceMax || out->size() + n > total) return kStructBadPieces;
    out->append(reinterpret_cast<const char*>(d + kStructPieceHead), n);
    // Byte 4 of the piece head is 0 on the last piece; any other value makes the loop ask for the
    // next one.
    if (d[4] == 0) break;
  }
  return out->size() == total ? 0 : kStructBadPieces;
}

// Reads the parts of file 30. 0, 1 no header, or kStructBadPieces.
int ReadStored(SrvSession* s, StructStoredParts* p, uint32_t* headerBody) {
  FileTabEntry e;
  // A file without an entry or without a root has nothing to search, so it is answered like a
  // missing header before any tree is read.
  if (!FileEntry(s, kStructFile, &e) || e.root == 0) return kStructNoHeader;
  if (int rc = ReadPart(s, kStructPartHeader, &p->header, headerBody)) return rc;
  // A table the compile did not write is empty: whatever points into it
  // fails the checks.
  struct {
    uint16_t part;
    std::string* to;
  } const tables[] = {{kStructPartFiles, &p->files},   {kStructPartSubrecs, &p->subrecs},
                      {kStructPartFields, &p->fields}, {kStructPartKeys, &p->keys},
                      {kStructPartLinks, &p->links},   {kStructPartKeyFields, &p->keyFields}};
  for (const auto& t : tables) {
    const int rc = ReadPart(s, t.part, t.to, nullptr);
    if (rc == 1) t.to->clear();
    else if (rc != 0) return rc;
  }
  return 0;
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Fills out from the records of part (size bytes each); slot 0 stays empty.
template <class T, class Fill>
void Table(const std::string& part, uint32_t size, std::vector<T>* out, Fill fill) {
  // Stored references count records from 1, and the empty slot 0 lets them index the vector
  // directly. For 30 bytes of 10-byte records the vector gets 4 slots: slot 1 is read from offset
  // 0 and slot 3 from offset 20.
  out->resize(part.size() / size + 1);
  for (size_t i = 1; i < out->size(); ++i) fill((*out)[i], Bytes(part) + (i - 1) * size);
}

// The tables in host order.
void Convert(const StructStoredParts& p, StructDict* st) {
  Table(p.files, kStructFileSize, &st->files, [](StructFileRec& f, const uint8_t* r) {
    std::memcpy(f.raw, r, sizeof f.raw);
    f.number = StructGet16(r + kStructFiNumber);
    f.recordTree = StructGet16(r + kStructFiRecordTree);
    f.subCount = StructGet16(r + kStructFiSubCount);
    f.subFirst = StructGet16(r + kStructFiSubFirst);
    f.keyCount = StructGet16(r + kStructFiKeyCount);
    f.keyFirst = StructGet16(r + kStructFiKeyFirst);
    f.linkCount = StructGet16(r + kStructFiLinkCount);
    f.linkFirst = StructGet16(r + kStructFiLinkFirst);
    f.options = r[kStructFiOptions];
    f.name = StructGetRef(r + kStructFiName);
  });
  // The first file of a number wins; numbers above 1001 are not indexed.
  for (size_t i = 1; i < st->files.size(); ++i) {
    const uint16_t n = st->files[i].number;
    // A fileIndex entry of 0 means no such file, which works because slot 0 of files is never a
    // real record. The test for 0 is what keeps a later duplicate from replacing the first.
    if (n >= 1 && n <= kStructMaxFileNumber && st->fileIndex[n] == 0) st->fileIndex[n] = uint16_t(i);
  }
  Table(p.subrecs, kStructSubrecSize, &st->subrecs, [](StructSubrecRec& s, const uint8_t* r) {
    std::memcpy(s.raw, r, sizeof s.raw);
    s.fieldCount = StructGet16(r + kStructSrFieldCount);
    s.fieldFirst = StructGet16(r + kStructSrFieldFirst);
    s.refField = StructGet16(r + kStructSrRefField);
    s.refSub = StructGet16(r + kStructSrRefSub);
    s.name = StructGetRef(r + kStructSrName);
    s.byFlag = StructGet16(r + kStructSrByFlag);
    // byFlag keeps its stored value only when the subrecord has no refField and its refSub is not
    // the flag value; otherwise readers see 0.
    if (s.refField != 0 || s.refSub == kStructRefSubFlag) s.byFlag = 0;
  });
  Table(p.fields, kStructFieldSize, &st->fields, [](StructFieldRec& f, const uint8_t* r) {
    std::memcpy(f.raw, r, sizeof f.raw);
    f.length = r[kStructFdLength];
    f.type = r[kStructFdType];
    // 0 stands for no place. Layout sets places for key fields only, and StructCoverAt skips the
    // fields still at 0.
    f.place = 0;
  });
  Table(p.keys, kStructKeyRecSize, &st->keys, [](StructKeyRec& k, const uint8_t* r) {
    std::memcpy(k.raw, r, sizeof k.raw);
    k.tree = StructGet16(r + kStructKyTree);
    k.fieldFirst = StructGet16(r + kStructKyFieldFirst);
    k.fieldCount = r[kStructKyFieldCount];
    k.flags = r[kStructKyFlags];
    k.name = StructGetRef(r + kStructKyName);
  });
  Table(p.links, kStructLinkSize, &st->links, [](StructLinkRec& l, const uint8_t* r) {
    std::memcpy(l.raw, r, sizeof l.raw);
    l.target = StructGet16(r + kStructLkTarget);
    l.targetKey = StructGet16(r + kStructLkTargetKey);
    l.fieldFirst = StructGet16(r + kStructLkFieldFirst);
    l.fieldCount = r[kStructLkFieldCount];
    l.name = StructGetRef(r + kStructLkName);
  });
  Table(p.keyFields, kStructKeyFieldSize, &st->keyFields, [](StructKeyFieldRec& k, const uint8_t* r) {
    k = StructKeyFieldRec{StructGet16(r + kStructKfField), r[kStructKfMaxLen], r[kStructKfFlags]};
  });
}

// The engine's alignment of a key field: 4 for decimals and 32-bit, 8 for
// 64-bit and double, 2 for every other type.
uint32_t PlaceAlign(uint8_t type) {
  const uint32_t a = StructFieldAlign(type);
  // An alignment of 1 is raised to 2, so a field of such a type following one that ends at offset
  // 37 starts at 38.
  return a == 1 ? 2 : a;
}

// Places for the key fields, the layout and assembly sizes.
void Layout(StructDict* st) {
  // One running position serves all files, so no two key fields share bytes and a single buffer of
  // layoutSize fits any file. The indexes are used unchecked here, which is why StructCheckStored
  // must have accepted the tables first.
  uint32_t pos = kStructLayoutStart;
  for (size_t fi = 1; fi < st->files.size(); ++fi) {
    const StructFileRec& f = st->files[fi];
    for (uint32_t k = 1; k <= f.keyCount; ++k) {
      const StructKeyRec& key = st->keys[StructIndex(f.keyFirst, k)];
      for (uint32_t j = 1; j <= key.fieldCount; ++j) {
        StructFieldRec& fd = st->fields[st->keyFields[StructIndex(key.fieldFirst, j)].field];
        // A field used by several keys is placed once, at its first use, and the later uses share
        // that place.
        if (fd.place != 0) continue;
        // With pos at 10, a 3-byte field aligned to 2 gets place 10 and moves pos to 13; a 4-byte
        // field aligned to 4 then gets place 16 and leaves pos at 20.
        pos = StructAlignUp(pos, PlaceAlign(fd.type));
        fd.place = pos;
        pos += StructFieldBytes(fd.type, fd.length);
      }
    }
    uint32_t sum = 0;
    for (uint32_t n = 1; n <= f.subCount; ++n) {
      const StructSubrecRec& sr = st->subrecs[StructIndex(f.subFirst, n)];
      for (uint32_t j = 1; j <= sr.fieldCount; ++j) {
        const StructFieldRec& fd = st->fields[StructIndex(sr.fieldFirst, j)];
        sum += StructFieldBytes(fd.type, fd.length);
      }
    }
    st->assemblySize = std::max(st->assemblySize, sum);
    // The room adds 4 bytes per subrecord, and the two maxima may come from different files: 100
    // bytes in 1 subrecord and 90 bytes in 5 give a size of 100 but a room of 110.
    st->assemblyRoom = std::max(st->assemblyRoom, sum + 4 * uint32_t(f.subCount));
  }
  st->layoutSize = pos;
}

// Frees a non-current structure whose last holder went (or none).
void Dispose(StructDict* st) {
  if (st) StructDelete(st);
}

void FreeBuffers(SrvSession* s) {
  delete[] s->recBuf;
  delete[] s->prevBuf;
  delete[] s->asmBuf;
  // The pointers are cleared so that a second call does nothing; StructUnref and Hold can both get
  // here for the same session.
  s->recBuf = s->prevBuf = s->asmBuf = nullptr;
}

// All three buffers or none, zero-filled. The old pointers are overwritten, so FreeBuffers must
// have run before.
bool AllocBuffers(SrvSession* s, const StructDict* st) {
  s->recBuf = new (std::nothrow) uint8_t[st->layoutSize]();
  s->prevBuf = new (std::nothrow) uint8_t[st->layoutSize]();
  s->asmBuf = new (std::nothrow) uint8_t[std::max<uint32_t>(st->assemblyRoom, 1)]();
  if (s->recBuf && s->prevBuf && s->asmBuf) return true;
  FreeBuffers(s);
  return false;
}

// Under muStruct: s lets go of its structure; returns it when s was its
// last holder and it is not current (the caller frees it).
StructDict* DropLocked(EngArea* g, SrvSession* s) {
  StructDict* st = s->structure;
  s->structure = nullptr;
  if (st == nullptr) return nullptr;
  if (st->refs > 0) --st->refs;
  // A current structure stays even at count 0, ready for the next session. The pointer is handed
  // back rather than deleted here, so that the delete happens outside the mutex.
  return st->refs == 0 && st != g->structCur ? st : nullptr;
}

// Does not return, so callers leave the mutex scope and dispose of what they own before they call
// it.
[[noreturn]] void Damaged(SrvSession* s, int rc) {
  SrvLogErrorArgs(s->eng->area, kStructErrDamaged, rc, -1);
  SrvThreadEndUnwind(kStructErrDamaged);   // not reached for a session with a request frame
}

// ---- hooks ----

// An area without a data structure describes no file; a damaged one is an
// error.
int LockTrees(SrvSession* s, uint16_t file, uint16_t* trees, int cap) {
  // The hold is not undone here: the session keeps the structure after the lock call, and later
  // lookups in the same request see the same one.
  if (!Hold(s, Fail::kQuietWithoutOne)) return 0;
  return StructFileTrees(s->structure, file, trees, cap);
}

int TreeNames(SrvInstance* a, uint32_t tree, uint16_t* file, int* key) {
  // The log may ask before the engine or its mutex exists; it then gets no name.
  if (a == nullptr || a->eng == nullptr || a->eng->muStruct == kSysNullHandle) return 0;
  EngArea* g = a->eng;
  cSysMutexGuard lk(g->muStruct);
  // Only a structure already loaded is consulted, since a log line may be written with the cache
  // mutex held and must not start reads. File and key are copied out under the mutex, so no
  // reference is needed.
  return g->structCur ? StructTreeOwner(g->structCur, tree, file, key) : 0;
}

}  // namespace

// ---- loading and sharing ----

int StructLoad(SrvSession* s, StructDict** out) {
  *out = nullptr;
  // Strings, vectors and the saved request all allocate by throwing, so one catch turns any
  // shortage into a return code, with *out still null.
  try {
    auto saved = std::make_unique<SavedRequest>(s);
    StructStoredParts parts;
    uint32_t headerBody = 0;
    if (int rc = ReadStored(s, &parts, &headerBody)) return rc;
    auto st = std::make_unique<StructDict>();
    if (int rc = StructFromStored(parts, headerBody, st.get())) return rc;
    // Counted only when ownership passes to the caller; a structure dropped on a failed path was
    // never counted and is freed by its unique_ptr. StructDelete takes the count back.
    ++gLive;
    *out = st.release();
    return 0;
  } catch (const std::bad_alloc&) {
    return kStructNoMemory;
  }
}

int StructFromStored(const StructStoredParts& p, uint32_t headerBody, StructDict* st) {
  // Must come before everything else: the header reads, Convert and Layout all follow offsets and
  // references without testing them again.
  if (int rc = StructCheckStored(p)) return rc;
  const uint8_t* h = Bytes(p.header);
  st->heapCount = StructGet16(h + kStructHdrHeaps);
  st->recordSize = StructGet32(h + kStructHdrRecordSize);
  // The serial is read only when both the stored entry body and the header part are long enough to
  // contain it; a shorter header yields 0.
  st->serial = headerBody > kStructSerialBody && p.header.size() >= kStructHeaderSize
                   ? StructGet32(h + kStructHdrSerial)
                   : 0;
  Convert(p, st);
  Layout(st);
  return 0;
}

// For structures that came from StructLoad. One filled directly through StructFromStored was not
// counted, and deleting it here would push gLive too low.
void StructDelete(StructDict* st) {
  if (st == nullptr) return;
  delete st;
  --gLive;
}

// Counts the current structure, outdated ones that sessions still hold, and for a moment a loaded
// one that lost the race to be installed.
uint32_t StructLiveCount() { return gLive.load(); }

namespace {

int Hold(SrvSession* s, Fail fail) {
  // Needs no mutex, as it looks only at the session's own fields. It also keeps a request on one
  // structure: a reload in between is not noticed until the hold is released.
  if (s->structHeld && s->structure) return 1;
  EngArea* g = AreaEng(s);
  for (;;) {
    StructDict* dead = nullptr;
    bool taken = false, have = false;
    {
      cSysMutexGuard lk(g->muStruct);
      if (g->structCur) {
        have = true;
        // A record sent in parts finishes with the structure it began with.
        if (s->structure && s->structure != g->structCur && s->recState == 0)
          dead = DropLocked(g, s);
        if (!s->structure) {
          s->structure = g->structCur;
          // Counted in the same mutex hold that read structCur; otherwise a reload could swap and
          // free the structure between the two steps.
          ++g->structCur->refs;
          taken = true;
        }
      }
    }
    if (dead) {
      FreeBuffers(s);
      Dispose(dead);
    } else if (taken) {
      FreeBuffers(s);   // those of an outdated structure another holder keeps
    }
    if (have) {
      // Buffers are made only for a newly taken structure, outside the mutex. A session that
      // already had the current one keeps its buffers and their content.
      if (taken && !AllocBuffers(s, s->structure)) {
        // Forced, because the structure is normally still the current one and an unforced call
        // would keep the reference without buffers.
        StructUnref(s, 1);
        if (fail != Fail::kRaise) return 0;
        Damaged(s, kStructNoMemory);
      }
      s->structHeld = 1;
      return 1;
    }
    // None yet: load without the mutex; whoever installs first wins.
    StructDict* fresh = nullptr;
    if (int rc = StructLoad(s, &fresh)) {
      // kQuietWithoutOne forgives only the missing header; bad pieces, failed checks or lack of
      // memory during the load still raise the damage.
      if (fail == Fail::kQuiet || (fail == Fail::kQuietWithoutOne && rc == kStructNoHeader))
        return 0;
      Damaged(s, rc);
    }
    {
      cSysMutexGuard lk(g->muStruct);
      if (g->structCur == nullptr) {
        g->structCur = fresh;
        fresh = nullptr;
      }
    }
    // Deletes the copy when another session installed first, and does nothing when ours went in.
    // Either way the loop goes round to take the reference, and loads again should structCur have
    // become null meanwhile.
    Dispose(fresh);
  }
}

}  // namespace

int StructHold(SrvSession* s, int quiet) { return Hold(s, quiet ? Fail::kQuiet : Fail::kRaise); }

void StructRelease(SrvSession* s) {
  s->structHeld = 0;
  // A session keeps a current structure and its buffers for the next request, and with recState
  // set it keeps an outdated one too, until the record is finished.
  if (s->structure && s->recState == 0) StructUnref(s, 0);
}

void StructUnref(SrvSession* s, int force) {
  if (s->structure == nullptr) {
    s->structHeld = 0;
    return;
  }
  EngArea* g = AreaEng(s);
  StructDict* dead = nullptr;
  {
    cSysMutexGuard lk(g->muStruct);
    // Compared under the mutex because a reload may be swapping structCur. Without force only an
    // outdated structure is let go.
    if (!force && s->structure == g->structCur) return;
    dead = DropLocked(g, s);
  }
  s->structHeld = 0;
  FreeBuffers(s);
  Dispose(dead);
}

void StructReload(SrvSession* s) {
  EngArea* g = AreaEng(s);
  StructDict* fresh = nullptr;
  // Loaded before the mutex is taken, so other sessions go on with the old structure during the
  // reads.
  const int rc = StructLoad(s, &fresh);
  StructDict* dead = nullptr;
  {
    cSysMutexGuard lk(g->muStruct);
    StructDict* old = g->structCur;
    // After a failed load this stores null, so the old structure is not handed out again and the
    // next Hold tries to load afresh.
    g->structCur = fresh;
    // An old structure still in use is left to its holders. With refs at 2, the first DropLocked
    // leaves 1 and the second reaches 0 and, as it is no longer current, returns it for deletion.
    if (old && old->refs == 0) dead = old;
  }
  Dispose(dead);
  // Raised last, since it does not return and the old structure has to be disposed of first.
  if (rc) Damaged(s, rc);
}

// Deletes the current structure without looking at its count, so it belongs at a point where no
// session uses it any more. A second call finds null and does nothing.
void StructFree(SrvInstance* a) {
  if (a == nullptr || a->eng == nullptr) return;
  EngArea* g = a->eng;
  StructDict* st;
  {
    cSysMutexGuard lk(g->muStruct);
    st = g->structCur;
    g->structCur = nullptr;
  }
  Dispose(st);
}

// ---- lookups ----

const StructFileRec* StructFileByNumber(const StructDict* st, uint32_t number) {
  // The range test guards the fileIndex array; a number inside the range that no file has gives
  // index 0 and null as well. The returned pointer lives as long as the structure, so the caller
  // must keep its hold.
  if (st == nullptr || number < 1 || number > kStructMaxFileNumber) return nullptr;
  const uint16_t i = st->fileIndex[number];
  return i ? &st->files[i] : nullptr;
}

namespace {

// Element n (from 1) of count elements after first in table v, or null.
template <class T>
const T* Nth(const std::vector<T>& v, uint16_t first, uint32_t count, uint32_t n) {
  // n of 0 or beyond count gives null, so callers can walk from 1 until null without knowing the
  // count.
  return n >= 1 && n <= count ? &v[StructIndex(first, n)] : nullptr;
}

}  // namespace

const StructSubrecRec* StructSubrecOf(const StructDict* st, const StructFileRec* f, uint32_t n) {
  return st && f ? Nth(st->subrecs, f->subFirst, f->subCount, n) : nullptr;
}

const StructFieldRec* StructFieldOf(const StructDict* st, const StructSubrecRec* sr, uint32_t n) {
  return st && sr ? Nth(st->fields, sr->fieldFirst, sr->fieldCount, n) : nullptr;
}

const StructKeyRec* StructKeyOf(const StructDict* st, const StructFileRec* f, uint32_t n) {
  return st && f ? Nth(st->keys, f->keyFirst, f->keyCount, n) : nullptr;
}

const StructLinkRec* StructLinkOf(const StructDict* st, const StructFileRec* f, uint32_t n) {
  return st && f ? Nth(st->links, f->linkFirst, f->linkCount, n) : nullptr;
}

const StructKeyFieldRec* StructKeyFieldOf(const StructDict* st, const StructKeyRec* k, uint32_t n) {
  return st && k ? Nth(st->keyFields, k->fieldFirst, k->fieldCount, n) : nullptr;
}

// Link fields lie in the same keyFields table as those of the keys, so both use one record type.
const StructKeyFieldRec* StructLinkFieldOf(const StructDict* st, const StructLinkRec* l, uint32_t n) {
  return st && l ? Nth(st->keyFields, l->fieldFirst, l->fieldCount, n) : nullptr;
}

int StructKeyWidth(const StructDict* st, const StructKeyRec* k, uint32_t n) {
  const StructKeyFieldRec* kf = StructKeyFieldOf(st, k, n);
  // -1 tells a key field that does not exist from any real width.
  if (kf == nullptr) return -1;
  const StructFieldRec& f = st->fields[kf->field];
  return int(StructKeyFieldWidth(f.type, kf->flags));
}

int StructCoverAt(const StructDict* st, uint32_t pos, StructCover* out) {
  *out = StructCover{};
  if (st == nullptr) return 0;
  for (size_t fi = 1; fi < st->files.size(); ++fi) {
    const StructFileRec& f = st->files[fi];
    for (uint32_t n = 1; n <= f.subCount; ++n) {
      const StructSubrecRec& sr = st->subrecs[StructIndex(f.subFirst, n)];
      for (uint32_t j = 1; j <= sr.fieldCount; ++j) {
        const uint32_t index = StructIndex(sr.fieldFirst, j);
        const StructFieldRec& fd = st->fields[index];
        // A field covers its first byte up to, but not including, its end: with place 16 and 4
        // bytes, positions 16 to 19 match and 20 does not.
        if (fd.place == 0 || pos < fd.place || pos >= fd.place + StructFieldBytes(fd.type, fd.length))
          continue;
        out->file = f.number;
        // subrec and field are numbers counted from 1 within the file and the subrecord, not slots
        // of the tables.
        out->subrec = uint16_t(n);
        out->field = uint16_t(j);
        // Key and link fields refer to a field by its table slot, so the comparison uses index and
        // not j.
        auto uses = [&](uint16_t first, uint32_t count) {
          for (uint32_t m = 1; m <= count; ++m)
            if (st->keyFields[StructIndex(first, m)].field == index) return true;
          return false;
        };
        // Stops at the first key that uses the field; key stays 0 when none of this file's keys
        // does, and link below works the same way.
        for (uint32_t k = 1; k <= f.keyCount && !out->key; ++k) {
          const StructKeyRec& key = st->keys[StructIndex(f.keyFirst, k)];
          if (uses(key.fieldFirst, key.fieldCount)) out->key = uint16_t(k);
        }
        for (uint32_t l = 1; l <= f.linkCount && !out->link; ++l) {
          const StructLinkRec& link = st->links[StructIndex(f.linkFirst, l)];
          if (uses(link.fieldFirst, link.fieldCount)) out->link = uint16_t(l);
        }
        return 1;
      }
    }
  }
  return 0;
}

// Searches the files in table order, the record tree before the keys. A key of 0 means the record
// tree, otherwise it is the key's number within the file; when nothing matches, both outputs are
// left as they were.
int StructTreeOwner(const StructDict* st, uint32_t tree, uint16_t* file, int* key) {
  if (st == nullptr) return 0;
  for (size_t fi = 1; fi < st->files.size(); ++fi) {
    const StructFileRec& f = st->files[fi];
    if (f.recordTree == tree) {
      *file = f.number;
      *key = 0;
      return 1;
    }
    for (uint32_t k = 1; k <= f.keyCount; ++k)
      if (st->keys[StructIndex(f.keyFirst, k)].tree == tree) {
        *file = f.number;
        *key = int(k);
        return 1;
      }
  }
  return 0;
}

int StructFileTrees(const StructDict* st, uint16_t file, uint16_t* trees, int cap) {
  const StructFileRec* f = StructFileByNumber(st, file);
  if (f == nullptr || cap < 1) return 0;
  int n = 0;
  trees[n++] = f->recordTree;
  // The record tree comes first, then the keys in order, cut off silently at cap: a file with 5
  // keys and a cap of 4 gives the record tree and keys 1 to 3.
  for (uint32_t k = 1; k <= f->keyCount && n < cap; ++k) trees[n++] = StructKeyOf(st, f, k)->tree;
  return n;
}

void StructInstall() {
  // Both hooks cope with a structure that is not loaded: LockTrees loads it on demand, and
  // TreeNames answers that it knows no name.
  FileSetDataStructHook(LockTrees);
  SrvLogSetTreeHook(TreeNames);
}
