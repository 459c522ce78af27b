// areafmt.cpp - byte order, CRC and protected field of the area header;
// segment header copies.
#include "engine/areafmt.h"

#include <cstring>
#include <initializer_list>

#include "foundation/byteorder.h"
#include "foundation/crc32.h"
#include "foundation/scrambler.h"

namespace {

constexpr int kProtMinLen = 40;   // scrambler block of the protected field

}  // namespace

// Works on raw bytes at fixed offsets, so it serves both a header struct and a disk buffer.
// Swapping twice restores the input, which lets sealing and unsealing share it. Bytes outside the
// listed words, such as the protected field, keep their order.
void SegSwapAreaHeader(void* p) {
  uint8_t* b = static_cast<uint8_t*>(p);
  for (int off : {0, 4, 8, 24, 64}) SysByteSwap4(b + off);
  // The word of index i lies at 32 + 4 * i, so index 2 is at byte 40.
  for (int i = 0; i < kAreaMaxFiles; ++i) SysByteSwap4(b + 32 + 4 * i);
  SysByteSwap8(b + 16);
  SysByteSwap2(b + 30);
}

// Computed over the host-order header with the crc field taken as 0, on a copy so that the
// caller's stored value survives for comparison.
uint32_t AreaHeaderCrc(const SrvAreaHeader& h) {
  SrvAreaHeader c = h;
  c.crc = 0;
  return SysCrc32(&c, sizeof c);
}

// The CRC must be taken before the swap. h stays in host order and keeps the new CRC; only out is
// in disk order. Scrambling has to come first, since the CRC covers the protected field too.
void AreaHeaderSeal(SrvAreaHeader* h, uint8_t out[kAreaHeaderSize]) {
  h->crc = AreaHeaderCrc(*h);
  std::memcpy(out, h, kAreaHeaderSize);
  SegSwapAreaHeader(out);
}

void AreaHeaderUnseal(const uint8_t disk[kAreaHeaderSize], SrvAreaHeader* h) {
  std::memcpy(h, disk, kAreaHeaderSize);
  SegSwapAreaHeader(h);
}

int AreaHeaderCrcOk(const uint8_t disk[kAreaHeaderSize]) {
  SrvAreaHeader h;
  AreaHeaderUnseal(disk, &h);
  return AreaHeaderCrc(h) == h.crc ? 1 : 0;
}

int AreaCharsetAccepted(uint32_t code) {
  switch (code) {
    case 1: case 11: case 12: case 13: case 18: case 19: case 26:
    case 35: case 36: case 39: case 40:
      return 1;
    default:
      return code >= 42 && code <= 49 ? 1 : 0;
  }
}

// Expects a header already in host order; 51 is the open result kAreaOpenBadHeader.
int AreaHeaderCheckForm(const SrvAreaHeader& h) {
  if (h.mark != kAreaMark) return 51;
  if (h.format != 'D' && h.format != 'E' && h.format != 'F') return 51;
  if (!AreaCharsetAccepted(AreaHeaderCharset(h))) return 51;
  return 0;
}

void AreaHeaderUpgradeD(SrvAreaHeader* h, uint64_t now) {
  if (h->format != 'D') return;
  h->format = 'E';
  h->stamp = now;
  h->flags = AreaHeaderLeftOpen(*h) ? kAreaFlagOpen : 0;
  h->reserved28 = 0;
  h->crc = 0;
  std::memset(h->prot, 0, sizeof h->prot);
}

// The key depends on the free count, size and stamp, so changing one of them after scrambling
// makes the field undecodable; scramble again after such a change.
void AreaHeaderProtKey(const SrvAreaHeader& h, uint8_t key[16]) {
  // The host is little-endian: the words go in as they lie in memory.
  std::memcpy(key, &h.freeCount, 4);
  std::memcpy(key + 4, &h.size, 4);
  std::memcpy(key + 8, &h.stamp, 8);
}

int AreaHeaderDescramble(SrvAreaHeader* h) {
  if (h->format != 'F') {
    std::memset(h->prot, 0, sizeof h->prot);
    return 1;
  }
  char b64[sizeof h->prot + 1];
  std::memcpy(b64, h->prot, sizeof h->prot);
  // Encoded text may fill the whole field and leave no terminator there, hence the extra byte.
  b64[sizeof h->prot] = 0;
  uint8_t key[16];
  AreaHeaderProtKey(*h, key);
  char text[sizeof h->prot] = {};
  // On failure the header's field still holds the encoded text.
  if (SysScrDecodeData(text, sizeof text, b64, key, sizeof key) != 1) return 0;
  std::memcpy(h->prot, text, sizeof h->prot);
  return 1;
}

// Replaces the plain text in place, so a caller that still needs it must pass a copy. A failed
// encoding returns 0 with the field zeroed.
int AreaHeaderScramble(SrvAreaHeader* h) {
  if (h->format != 'F') {
    std::memset(h->prot, 0, sizeof h->prot);
    return 1;
  }
  char text[sizeof h->prot + 1];
  std::memcpy(text, h->prot, sizeof h->prot);
  text[sizeof h->prot] = 0;
  uint8_t key[16];
  AreaHeaderProtKey(*h, key);
  char b64[sizeof h->prot + 1] = {};
  int n = SysScrEncodeData(b64, sizeof b64, text, kProtMinLen, key, sizeof key);
  std::memset(h->prot, 0, sizeof h->prot);
  if (n < 0) return 0;
  std::memcpy(h->prot, b64, size_t(n));
  return 1;
}

// Copying avoids any alignment demand on the segment buffer.
SegHeader SegHeaderGet(const void* seg) {
  SegHeader h;
  std::memcpy(&h, seg, sizeof h);
  return h;
}

void SegHeaderPut(void* seg, const SegHeader& h) { std::memcpy(seg, &h, sizeof h); }

// Clears the whole segment, so no old content stays behind the free mark.
void SegMakeFree(void* seg) {
  std::memset(seg, 0, kSegSize);
  SegHeader h{};
  h.type = kSegTypeFree;
  SegHeaderPut(seg, h);
}
