// stocontent.cpp - the item stream of an object and its chunks: building,
// flushing, loading and checking chunks; items and typed values; export
// files; the element's data and stamps.
// Not here: the content file's entries, locks and levels (stocontentdb.cpp).
#include "dataobjects/stocontent.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/cipher.h"
#include "foundation/crc32.h"
#include "foundation/decimal.h"
#include "foundation/file.h"
#include "foundation/scrambler.h"

namespace {

// The one buffer in which a chunk is built or read has this size, so kStoChunkMax must not exceed
// it.
constexpr uint32_t kBufSize = 2048;

// Stored values go low byte first whatever the host: 0x1234 becomes 34 12. Going byte by byte also
// allows odd addresses, which item fields in a chunk often have.
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Mixing and the cipher of an export chunk or a block record's data: each
// byte but the last mixed with the one after it and its position, then
// each whole 8-byte block enciphered; the mirror image undoes it.
void Encipher(SysCipher* c, uint8_t* p, uint32_t n) {
  // Going up, each byte is mixed with a neighbour that is still plain, so Decipher has to go down.
  // With n = 20, bytes 0 to 18 are mixed, the blocks at 0 and 8 are enciphered, and the four bytes
  // from 16 on lie outside the cipher.
  for (uint32_t i = 0; i + 1 < n; ++i) p[i] = SysScrMixByte(p[i], p[i + 1], uint16_t(i));
  for (uint32_t i = 0; i + 8 <= n; i += 8) SysCipherBlock(c, p + i);
}
void Decipher(SysCipher* c, uint8_t* p, uint32_t n) {
  // The same call as in Encipher: the direction comes from the mode c was created with.
  for (uint32_t i = 0; i + 8 <= n; i += 8) SysCipherBlock(c, p + i);
  // p[i + 1] must be plain again before p[i] can be undone, hence downwards: n = 5 handles 3, 2,
  // 1, 0. The test for n < 2 keeps n - 1 from wrapping at 0.
  for (uint32_t i = n < 2 ? 0 : n - 1; i-- > 0;) p[i] = SysScrUnmixByte(p[i], p[i + 1], uint16_t(i));
}

}  // namespace

// Shared with the block records of binaries (stobin.cpp).
void StoMixEncipher(SysCipher* c, uint8_t* p, uint32_t n) { Encipher(c, p, n); }
void StoDecipherUnmix(SysCipher* c, uint8_t* p, uint32_t n) { Decipher(c, p, n); }
// The caller owns the cipher and frees it with SysCipherFree; null means it could not be created.
SysCipher* StoCipherFor(int mode, const char* password) {
  char key[65];
  SysCipherKeyText(key, password);
  return SysCipherCreate(mode, key);
}

const StoObjKind* StoObjKindOf(uint8_t code) {
  for (const StoObjKind& k : kStoObjKinds)
    if (k.code == code) return &k;
  return nullptr;
}

// End releases but does not flush: a writer destroyed without Close loses the chunk still in its
// buffer.
cDbaStoObj::~cDbaStoObj() { End(); }

// ---- element data ----

void cDbaStoObj::PutData(cStoEntry& e) const {
  // This order is the stored format. GetData reads the same fields in the same order, so a new
  // field may only go at the end, with a length check there.
  e.PutU32(attrA);
  e.PutU32(itemBytes);
  e.Put(&createDate, 4);
  e.Put(&createTime, 4);
  e.Put(&changeDate, 4);
  e.Put(&changeTime, 4);
  e.PutText(createdBy, kStoUserMax);
  e.PutText(changedBy, kStoUserMax);
  e.PutU32(storedBytes);
  e.PutU32(attrB);
  e.Put(attrC, 16);
}

