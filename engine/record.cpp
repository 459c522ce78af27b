// record.cpp - record parts, assembly, unpacking and the record commands
// (see record.h).
// Each command keeps the request's fields in locals first: the tree calls
// it makes overwrite file, value and status in the session.
#include "engine/record.h"

#include <cstring>

#include "engine/btree.h"
#include "engine/engarea.h"
#include "engine/filetab.h"
#include "engine/reckey.h"
#include "engine/reclock.h"
#include "engine/segcache.h"
#include "engine/segtrans.h"
#include "engine/treenode.h"
#include "foundation/scrambler.h"
#include "srvcore/abort.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "srvcore/reqheader.h"
#include "srvcore/session.h"

namespace {

// The body of a part: the key, the more flag, the data. A tree holds no
// body above kTreeMaxBody, so that is the most a part can carry.
constexpr uint32_t kBodyHead = kRecPartKeyLen + 1;
constexpr uint32_t kMinBodyFirst = 11;
constexpr uint32_t kMinBodyLater = 7;

uint8_t* Payload(SrvSession* s) { return s->con.buf + kSrvHeaderSize; }
uint32_t Received(const SrvSession* s) {
  return s->reqLen > kSrvHeaderSize ? s->reqLen - kSrvHeaderSize : 0;
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

[[noreturn]] void Fail(SrvSession* s, SrvErrCode code, int32_t a1, int32_t a2 = -1) {
  SrvLogErrorArgs(s->eng->area, code, a1, a2);
  SrvThreadEndUnwind(code);   // not reached for a session with a request frame
}

const StructFileRec* FileOf(SrvSession* s, uint16_t file) {
  StructHold(s, 0);
  const StructFileRec* f = StructFileByNumber(s->structure, file);
  if (f == nullptr) Fail(s, kRecErrFile, file);
  return f;
}

uint32_t Room(const SrvSession* s) { return s->structure->assemblyRoom; }

// Appends n data bytes of a part to the assembly, unscrambled for a file
// with option 0x01 (keyed by each byte's position in the part entry).
void Append(SrvSession* s, const StructFileRec* f, const uint8_t* data, uint32_t n) {
  uint8_t* out = s->asmBuf + s->recLen;
  if (f->options & kStructFileScrambled) {
    for (uint32_t i = 0; i < n; ++i) out[i] = SysScrUnmixByte(data[i], 0, uint16_t(kRecPartHead + i));
  } else {
    std::memcpy(out, data, n);
  }
  s->recLen += n;
}

// The checks of one part entry e (avail bytes readable) as part number
// part of record id; 0 or a result.
int CheckPart(const SrvSession* s, const uint8_t* e, uint32_t avail, const uint8_t* id,
              uint32_t part) {
  if (avail < kRecPartHead || e[0] != kRecPartKeyLen) return kRecBadKeyLen;
  if (std::memcmp(e + kTreeEntryHead, id, kRecIdSize) != 0) return kRecBadId;
  const uint32_t body = Get16(e + 1);
  if (body < (part == 0 ? kMinBodyFirst : kMinBodyLater) || body > kTreeMaxBody ||
      kTreeEntryHead + body > avail || s->recLen + (body - kBodyHead) > Room(s))
    return kRecBadLength;
  if (e[kTreeEntryHead + kRecIdSize] != part) return kRecBadPartNo;
  return 0;
}

void PutPartKey(SrvSession* s, const uint8_t* id, uint8_t part) {
  uint8_t* p = Payload(s);
  p[0] = uint8_t(kRecPartKeyLen);
  p[1] = uint8_t(kRecPartKeyLen);
  p[2] = p[3] = p[4] = 0;
  RecPartKey(id, part, p + kTreeEntryHead);
}

// One change of a tree with s's payload, in a level of its own; the fixes
// go after it (nothing of the tree is kept between the steps).
int Change(SrvSession* s, uint16_t tree, int mode) {
  const int st = TreeUpdateTx(s, tree, 0, kTreeLockNone, mode);
  SegUnLock(s, -1);
  return st;
}

void Commit(SrvSession* s, int direct) { SegEOT(s, direct); }

// The key entries of the record buffer (or the previous image) of file f
// for record id: inserted; a unique key's duplicate rolls the record's
// level back and reports 0x0400 with the key's number. True when all went in.
bool InsertKey(SrvSession* s, uint16_t file, uint32_t k, const StructKeyRec* key,
               const uint8_t* entry, size_t n) {
  std::memcpy(Payload(s), entry, n);
  const int st = Change(s, key->tree, kTreeModeInsert);
  if (st == kTreeOk) return true;
  if (st != kTreeExists) Fail(s, kRecErrWrite, file, st);
  SegRBT(s, 0, 0);
  RecSessionReset(s);
  s->status = kTreeExists;
  s->value = int32_t(k);
  return false;
}

void DeleteKey(SrvSession* s, uint16_t file, uint32_t k, const StructKeyRec* key,
               const uint8_t* entry, size_t n) {
  std::memcpy(Payload(s), entry, n);
  if (Change(s, key->tree, kTreeModeDelete) != kTreeOk) Fail(s, kRecErrKeyMissing, file, int32_t(k));
}

void DeletePart(SrvSession* s, uint16_t file, const StructFileRec* f, uint8_t part) {
  PutPartKey(s, s->recId, part);
  const int st = Change(s, f->recordTree, kTreeModeDelete);
  if (st != kTreeOk) Fail(s, kRecErrWrite, file, st);
}

// The record count of f's data tree changes by one (TrcRc 1 or 2).
void Count(SrvSession* s, uint16_t file, const StructFileRec* f, int type) {
  s->file = f->recordTree;
  TrcRc(s, type, 1);
  s->file = file;
}

// A new id from f's running number: sub-code 8, or 9 for ids in order.
void TakeId(SrvSession* s, const StructFileRec* f) {
  s->file = f->recordTree;
  s->paramA = (f->options & kStructFileIdsInOrder) ? 9 : 8;
  FileCmdCounter(s);
  SegUnLock(s, -1);
  RecIdBytes(s->value, s->recId);
}

// The request part must continue s's record in state: the same id, the
// part expected, and A and B as the part says.
bool Continues(const SrvSession* s, uint8_t state, int32_t value, uint8_t a, uint8_t b) {
  const uint8_t* p = s->con.buf + kSrvHeaderSize;
  return s->recState == state && s->eng->level == s->recLevel && RecIdValue(s->recId) == value &&
         s->recNextPart == a && p[kTreeEntryHead + kRecIdSize] == a &&
         p[kTreeEntryHead + kRecIdSize + 1] == b;
}

// The reply of a part that went in: the request's file, value = the id.
void Answer(SrvSession* s, uint16_t file, int32_t id) {
  s->file = file;
  s->value = id;
  s->status = kTreeOk;
  s->replyLen = 0;
}

// The record is whole: the state goes, the reply as for a part.
// Reads stored record id of f into out with lockType on its part 0. False
// when the read's status (not found, locked, not own) is the reply; a
// stored record that does not unpack aborts (kRecErrStored + result).
bool ReadStored(SrvSession* s, uint16_t file, const StructFileRec* f, const uint8_t* id,
                int lockType, uint8_t* out, int32_t value, uint32_t* parts) {
  uint16_t st = 0;
  const int rc = RecReadParts(s, f, id, lockType, out, parts, &st);
  SegUnLock(s, -1);
  s->file = file;
  if (st != kTreeOk) {
    s->status = st;
    s->value = value;
    s->replyLen = 0;
    return false;
  }
  if (rc != 0) Fail(s, kRecErrStored + uint32_t(rc), file);
  return true;
}

// A record that was being sent in parts and is given up for a new one (or
// a delete): its level goes, so no part of it can be committed later.
void DropUnfinished(SrvSession* s) {
  if (s->recState != kRecStateIdle && s->eng->level != 0 && s->eng->level == s->recLevel)
    SegRBT(s, 0, 0);
  RecSessionReset(s);
}

void Finish(SrvSession* s, uint16_t file, int32_t id) {
  RecSessionReset(s);
  Answer(s, file, id);
}

}  // namespace

void RecIdBytes(int32_t value, uint8_t out[4]) {
  const uint32_t v = uint32_t(value);
  out[0] = uint8_t(v);
  out[1] = uint8_t(v >> 8);
  out[2] = uint8_t(v >> 16);
  out[3] = uint8_t(v >> 24);
}

int32_t RecIdValue(const uint8_t id[4]) {
  return int32_t(uint32_t(id[0]) | uint32_t(id[1]) << 8 | uint32_t(id[2]) << 16 |
                 uint32_t(id[3]) << 24);
}

void RecPartKey(const uint8_t id[4], uint8_t part, uint8_t out[kRecPartKeyLen]) {
  std::memcpy(out, id, kRecIdSize);
  out[kRecIdSize] = part;
}

void RecSessionReset(SrvSession* s) {
  s->recState = kRecStateIdle;
  s->recNextPart = 0;
  s->recLen = 0;
  s->recLevel = 0;
}

int RecPartAppend(SrvSession* s, const StructFileRec* f) {
  const uint8_t* p = Payload(s);
  const int rc = CheckPart(s, p, Received(s), s->recId, s->recNextPart);
  if (rc != 0) return rc;
  Append(s, f, p + kRecPartHead, Get16(p + 1) - kBodyHead);
  ++s->recNextPart;
  return 0;
}

int RecUnpack(const StructDict* st, const StructFileRec* f, const uint8_t* data, uint32_t len,
              uint8_t* out) {
  std::memset(out, 0, st->layoutSize);
  uint32_t pos = 0;
  while (pos < len) {
    if (len - pos < 4) return kRecBadLength;
    const uint16_t sub = Get16(data + pos);
    const uint16_t count = Get16(data + pos + 2);
    pos += 4;
    const StructSubrecRec* sr = sub == 0 ? nullptr : StructSubrecOf(st, f, sub);
    if (sr == nullptr) return kRecBadSubrec;
    if (count > sr->fieldCount) return kRecTooManyFields;
    for (uint32_t j = 1; j <= count; ++j) {
      const StructFieldRec* fd = StructFieldOf(st, sr, j);
      if (fd == nullptr) return kRecTooManyFields;
      const uint32_t left = len - pos;
      const uint8_t* v = data + pos;
      uint32_t take = 0;   // bytes of the field in the data
      uint32_t keep = 0;   // of them, the bytes its slot keeps
      uint32_t from = 0;   // where they begin
      switch (fd->type) {
        case kStructText:
          if (left < 1) return kRecBadLength;
          if (fd->length < 2 || v[0] > fd->length - 2) return kRecFieldTooLong;
          take = 1u + v[0];
          from = 1;
          keep = v[0];
          break;
        case kStructDecimal:
          if (left < 1) return kRecBadLength;
          take = 1u + v[0];
          if (take > fd->length) return kRecFieldTooLong;
          keep = take;
          break;
        case kStructLongText:
          if (left < 2) return kRecBadLength;
          if (Get16(v) > kRecLongTextMax) return kRecFieldTooLong;
          take = keep = 2u + Get16(v);
          break;
        default:
          take = keep = fd->length;
          break;
      }
      if (take > left) return kRecBadLength;
      if (fd->place != 0 && fd->place + StructFieldBytes(fd->type, fd->length) <= st->layoutSize)
        std::memcpy(out + fd->place, v + from, keep);
      pos += take;
    }
  }
  return 0;
}

int RecReadParts(SrvSession* s, const StructFileRec* f, const uint8_t id[4], int lockType,
                 uint8_t* out, uint32_t* parts, uint16_t* status) {
  *parts = 0;
  s->recLen = 0;
  PutPartKey(s, id, 0);
  *status = uint16_t(TreeFind(s, f->recordTree, 0, lockType));
  if (*status != kTreeOk) return 0;
  for (uint32_t n = 0;; ++n) {
    const uint8_t* e = Payload(s);
    const int rc = CheckPart(s, e, s->replyLen, id, n);
    if (rc != 0) return rc;
    Append(s, f, e + kRecPartHead, Get16(e + 1) - kBodyHead);
    *parts = n + 1;
    if (e[kRecPartHead - 1] == 0) break;
    if (n + 1 > 0xFF) return kRecBadPartNo;
    // The entry just read is the key to step from.
    const int st = TreeFindNext(s, f->recordTree, 0, kTreeLockNone, 1);
    SegUnLock(s, -1);
    if (st != kTreeOk) return kRecBadPartNo;   // a part is missing
  }
  return RecUnpack(s->structure, f, s->asmBuf, s->recLen, out);
}

void RecInsert(SrvSession* s, uint16_t options, int direct) {
  const uint16_t file = s->file;
  const int32_t value = s->value;
  const uint8_t a = s->paramA, b = s->paramB;
  if (s->recState != kRecStateIdle && s->eng->level != s->recLevel) RecSessionReset(s);
  const StructFileRec* f = FileOf(s, file);
  uint8_t* p = Payload(s);
  if (value != 0 || a != 0) {
    if (!Continues(s, kRecStateInserting, value, a, b)) Fail(s, kRecErrSequence, file);
  } else {
    if (p[kRecPartHead - 1] != b) Fail(s, kRecErrSequence, file);
    DropUnfinished(s);
    TakeId(s, f);
    std::memcpy(p + kTreeEntryHead, s->recId, kRecIdSize);
    SegBOT(s);
    s->recState = kRecStateInserting;
    s->recLevel = s->eng->level;
  }
  if (Get16(p + 1) > kTreeMaxBody) Fail(s, kRecErrTooLong, Get16(p + 1));
  if (const int rc = RecPartAppend(s, f)) Fail(s, kRecErrRequest + uint32_t(rc), file);
  const int st = TreeUpdateTx(s, f->recordTree, 0, a == 0 ? options : kTreeLockNone, kTreeModeInsert);
  SegUnLock(s, -1);
  if (st != kTreeOk) Fail(s, kRecErrWrite, file, st);
  const int32_t id = RecIdValue(s->recId);
  if (b != 0) return Answer(s, file, id);   // more parts follow
  if (const int rc = RecUnpack(s->structure, f, s->asmBuf, s->recLen, s->recBuf))
    Fail(s, kRecErrRequest + uint32_t(rc), file);
  uint8_t entry[kRecKeyEntryRoom];
  for (uint32_t k = 1; k <= f->keyCount; ++k) {
    const StructKeyRec* key = StructKeyOf(s->structure, f, k);
    if (key == nullptr || key->fieldCount == 0) continue;
    const size_t n = RecKeyEntryBuild(s, key, 0, s->recId, entry);
    if (!InsertKey(s, file, k, key, entry, n)) {
      s->file = file;
      return;
    }
  }
  Count(s, file, f, kTrcMore);
  Commit(s, direct);
  Finish(s, file, id);
}

void RecUpdate(SrvSession* s, uint16_t options, int direct) {
  const uint16_t file = s->file;
  const int32_t value = s->value;
  const uint8_t a = s->paramA, b = s->paramB;
  if (a == 0) DropUnfinished(s);
  else if (s->eng->level == 0 || s->eng->level != s->recLevel) RecSessionReset(s);
  const StructFileRec* f = FileOf(s, file);
  uint8_t* p = Payload(s);
  if (a != 0 ? !Continues(s, kRecStateUpdating, value, a, b) : p[kRecPartHead - 1] != b)
    Fail(s, kRecErrSequence, file);
  if (Get16(p + 1) > kTreeMaxBody) Fail(s, kRecErrTooLong, Get16(p + 1));
  if (a == 0) {
    // The stored record goes to the previous image; the part waits aside.
    uint8_t part[kSrvMsgBufSize - kSrvHeaderSize];
    std::memcpy(part, p, sizeof part);
    uint8_t id[kRecIdSize];
    RecIdBytes(value, id);
    uint32_t parts = 0;
    if (!ReadStored(s, file, f, id, kTreeLockTest, s->prevBuf, value, &parts)) return;
    std::memcpy(p, part, sizeof part);
    std::memcpy(s->recId, id, kRecIdSize);
    s->recOldParts = uint16_t(parts);
    s->recLen = 0;
    s->recNextPart = 0;
    SegBOT(s);
    s->recState = kRecStateUpdating;
    s->recLevel = s->eng->level;
  }
  if (const int rc = RecPartAppend(s, f)) Fail(s, kRecErrRequest + uint32_t(rc), file);
  int st = Change(s, f->recordTree, kTreeModeEither);
  if (st != kTreeOk) Fail(s, kRecErrWrite, file, st);
  if (b != 0) return Answer(s, file, value);
  if (const int rc = RecUnpack(s->structure, f, s->asmBuf, s->recLen, s->recBuf))
    Fail(s, kRecErrRequest + uint32_t(rc), file);
  uint8_t before[kRecKeyEntryRoom], after[kRecKeyEntryRoom];
  for (uint32_t k = 1; k <= f->keyCount; ++k) {
    const StructKeyRec* key = StructKeyOf(s->structure, f, k);
    if (key == nullptr || key->fieldCount == 0) continue;
    const size_t nb = RecKeyEntryBuild(s, key, kRecKeyFromPrevious, s->recId, before);
    const size_t na = RecKeyEntryBuild(s, key, 0, s->recId, after);
    if (nb == na && std::memcmp(before, after, na) == 0) continue;
    DeleteKey(s, file, k, key, before, nb);
    if (!InsertKey(s, file, k, key, after, na)) {
      s->file = file;
      return;
    }
  }
  for (uint32_t n = s->recNextPart; n < s->recOldParts; ++n) DeletePart(s, file, f, uint8_t(n));
  if (options == 0) {
    uint8_t key[kRecPartKeyLen];
    RecPartKey(s->recId, 0, key);
    RecLock(s, f->recordTree, key, kRecPartKeyLen, kTreeLockRelease, nullptr);
  }
  Commit(s, direct);
  Finish(s, file, value);
}

void RecDelete(SrvSession* s, uint16_t options, int direct) {
  (void)options;
  const uint16_t file = s->file;
  const int32_t value = s->value;
  const StructFileRec* f = FileOf(s, file);
  DropUnfinished(s);
  RecIdBytes(value, s->recId);
  uint32_t parts = 0;
  if (!ReadStored(s, file, f, s->recId, kRecLockExclusive, s->recBuf, value, &parts)) return;
  SegBOT(s);
  uint8_t entry[kRecKeyEntryRoom];
  for (uint32_t k = 1; k <= f->keyCount; ++k) {
    const StructKeyRec* key = StructKeyOf(s->structure, f, k);
    if (key == nullptr || key->fieldCount == 0) continue;
    DeleteKey(s, file, k, key, entry, RecKeyEntryBuild(s, key, 0, s->recId, entry));
  }
  for (uint32_t n = 0; n < parts; ++n) DeletePart(s, file, f, uint8_t(n));
  Count(s, file, f, kTrcLess);
  Commit(s, direct);
  // The record is gone, and its lock with it.
  uint8_t key[kRecPartKeyLen];
  RecPartKey(s->recId, 0, key);
  RecLock(s, f->recordTree, key, kRecPartKeyLen, kTreeLockRelease, nullptr);
  Finish(s, file, value);
}

void RecCommand(SrvSession* s, uint16_t options) {
  switch (s->command) {
    case 0x99: return RecInsert(s, options, 0);
    case 0x9C: return RecInsert(s, options, 1);
    case 0x9A: return RecUpdate(s, options, 0);
    case 0x9D: return RecUpdate(s, options, 1);
    case 0x9B: return RecDelete(s, options, 0);
    case 0x9E: return RecDelete(s, options, 1);
    default: break;
  }
}
