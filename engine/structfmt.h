// structfmt.h - the stored form of the compiled data structure in system
// file 30, byte for byte: the entries a part is cut into, the header, the
// fixed-size tables and their record layouts, text heaps, item lists, heap
// references, alignment, the record-buffer layout, how table numbers map
// to table indexes, and the checks a stored structure must pass.
// Owns nothing at run time: constants and pure functions only. The engine's
// loader (structdict.h) reads this form; the schema dictionary and the
// editor's compile, built above the engine, include this same header, so
// writer and readers cannot drift apart.
// All multi-byte values of the stored form are big-endian, except in the
// subrecord forms (part 4), which are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---- entries of file 30 ----
// Key: u32 structure id (0), u16 part number, u16 piece number from 1.
// Data: u32 total length of the part, u8 1 when more pieces follow, then
// at most 2000 bytes of the part.

inline constexpr uint16_t kStructFile = 30;
inline constexpr uint32_t kStructKeySize = 8;
inline constexpr uint32_t kStructPieceHead = 5;      // total length, more flag
inline constexpr uint32_t kStructPieceMax = 2000;    // part bytes per piece
inline constexpr uint32_t kStructPiecesMax = 65535;  // the piece number is a u16
// An entry body (key + data) longer than this carries the header's serial.
inline constexpr uint32_t kStructSerialBody = 36;

// ---- parts ----

inline constexpr uint16_t kStructPartHeader = 0xFFFF;
inline constexpr uint16_t kStructPartFiles = 1;
inline constexpr uint16_t kStructPartSubrecs = 2;
inline constexpr uint16_t kStructPartFields = 3;
inline constexpr uint16_t kStructPartSubForms = 4;
inline constexpr uint16_t kStructPartForms = 7;
inline constexpr uint16_t kStructPartKeys = 10;
inline constexpr uint16_t kStructPartLinks = 11;
inline constexpr uint16_t kStructPartKeyFields = 12;
inline constexpr uint16_t kStructPartFieldNames = 13;
// Text heap n (from 1) is part 15 + n; item list n is part 1000 + n.
inline constexpr uint16_t StructHeapPart(uint16_t n) { return uint16_t(15 + n); }
inline constexpr uint16_t StructListPart(uint16_t n) { return uint16_t(1000 + n); }

// Heaps and item lists hold at most this many bytes. A text heap is closed
// when its next item would reach kStructHeapCut, and written with its used
// length + kStructHeapTail zero bytes; an item list when it holds more than
// kStructListCut bytes.
inline constexpr uint32_t kStructHeapMax = 32760;
inline constexpr uint32_t kStructHeapCut = 32731;
inline constexpr uint32_t kStructHeapTail = 30;
inline constexpr uint32_t kStructListCut = 3600;
// Alignment of heap data: texts (u16 length + characters) 2, byte strings 8,
// item-list data 4.
inline constexpr uint32_t kStructAlignText = 2;
inline constexpr uint32_t kStructAlignBytes = 8;
inline constexpr uint32_t kStructAlignList = 4;

// ---- record sizes ----

inline constexpr uint32_t kStructHeaderSize = 24;
inline constexpr uint32_t kStructHeaderMin = 20;   // up to the record size: older headers stop here
inline constexpr uint32_t kStructFileSize = 48;
inline constexpr uint32_t kStructSubrecSize = 28;
inline constexpr uint32_t kStructFieldSize = 8;
inline constexpr uint32_t kStructFieldNameSize = 8;
inline constexpr uint32_t kStructKeyRecSize = 16;
inline constexpr uint32_t kStructLinkSize = 16;
inline constexpr uint32_t kStructKeyFieldSize = 4;
inline constexpr uint32_t kStructSubFormSize = 24;
inline constexpr uint32_t kStructFormEntrySize = 48;
inline constexpr uint32_t kStructFormTextSize = 8;
inline constexpr uint32_t kStructFormSize = 56;
inline constexpr uint32_t kStructFormItemSize = 16;

// ---- numbering ----
// Tables are 1-based (entry 1 first). A "first" field holds the index just
// before its element's first record, so element n (from 1) is at index
// first + n. The compiler hands out first values from these bases, so the
// records below them are reserved: field records 1-2, key records 1-4, key
// and link field records 1-52; subrecords and links start at 0.
inline constexpr uint16_t kStructFieldBase = 2;
inline constexpr uint16_t kStructKeyBase = 4;
inline constexpr uint16_t kStructKeyFieldBase = 52;
inline constexpr uint16_t kStructSubrecBase = 0;
inline constexpr uint16_t kStructLinkBase = 0;
inline constexpr uint32_t StructIndex(uint16_t first, uint32_t n) { return uint32_t(first) + n; }