// Reads what PutData wrote. The fields up to changedBy are taken as present; each later one is
// read only when enough bytes are left, otherwise it gets a substitute: itemBytes for storedBytes,
// zero for the attributes.
void cDbaStoObj::GetData(cStoEntry& e) {
  attrA = e.GetU32();
  itemBytes = e.GetU32();
  e.Get(&createDate, 4);
  e.Get(&createTime, 4);
  e.Get(&changeDate, 4);
  e.Get(&changeTime, 4);
  e.GetText(createdBy, sizeof createdBy);
  e.GetText(changedBy, sizeof changedBy);
  // Older entries end here, or after the stored bytes.
  storedBytes = e.Left() >= 4 ? e.GetU32() : itemBytes;
  attrB = e.Left() >= 4 ? e.GetU32() : 0;
  std::memset(attrC, 0, sizeof attrC);
  if (e.Left() >= 16) e.Get(attrC, 16);
}

// Clearing first leaves zeros behind a short name and leaves the user empty for null. Stamp copies
// the whole array, so no rest of an earlier name may remain.
void cDbaStoObj::SetUser(const char* user) {
  std::memset(user_, 0, sizeof user_);
  if (user != nullptr) std::memcpy(user_, user, strnlen(user, kStoUserMax));
}

// The clock is read once and the creation stamp copied from the change stamp, so a new element
// carries two identical stamps.
void cDbaStoObj::Stamp(bool isNew) {
  SysTimeLocalDateClock(&changeDate, &changeTime, 1);
  std::memcpy(changedBy, user_, sizeof changedBy);
  if (isNew) {
    createDate = changeDate;
    createTime = changeTime;
    std::memcpy(createdBy, user_, sizeof createdBy);
  }
}

void cDbaStoObj::GetStamp(bool creation, SysDate* date, SysClock* time, char user[24]) const {
  *date = creation ? createDate : changeDate;
  *time = creation ? createTime : changeTime;
  std::memcpy(user, creation ? createdBy : changedBy, 24);
}

void cDbaStoObj::GetInfo(DbaStoObjInfo* out) const {
  // Cleared as a whole so that no byte of the caller's structure stays undefined, padding
  // included.
  std::memset(out, 0, sizeof *out);
  out->flags = flags;
  std::memcpy(out->name, name, sizeof out->name);
  out->attrA = attrA;
  out->itemBytes = itemBytes;
  out->storedBytes = storedBytes;
  out->attrB = attrB;
  out->createDate = createDate;
  out->createTime = createTime;
  std::memcpy(out->createdBy, createdBy, 24);
  out->changeDate = changeDate;
  out->changeTime = changeTime;
  std::memcpy(out->changedBy, changedBy, 24);
  std::memcpy(out->attrC, attrC, 16);
}

void cDbaStoObj::SetInfo(const DbaStoObjInfo& in, uint32_t formatVersion) {
  flags = in.flags;
  // The name in the structure may fill its field without a terminator; the extra zero byte
  // supplies one for SetName.
  char n[sizeof in.name + 1] = {};
  std::memcpy(n, in.name, sizeof in.name);
  SetName(n);
  attrA = in.attrA;
  itemBytes = in.itemBytes;
  storedBytes = in.storedBytes;
  attrB = in.attrB;
  createDate = in.createDate;
  createTime = in.createTime;
  std::memcpy(createdBy, in.createdBy, kStoUserMax);
  createdBy[kStoUserMax] = 0;
  changeDate = in.changeDate;
  changeTime = in.changeTime;
  std::memcpy(changedBy, in.changedBy, kStoUserMax);
  changedBy[kStoUserMax] = 0;
  std::memcpy(attrC, in.attrC, 16);
  version = formatVersion;
}

void cDbaStoObj::SetAttributeC(const uint8_t* c16) {
  if (c16 == nullptr) std::memset(attrC, 0, sizeof attrC);
  else std::memcpy(attrC, c16, sizeof attrC);
}

// ---- states ----

int cDbaStoObj::Begin(int target, uint32_t formatVersion) {
  // Sets up the buffer and the position but leaves state_ closed. The opening method sets kWriting
  // or kReading once its target is usable, and must call End when it fails before that.
  if (state_ != kClosed) return kStoErrState;
  buf_ = new (std::nothrow) uint8_t[kBufSize];
  if (buf_ == nullptr) return kStoErrBuffer;
  std::memset(buf_, 0, kBufSize);
  target_ = target;
  version = formatVersion;
  error_ = 0;
  item_ = kNoItem;
  level_ = 0;
  chunk_ = 0;
  pos_ = end_ = 0;
  slot_ = kStoNoSlot;
  return 0;
}

