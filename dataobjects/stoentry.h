// stoentry.h - a bounded cursor over one tree entry as the stored objects
// lay it out: u8 key length, u16 little-endian length of key and data, two
// reserved bytes, then the key and the data.
// Owns: cStoEntry, the writer and reader of element keys, element data and
// content keys.
// Not here: sending the entry (the request block), what the fields mean
// (stoelem.h, stocontent.h, stobin.h).
//
// Invariants
// 1. Nothing is written or read outside [entry, entry + room), and a read
//    never passes the entry's own length: a damaged entry reads as short.
// 2. The first fault sticks: later calls do nothing, reads give zeros, and
//    ok() stays false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class cStoEntry {
 public:
  static constexpr size_t kHead = 5;

  // A cursor on the entry at p with room bytes from its start; the cursor
  // stands at the first key byte. For reading, the end is the entry's own
  // length (cut to room).
  cStoEntry(uint8_t* p, size_t room) : p_(p), room_(room) { Reset(); }
  cStoEntry(const uint8_t* p, size_t room) : p_(const_cast<uint8_t*>(p)), room_(room) { Reset(); }

  void Reset() {
    pos_ = kHead;
    ok_ = room_ >= kHead;
    end_ = room_;
  }
  // Reading: the end becomes the entry's own end.
  void BeginRead() {
    Reset();
    if (!ok_) return;
    const size_t body = size_t(p_[1]) | size_t(p_[2]) << 8;
    end_ = kHead + body < room_ ? kHead + body : room_;
    keyEnd_ = kHead + p_[0];
  }
  // Writing: the key ends here (key length byte), the entry ends here.
  void EndKey() {
    if (ok_) {
      if (pos_ - kHead > 255) ok_ = false;
      else p_[0] = uint8_t(pos_ - kHead);
    }
    keyEnd_ = pos_;
  }
  void EndEntry() {
    if (!ok_) return;
    const size_t n = pos_ - kHead;
    p_[1] = uint8_t(n);
    p_[2] = uint8_t(n >> 8);
    p_[3] = p_[4] = 0;
  }
  // Reading: skip to the data (after the key).
  void ToData() {
    if (ok_ && keyEnd_ <= end_) pos_ = keyEnd_;
    else ok_ = false;
  }

  void Put(const void* src, size_t n) {
    if (!ok_ || n > room_ - pos_) {
      ok_ = false;
      return;
    }
    if (n != 0) std::memcpy(p_ + pos_, src, n);
    pos_ += n;
  }
  void PutU8(uint8_t v) { Put(&v, 1); }
  void PutU16(uint16_t v) {
    const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    Put(b, 2);
  }
  void PutU32(uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    Put(b, 4);
  }
  void PutU32BE(uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    Put(b, 4);
  }
  void PutU64(uint64_t v) {
    PutU32(uint32_t(v));
    PutU32(uint32_t(v >> 32));
  }
  // The text (cut to max characters) and its terminator.
  void PutText(const char* s, size_t max) {
    size_t n = s == nullptr ? 0 : strnlen(s, max);
    Put(s, n);
    PutU8(0);
  }

  void Get(void* dst, size_t n) {
    if (!ok_ || n > end_ - pos_) {
      ok_ = false;
      if (n != 0) std::memset(dst, 0, n);
      return;
    }
    if (n != 0) std::memcpy(dst, p_ + pos_, n);
    pos_ += n;
  }
  uint8_t GetU8() {
    uint8_t v = 0;
    Get(&v, 1);
    return v;
  }
  uint16_t GetU16() {
    uint8_t b[2];
    Get(b, 2);
    return uint16_t(b[0] | b[1] << 8);
  }
  uint32_t GetU32() {
    uint8_t b[4];
    Get(b, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  uint32_t GetU32BE() {
    uint8_t b[4];
    Get(b, 4);
    return uint32_t(b[3]) | uint32_t(b[2]) << 8 | uint32_t(b[1]) << 16 | uint32_t(b[0]) << 24;
  }
  uint64_t GetU64() {
    const uint64_t lo = GetU32();
    return lo | uint64_t(GetU32()) << 32;
  }
  // A terminated text into field (size bytes, cut and terminated); the
  // cursor passes the whole text. A text without terminator is a fault.
  void GetText(char* field, size_t size) {
    if (size != 0) field[0] = 0;
    if (!ok_) return;
    const void* z = std::memchr(p_ + pos_, 0, end_ - pos_);
    if (z == nullptr) {
      ok_ = false;
      return;
    }
    const size_t n = size_t(static_cast<const uint8_t*>(z) - (p_ + pos_));
    if (size != 0) {
      const size_t c = n < size - 1 ? n : size - 1;
      std::memcpy(field, p_ + pos_, c);
      field[c] = 0;
    }
    pos_ += n + 1;
  }
  // Bytes of the entry left after the cursor.
  size_t Left() const { return ok_ && end_ > pos_ ? end_ - pos_ : 0; }
  bool AtEnd() const { return pos_ >= end_; }
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  const uint8_t* here() const { return p_ + pos_; }

 private:
  uint8_t* p_;
  size_t room_;
  size_t pos_ = kHead;
  size_t end_ = 0;
  size_t keyEnd_ = kHead;
  bool ok_ = true;
};
