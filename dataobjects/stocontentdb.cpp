// stocontentdb.cpp - an object's content in its content file: chunk and
// piece entries, compression into pieces, the element's lock and level
// from open to close, Compact, raw chunks.
// Not here: the item stream and its chunks (stocontent.cpp).
#include <algorithm>
#include <cstring>
#include <new>

#include "dataobjects/reqnet.h"
#include "dataobjects/stocontent.h"
#include "dataobjects/stodir.h"

namespace {

// The lock operation sits above the shift, which is 3 as the values below show, so this one is
// 0x20.
constexpr uint32_t kLockRelease = 4u << kStoLockShift;
constexpr uint32_t kLockChange = (1u << kStoLockShift) | kStoOpRefuseProtected;   // 0x208
constexpr uint32_t kLockHold = 6u << kStoLockShift;                               // 0x30

// The content key (id, version, number; big-endian) as a key entry.
void PutKey(DbaReqBlock* b, uint32_t id, uint32_t version, uint32_t n) {
  // The key is built in the request's own data buffer, so whatever an earlier call left there is
  // lost. Big-endian numbers make byte order equal numeric order: chunk 2 sorts before chunk 10.
  cStoEntry e(ReqNetData(b), kReqNetDataMax);
  e.PutU32BE(id);
  e.PutU32BE(version);
  e.PutU32BE(n);
  e.EndKey();
  e.EndEntry();
}

}  // namespace

// Any positive status counts as a missing entry and becomes 1, while negative errors pass through.
// *len is set only on success.
int cDbaStoObj::DbLoad(uint32_t n, uint8_t* out, uint32_t* len) {
  PutKey(req, id, version, n);
  const int r = ReqNetKeyRead(req, handle->contentFile[slot], 4);
  if (r < 0) return r;
  if (r != 0) return 1;
  cStoEntry e(ReqNetData(req), kReqNetDataMax);
  e.BeginRead();
  if (ReqNetData(req)[0] != kStoKeyLen) return kStoErrChunkCrc;
  e.ToData();
  const size_t m = e.Left();
  // The size is checked before the copy because out may have room for only 2004 bytes.
  if (m > kStoChunkMax) return kStoErrChunkCrc;
  e.Get(out, m);
  *len = uint32_t(m);
  return 0;
}

// The entry is built in the request buffer, so p must not point into it.
int cDbaStoObj::DbStore(uint32_t n, const uint8_t* p, uint32_t len) {
  cStoEntry e(ReqNetData(req), kReqNetDataMax);
  e.PutU32BE(id);
  e.PutU32BE(version);
  e.PutU32BE(n);
  e.EndKey();
  e.Put(p, len);
  e.EndEntry();
  if (!e.ok()) return kStoErrPieceWrite;
  return ReqNetKeyStore(req, handle->contentFile[slot], 4);
}

// Removes the tail that a longer earlier content left behind. With old entries 0 to 4 and a new
// content of 3, the call starts at 3, deletes 3 and 4 and stops at 5. This relies on numbers
// without gaps.
int cDbaStoObj::DbDeleteFrom(uint32_t n) {
  for (;; ++n) {
    PutKey(req, id, version, n);
    if (ReqNetKeyDelete(req, handle->contentFile[slot]) != 0) return 0;
  }
}

int cDbaStoObj::DbRewrite(uint16_t lockType) {
  if (Write(container) != 0) return -1;
  return ReqNetKeyReplace(req, handle->elmFile, lockType);
}

// ---- compression of the chunks into pieces, and back ----