// Can be called in any state and repeatedly, since everything released is also reset. Only a file
// opened here from a path is closed; a handle passed in by the caller stays open.
void cDbaStoObj::End() {
  delete[] buf_;
  buf_ = nullptr;
  SysCipherFree(cipher_);
  cipher_ = nullptr;
  if (target_ == kTargetOwnFile && file_ != kSysNullHandle) SysFileClose(file_);
  file_ = kSysNullHandle;
  FreePieces();
  state_ = kClosed;
  item_ = kNoItem;
}

void cDbaStoObj::FreePieces() {
  pieces_.DeleteAll();
  delete outBuf_;
  outBuf_ = nullptr;
}

// ---- writing ----

void cDbaStoObj::StartChunk() {
  // Head of a chunk: checksum at 0 (filled in by FlushChunk), version at 4, a 16-bit slot at 8.
  // The slot holds the content type in chunk 0; in later chunks it holds how many data bytes of an
  // item begun earlier lie here, or kStoNoSlot.
  std::memset(buf_, 0, kStoChunkHead);
  PutLe32(buf_ + 4, version);
  PutLe16(buf_ + 8, chunk_ == 0 ? contentType_ : kStoNoSlot);
  pos_ = kStoChunkHead;
  if (chunk_ != 0 && item_ == kItemWrite) {   // the open item's end patches this slot
    patch_ = 8;
    count_ = 0;
  }
}

int cDbaStoObj::Put(const void* p, uint32_t n) {
  const uint8_t* s = static_cast<const uint8_t*>(p);
  while (n != 0) {
    // A full chunk stays in the buffer until another byte comes, so an item that ends exactly at
    // the chunk's end can still have its length patched there.
    if (pos_ == kStoChunkMax) FlushChunk();
    const uint32_t m = std::min(n, kStoChunkMax - pos_);
    std::memcpy(buf_ + pos_, s, m);
    pos_ += m;
    count_ += m;
    s += m;
    n -= m;
  }
  return error_;
}

// Stores the chunk in the buffer and starts the next one. A chunk with nothing behind its head is
// not stored and uses up no number.
int cDbaStoObj::FlushChunk() {
  const uint32_t n = pos_;
  if (n > kStoChunkHead) {
    // The checksum covers version, slot and data, and is taken before enciphering; LoadChunk
    // therefore checks it after deciphering.
    PutLe32(buf_, SysCrc32(buf_ + 4, n - 4));
    int r = 0;
    if (target_ != kTargetDb) {
      // Enciphering in place destroys the plain chunk, which is fine because StartChunk begins a
      // new one. The number and length written in front stay plain: the reader needs the length
      // before it can decipher.
      if (cipher_ != nullptr) Encipher(cipher_, buf_, n);
      uint8_t head[8];
      PutLe32(head, chunk_);
      PutLe32(head + 4, n);
      if (SysFileWrite(file_, head, 8) != 8 || SysFileWrite(file_, buf_, n) != int(n))
        r = kStoErrFileWrite;
      else
        storedBytes += n + 8;
    } else if (compressed_) {
      // Compressed content is collected in memory under its chunk numbers; storedBytes is not
      // changed here.
      auto* piece = new (std::nothrow) cDbaStoComprBlc;
      if (piece == nullptr) {
        r = kStoErrNoMemory;
      } else {
        piece->length = n;
        std::memcpy(piece->bytes, buf_, n);
        pieces_.Put(int(chunk_), piece);
      }
    } else {
      r = DbStore(chunk_, buf_, n);
      if (r == 0) storedBytes += kStoKeyLen + n;
    }
    if (r != 0) Fail(r);
    ++chunk_;
  }
  StartChunk();
  return error_;
}

