// structdict.h - the structure dictionary: the data structure of an area,
// loaded from system file 30 (stored form: structfmt.h), shared by the
// area's sessions with a reference count and replaced by a reload while
// sessions that still use the old copy keep it until they let go.
// Owns: StructDict, the area's current one (EngArea::structCur), the
// session's structure and its buffers (SrvSession::structure ...), the
// hooks of the file locks (the trees of a file) and of the error log (the
// file and key of a tree).
// Not here: records (their packing uses the tables), names (the schema
// dictionary above the engine reads the heaps).
//
// Invariants
// 1. An area has at most one current structure. Every session that holds
//    one counts in its refs; a structure that is not current is freed when
//    its last session lets go, the current one at area close.
// 2. A loaded structure is never changed; sessions read it without a lock.
// 3. Within a request a session keeps the structure it first held
//    (structHeld); it moves to the current one at its next hold after the
//    request ended, and after the last part of a record it sends in parts
//    (record.h), whose assembly lives in the structure's buffers.
// 4. Loading reads file 30 through the trees with no mutex of the
//    dictionary held: the error log asks for tree names under the cache
//    mutex, so the structure mutex is taken after the cache mutex, never
//    before it, and never across a read or a wait.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/structfmt.h"
#include "srvcore/errcode.h"

struct SrvInstance;
struct SrvSession;

// "Data structure damaged (code %d)": aborting, with the loader's result.
inline constexpr SrvErrCode kStructErrDamaged = 0x10420331;
// File numbers the index covers.
inline constexpr uint16_t kStructMaxFileNumber = 1001;
// The engine's record layout begins here; a field with place 0 has none.
inline constexpr uint32_t kStructLayoutStart = 8;

// The loaded tables (index 0 is an empty slot). The named fields are in
// host order; raw is the record as stored.
struct StructFileRec {
  uint16_t number, recordTree, subCount, subFirst, keyCount, keyFirst, linkCount, linkFirst;
  uint8_t options;
  StructHeapRef name;
  uint8_t raw[kStructFileSize];
};
struct StructSubrecRec {
  uint16_t fieldCount, fieldFirst, refField, refSub;
  StructHeapRef name;
  // Presence taken from a flag: the stored mark, cleared when a selector
  // field is set or the selector subrecord is 0xFFFF.
  uint16_t byFlag;
  uint8_t raw[kStructSubrecSize];
};
struct StructFieldRec {
  uint8_t length, type;
  uint32_t place;   // the engine's layout: its offset in the record buffer, 0 none
  uint8_t raw[kStructFieldSize];
};
struct StructKeyRec {
  uint16_t tree, fieldFirst;
  uint8_t fieldCount, flags;
  StructHeapRef name;
  uint8_t raw[kStructKeyRecSize];
};
struct StructLinkRec {
  uint16_t target, targetKey, fieldFirst;
  uint8_t fieldCount;
  StructHeapRef name;
  uint8_t raw[kStructLinkSize];
};
struct StructKeyFieldRec {
  uint16_t field;   // index in the field table
  uint8_t maxLen, flags;
};

struct StructDict {
  std::vector<StructFileRec> files;
  std::vector<StructSubrecRec> subrecs;
  std::vector<StructFieldRec> fields;
  std::vector<StructKeyRec> keys;
  std::vector<StructLinkRec> links;
  std::vector<StructKeyFieldRec> keyFields;
  uint16_t fileIndex[kStructMaxFileNumber + 1] = {};   // file number -> index, 0 none
  uint32_t layoutSize = kStructLayoutStart;   // end of the last placed key field, at least 8
  uint32_t assemblySize = 0;   // the largest sum of a file's field sizes
  // The assembly buffer's size: a file's fields and a 4-byte block head
  // per subrecord, the largest over all files.
  uint32_t assemblyRoom = 0;
  uint32_t recordSize = 0;     // the header's record-buffer size
  uint16_t heapCount = 0;      // name blocks (parts 16 and up)
  uint32_t serial = 0;         // compile time, 0 for a header without it
  uint32_t refs = 0;           // sessions holding it (EngArea::muStruct)
};