// ---- header (24 bytes) ----

inline constexpr uint32_t kStructHdrMemNeed = 0;     // u16, 64-byte units
inline constexpr uint32_t kStructHdrListNeed = 2;    // u16
inline constexpr uint32_t kStructHdrHeaps = 4;       // u16 number of text heap parts
inline constexpr uint32_t kStructHdrLists = 6;       // u16 number of item-list parts
inline constexpr uint32_t kStructHdrMaxSubForm = 10; // u16
inline constexpr uint32_t kStructHdrMaxForm = 12;    // u16
inline constexpr uint32_t kStructHdrRecordSize = 16; // u32 size of the record buffer
inline constexpr uint32_t kStructHdrSerial = 20;     // u32 compile time (s since 1970, UTC)

// ---- file (48 bytes) ----

inline constexpr uint32_t kStructFiNumber = 0;
inline constexpr uint32_t kStructFiRecordTree = 2;
inline constexpr uint32_t kStructFiSubCount = 4;
inline constexpr uint32_t kStructFiSubFirst = 6;
inline constexpr uint32_t kStructFiSubFormCount = 8;
inline constexpr uint32_t kStructFiSubFormFirst = 10;
inline constexpr uint32_t kStructFiFormCount = 12;
inline constexpr uint32_t kStructFiFormFirst = 14;
inline constexpr uint32_t kStructFiKeyCount = 16;
inline constexpr uint32_t kStructFiKeyFirst = 18;
inline constexpr uint32_t kStructFiLinkCount = 20;
inline constexpr uint32_t kStructFiLinkFirst = 22;
inline constexpr uint32_t kStructFiOptions = 27;     // u8
inline constexpr uint32_t kStructFiOwnStructure = 33;   // u8
inline constexpr uint32_t kStructFiBaseFile = 34;    // u16 index of the base file, 0 none
inline constexpr uint32_t kStructFiName = 36;        // heap reference
inline constexpr uint8_t kStructFileScrambled = 0x01;
inline constexpr uint8_t kStructFileIdsInOrder = 0x10;

// ---- subrecord (28 bytes) ----

inline constexpr uint32_t kStructSrFieldCount = 0;
inline constexpr uint32_t kStructSrFieldFirst = 2;
inline constexpr uint32_t kStructSrRefField = 4;     // field index of the selector field, 0 none
inline constexpr uint32_t kStructSrRefSub = 6;       // selector subrecord, 0 none
inline constexpr uint32_t kStructSrLow = 8;          // heap reference of byte string A
inline constexpr uint32_t kStructSrHigh = 12;        // heap reference of byte string B
inline constexpr uint32_t kStructSrName = 16;        // heap reference
inline constexpr uint32_t kStructSrByFlag = 26;      // u16 1: presence by flag
inline constexpr uint16_t kStructRefSubFlag = 0xFFFF;

// ---- field (8 bytes) ----

inline constexpr uint32_t kStructFdLength = 0;   // u8
inline constexpr uint32_t kStructFdType = 1;     // u8
inline constexpr uint32_t kStructFdOpt1 = 2;
inline constexpr uint32_t kStructFdOpt2 = 3;
inline constexpr uint32_t kStructFdOffset = 4;   // u32 offset in the record buffer
inline constexpr uint32_t kStructFnName = 4;     // field name record: heap reference

// Field types.
inline constexpr uint8_t kStructText = 1;
inline constexpr uint8_t kStructDate = 2;
inline constexpr uint8_t kStructByte = 3;
inline constexpr uint8_t kStructWord = 4;
inline constexpr uint8_t kStructDecimal = 5;
inline constexpr uint8_t kStructLongText = 6;
inline constexpr uint8_t kStructInt32 = 7;
inline constexpr uint8_t kStructInt64 = 8;
inline constexpr uint8_t kStructDouble = 9;
inline constexpr uint8_t kStructByte2 = 10;
inline constexpr uint8_t kStructTime = 11;
// A long text takes this much of a record buffer, whatever its length byte.
inline constexpr uint32_t kStructLongTextSize = 4098;

// ---- key (16), link (16), key or link field (4) ----

inline constexpr uint32_t kStructKyTree = 0;
inline constexpr uint32_t kStructKyFieldFirst = 2;
inline constexpr uint32_t kStructKyFieldCount = 4;   // u8
inline constexpr uint32_t kStructKyFlags = 5;        // u8
inline constexpr uint32_t kStructKyName = 8;
inline constexpr uint8_t kStructKeyUnique = 0x01;