// Starting an item while another is open makes it a child: the parent is closed and the level goes
// up, so a parent's own data must be written before its first child. Begin 1, begin 2, end, begin
// 3, end, end gives item 1 at level 0 and items 2 and 3 at level 1.
int cDbaStoObj::ItemBegin(uint32_t key, uint16_t type) {
  if (state_ != kWriting) return kStoErrState;
  if (item_ == kItemWrite) {
    CloseItemWrite();
    ++level_;
  }
  uint8_t h[9];
  PutLe32(h, key);
  PutLe16(h + 4, type);
  h[6] = level_;
  h[7] = h[8] = 0xFF;
  // The first byte goes alone so that a chunk that is already full is flushed before began is
  // taken; began is then the chunk in which the header really starts.
  Put(h, 1);
  const uint32_t began = chunk_;
  Put(h + 1, 6);
  const uint32_t field = pos_;   // where the length goes when it does not straddle
  Put(h + 7, 2);
  // A header that crossed into this chunk is measured by its slot.
  patch_ = chunk_ != began || field + 2 != pos_ ? 8 : field;
  count_ = 0;
  item_ = kItemWrite;
  lastKey_ = key;
  lastType_ = type;
  lastLevel_ = level_;
  return error_;
}

int cDbaStoObj::CloseItemWrite() {
  // Fills in the data bytes counted since the header or since the start of this chunk. The field
  // in an earlier, already stored chunk keeps its FF FF, which tells the reader to go on to that
  // chunk's end.
  PutLe16(buf_ + patch_, uint16_t(count_));
  item_ = kNoItem;
  return error_;
}

// ---- reading ----

int cDbaStoObj::LoadChunk(uint32_t n) {
  uint32_t len = 0;
  int r;
  if (target_ != kTargetDb) {
    r = LoadFileChunk(n);
    if (r != 0) return r;
    len = end_;
  } else if (compressed_) {
    auto* piece = static_cast<cDbaStoComprBlc*>(pieces_.Get(int(n)));
    if (piece == nullptr) return 1;
    len = piece->length;
    std::memcpy(buf_, piece->bytes, len);
  } else {
    r = DbLoad(n, buf_, &len);
    if (r != 0) return r;
  }
  // Checked before the checksum, because len - 4 would wrap for a shorter chunk.
  if (len < kStoChunkHead || len > kStoChunkMax) return kStoErrChunkCrc;
  if (Le32(buf_) != SysCrc32(buf_ + 4, len - 4)) return kStoErrChunkCrc;
  if (Le32(buf_ + 4) != version) return kStoErrVersion;
  // No item can continue into the first chunk, so its slot bytes are free for the content type.
  if (n == 0) {
    contentType_ = Le16(buf_ + 8);
    slot_ = kStoNoSlot;
  } else {
    slot_ = Le16(buf_ + 8);
  }
  chunk_ = n;
  pos_ = kStoChunkHead;
  end_ = len;
  return 0;
}

int cDbaStoObj::LoadFileChunk(uint32_t n) {
  // Remembers where the chunk's number and length begin, so that ItemRewind can return there.
  // Reading is sequential: the owner of a passed handle must not move its position between calls.
  fileAt_ = SysFileTell64(file_);
  uint8_t head[8];
  const int got = SysFileRead(file_, head, 8);
  if (got == 0) return 1;   // the end of the content
  if (got != 8 || Le32(head) != n) return kStoErrFileRead;
  const uint32_t len = Le32(head + 4);
  if (len < kStoChunkHead || len > kStoChunkMax) return kStoErrFileRead;
  if (SysFileRead(file_, buf_, len) != int(len)) return kStoErrFileRead;
  if (cipher_ != nullptr) Decipher(cipher_, buf_, len);
  end_ = len;
  return 0;
}