int cDbaStoObj::ReadInput(uint8_t* b, uint32_t max) {
  for (;;) {
    if (decompressing_) {   // content pieces from the database
      // While decompressing, outBuf_ serves as the input buffer. It starts with length 0, so the
      // first call loads entry 0.
      if (inOff_ < outBuf_->length) {
        const uint32_t m = std::min(max, outBuf_->length - inOff_);
        std::memcpy(b, outBuf_->bytes + inOff_, m);
        inOff_ += m;
        return int(m);
      }
      uint32_t len = 0;
      const int r = DbLoad(inPiece_, outBuf_->bytes, &len);
      // inPiece_ stays on the missing number, so a repeated call reports the end again.
      if (r == 1) return 0;
      if (r != 0) return r;
      outBuf_->length = len;
      inOff_ = 0;
      ++inPiece_;
      continue;
    }
    auto* piece = static_cast<cDbaStoComprBlc*>(pieces_.Get(int(inPiece_)));
    if (piece == nullptr) return 0;
    // A used-up piece must lead on to the next one here, since returning 0 would end the stream
    // early.
    if (inOff_ >= piece->length) {
      ++inPiece_;
      inOff_ = 0;
      continue;
    }
    const uint32_t m = std::min(max, piece->length - inOff_);
    std::memcpy(b, piece->bytes + inOff_, m);
    inOff_ += m;
    return int(m);
  }
}

// Output side of both directions. It consumes all of count or returns an error, and a partly
// filled piece is continued by the next call.
int cDbaStoObj::WriteOutput(const uint8_t* bytes, uint32_t count, int final) {
  uint32_t done = 0;
  if (decompressing_) {   // the chunks again, 2004 bytes each
    while (done < count) {
      auto* piece = static_cast<cDbaStoComprBlc*>(pieces_.Get(int(outPiece_)));
      if (piece == nullptr) {
        piece = new (std::nothrow) cDbaStoComprBlc;
        if (piece == nullptr) return kStoErrNoMemory;
        pieces_.Put(int(outPiece_), piece);
      }
      const uint32_t m = std::min(count - done, kStoChunkMax - piece->length);
      std::memcpy(piece->bytes + piece->length, bytes + done, m);
      piece->length += m;
      done += m;
      // The counter moves only when a piece is full, and the next piece is created only when more
      // bytes arrive. 3000 bytes give pieces of 2004 and 996; exactly 2004 bytes leave no empty
      // second piece.
      if (piece->length == kStoChunkMax) ++outPiece_;
    }
    return int(done);
  }
  while (done < count) {
    const uint32_t m = std::min(count - done, kStoChunkMax - outBuf_->length);
    std::memcpy(outBuf_->bytes + outBuf_->length, bytes + done, m);
    outBuf_->length += m;
    done += m;
    if (outBuf_->length == kStoChunkMax) {
      if (DbStore(outPiece_, outBuf_->bytes, kStoChunkMax) != 0) return kStoErrPieceWrite;
      // The key counts as stored too: 3000 compressed bytes add 2016 and then 12 + 996 = 1008,
      // together 3024.
      storedBytes += kStoKeyLen + kStoChunkMax;
      ++outPiece_;
      outBuf_->length = 0;
    }
  }
  // Only the final call may store a short piece. Afterwards outPiece_ is the number of pieces
  // stored, which StoreCompressed uses to trim the rest.
  if (final && outBuf_->length != 0) {
    if (DbStore(outPiece_, outBuf_->bytes, outBuf_->length) != 0) return kStoErrPieceWrite;
    storedBytes += kStoKeyLen + outBuf_->length;
    ++outPiece_;
    outBuf_->length = 0;
  }
  return int(done);
}

// Unpacks the whole content into pieces_ before OpenRead asks for chunk 0.
int cDbaStoObj::LoadCompressed() {
  outBuf_ = new (std::nothrow) cDbaStoComprBlc;
  if (outBuf_ == nullptr) return kStoErrNoMemory;
  inPiece_ = inOff_ = outPiece_ = 0;
  decompressing_ = true;
  const int r = Decompress();
  decompressing_ = false;
  return r;
}

// Needs the plain chunks in pieces_ and an open transaction, because it writes under the same keys
// that uncompressed chunks use. If 10 chunks shrink to 4 pieces, entries 0 to 3 hold the pieces
// and 4 to 9 are deleted.
int cDbaStoObj::StoreCompressed() {
  if (outBuf_ == nullptr) outBuf_ = new (std::nothrow) cDbaStoComprBlc;
  if (outBuf_ == nullptr) return kStoErrNoMemory;
  outBuf_->length = 0;
  inPiece_ = inOff_ = outPiece_ = 0;
  storedBytes = 0;
  decompressing_ = false;
  const int r = Compress(4);
  if (r != 0) return r;
  return DbDeleteFrom(outPiece_);
}

