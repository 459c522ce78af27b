// stoflat.cpp - the object store of one kind as flat calls.
#include "dataobjects/stoflat.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "dataobjects/reqnet.h"
#include "dataobjects/stocon.h"
#include "dataobjects/stodir.h"
#include "foundation/crc32.h"

// Wraps the directory and content calls in two handle-like stores, each with its own connection,
// request block and working elements. A find or put leaves its element in the store, and the later
// info and raw read or write calls act on that element. A new binary takes a fixed order of calls:
// StoBinStorePut writes the entry, StoBinStoreWriteRawBlock fills a block object, and
// StoBinStoreFinish commits it and links it to the entry.
struct DbaStoObjStore {
  explicit DbaStoObjStore(SrvSession* s) : con(0, s) {}
  // The body runs before the members are destroyed, so con and req still exist while StoHandleDone
  // works on the handle.
  ~DbaStoObjStore() { StoHandleDone(&h); }
  cDbaStoConCClient con;
  DbaReqBlock req = {};
  DbaStoHandle h;
  const StoObjKind* kind = nullptr;
  cDbaStoDir dir;
  cDbaStoObj work;
};

DbaStoObjStore* StoObjStoreOpen(SrvSession* s, uint8_t kindCode, int* rc) {
  *rc = -1;
  const StoObjKind* kind = StoObjKindOf(kindCode);
  if (kind == nullptr) return nullptr;
  auto* st = new (std::nothrow) DbaStoObjStore(s);
  if (st == nullptr) {
    *rc = kStoErrNoMemory;
    return nullptr;
  }
  ReqNetInit(&st->req, &st->con);
  *rc = StoHandleInit(&st->h, &st->req, kStoFileObjects, kStoFileContent);
  if (*rc == 0 && StoPathResolve(&st->h, &st->dir, (std::string("\\") + kind->dir).c_str()) != 0)
    *rc = -1;
  if (*rc != 0) {
    // Deleting the store runs StoHandleDone too, even when StoHandleInit was the step that failed.
    delete st;
    return nullptr;
  }
  st->kind = kind;
  st->work.attrA = 273;
  st->work.version = kind->version;
  StoBind(&st->work, &st->dir);
  return st;
}

void StoObjStoreClose(DbaStoObjStore* st) { delete st; }

int StoObjStoreFind(DbaStoObjStore* st, const char* name, size_t len, uint32_t mode,
                    char* outName, size_t room, size_t* outLen) {
  char n[kStoNameMax + 1] = {};
  if (name != nullptr) std::memcpy(n, name, std::min(len, kStoNameMax));
  st->work.SetName(n);
  const int r = StoDirFind(&st->dir, &st->work, mode & kStoFindMask);
  const size_t got = r == 0 ? std::strlen(st->work.name) : 0;
  if (room != 0) {
    // The copy is cut to room but outLen gets the full length: a 10-character name with room 8
    // gives 7 characters and length 10. A failed find gives an empty name and length 0.
    const size_t c = std::min(got, room - 1);
    std::memcpy(outName, st->work.name, c);
    outName[c] = 0;
  }
  if (outLen != nullptr) *outLen = got;
  return r;
}

int StoObjStoreClear(DbaStoObjStore* st) { return StoDirClearContent(&st->dir); }

int StoObjStoreGetInfo(DbaStoObjStore* st, DbaStoObjInfo* out, uint32_t len) {
  if (len != sizeof(DbaStoObjInfo)) return -1;
  st->work.GetInfo(out);
  return 0;
}

int32_t StoObjStoreChangeDay(DbaStoObjStore* st) {
  return SysTimeDateToDays(st->work.changeDate);
}

int StoObjStoreReadRawChunk(DbaStoObjStore* st, uint32_t chunk, uint8_t* out, size_t room) {
  return st->work.ReadRawChunk(st->kind->version, chunk, out, room);
}

int StoObjStorePut(DbaStoObjStore* st, const DbaStoObjInfo* info, bool replace) {
  cDbaStoObj& o = st->work;
  o.SetInfo(*info, st->kind->version);
  // A separate element does the search and the delete, so the new header already set in the
  // working object is not the target of either. If the delete fails, nothing is created.
  cDbaStoObj old(0, o.name);
  StoBind(&old, &st->dir);
  if (StoDirFind(&st->dir, &old, 0) == 0) {
    if (!replace) return kStoOtherKind;
    const int r = StoDirDeleteObj(&st->dir, &old);
    if (r != 0) return r;
  }
  o.SetInfo(*info, st->kind->version);   // the find above may not touch it, but be sure
  return StoDirCreateObj(&st->dir, &o, kStoOpKeepStamps);
}