// Running out of chunks gives kStoErrItemRead without Fail, so a reader that loops to the last
// item does not turn the normal end into an error; damage does go to Fail.
int cDbaStoObj::GetHeaderByte(uint8_t* b) {
  if (pos_ == end_) {
    const int r = LoadChunk(chunk_ + 1);
    if (r != 0) {
      if (r < 0) Fail(r);
      return kStoErrItemRead;
    }
  }
  *b = buf_[pos_++];
  return 0;
}

// A header is 9 bytes: key 4, type 2, level 1, length 2. It may be split between chunks, hence the
// reading byte by byte.
int cDbaStoObj::ReadHeader(uint32_t* key, uint16_t* type, uint8_t* level) {
  uint8_t h[9];
  if (GetHeaderByte(h) != 0) return kStoErrItemRead;
  const uint32_t began = chunk_;
  for (int i = 1; i < 9; ++i)
    if (GetHeaderByte(h + i) != 0) return kStoErrItemRead;
  *key = Le32(h);
  *type = Le16(h + 4);
  *level = h[6];
  uint16_t len = Le16(h + 7);
  // With 3 header bytes in the old chunk and 6 in this one, the writer put the data count into the
  // slot and left FF FF in the header, so the slot decides.
  if (chunk_ != began && slot_ != kStoNoSlot) len = slot_;
  toEnd_ = len == kStoNoSlot;
  left_ = toEnd_ ? 0 : len;
  read_ = 0;
  // The first data byte of the item, for ItemRewind.
  resume_ = {chunk_, pos_, left_, toEnd_, fileAt_};
  lastKey_ = *key;
  lastType_ = *type;
  lastLevel_ = *level;
  item_ = kItemRead;
  return 0;
}

// Up to want bytes of the open item at *at (null: skipped); *got the count.
int cDbaStoObj::DataByte(uint8_t** at, uint32_t want, uint32_t* got) {
  *got = 0;
  // Say 300 data bytes fit into the first chunk and 120 follow: the header has no length, so the
  // loop reads to the chunk's end, loads the next one, takes 120 from its slot and stops when
  // left_ is 0.
  while (*got < want) {
    if (!toEnd_ && left_ == 0) break;
    if (pos_ == end_) {
      if (!toEnd_) return Fail(kStoErrItemRead);   // the count runs past its chunk
      const int r = LoadChunk(chunk_ + 1);
      if (r == 1) {   // the content ends with the item
        left_ = 0;
        toEnd_ = false;
        break;
      }
      if (r != 0) {
        Fail(r);
        return kStoErrItemRead;
      }
      toEnd_ = slot_ == kStoNoSlot;
      left_ = toEnd_ ? 0 : slot_;
      continue;
    }
    uint32_t avail = end_ - pos_;
    if (!toEnd_) avail = std::min(avail, left_);
    const uint32_t m = std::min(avail, want - *got);
    if (*at != nullptr) {
      std::memcpy(*at, buf_ + pos_, m);
      *at += m;
    }
    pos_ += m;
    if (!toEnd_) left_ -= m;
    *got += m;
    read_ += m;
  }
  return 0;
}

// Reads to the item's end, through further chunks if need be, because the next header directly
// follows the last data byte. The item counts as closed even when this fails.
int cDbaStoObj::SkipRest() {
  uint8_t* none = nullptr;
  uint32_t got = 0;
  const int r = DataByte(&none, UINT32_MAX, &got);
  item_ = kNoItem;
  return r;
}

// Looks at the next item only; it does not search. As in ItemBegin, an item still open becomes the
// parent: its unread data is skipped and the level goes up.
int cDbaStoObj::ItemFind(uint32_t key, uint16_t* outType) {
  if (state_ != kReading) return kStoErrState;
  if (item_ == kItemRead) {
    if (SkipRest() != 0) return kStoErrItemRead;
    ++level_;
  }
  if (item_ == kItemPushed) {
    if (lastLevel_ != level_) return kStoErrLevel;
    item_ = kItemRead;
  } else {
    uint32_t k;
    uint16_t t;
    uint8_t l;
    if (ReadHeader(&k, &t, &l) != 0) return kStoErrItemRead;
    // A missing optional child is found out this way: asked for at level 1, the next item is at
    // level 0 and is kept. ItemEnd then lowers level_ to 0, and the next Item call gets it.
    if (l != level_) {   // kept for the reader of that level
      item_ = kItemPushed;
      return kStoErrLevel;
    }
  }
  if (outType != nullptr) *outType = lastType_;
  // An item with another key is used up, not kept; its type has already been handed out.
  if (lastKey_ != key) {
    SkipRest();
    return kStoErrKey;
  }
  return 0;
}

