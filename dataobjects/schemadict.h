// schemadict.h - the schema dictionary of server-side code: the data
// structure of file 30 loaded through in-process reads (reqif.h), with its
// names, the whole record layout of every file in one record block, name
// lookups, record-block operations, key building and decoding, record
// packing, the record operations as requests, and the ".dst" cache file.
// Owns: DstDict (its tables, name blocks, name trees, record block and
// assembly buffer) and the ".dst" file it writes.
// Not here: the stored form (engine/structfmt.h), the numbering and checks
// of the tables (engine/structdict.h: the same code numbers them for the
// engine and here), the key-field encoding (engine/reckey.h).
//
// Invariants
// 1. The tables are the engine's own (StructFromStored), so a file 30 gives
//    the same file, subrecord, field, key and key-field numbers here as in
//    the engine.
// 2. Every name and selector value points inside its name block; every
//    field lies inside the record block (checked at load).
// 3. A ".dst" is taken only when its magic and serial match and every
//    count, offset and length lies inside the file; else it is rebuilt
//    from requests. It is written under a temporary name and renamed into
//    place, so no job reads another's half-written file.
// 4. A dictionary belongs to one session and runs on its thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/structdict.h"

struct SrvSession;
struct DstDict;

// ---- results ----
inline constexpr int kDstErrRecord = -831;     // a record that overflows or is malformed
inline constexpr int kDstErrNoSubrec = -5;     // a pack with no subrecord present
inline constexpr int kDstErrArg = -1;          // an unknown file, key or link

// ---- the ".dst" cache file ----
inline constexpr char kDstMagic[4] = {'Q', 'L', 'D', 'S'};
inline constexpr uint32_t kDstFileHead = 16;   // magic, serial, count, index offset
inline constexpr uint32_t kDstIndexEntry = 12; // offset, length, kind, part
inline constexpr uint32_t kDstPartMax = 32760; // a name block's limit
inline constexpr uint32_t kDstLongTextMax = 4096;

// Load kinds in their order: header, tables, then the name blocks 16, ...
inline constexpr uint16_t kDstKindHeader = kStructPartHeader;

// ---- loading ----

// Loads structure structureId of s's area (id 0 when its header entry is
// missing). With a cache name, id 0 and a serial other than 0, the parts
// come from cacheName + ".dst" when it is current and whole, else they are
// read by request and the cache is written anew. Null when file 30 has no
// tree, the header cannot be read or the structure fails a check. s's own
// thread, between its requests.
DstDict* DstLoad(SrvSession* s, uint32_t structureId, const char* cacheName);
void DstFree(DstDict* d);

// How the last load got its parts: 1 from the cache, 0 by request.
int DstFromCache(const DstDict* d);
uint32_t DstSerial(const DstDict* d);
// The engine's tables of d (read-only).
const StructDict& DstTables(const DstDict* d);

// ---- lookups ----
// Indexes are those of the tables (from 1); 0 = none. Numbers within a
// file count from 1. Names compare case-insensitively (SysStrCmpLenFold);
// a name looked up without its file finds the first record of that name.

uint32_t DstFile(const DstDict* d, uint32_t number);           // file index
uint32_t DstFileByName(const DstDict* d, const char* name);
uint32_t DstSubrec(const DstDict* d, uint32_t file, uint32_t n);  // subrecord index
uint32_t DstSubrecByName(const DstDict* d, const char* name);
uint32_t DstField(const DstDict* d, uint32_t file, uint32_t sub, uint32_t n);  // field index
uint32_t DstFieldByName(const DstDict* d, const char* name);
uint32_t DstKey(const DstDict* d, uint32_t file, uint32_t n);   // key index
uint32_t DstKeyByName(const DstDict* d, const char* name);
uint32_t DstLink(const DstDict* d, uint32_t file, uint32_t n);  // link index
uint32_t DstLinkByName(const DstDict* d, const char* name);
// The names of records (empty for none).
enum DstKind { kDstFileKind = 1, kDstSubrecKind = 2, kDstFieldKind = 3, kDstKeyKind = 4, kDstLinkKind = 5 };
std::string DstName(const DstDict* d, DstKind kind, uint32_t index);

