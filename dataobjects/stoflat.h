// stoflat.h - the flat function interface over the object store of one
// object kind: a session's connection, request block and handle on 65010
// (content 65011), the kind's top-level directory and a working object.
// Owns: DbaStoObjStore and the StoObjStore* calls.
// Not here: the classes it drives (stodir.h, stocontent.h).
//
// Nothing in the server calls it yet. A store belongs to the thread that
// owns its session.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dataobjects/stocontent.h"

struct SrvSession;
struct DbaStoObjStore;

// The store of kind code (41 "dialog" .. 49 "printformlist") on session s,
// or null: *rc -1 for an unknown code or a missing directory, else the
// failure of the set-up.
DbaStoObjStore* StoObjStoreOpen(SrvSession* s, uint8_t kindCode, int* rc);
void StoObjStoreClose(DbaStoObjStore* st);

// Finds the object named (name, len) with a find mode (kStoFind*) in the
// kind's directory; it becomes the working object and its name goes to
// outName (room bytes, terminated; *outLen its length). 0 or the result.
int StoObjStoreFind(DbaStoObjStore* st, const char* name, size_t len, uint32_t mode,
                    char* outName, size_t room, size_t* outLen);
// Deletes every object of the kind's directory: 1 all went, 0 not.
int StoObjStoreClear(DbaStoObjStore* st);
// The working object's header: 0, or -1 when len is not 164.
int StoObjStoreGetInfo(DbaStoObjStore* st, DbaStoObjInfo* out, uint32_t len);
// The working object's change date as a day number (1 = 1900-01-01).
int32_t StoObjStoreChangeDay(DbaStoObjStore* st);
int StoObjStoreReadRawChunk(DbaStoObjStore* st, uint32_t chunk, uint8_t* out, size_t room);
// Stores a new object from info with its stamps; an existing one of that
// name is refused with 6 unless replace (it is then deleted with its
// content). It becomes the working object.
int StoObjStorePut(DbaStoObjStore* st, const DbaStoObjInfo* info, bool replace);
int StoObjStoreWriteRawChunk(DbaStoObjStore* st, const uint8_t* entry);
// For dialog, menu, printform, printdocument and printdoctable: every
// object of the directory gets version 546 and is compacted. 0 or the
// first failure.
int StoObjStoreConvert(DbaStoObjStore* st);