// One call for both directions, so the same routine can write and read an object. Reading hands
// out the stored type, which may differ from the one asked for.
int cDbaStoObj::Item(uint32_t key, uint16_t type, uint16_t* outType) {
  if (state_ == kWriting) {
    if (outType != nullptr) *outType = type;
    return ItemBegin(key, type);
  }
  return ItemFind(key, outType);
}

// Takes the next item whatever its key and level, and sets level_ to its level so that later Item
// and ItemEnd calls go on from there.
int cDbaStoObj::ItemNext(uint32_t* key, uint16_t* type, uint8_t* level) {
  if (state_ != kReading) return kStoErrState;
  if (item_ == kItemRead && SkipRest() != 0) return kStoErrItemRead;
  if (item_ == kItemPushed) {
    item_ = kItemRead;
  } else if (ReadHeader(&lastKey_, &lastType_, &lastLevel_) != 0) {
    return kStoErrItemRead;
  }
  *key = lastKey_;
  *type = lastType_;
  *level = lastLevel_;
  level_ = lastLevel_;
  return 0;
}

int cDbaStoObj::ItemSkip(uint32_t* key, uint16_t* type, uint8_t* level, uint32_t* length) {
  const int r = ItemNext(key, type, level);
  if (r != 0) return r;
  const uint32_t before = read_;
  if (SkipRest() != 0) return kStoErrItemRead;
  *length = read_ - before;
  return 0;
}

// Allowed only before any data was read, since whoever takes the item next expects to stand at its
// first data byte.
int cDbaStoObj::ItemPushBack() {
  if (state_ != kReading || item_ != kItemRead || read_ != 0) return kStoErrState;
  item_ = kItemPushed;
  return 0;
}

// The first call closes the open item; with none open, a call leaves the parent and lowers the
// level, which stops at 0. Each item that had children thus needs its own call after that of its
// last child.
int cDbaStoObj::ItemEnd() {
  if (state_ == kWriting) {
    if (item_ == kItemWrite) return CloseItemWrite();
  } else if (state_ == kReading) {
    if (item_ == kItemRead) return SkipRest() == 0 ? 0 : kStoErrItemRead;
  } else {
    return kStoErrState;
  }
  if (level_ > 0) --level_;
  return 0;
}

// Goes back to byte n of the open item's data by returning to the position behind its header and
// skipping n bytes. An n past the end stops at the end and still gives 0.
int cDbaStoObj::ItemRewind(uint32_t n) {
  if (state_ != kReading || item_ != kItemRead) return kStoErrState;
  if (resume_.chunk != chunk_) {
    // A file must be moved back to the chunk's number and length before LoadChunk can read it;
    // other content is loaded by chunk number.
    if (target_ != kTargetDb && SysFileSeek64(file_, resume_.fileAt) != resume_.fileAt)
      return Fail(kStoErrFileRead);
    const int r = LoadChunk(resume_.chunk);
    if (r != 0) return Fail(r < 0 ? r : kStoErrItemRead);
  }
  pos_ = resume_.pos;
  left_ = resume_.left;
  toEnd_ = resume_.toEnd;
  read_ = 0;
  uint8_t* none = nullptr;
  uint32_t got = 0;
  return DataByte(&none, n, &got);
}