int StoObjStoreWriteRawChunk(DbaStoObjStore* st, const uint8_t* entry) {
  return st->work.WriteRawChunk(entry);
}

int StoObjStoreConvert(DbaStoObjStore* st) {
  static const uint8_t kConverted[] = {41, 42, 44, 45, 46};
  if (std::find(std::begin(kConverted), std::end(kConverted), st->kind->code) ==
      std::end(kConverted))
    return 0;
  int first = 0;
  cDbaStoObj o;
  int r = StoDirFind(&st->dir, &o, kStoFindFirst);
  while (r == 0) {
    o.version = 546;
    const int c = o.Compact();
    // A failed object does not stop the walk; results 0, -3, -7 return -3 after all three were
    // tried.
    if (c != 0 && first == 0) first = c;
    r = StoDirFind(&st->dir, &o, kStoFindNext);
  }
  return first;
}

// ---- the binary store ----

struct DbaStoBinStore {
  explicit DbaStoBinStore(SrvSession* s) : con(0, s) {}
  ~DbaStoBinStore() { StoHandleDone(&h); }
  cDbaStoConCClient con;
  DbaReqBlock req = {};
  DbaStoHandle h;
  cDbaStoDir current;   // the root until a path is made
  cDbaStoDir work;
  cDbaStoBin bin;
  uint32_t blockId = 0;    // the block object being written
  uint32_t expected = 0;
  uint32_t written = 0;
};

namespace {

// Makes d stand for a directory from its id alone, without reading its entry. That is enough for
// searches, since entries are keyed by the id of the directory that holds them.
void InDir(DbaStoBinStore* st, uint32_t dirId, cDbaStoDir* d) {
  d->req = &st->req;
  d->handle = &st->h;
  d->id = dirId;
}

void CountedName(cDbaStoElm* e, const char* name, size_t len) {
  char n[84] = {};
  // The name comes with a length and needs no terminator; the zeroed 84th byte supplies it, and
  // SetName then cuts to kStoNameMax.
  if (name != nullptr) std::memcpy(n, name, std::min<size_t>(len, 83));
  e->SetName(n);
}

}  // namespace

DbaStoBinStore* StoBinStoreOpen(SrvSession* s, int* rc) {
  auto* st = new (std::nothrow) DbaStoBinStore(s);
  if (st == nullptr) {
    *rc = kStoErrNoMemory;
    return nullptr;
  }
  ReqNetInit(&st->req, &st->con);
  *rc = StoHandleInit(&st->h, &st->req, kStoFileBinaries, 0);
  if (*rc != 0) {
    delete st;
    return nullptr;
  }
  InDir(st, 0, &st->current);
  StoBind(&st->work, &st->current);
  StoBind(&st->bin, &st->current);
  return st;
}

void StoBinStoreClose(DbaStoBinStore* st) {
  // A nonzero blockId marks a block object that was created but not finished, so it is aborted
  // while the connection still exists.
  if (st != nullptr && st->blockId != 0) ReqNetBlockAbort(&st->req, st->blockId);
  delete st;
}

int StoBinStoreFindDir(DbaStoBinStore* st, uint32_t dirId, const char* name, size_t len,
                       uint32_t* id) {
  cDbaStoDir in;
  InDir(st, dirId, &in);
  CountedName(&st->work, name, len);
  const int r = StoDirFind(&in, &st->work, 0);
  *id = r == 0 ? st->work.id : 0;
  return r;
}

int StoBinStoreFindBin(DbaStoBinStore* st, uint32_t dirId, const char* name, size_t len,
                       uint32_t* id) {
  cDbaStoDir in;
  InDir(st, dirId, &in);
  CountedName(&st->bin, name, len);
  const int r = StoDirFind(&in, &st->bin, 0);
  *id = r == 0 ? st->bin.id : 0;
  return r;
}

int StoBinStoreGetInfo(DbaStoBinStore* st, DbaStoBinInfo* out, uint32_t len) {
  if (len != sizeof(DbaStoBinInfo)) return -1;
  st->bin.GetInfo(out);
  return 0;
}

uint32_t StoBinStoreBlockCount(DbaStoBinStore* st) {
  return uint32_t(st->bin.stored / kStoBlockStored);
}

