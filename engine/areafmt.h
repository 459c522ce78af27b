// areafmt.h - the stored forms of a data area: the 132-byte area header at
// the start of area file 1, and the 22-byte header of every segment.
// Owns: SrvAreaHeader and SegHeader, their byte order, the header CRC and
// the protected field's scrambling, the checks an open makes of a header,
// and the image of a free segment. Pure functions on caller memory: safe
// from any thread. Opening and writing an area is areafile.h.
//
// Byte order. The area header is big-endian on disk and host order in
// memory (SegSwapAreaHeader turns one into the other in place); segments
// are little-endian on disk as in memory, so a segment header is read with
// a plain copy.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kSegSize = 2048;          // bytes of a segment
inline constexpr uint32_t kSegHeaderSize = 22;      // SegHeader, then the data part
inline constexpr uint32_t kSegDataMax = 2025;       // used bytes of a tree node at most
inline constexpr uint32_t kAreaHeaderSize = 132;
inline constexpr uint32_t kAreaLastFile = 0x7FFFFFFFu;   // end value of the last area file
inline constexpr int kAreaMaxFiles = 8;

// Segment types.
inline constexpr uint16_t kSegTypeRootLeaf = 0;
inline constexpr uint16_t kSegTypeLeaf = 1;
inline constexpr uint16_t kSegTypeInner = 2;
inline constexpr uint16_t kSegTypeInnerRoot = 3;
inline constexpr uint16_t kSegTypeBlob = 250;
inline constexpr uint16_t kSegTypeFreeTable = 254;
inline constexpr uint16_t kSegTypeFree = 255;

// The header of every segment (little-endian on disk and in memory).
#pragma pack(push, 2)
struct SegHeader {
  uint32_t updateCount;   // +1 for every new image written into the cache
  uint32_t left;          // left sibling, 0 = none
  uint32_t right;         // right sibling, 0 = none
  uint32_t firstChild;    // inner tree nodes
  uint16_t used;          // used bytes of the data part
  uint16_t type;          // kSegType*
  uint16_t tree;          // file number, or a temporary tree number >= 65400
};
#pragma pack(pop)
static_assert(sizeof(SegHeader) == kSegHeaderSize);

// Header byte 14 and the format letters.
inline constexpr uint8_t kAreaMark = '7';
inline constexpr uint8_t kAreaStateClosed = '(';
inline constexpr uint8_t kAreaStateOpen = '2';
inline constexpr uint8_t kAreaOpenOffset = 50;   // byte 14 = code + 50 while open

// Flag word (offset 24).
inline constexpr uint32_t kAreaKindMask = 0x0000000F;
inline constexpr uint32_t kAreaKindRefused = 1;     // refused at open (51)
inline constexpr uint32_t kAreaFlagOpen = 0x10;
inline constexpr uint32_t kAreaFlagStamp = 0x20;    // memory only: stamp header writes
inline constexpr uint32_t kAreaFlagMemory = 0x40;   // memory only
inline constexpr uint32_t kAreaFlagLocked = 0x100;
inline constexpr uint32_t kAreaFlagNoRecover = 0x200;
inline constexpr uint32_t kAreaFlagSyncOff = 0x400;

// The area header, host order in memory. On disk every multi-byte field is
// big-endian; the CRC covers the host-order image with the CRC field zero.
#pragma pack(push, 4)
struct SrvAreaHeader {
  uint32_t size;          // 0: highest segment number held by the files
  uint32_t freeCount;     // 4: free segments as of the stored free table, 0 = none
  uint32_t freeStart;     // 8: first segment of the stored free table, 0 = none
  uint8_t mark;           // 12: always '7'
  uint8_t format;         // 13: 'D', 'E' or 'F'
  uint8_t charset;        // 14: code while closed, code + 50 while open
  uint8_t reserved15;     // 15: carried unchanged
  uint64_t stamp;         // 16: file time of the last stamped write
  uint32_t flags;         // 24: kAreaFlag*, kind in bits 0-3
  uint16_t reserved28;    // 28: 0
  uint16_t lastUserId;    // 30: last user id handed out by the attach
  uint32_t ends[kAreaMaxFiles];   // 32: end segment of files 1-8, kAreaLastFile = last
  uint32_t crc;           // 64
  uint8_t prot[64];       // 68: protected field (stored form on disk)
};
#pragma pack(pop)
static_assert(sizeof(SrvAreaHeader) == kAreaHeaderSize);

// ---- byte order and CRC ----

// Converts the 132 bytes at p in place between big-endian and host order:
// u32 at 0, 4, 8, 24, 64 and 32-60, u64 at 16, u16 at 30. Its own inverse.
void SegSwapAreaHeader(void* p);

// CRC-32 of the host-order header with its CRC field taken as zero.
uint32_t AreaHeaderCrc(const SrvAreaHeader& h);

// The disk image of h: the CRC computed into h->crc, then the 132 bytes
// written to out in big-endian order. h->prot must already hold the stored
// form of the protected field.
void AreaHeaderSeal(SrvAreaHeader* h, uint8_t out[kAreaHeaderSize]);

// The host-order header of a disk image (no check: the open does not check
// the CRC, and a 'D' header has none).
void AreaHeaderUnseal(const uint8_t disk[kAreaHeaderSize], SrvAreaHeader* h);

// 1 when the CRC stored in a disk image matches its contents, else 0.
int AreaHeaderCrcOk(const uint8_t disk[kAreaHeaderSize]);

// ---- what the open checks ----

// 1 when code is an accepted character-set code, else 0.
int AreaCharsetAccepted(uint32_t code);

// Byte 14 without the open offset: the area's character-set code.
inline uint8_t AreaHeaderCharset(const SrvAreaHeader& h) {
  return h.charset > kAreaOpenOffset ? uint8_t(h.charset - kAreaOpenOffset) : h.charset;
}
// 1 when byte 14 says the area was left open.
inline int AreaHeaderLeftOpen(const SrvAreaHeader& h) { return h.charset > kAreaOpenOffset; }

// 0 when mark, format letter and character-set code are acceptable, else
// 51 (the open's result for a header it refuses). The kind is checked
// apart, before the lock flags.
int AreaHeaderCheckForm(const SrvAreaHeader& h);

// The in-memory upgrade of a 'D' header to 'E': stamp := now, flags := 0
// (0x10 when left open), reserved u16 := 0, CRC := 0, protected field
// zeros. Headers of other formats are left alone.
void AreaHeaderUpgradeD(SrvAreaHeader* h, uint64_t now);

// ---- the protected field ----

// The 16 key bytes of the protected field: the header words at offsets 4
// and 0 and the time stamp, little-endian.
void AreaHeaderProtKey(const SrvAreaHeader& h, uint8_t key[16]);

// Format 'F': turns the stored field of h (up to 64 Base64 characters) into
// its text in h->prot (NUL-padded). 1 done, 0 when the stored form does not
// decode: h->prot is then left as stored, so a caller can keep it unchanged.
// Other formats: the field is zeroed, 1.
int AreaHeaderDescramble(SrvAreaHeader* h);

// Format 'F': turns the text in h->prot into its stored form under the key
// of h's current words. 1 done, 0 when the text does not fit (the field is
// then zeroed). Other formats: zeroed, 1.
int AreaHeaderScramble(SrvAreaHeader* h);

// ---- segments ----

// Copies the segment header from / into the first 22 bytes of a segment.
SegHeader SegHeaderGet(const void* seg);
void SegHeaderPut(void* seg, const SegHeader& h);

// Fills seg (2048 bytes) with the image of a free segment: zeros, type 255.
void SegMakeFree(void* seg);