// Gives the number of bytes written or read, or a negative code. A read past the item's end gives
// the smaller count and zeros in the rest of buf; a read without an open item clears buf as well.
int cDbaStoObj::ItemData(void* buf, uint32_t n) {
  if (state_ == kWriting) {
    if (item_ != kItemWrite) return kStoErrState;
    Put(buf, n);
    itemBytes += n;
    return error_ != 0 ? error_ : int(n);
  }
  if (state_ != kReading || item_ != kItemRead) {
    if (n != 0) std::memset(buf, 0, n);
    return kStoErrState;
  }
  uint8_t* at = static_cast<uint8_t*>(buf);
  uint32_t got = 0;
  const int r = DataByte(&at, n, &got);
  if (got < n) std::memset(static_cast<uint8_t*>(buf) + got, 0, n - got);
  return r != 0 ? r : int(got);
}

// A u16 length and that many bytes: writing n bytes of p; reading up to
// n bytes into p (*got the count), the rest of them skipped.
int cDbaStoObj::ItemCounted(void* p, uint32_t n, uint32_t* got) {
  uint8_t l[2];
  *got = 0;
  if (state_ == kWriting) {
    // The length has only 16 bits: of 70000 bytes, 65535 are written and reported in *got.
    n = std::min<uint32_t>(n, 0xFFFF);
    PutLe16(l, uint16_t(n));
    int r = ItemData(l, 2);
    if (r >= 0) r = ItemData(p, n);
    *got = n;
    return r < 0 ? r : 0;
  }
  int r = ItemData(l, 2);
  if (r < 0) return r;
  const uint32_t len = Le16(l);
  r = ItemData(p, std::min(len, n));
  if (r < 0) return r;
  *got = uint32_t(r);
  uint8_t* none = nullptr;
  uint32_t skipped = 0;
  // Stored 10 with room for 4: 4 are copied and 6 skipped here, so the next value in the item is
  // read from the right place.
  return DataByte(&none, len - *got, &skipped);
}

// Writing ignores size and needs a terminated text. Reading keeps one byte for the terminator and
// cuts a longer text; after a failure the text is empty.
int cDbaStoObj::ItemText(char* text, uint32_t size) {
  uint32_t got = 0;
  if (state_ == kWriting) return ItemCounted(text, uint32_t(strnlen(text, 0xFFFF)), &got);
  const int r = ItemCounted(text, size == 0 ? 0 : size - 1, &got);
  if (size != 0) text[got] = 0;
  return r;
}

// *len is passed by value as the limit before ItemCounted clears it through the same pointer.
int cDbaStoObj::ItemBytes(void* p, uint32_t* len) { return ItemCounted(p, *len, len); }

// The bytes go in the host's own order. An item too short for the value still gives 0, with the
// missing bytes zero.
int cDbaStoObj::ItemValue8(void* v) {
  const int r = ItemData(v, 8);
  return r < 0 ? r : 0;
}
int cDbaStoObj::ItemValue4(void* v) {
  const int r = ItemData(v, 4);
  return r < 0 ? r : 0;
}
int cDbaStoObj::ItemValue2(void* v) {
  const int r = ItemData(v, 2);
  return r < 0 ? r : 0;
}

int cDbaStoObj::ItemDecimal(DECIMAL* d) {
  uint8_t packed[kDecPackMax + 1] = {};
  if (state_ == kWriting) {
    // The record form is a length byte and that many bytes (null: 00).
    const int n = SysDecPack(d, packed, 0);
    const int r = ItemData(packed, uint32_t(n));
    return r < 0 ? r : 0;
  }
  int r = ItemData(packed, 1);
  if (r < 0) return r;
  // Keeps a damaged length byte from reading past the end of packed.
  const uint32_t n = std::min<uint32_t>(packed[0], kDecPackMax - 1);
  r = ItemData(packed + 1, n);
  if (r < 0) return r;
  SysDecUnpack(d, packed, n + 1, 0);
  return 0;
}

// ---- export files ----