// The numbers of a record of kind at index: its file's number and its
// numbers within it (subrecord and field for a field; the key or link).
struct DstNumbers {
  uint16_t file = 0, subrec = 0, field = 0, key = 0, link = 0;
};
int DstNumbersOf(const DstDict* d, DstKind kind, uint32_t index, DstNumbers* out);
// The encoded width of the n-th field of key index (structfmt.h), -1 none.
int DstKeyFieldWidth(const DstDict* d, uint32_t key, uint32_t n);

// A name, or "FILE.NAME" for a name within a file: result 1 file, 2
// subrecord, 4 key, 5 link, or with flags bit 0 also 3 field (with its
// type); 0 unknown. The index in *index.
inline constexpr int kDstResolveFields = 1;
int DstResolve(const DstDict* d, const char* text, int flags, uint32_t* index, uint8_t* type);

// ---- the record block ----
// One buffer with every file's record at the stored offsets: text (type 1)
// and long text (6) as a u16 length and the bytes, the other types as a
// record stores them (numbers little-endian, decimals in the record form).

uint8_t* DstFieldPtr(DstDict* d, uint32_t field);
const uint8_t* DstFieldPtr(const DstDict* d, uint32_t field);
// Text of a text or long-text field; a set cuts at the field's room.
std::string DstGetText(const DstDict* d, uint32_t field);
void DstSetText(DstDict* d, uint32_t field, const std::string& text);
// The presence of subrecord index: 1 present.
int DstSubrecPresent(const DstDict* d, uint32_t sub);
// The flag of a subrecord whose presence is by flag (selector 0xFFFF).
void DstSubrecSetFlag(DstDict* d, uint32_t sub, int on);

// Zeroes file's field areas and its presence flags.
void DstRecClear(DstDict* d, uint32_t file);
// Copies file's record of from into file to of d: raw (the shorter span),
// or field by field per subrecord by position (same types only).
void DstRecCopy(DstDict* d, uint32_t to, const DstDict* from, uint32_t fromFile, int byField);
// 1 when the two fields (of d and e) hold equal values by type.
int DstFieldEqual(const DstDict* d, uint32_t f, const DstDict* e, uint32_t g);
// 1 when every field of file of d equals its counterpart by position in e.
int DstRecEqual(const DstDict* d, uint32_t file, const DstDict* e, uint32_t eFile);
// The fields' stored size over present subrecords (text length + 1, long
// text length + 2, decimal its packed size, others their size).
uint32_t DstRecSize(const DstDict* d, uint32_t file);
// The start and span of file's record in the record block.
void DstRecSpan(const DstDict* d, uint32_t file, uint32_t* start, uint32_t* span);

// Bytes 24 to 26 of every file record from system file 27 (layout 14: the
// key u16 BE group, u16 BE file number, two 0 bytes; the first three value
// bytes) for group; allFF sets them to 0xFF instead. The result of the
// reads (0, or the first error); without file 27 nothing changes.
int DstFileValues(DstDict* d, uint16_t group, int allFF);
// The three bytes of file index.
const uint8_t* DstFileValueBytes(const DstDict* d, uint32_t file);

// ---- keys ----
// Flags of DstKeyBuild.
inline constexpr int kDstKeyLowest = 1, kDstKeyHighest = 2, kDstKeyLink = 0x1000;
// DstKeyField: the text comes NUL-terminated from the field's slot.
inline constexpr int kDstKeyNulText = 0x40000;

