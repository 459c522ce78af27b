// sysrec.h - the layouts of the system records: one table, built at service
// start and freed at stop, that packs an in-memory system record into its
// stored form (a leaf entry) and unpacks it again.
// Owns: the layout table (a process-wide array read without a lock once
// built), the field kinds and the key fix-ups.
// Not here: what the fields of each kind of record mean (their users).
//
// Invariants
// 1. Packing never writes past the entry's 2024 bytes of key, body and
//    head, and refuses a text longer than its maximum or an array longer
//    than its limit (0, the entry's content is then undefined).
// 2. Unpacking reads only the entry's body: a text without its 0 byte
//    there, a length or count that runs past it, or one beyond its limit
//    returns 0. It never writes past the record's layout size.
#pragma once

#include <cstddef>
#include <cstdint>

// The largest stored entry: key length byte, body length, two reserved
// bytes and the body. Unpacking zeroes the buffer from the body's end to here.
inline constexpr uint32_t kDstEntrySize = 2024;
inline constexpr uint32_t kDstEntryHead = 5;

// Field kinds.
inline constexpr uint8_t kDstKindSkip = 0;     // in memory only
inline constexpr uint8_t kDstKindRaw = 1;
inline constexpr uint8_t kDstKindU16 = 2;      // host order, stored big-endian
inline constexpr uint8_t kDstKindText = 3;     // NUL-terminated, stored with its 0 byte
inline constexpr uint8_t kDstKindArray = 4;    // u16 count + elements
inline constexpr uint8_t kDstKindStructs = 5;  // u16 count + per element its sub-fields
inline constexpr uint8_t kDstKindTexts = 6;    // n texts, each u16 length + bytes
inline constexpr uint8_t kDstKindU32 = 7;      // host order, stored big-endian

struct DstFieldDesc {
  uint16_t size;     // bytes in the in-memory record
  uint8_t kind;
  uint16_t maximum;  // text length, or element count
  uint16_t extra;    // element size (4), sub-field count (5), text count (6)
};

struct DstLayout {
  uint16_t number;      // layout number
  uint16_t file;        // the system file its records live in
  uint8_t keyFields;    // leading fields that form the key
  uint8_t fieldCount;
  const DstFieldDesc* fields;
  uint32_t recordSize;  // bytes of the in-memory record
};

// Builds all layouts (service start); 0, or -1 without memory. A second
// call keeps the table.
int DstSysRecInit();
// Frees them (service stop).
void DstSysRecFree();
// The layout with number, or null (unknown, or the table is not built).
const DstLayout* DstSysRecLayout(int layout);

// Applies the key fix-up to record, then writes its stored form into entry
// (kDstEntrySize bytes): 1, or 0 when a text exceeds its maximum, an array
// its limit, or the layout is unknown. whole 0: only the key fields (key
// length and key bytes set; body length = the key's): a search key.
int DstSysRecPack(int layout, void* record, uint8_t* entry, int whole);
// Zeroes entry from the end of its body up to kDstEntrySize, then fills
// record (the layout's record size, zeroed first) field by field: 1, or 0
// when a stored text or count exceeds its limit or runs past the body.
int DstSysRecUnpack(int layout, void* record, uint8_t* entry);