// ---- loading and sharing ----

// Reads the header and parts 1, 2, 3, 10, 11, 12 of file 30 for s (no
// record locks; s's message buffer and request fields as they were after
// it) into a new structure in *out. 0; 1 no header entry; 3 out of memory;
// another kStruct* code for a structure that fails a check. s holds no
// fixes before, and none after. A damaged tree aborts the request.
int StructLoad(SrvSession* s, StructDict** out);
// Frees a structure that no session holds.
void StructDelete(StructDict* st);
// Fills st from the stored parts of file 30 (headerBody: the entry body of
// the header's first piece): the checks, the tables in host order, the
// file index, the layout. 0 or the first check's kStruct* code. The
// engine's loader and the schema dictionary both number their tables here.
int StructFromStored(const StructStoredParts& p, uint32_t headerBody, StructDict* st);

// Gives s the area's structure for this request: loads one when the area
// has none (failure: raises kStructErrDamaged with the result, or returns
// 0 when quiet); an outdated one of s is dropped first; taking one
// allocates s's buffers. Within a request after the first hold: at once.
// 1 when s->structure is set. s's own thread; s holds no fixes.
int StructHold(SrvSession* s, int quiet);
// The end of each request: the hold ends, an outdated structure goes.
void StructRelease(SrvSession* s);
// Drops s's structure when it is not the area's current one, or always
// with force (the detach); the last holder of an outdated one frees it.
// s's buffers go with it.
void StructUnref(SrvSession* s, int force);
// Command 0x9F: loads a new current structure; the one it replaces is
// freed at once when no session holds it. Failure raises kStructErrDamaged
// and leaves the area without one (the next hold tries again).
void StructReload(SrvSession* s);
// Area close, after every session let go: frees the current structure.
void StructFree(SrvInstance* a);
// Structures alive in this process (tests look for leaks with it).
uint32_t StructLiveCount();

// ---- lookups (null or 0 when out of range) ----
// Numbers within a file count from 1.

const StructFileRec* StructFileByNumber(const StructDict* st, uint32_t number);
const StructSubrecRec* StructSubrecOf(const StructDict* st, const StructFileRec* f, uint32_t n);
const StructFieldRec* StructFieldOf(const StructDict* st, const StructSubrecRec* sr, uint32_t n);
const StructKeyRec* StructKeyOf(const StructDict* st, const StructFileRec* f, uint32_t n);
const StructLinkRec* StructLinkOf(const StructDict* st, const StructFileRec* f, uint32_t n);
const StructKeyFieldRec* StructKeyFieldOf(const StructDict* st, const StructKeyRec* k, uint32_t n);
const StructKeyFieldRec* StructLinkFieldOf(const StructDict* st, const StructLinkRec* l, uint32_t n);
// The encoded width of the n-th field of key k (structfmt.h's table), -1
// when there is none.
int StructKeyWidth(const StructDict* st, const StructKeyRec* k, uint32_t n);

// What covers a position of the engine's record layout: the file (number),
// subrecord and field (numbers within it) whose place holds pos, and the
// first key and link of that file that use the field (0 none). 0 when no
// field covers pos.
struct StructCover {
  uint16_t file = 0, subrec = 0, field = 0, key = 0, link = 0;
};
int StructCoverAt(const StructDict* st, uint32_t pos, StructCover* out);

// The first file whose data tree (key 0) or n-th key tree has number tree:
// 1 with *file and *key, else 0.
int StructTreeOwner(const StructDict* st, uint32_t tree, uint16_t* file, int* key);
// The trees of file: [0] its data tree, [k] the tree of key k; their
// number (at most cap), 0 when the file is not described.
int StructFileTrees(const StructDict* st, uint16_t file, uint16_t* trees, int cap);

// Installs the file locks' and the error log's hooks. A file lock in an
// area without a data structure (no header in file 30) finds the file not
// described; a damaged structure raises kStructErrDamaged. At start, before any
// area opens (EngInstallParts).
void StructInstall();
