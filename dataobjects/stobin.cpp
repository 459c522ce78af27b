// stobin.cpp - block records, the binary and text elements' data and
// stamps.
// Not here: moving block objects (stobinmove.cpp).
#include "dataobjects/stobin.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/crc32.h"
#include "foundation/systime.h"

// stocontent.cpp
void StoMixEncipher(SysCipher* c, uint8_t* p, uint32_t n);
void StoDecipherUnmix(SysCipher* c, uint8_t* p, uint32_t n);

namespace {

// Stores byte by byte, lowest first, so records come out the same on any host byte order: 2020
// (0x7E4) becomes E4 07 00 00.
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Clears the whole field first, so no characters of a longer old value stay behind the new one; a
// source longer than size - 1 is cut and a null source gives an empty text.
void CopyText(char* dst, size_t size, const char* src) {
  std::memset(dst, 0, size);
  if (src != nullptr) std::memcpy(dst, src, strnlen(src, size - 1));
}

}  // namespace

// Builds the record from the inside out: data, CRC of the plain data, encipherment, then the outer
// CRC. data must not lie inside rec, which is cleared before data is read. More than 2000 used
// bytes are cut to 2000.
void StoBlockEncode(uint8_t rec[kStoBlockRecord], uint32_t id, uint32_t n, const uint8_t* data,
                    uint32_t used, SysCipher* cipher) {
  std::memset(rec, 0, kStoBlockRecord);
  used = std::min(used, kStoBlockData);
  PutLe32(rec + 4, id);
  PutLe32(rec + 8, n);
  PutLe32(rec + 12, used);
  if (used != 0) std::memcpy(rec + 20, data, used);
  if (cipher != nullptr) {
    // Taken before enciphering and over all 2000 bytes, padding included, so that decoding with a
    // wrong password shows up as a mismatch.
    PutLe32(rec + 16, SysCrc32(rec + 20, kStoBlockData));
    StoMixEncipher(cipher, rec + 20, kStoBlockData);
  }
  // Has to come last: it covers the header and the enciphered bytes, so damage is found without
  // the password.
  PutLe32(rec, SysCrc32(rec + 4, kStoBlockRecord - 4));
}

int StoBlockDecode(uint8_t rec[kStoBlockRecord], uint32_t id, uint32_t n, SysCipher* cipher,
                   uint32_t* used) {
  if (Le32(rec) != SysCrc32(rec + 4, kStoBlockRecord - 4)) return kStoErrBlockCrc;
  // Bounds the used length too, since readers copy that many bytes out of a 2000-byte area.
  if (Le32(rec + 4) != id || Le32(rec + 8) != n || Le32(rec + 12) > kStoBlockData)
    return kStoErrBlockRead;
  const uint32_t dataCrc = Le32(rec + 16);
  if (cipher != nullptr) {
    StoDecipherUnmix(cipher, rec + 20, kStoBlockData);
    if (dataCrc != SysCrc32(rec + 20, kStoBlockData)) return kStoErrDataCrc;
  } else if (dataCrc != 0) {
    // A nonzero data CRC marks an enciphered block, so without a cipher the block is refused
    // instead of handed out unreadable.
    return kStoErrDataCrc;
  }
  *used = Le32(rec + 12);
  return 0;
}

// ---- binaries ----

void cDbaStoBin::PutData(cStoEntry& e) const {
  // The fields carry no tags; GetData must read the same ones in the same order and widths.
  e.PutU32(blockId);
  e.PutU64(size);
  e.PutU64(stored);
  e.PutU8(level);
  e.PutU64(createTime);
  e.PutU64(changeTime);
  e.PutText(createdBy, kStoUserMax);
  e.PutText(changedBy, kStoUserMax);
  e.PutText(text1, kStoNameMax);
  e.PutText(text2, kStoNameMax);
  e.PutText(comment, kStoCommentMax);
  e.PutU64(fileTime);
}

void cDbaStoBin::GetData(cStoEntry& e) {
  blockId = e.GetU32();
  size = e.GetU64();
  stored = e.GetU64();
  level = e.GetU8();
  createTime = e.GetU64();
  changeTime = e.GetU64();
  e.GetText(createdBy, sizeof createdBy);
  e.GetText(changedBy, sizeof changedBy);
  e.GetText(text1, sizeof text1);
  e.GetText(text2, sizeof text2);
  e.GetText(comment, sizeof comment);
  fileTime = e.GetU64();
}

void cDbaStoBin::GetStamp(bool creation, uint64_t* time, char user[24]) const {
  *time = creation ? createTime : changeTime;
  std::memcpy(user, creation ? createdBy : changedBy, 24);
}