inline constexpr uint32_t kStructLkTarget = 0;       // index of the target file
inline constexpr uint32_t kStructLkTargetKey = 2;    // key number in the target file
inline constexpr uint32_t kStructLkFieldFirst = 4;
inline constexpr uint32_t kStructLkFieldCount = 6;   // u8
inline constexpr uint32_t kStructLkOption = 7;       // u8
inline constexpr uint32_t kStructLkName = 8;

inline constexpr uint32_t kStructKfField = 0;        // u16 field index in part 3
inline constexpr uint32_t kStructKfMaxLen = 2;       // u8, 0 = none
inline constexpr uint32_t kStructKfFlags = 3;        // u8
inline constexpr uint8_t kStructKfLevelMask = 0x3E;  // bits 1-5: normalisation level
inline constexpr uint8_t kStructKfDescending = 0x40;
inline constexpr uint8_t kStructKfNoLinkLength = 0x80;

// ---- byte order ----

inline uint16_t StructGet16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t StructGet32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void StructPut16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void StructPut32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// ---- heap references ----
// u16 heap (or item list) number from 1, u16 offset in it; 0 = none.
struct StructHeapRef {
  uint16_t heap = 0;
  uint16_t offset = 0;
};
inline StructHeapRef StructGetRef(const uint8_t* p) { return {StructGet16(p), StructGet16(p + 2)}; }
inline void StructPutRef(uint8_t* p, StructHeapRef r) {
  StructPut16(p, r.heap);
  StructPut16(p + 2, r.offset);
}

// The entry key of a part's piece.
inline void StructEntryKey(uint8_t out[kStructKeySize], uint16_t part, uint16_t piece) {
  StructPut32(out, 0);
  StructPut16(out + 4, part);
  StructPut16(out + 6, piece);
}

// ---- the record buffer ----
// One buffer for the records of all files: each file's area starts at the
// next multiple of 8; within it each field, in subrecord and field order,
// at the next multiple of its alignment, taking its size.

// Alignment of a field of type in the record buffer: 4 for decimals and
// 32-bit, 8 for 64-bit and double, 1 for the two byte types, else 2.
uint32_t StructFieldAlign(uint8_t type);
// Bytes a field takes in a record buffer: its length, a long text 4098.
uint32_t StructFieldBytes(uint8_t type, uint8_t length);
inline constexpr uint32_t StructAlignUp(uint32_t pos, uint32_t to) {
  return (pos + to - 1) / to * to;
}
inline constexpr uint32_t kStructFileAlign = 8;

// The encoded width of a key field of type: 0 for the variable types
// (text, decimal, long text; they end in a 0 byte), 255 for a descending
// variable one (it ends in 0xFF), else the fixed width; 0 for an unknown type.
uint32_t StructKeyFieldWidth(uint8_t type, uint8_t flags);

// ---- checks ----
// What a stored structure must hold before anything indexes into it. Each
// result names its check; it is the code of "Data structure damaged (code
// %d)" (the loader's results 1 and 3 are in the same range).
inline constexpr int kStructOk = 0;
inline constexpr int kStructNoHeader = 1;       // no header entry
inline constexpr int kStructBadPieces = 2;      // a piece missing, or pieces that do not add up
inline constexpr int kStructNoMemory = 3;
inline constexpr int kStructBadHeader = 4;      // header shorter than 20 bytes
inline constexpr int kStructBadPartSize = 5;    // a table part is no whole number of records
inline constexpr int kStructBadFileRange = 6;   // a file's subrecords, keys or links leave their table
inline constexpr int kStructBadFieldRange = 7;  // a subrecord's fields leave the field table
inline constexpr int kStructBadKeyFieldRange = 8;   // a key's or link's fields leave part 12
inline constexpr int kStructBadFieldRef = 9;    // a key, link or selector field that is no field
inline constexpr int kStructBadFileRef = 10;    // a link target or base file that is no file
inline constexpr int kStructBadSubrecRef = 11;  // a selector subrecord that is no subrecord
inline constexpr int kStructBadHeapRef = 12;    // a name or value beyond the text heaps
inline constexpr int kStructBadFieldOffset = 13;   // a field beyond the record size
inline constexpr int kStructBadKeyRef = 14;     // a link's target key beyond the target's keys

// The stored parts a check reads (each the whole part, as stored).
struct StructStoredParts {
  std::string header, files, subrecs, fields, keys, links, keyFields;
};
// kStructOk, or the first check the parts fail.
int StructCheckStored(const StructStoredParts& p);
