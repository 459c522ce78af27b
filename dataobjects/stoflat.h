// stoflat.h - the flat function interfaces over the stores: the object
// store of one object kind (a session's connection, request block and
// handle on 65010 with content 65011, the kind's top-level directory and a
// working object) and the binary store (a handle on 65013, a current and a
// working directory, a working binary, raw block copies).
// Owns: DbaStoObjStore, DbaStoBinStore and their calls.
// Not here: the classes it drives (stodir.h, stocontent.h).
//
// Nothing in the server calls it yet. A store belongs to the thread that
// owns its session.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dataobjects/stobin.h"
#include "dataobjects/stocontent.h"

struct SrvSession;
struct DbaStoObjStore;
struct DbaStoBinStore;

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

// ---- the binary store ----

// The binary store on session s (65013 made when missing), or null with
// *rc the failure. The root is the current directory.
DbaStoBinStore* StoBinStoreOpen(SrvSession* s, int* rc);
void StoBinStoreClose(DbaStoBinStore* st);
// Finds the directory / the binary named (name, len; at most 83 characters
// are taken, names keep 63) in the directory of own id dirId; it becomes
// the working one and *id its own id. 0 or the result.
int StoBinStoreFindDir(DbaStoBinStore* st, uint32_t dirId, const char* name, size_t len,
                       uint32_t* id);
int StoBinStoreFindBin(DbaStoBinStore* st, uint32_t dirId, const char* name, size_t len,
                       uint32_t* id);
// The working binary's header: 0, or -1 when len is not 544.
int StoBinStoreGetInfo(DbaStoBinStore* st, DbaStoBinInfo* out, uint32_t len);
uint32_t StoBinStoreBlockCount(DbaStoBinStore* st);   // stored size / 2048
int StoBinStoreReadRawBlock(DbaStoBinStore* st, uint32_t n, uint8_t rec[kStoBlockRecord],
                            bool last);
// Clears the directory of path (every component must exist): the result.
int StoBinStoreClearPath(DbaStoBinStore* st, const char* path);
// Makes path (missing directories created) the current directory: 0, or 1
// on failure.
int StoBinStoreMakePath(DbaStoBinStore* st, const char* path);
// A binary from info in the current directory, with the record's stamps
// and no content yet; an existing one of that name: 1, unless replace (it
// is then deleted with its content). It becomes the working binary.
int StoBinStorePut(DbaStoBinStore* st, const DbaStoBinInfo* info, bool replace);
// The next raw block of the working binary: the first call makes a block
// object of stored size / 2048 blocks; the record gets its id and a new
// CRC. 0 or the failure.
int StoBinStoreWriteRawBlock(DbaStoBinStore* st, const uint8_t rec[kStoBlockRecord]);
// Commits and gives the binary its block object when exactly the expected
// blocks were written, else aborts (-5). 0 or the failure.
int StoBinStoreFinish(DbaStoBinStore* st);