// ---- open and close in the database ----

int cDbaStoObj::ProbeContent(uint32_t formatVersion, int s) {
  if (state_ != kClosed) return kStoErrState;
  slot = s;
  PutKey(req, id, formatVersion, 0);
  return ReqNetKeyRead(req, handle->contentFile[slot], 4);
}

int cDbaStoObj::OpenRead(uint32_t formatVersion, uint16_t* contentType, int s) {
  if (state_ != kClosed) return kStoErrState;
  if (s < 0 || s > 15 || handle == nullptr || handle->contentFile[s] == 0) return kStoErrState;
  int r = StoElmLock(this, kLockHold, nullptr);
  if (r != 0) return r;
  r = Begin(kTargetDb, formatVersion);
  if (r == 0) {
    slot = s;
    compressed_ = (flags & kStoFlagCompressed) != 0;
    state_ = kReading;
    if (compressed_) r = LoadCompressed();
    if (r == 0) r = LoadChunk(0);
    if (r == 1) r = kStoNone;   // no content
  }
  // A failed open gives the lock back; a successful one keeps it until the close.
  if (r != 0) {
    End();
    StoElmLock(this, kLockRelease, nullptr);
    return r;
  }
  if (contentType != nullptr) *contentType = contentType_;
  return 0;
}

int cDbaStoObj::OpenWrite(uint32_t formatVersion, uint16_t contentType, int s, bool compressed) {
  if (state_ != kClosed) return kStoErrState;
  if (s < 0 || s > 15 || handle == nullptr || handle->contentFile[s] == 0) return kStoErrState;
  int r = StoElmLock(this, kLockChange, nullptr);
  if (r != 0) return r;
  r = Begin(kTargetDb, formatVersion);
  if (r == 0) {
    // The transaction starts after the lock and the buffer are held, so a failure here has no
    // level to end.
    r = ReqNetTransBegin(req);
    if (r != 0) End();
  }
  if (r != 0) {
    StoElmLock(this, kLockRelease, nullptr);
    return r;
  }
  slot = s;
  compressed_ = compressed;
  // The flag changes only in memory here; it reaches the stored element with the rewrite in
  // CloseDbWrite.
  StoElmSetFlagsLocal(this, kStoFlagCompressed, compressed);
  itemBytes = storedBytes = 0;
  contentType_ = contentType;
  state_ = kWriting;
  StartChunk();
  return 0;
}

int cDbaStoObj::CloseDbWrite(bool release) {
  int r = 0;
  if (error_ == 0) {
    // chunk_ is one past the last stored chunk here, so 0 means nothing was written. That counts
    // as a failure, and the rollback keeps the old content.
    if (chunk_ == 0) r = kStoErrEmpty;
    else if (compressed_) r = StoreCompressed();
    else r = DbDeleteFrom(chunk_);
  }
  if (r == 0 && error_ == 0) {
    char user[kStoUserMax + 1];
    StoUserText(req, user);
    // The user must be set before Stamp, which takes its text from there.
    SetUser(user);
    Stamp(false);
    r = DbRewrite(release ? 0 : 4);
  }
  const bool failed = r != 0 || error_ != 0;
  // A write that kept an error leaves the object as it was.
  ReqNetTransEnd(req, failed);
  // A successful rewrite was already given lock type 0 on release, so only a failure needs this
  // call. An earlier error stays in error_ and is not part of the result.
  if (failed && release) StoElmLock(this, kLockRelease, nullptr);
  return r;
}

void cDbaStoObj::CloseDbRead(bool release) {
  FreePieces();
  if (release) StoElmLock(this, kLockRelease, nullptr);
}

// ---- compaction, deletion, raw chunks ----