void cDbaStoBin::GetInfo(DbaStoBinInfo* out) const {
  std::memset(out, 0, sizeof *out);
  out->flags = flags;
  std::memcpy(out->name, name, sizeof out->name);
  std::memcpy(out->comment, comment, sizeof out->comment);
  std::memcpy(out->text1, text1, sizeof out->text1);
  std::memcpy(out->text2, text2, sizeof out->text2);
  out->size = size;
  out->stored = stored;
  out->level = level;
  out->createTime = createTime;
  out->changeTime = changeTime;
  out->fileTime = fileTime;
  std::memcpy(out->createdBy, createdBy, 24);
  std::memcpy(out->changedBy, changedBy, 24);
}

void cDbaStoBin::SetInfo(const DbaStoBinInfo& in) {
  flags = in.flags;
  // The record's text fields may fill their full width without a terminator, so each one goes
  // through a zeroed buffer one byte longer.
  char n[sizeof in.name + 1] = {};
  std::memcpy(n, in.name, sizeof in.name);
  SetName(n);
  char c[sizeof in.comment + 1] = {};
  std::memcpy(c, in.comment, sizeof in.comment);
  CopyText(comment, sizeof comment, c);
  char t[65] = {};
  std::memcpy(t, in.text1, 64);
  CopyText(text1, sizeof text1, t);
  std::memcpy(t, in.text2, 64);
  CopyText(text2, sizeof text2, t);
  // The record carries no block object id, so size and stored describe contents this element does
  // not hold yet.
  blockId = 0;
  size = in.size;
  stored = in.stored;
  level = in.level;
  createTime = in.createTime;
  changeTime = in.changeTime;
  fileTime = in.fileTime;
  char u[25] = {};
  std::memcpy(u, in.createdBy, 24);
  CopyText(createdBy, sizeof createdBy, u);
  std::memcpy(u, in.changedBy, 24);
  CopyText(changedBy, sizeof changedBy, u);
}

// ---- texts ----

cDbaStoStr::cDbaStoStr(bool fixed) : fixed_(fixed) {
  if (fixed_) text_ = new (std::nothrow) char[kFixedSize]();
}
cDbaStoStr::cDbaStoStr(uint32_t c, const char* n, bool fixed) : cDbaStoElm(c, n), fixed_(fixed) {
  if (fixed_) text_ = new (std::nothrow) char[kFixedSize]();
}
cDbaStoStr::~cDbaStoStr() { delete[] text_; }

int cDbaStoStr::SetText(const char* text) {
  const size_t n = text == nullptr ? 0 : std::strlen(text);
  if (fixed_) {
    if (text_ == nullptr) return -12;
    length_ = uint32_t(std::min<size_t>(n, kFixedSize - 1));
    std::memcpy(text_, text == nullptr ? "" : text, length_);
    text_[length_] = 0;
    return 0;
  }
  char* t = new (std::nothrow) char[n + 1];
  if (t == nullptr) return -12;
  std::memcpy(t, text == nullptr ? "" : text, n);
  t[n] = 0;
  // Freed after the copy, so text may point into the old buffer, and a failed allocation above
  // leaves the old text intact.
  delete[] text_;
  text_ = t;
  length_ = uint32_t(n);
  return 0;
}

void cDbaStoStr::GetText(char* out, size_t size) const {
  if (size == 0) return;
  const size_t n = std::min<size_t>(length_, size - 1);
  std::memcpy(out, Text(), n);
  out[n] = 0;
}

void cDbaStoStr::PutData(cStoEntry& e) const {
  e.PutU32(length_);
  // An empty text takes the four length bytes alone; a text of three characters takes 4 + 3 + 1 =
  // 8. GetData leaves the closing zero unread, so nothing may follow it in the entry.
  if (length_ != 0) {
    e.Put(text_, length_);
    e.PutU8(0);
  }
}

void cDbaStoStr::GetData(cStoEntry& e) {
  uint32_t n = e.GetU32();
  // The length must fit what the entry holds before anything is allocated.
  if (!e.ok() || n > e.Left()) n = 0;
  if (n == 0) {
    // A length that does not fit the entry also ends up here, so a damaged entry reads as an empty
    // text, not as an error.
    length_ = 0;
    if (text_ != nullptr) text_[0] = 0;
    return;
  }
  if (fixed_) {
    if (text_ == nullptr) return;
    length_ = std::min<uint32_t>(n, kFixedSize - 1);
    e.Get(text_, length_);
    text_[length_] = 0;
    return;
  }
  char* t = new (std::nothrow) char[n + 1];
  if (t == nullptr) return;
  e.Get(t, n);
  t[n] = 0;
  delete[] text_;
  text_ = t;
  length_ = n;
}