// The key text normalisation without the character table (the built-in
// expansion only) into out (250 bytes); its length.
size_t DstKeyText(const uint8_t* text, size_t n, int level, uint8_t* out);
// Encodes field as key-field reference kf (a record of the key-field
// table) asks, from the record block, into out (256 bytes); its size.
size_t DstKeyField(const DstDict* d, uint32_t kf, int flags, uint8_t* out);
// Builds a key entry of key index (or link index with kDstKeyLink) at
// ReqData of d's session: lowest, highest or from the record block, with
// recordId (as stored) after the fields of a key. Its size.
size_t DstKeyBuild(DstDict* d, uint32_t keyOrLink, int flags, const uint8_t* recordId);
// The same with the first n fields only and no id.
size_t DstKeyBuildPart(DstDict* d, uint32_t key, uint32_t n);
// Decodes the fields of the key entry (head and key) into the record
// block: 0, or kDstErrRecord for an entry that ends inside a field.
int DstKeyDecode(DstDict* d, uint32_t key, const uint8_t* entry);

// ---- records ----

// Packs file's record into the assembly buffer: its length, kDstErrRecord
// when it overflows, kDstErrNoSubrec when no subrecord is present.
int DstRecPack(DstDict* d, uint32_t file);
const uint8_t* DstAssembly(const DstDict* d);
// Unpacks len bytes of record data into file's record: 0 or kDstErrRecord.
int DstRecUnpack(DstDict* d, uint32_t file, const uint8_t* data, uint32_t len);
// Appends one received part entry (the id of part 0, part number part) to
// the assembly (part 0 starts it), unscrambled for a file with flag 0x01:
// the more flag, or kDstErrRecord.
int DstRecPartAppend(DstDict* d, uint32_t file, const uint8_t* entry, uint32_t part);
uint32_t DstAssemblyLength(const DstDict* d);

// The record-lock type of bits 3-5 of a mode word.
uint16_t DstLockType(uint32_t mode);

// Read modes of DstRecRead.
inline constexpr int kDstReadFirst = 1, kDstReadLast = 2, kDstReadPrev = 3, kDstReadNext = 4,
                     kDstReadRatio = 5, kDstReadKey = 6;
// DstRecRead flags.
inline constexpr uint32_t kDstReadKeyOnly = 0x01;   // the key entry, not the record
inline constexpr uint32_t kDstReadSet = 0x02;       // value2 is a result set's root
inline constexpr uint32_t kDstReadList = 0x04;      // value2 is a condition list id
inline constexpr uint32_t kDstDirect = 0x08;        // the direct publish of a change

// Record operations through d's session. Each result is the request
// interface's (reqif.h), kDstErrArg for an unknown file, key or link, or
// kDstErrRecord for a record that does not pack or unpack. A request the
// server aborted (10) is repeated unless the session is in a transaction.
// The current record id of a file is d's (DstRecId).

// Reads file's record through key number keyNo (0: by the current id)
// in mode, with the lock of bits 3-5 of lockMode, step times.
int DstRecRead(DstDict* d, uint32_t file, uint32_t keyNo, int mode, uint32_t lockMode,
               int16_t step, uint32_t flags = 0, int32_t value2 = 0, uint32_t position = 0,
               uint32_t total = 0);
// Reads the target record of link number linkNo of file from its current
// record (the first one the link reaches).
int DstRecReadLink(DstDict* d, uint32_t file, uint32_t linkNo, uint32_t lockMode);
// Counts the records link linkNo of file reaches from its current record.
int DstLinkCount(DstDict* d, uint32_t file, uint32_t linkNo, int32_t* count);
int DstRecInsert(DstDict* d, uint32_t file, uint32_t flags, uint32_t lockMode);
int DstRecUpdate(DstDict* d, uint32_t file, uint32_t flags, uint32_t lockMode);
int DstRecDelete(DstDict* d, uint32_t file, uint32_t flags);
int DstFileClear(DstDict* d, uint32_t file);
int DstFileRecCount(DstDict* d, uint32_t file, int32_t* count);
// The session's condition list listId for key keyNo of file, and a
// condition on its field n (from 1) with the value from the record block.
int DstFilterCreate(DstDict* d, uint32_t file, uint32_t keyNo, uint32_t listId);
int DstFilterAdd(DstDict* d, uint32_t file, uint32_t keyNo, uint32_t n, uint8_t op, uint8_t comb,
                 uint32_t listId);

// The current record id (value as the request interface gives it).
uint32_t DstRecId(const DstDict* d);
void DstSetRecId(DstDict* d, uint32_t id);