int cDbaStoObj::OpenFileWrite(uint32_t formatVersion, uint16_t contentType, const char* path,
                              tSysHandle file, const char* password) {
  int r = Begin(path != nullptr ? kTargetOwnFile : kTargetFile, formatVersion);
  if (r != 0) return r;
  compressed_ = false;
  if (path != nullptr) {
    r = SysFileOpen(&file, path,
                    kSysFileRead | kSysFileWrite | kSysFileCreate | kSysFileTruncate |
                        kSysFileDenyRead | kSysFileDenyWrite | kSysFileSequential |
                        kSysFileNameAnsi);
    if (r < 0) {
      End();
      return r;
    }
  }
  // Set only after a successful open, so the End on the failure path above has no handle to close.
  file_ = file;
  uint8_t head[12];
  uint32_t headLen = 4;
  if (password != nullptr && password[0] != 0) {
    cipher_ = StoCipherFor(kSysCipherEncipher, password);
    if (cipher_ == nullptr) {
      End();
      return kStoErrNoMemory;
    }
    PutLe32(head, kStoExportCipher);
    // A known block is enciphered behind the mark, so that OpenFileRead can tell a wrong password
    // before it reads a chunk.
    std::memcpy(head + 4, kStoCheckBlock, 8);
    SysCipherBlock(cipher_, head + 4);
    headLen = 12;
  } else {
    PutLe32(head, kStoExportPlain);
  }
  if (SysFileWrite(file_, head, headLen) != int(headLen)) {
    End();
    return kStoErrFileWrite;
  }
  storedBytes = 0;
  itemBytes = 0;
  contentType_ = contentType;
  state_ = kWriting;
  // Comes last because the head of chunk 0 takes in version and contentType_.
  StartChunk();
  return 0;
}

int cDbaStoObj::OpenFileRead(uint32_t formatVersion, uint16_t* contentType, const char* path,
                             tSysHandle file, const char* password) {
  int r = Begin(path != nullptr ? kTargetOwnFile : kTargetFile, formatVersion);
  if (r != 0) return r;
  compressed_ = false;
  if (path != nullptr) {
    r = SysFileOpen(&file, path,
                    kSysFileRead | kSysFileDenyWrite | kSysFileSequential | kSysFileNameAnsi);
    if (r < 0) {
      End();
      return r;
    }
  }
  file_ = file;
  uint8_t head[4];
  // kStoErrPassword also stands for a file that is too short or begins with neither mark.
  r = SysFileRead(file_, head, 4) == 4 ? 0 : kStoErrPassword;
  if (r == 0 && Le32(head) == kStoExportCipher) {
    uint8_t check[8];
    if (password == nullptr || password[0] == 0) {
      r = kStoErrPassword;
    } else if ((cipher_ = StoCipherFor(kSysCipherDecipher, password)) == nullptr) {
      r = kStoErrNoMemory;
    } else if (SysFileRead(file_, check, 8) != 8) {
      r = kStoErrPassword;
    } else {
      SysCipherBlock(cipher_, check);
      if (std::memcmp(check, kStoCheckBlock, 4) != 0 ||
          std::memcmp(check + 4, kStoCheckBlock + 4, 4) != 0)
        r = kStoErrPassword;
    }
  } else if (r == 0 && Le32(head) != kStoExportPlain) {
    r = kStoErrPassword;
  }
  if (r == 0) {
    state_ = kReading;
    r = LoadChunk(0);
    // Content without a first chunk is an error here; the 1 that means a normal end later on must
    // not reach the caller.
    if (r == 1) r = kStoErrFileRead;
  }
  if (r != 0) {
    End();
    return r;
  }
  if (contentType != nullptr) *contentType = contentType_;
  return 0;
}

int cDbaStoObj::Close(bool release) {
  if (state_ == kClosed) return kStoErrState;
  if (state_ == kWriting) {
    // The item's length is patched into the buffer, so this has to come before the last flush.
    if (item_ == kItemWrite) CloseItemWrite();
    if (pos_ > kStoChunkHead) FlushChunk();
    if (target_ == kTargetDb) {
      const int r = CloseDbWrite(release);
      // The first failure is the one reported; a later one does not replace it.
      if (r != 0 && error_ == 0) error_ = r;
    }
  } else if (target_ == kTargetDb) {
    CloseDbRead(release);
  }
  const int r = error_;
  End();
  return r;
}