int StoBinStoreReadRawBlock(DbaStoBinStore* st, uint32_t n, uint8_t rec[kStoBlockRecord],
                            bool last) {
  return StoBinReadRawBlock(&st->bin, n, rec, last);
}

int StoBinStoreClearPath(DbaStoBinStore* st, const char* path) {
  cDbaStoDir d;
  const int r = StoPathResolve(&st->h, &d, path);
  return r != 0 ? r : StoDirClear(&d);
}

// Walks the path from the root, one component a turn, creating what the find does not deliver.
// "\a\b" handles a, then b inside a; a trailing backslash is accepted, "\" alone selects the root,
// and an empty component as in "\\a" fails with 1.
int StoBinStoreMakePath(DbaStoBinStore* st, const char* path) {
  cDbaStoDir at;
  InDir(st, 0, &at);
  if (path == nullptr || path[0] != '\\') return 1;
  const char* p = path;
  while (*p == '\\') {
    ++p;
    if (*p == 0) break;
    const char* end = std::strchr(p, '\\');
    const size_t len = end != nullptr ? size_t(end - p) : std::strlen(p);
    if (len == 0) return 1;
    char comp[kStoNameMax + 1] = {};
    std::memcpy(comp, p, std::min(len, kStoNameMax));
    cDbaStoDir d(at.id, comp);
    int r = StoDirFind(&at, &d, 0);
    if (r != 0) {
      // Sets the name again so that the create does not depend on what the find left in d.
      d.SetName(comp);
      r = StoDirCreateDir(&at, &d, 0);
    }
    if (r != 0) return 1;
    at.id = d.id;
    at.container = d.container;
    at.SetName(d.name);
    p += len;
  }
  // The current directory changes only after the whole path succeeded; directories made before a
  // failure stay. The fields are copied singly because elements cannot be copied.
  st->current.id = at.id;
  st->current.container = at.container;
  st->current.SetName(at.name);
  return 0;
}

int StoBinStorePut(DbaStoBinStore* st, const DbaStoBinInfo* info, bool replace) {
  cDbaStoBin old;
  old.SetInfo(*info);
  if (StoDirFind(&st->current, &old, 0) == 0) {
    if (!replace) return 1;
    const int r = StoDirDeleteBin(&st->current, &old, false);
    if (r != 0) return r;
  }
  st->bin.SetInfo(*info);   // the record's stamps, no content yet
  st->blockId = st->expected = st->written = 0;
  // The flags ask for lock kind 1: 1 << 3 is 8, and StoLockKind(8) gives 1 again.
  return StoDirInsert(&st->current, &st->bin, kStoKindDir, 1u << kStoLockShift);
}

int StoBinStoreWriteRawBlock(DbaStoBinStore* st, const uint8_t rec[kStoBlockRecord]) {
  if (st->blockId == 0) {
    st->expected = StoBinStoreBlockCount(st);
    const int r = ReqNetBlockCreate(&st->req, st->expected, &st->blockId);
    if (r != 0) {
      st->blockId = 0;
      return r;
    }
    st->written = 0;
  }
  uint8_t* d = ReqNetData(&st->req);
  std::memcpy(d, rec, kStoBlockRecord);
  // The id goes in before the CRC is taken, because the CRC covers everything from byte 4 on. Both
  // are stored low byte first: id 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) d[4 + i] = uint8_t(st->blockId >> (8 * i));
  const uint32_t crc = SysCrc32(d + 4, kStoBlockRecord - 4);
  for (int i = 0; i < 4; ++i) d[i] = uint8_t(crc >> (8 * i));
  const int r = ReqNetBlockWrite(&st->req, st->blockId, st->written);
  // The index moves on only after a success, so a repeated call writes the same position again.
  if (r == 0) ++st->written;
  return r;
}

int StoBinStoreFinish(DbaStoBinStore* st) {
  if (st->blockId == 0) return kStoErrBlockRead;
  const uint32_t id = st->blockId;
  // Cleared before the outcome is known, so that StoBinStoreClose does not abort this block object
  // a second time or after its commit.
  st->blockId = 0;
  if (st->written != st->expected) {
    ReqNetBlockAbort(&st->req, id);
    return kStoErrBlockRead;
  }
  int r = ReqNetBlockCommit(&st->req, id);
  if (r != 0) return r;
  // The entry gets the id after the commit, so it does not point to a block object that was given
  // up.
  st->bin.blockId = id;
  if (st->bin.Write(st->bin.container) != 0) return -1;
  return ReqNetKeyReplace(&st->req, kStoFileBinaries, 4);
}