int cDbaStoObj::Compact() {
  if (state_ != kClosed || (flags & kStoFlagCompressed)) return 0;
  int r = StoElmLock(this, kLockChange, nullptr);
  if (r != 0) return r;
  r = Begin(kTargetDb, version);
  if (r != 0) {
    StoElmLock(this, kLockRelease, nullptr);
    return r;
  }
  slot = 0;
  uint32_t n = 0;
  for (;; ++n) {   // the chunks up to the first missing or short one
    auto* piece = new (std::nothrow) cDbaStoComprBlc;
    if (piece == nullptr) {
      r = kStoErrNoMemory;
      break;
    }
    if (DbLoad(n, piece->bytes, &piece->length) != 0) {
      delete piece;
      break;
    }
    pieces_.Put(int(n), piece);
    if (piece->length < kStoChunkMax) {
      // The break skips the loop's own increment, so the short chunk is counted here: 2004, 2004
      // and 500 bytes give n = 3.
      ++n;
      break;
    }
  }
  if (r == 0 && n != 0) {
    // Set before the rewrite so that the stored element carries it, and taken back below if
    // anything fails.
    flags |= kStoFlagCompressed;
    r = ReqNetTransBegin(req);
    if (r == 0) {
      r = StoreCompressed();
      if (r == 0) r = DbRewrite(4);
      ReqNetTransEnd(req, r != 0);
    }
    if (r != 0) flags &= ~kStoFlagCompressed;
  } else if (r == 0) {
    // Without content there is nothing to compress, so only the zeroed counts are written and the
    // flag stays clear.
    itemBytes = storedBytes = 0;
    r = DbRewrite(4);
  }
  End();
  StoElmLock(this, kLockRelease, nullptr);
  return r;
}

int cDbaStoObj::DeleteContent() {
  for (int s = 0; s < 16; ++s) {
    const uint16_t file = handle->contentFile[s];
    if (file == 0) continue;
    for (;;) {
      // Version 0 and chunk 0 form the lowest key of this id. The read may deliver a later entry,
      // so each pass takes the first one left, whatever its version, until another id turns up.
      PutKey(req, id, 0, 0);
      const int r = ReqNetKeyRead(req, file, 4);
      const uint8_t* d = ReqNetData(req);
      if (r < 0 || r >= kStoNone || d[0] != kStoKeyLen) break;
      const uint32_t got = uint32_t(d[5]) << 24 | uint32_t(d[6]) << 16 | uint32_t(d[7]) << 8 | d[8];
      if (got != id) break;
      // The delivered entry's key is in place: delete it.
      ReqNetData(req)[1] = kStoKeyLen;
      // The length now covers just the 12 key bytes, which leaves the data out of the delete
      // request.
      ReqNetData(req)[2] = 0;
      if (ReqNetKeyDelete(req, file) != 0) break;
    }
  }
  return 0;
}

int cDbaStoObj::ReadRawChunk(uint32_t formatVersion, uint32_t chunk, uint8_t* out, size_t room) {
  PutKey(req, id, formatVersion, chunk);
  const int r = ReqNetKeyRead(req, handle->contentFile[slot], 4);
  if (r != 0) return r;
  const uint8_t* d = ReqNetData(req);
  // The copy takes in the entry's head, key and data, the form WriteRawChunk accepts.
  const size_t n = std::min<size_t>(cStoEntry::kHead + (d[1] | d[2] << 8), kReqNetDataMax);
  if (n > room) return kStoErrBuffer;
  std::memcpy(out, d, n);
  return 0;
}

int cDbaStoObj::WriteRawChunk(const uint8_t* entry) {
  const size_t n = cStoEntry::kHead + (entry[1] | entry[2] << 8);
  if (n > kReqNetDataMax || entry[0] < 4) return kStoErrPieceWrite;
  uint8_t* d = ReqNetData(req);
  std::memcpy(d, entry, n);
  // The key gets this element's id, so a chunk read from another element can be stored here.
  // Version and chunk number stay, and the chunk's CRC still holds because it does not cover the
  // key.
  d[5] = uint8_t(id >> 24);
  d[6] = uint8_t(id >> 16);
  d[7] = uint8_t(id >> 8);
  d[8] = uint8_t(id);
  return ReqNetKeyStore(req, handle->contentFile[slot], 4);
}
