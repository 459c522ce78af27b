// stoflat.cpp - the object store of one kind as flat calls.
#include "dataobjects/stoflat.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "dataobjects/reqnet.h"
#include "dataobjects/stocon.h"
#include "dataobjects/stodir.h"

struct DbaStoObjStore {
  explicit DbaStoObjStore(SrvSession* s) : con(0, s) {}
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
    if (c != 0 && first == 0) first = c;
    r = StoDirFind(&st->dir, &o, kStoFindNext);
  }
  return first;
}
