// comprfile.cpp - the classes around cSysCompr: file to file
// (cSysComprFile) and memory to memory (cSysComprBuffer over chunked
// buffers).
// Not here: the engine itself (compress.cpp, inflate.cpp).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "foundation/compress.h"
#include "foundation/crc32.h"
#include "foundation/file.h"
#include "foundation/readahead.h"
#include "foundation/syserr.h"

namespace {
constexpr uint32_t kReadAheadBytes = 128 * 1024;
constexpr uint32_t kLevelMask = 0x0F;
// The input may be shared for reading; the output is ours alone.
constexpr uint32_t kInOpen = kSysFileRead | kSysFileDenyWrite | kSysFileSequential;   // 0x209
constexpr uint32_t kOutOpen = kSysFileWrite | kSysFileDenyRead | kSysFileDenyWrite | kSysFileCreate |
                              kSysFileTruncate | kSysFileSequential;                       // 0x23E
static_assert(kInOpen == 0x209 && kOutOpen == 0x23E);
}  // namespace

// --- cSysComprFile ---

int cSysComprFile::Go(uint32_t flags, uint64_t inputSize, uint64_t* outTotal) {
  // ReadInput counts remaining_ down and reports the end of the input at 0, so it has to be set
  // before the engine starts.
  remaining_ = inputSize;
  crc_ = 0;
  crcOn_ = (flags & kSysComprFileCrc) != 0;
  // The level bits are ignored when decoding: flags 0x53 decode with a CRC, while 0x13 compress at
  // level 3 with one.
  int rc = (flags & kSysComprFileDecompress) ? Decompress() : Compress(int(flags & kLevelMask));
  // Set on failure too, so the caller learns how much had been written before the error.
  if (outTotal) *outTotal = OutTotal();
  return rc;
}

int cSysComprFile::Run(uint32_t flags, uint64_t inputSize, uint64_t* outTotal, tSysHandle in,
                       tSysHandle out) {
  inFile_ = in;
  outFile_ = out;
  reader_ = nullptr;
  readAhead_ = (flags & kSysComprFileReadAhead) != 0;
  if (readAhead_) {
    // This reader belongs to the run and is closed below whatever Go returns; the caller's two
    // handles stay open.
    reader_ = SysFileReadAheadOpen(in, kReadAheadBytes);
    if (reader_ == nullptr) {
      if (outTotal) *outTotal = 0;
      return -kSysErrGeneric;
    }
  }
  int rc = Go(flags, inputSize, outTotal);
  if (reader_) SysFileReadAheadClose(reader_, 0);
  reader_ = nullptr;
  return rc;
}

int cSysComprFile::Run(uint32_t flags, uint64_t inputSize, uint64_t* outTotal, SysFileReadAhead* in,
                       tSysHandle out) {
  inFile_ = kSysNullHandle;
  outFile_ = out;
  reader_ = in;
  // Set whatever flags say, because inFile_ is null here and ReadInput must go through the
  // caller's reader.
  readAhead_ = true;
  int rc = Go(flags, inputSize, outTotal);
  reader_ = nullptr;
  return rc;
}

int cSysComprFile::Run(uint32_t flags, uint64_t* outTotal, const char* inName, const char* outName) {
  if (outTotal) *outTotal = 0;
  tSysHandle in = kSysNullHandle, out = kSysNullHandle;
  int rc = SysFileOpen(&in, inName, kInOpen);
  if (rc < 0) return rc;
  // Opened only after the input, so a missing input file neither creates nor empties the output.
  rc = SysFileOpen(&out, outName, kOutOpen);
  if (rc < 0) {
    SysFileClose(in);
    return rc;
  }
  uint64_t size = SysFileSize64(in);
  rc = size == UINT64_MAX ? -kSysErrComprRead : Run(flags, size, outTotal, in, out);
  SysFileClose(in);
  SysFileClose(out);
  return rc;
}

int cSysComprFile::ReadInput(uint8_t* buf, uint32_t max) {
  // Capping at remaining_ ends the input at inputSize: with 40000 bytes left and max 32768, the
  // calls supply 32768, then 7232, then 0.
  uint32_t n = uint32_t(std::min<uint64_t>(max, remaining_));
  if (n == 0) return 0;
  int got = readAhead_ ? SysFileReadAheadRead(reader_, buf, n) : SysFileRead(inFile_, buf, n);
  if (got != int(n)) return -kSysErrComprRead;
  remaining_ -= n;
  // The CRC covers the uncompressed side, which is the input only while compressing; WriteOutput
  // does the same for decoding.
  if (crcOn_ && Mode() != kModeDecompress) SysCrc32Update(&crc_, buf, n);
  return got;
}

int cSysComprFile::WriteOutput(const uint8_t* bytes, uint32_t count, int) {
  // A write of 0 bytes would cut the file at its position.
  if (count == 0) return 0;
  int put = SysFileWrite(outFile_, bytes, count);
  if (put != int(count)) return -kSysErrComprWrite;
  if (crcOn_ && Mode() == kModeDecompress) SysCrc32Update(&crc_, bytes, count);
  return put;
}

// --- memory buffers ---

cSysComprBufElm::cSysComprBufElm() : data(new (std::nothrow) uint8_t[kSize]) {}
cSysComprBufElm::~cSysComprBufElm() { delete[] data; }

// Works chunk by chunk: 5 bytes at position 8190 put 2 at the end of chunk 0 and 3 at the start of
// chunk 1. Position and size advance with each piece, so they match the stored data even when a
// later chunk cannot be had.
int cSysComprBufData::Write(const void* p, uint32_t n) {
  const uint8_t* src = static_cast<const uint8_t*>(p);
  uint32_t left = n;
  while (left > 0) {
    uint64_t chunk = position_ >> 13;
    if (chunk > uint64_t(INT32_MAX)) return -kSysErrNoMemory;   // beyond what the array indexes
    auto* e = static_cast<cSysComprBufElm*>(Get(int(chunk)));
    if (e == nullptr) {
      e = new (std::nothrow) cSysComprBufElm;
      if (e == nullptr || e->data == nullptr) {
        // Covers both failures: e may be null, or an element whose data block could not be
        // allocated.
        delete e;
        return -kSysErrNoMemory;
      }
      Put(int(chunk), e);
    }
    uint32_t off = uint32_t(position_ & (cSysComprBufElm::kSize - 1));
    uint32_t k = std::min(left, cSysComprBufElm::kSize - off);
    std::memcpy(e->data + off, src, k);
    // The maximum keeps an overwrite in the middle of a chunk from hiding the bytes behind it.
    e->filled = std::max(e->filled, off + k);
    src += k;
    left -= k;
    position_ += k;
    size_ = std::max(size_, position_);
  }
  return int(n);
}

uint32_t cSysComprBufData::Read(void* p, uint32_t n) {
  uint8_t* dst = static_cast<uint8_t*>(p);
  uint32_t done = 0;
  while (done < n && position_ < size_) {
    auto* e = static_cast<cSysComprBufElm*>(Get(int(position_ >> 13)));
    uint32_t off = uint32_t(position_ & (cSysComprBufElm::kSize - 1));
    if (e == nullptr || off >= e->filled) break;
    uint32_t k = std::min(n - done, e->filled - off);
    std::memcpy(dst + done, e->data + off, k);
    done += k;
    position_ += k;
  }
  return done;
}

int cSysComprBufData::SetPos(uint64_t p) {
  // A position equal to the size is allowed, for appending. Refusing anything beyond it means
  // Write never leaves a gap between chunks.
  if (p > size_) return -kSysErrGeneric;
  position_ = p;
  return 0;
}

void cSysComprBufData::Clear() {
  DeleteAll();
  position_ = size_ = 0;
}

// --- cSysComprBuffer ---

int cSysComprBuffer::Compress(int level) {
  if (plain.Size() == 0) return -kSysErrGeneric;
  // ReadInput and WriteOutput work through these two pointers, so they must be set before the
  // engine runs.
  from_ = &plain;
  to_ = &compressed;
  compressed.Clear();
  plain.SetPos(0);
  // The qualified name is needed: a plain Compress(level) would call this method again.
  int rc = cSysCompr::Compress(level);
  if (rc == 0) plain.Clear();
  else compressed.Clear();
  compressed.SetPos(0);
  return rc;
}

int cSysComprBuffer::Decompress() {
  // Returns before anything is cleared, so the plain buffer keeps its contents.
  if (compressed.Size() == 0) return -kSysErrGeneric;
  from_ = &compressed;
  to_ = &plain;
  plain.Clear();
  compressed.SetPos(0);
  int rc = cSysCompr::Decompress();
  if (rc == 0) compressed.Clear();
  else plain.Clear();
  plain.SetPos(0);
  return rc;
}

int cSysComprBuffer::ReadInput(uint8_t* buf, uint32_t max) { return int(from_->Read(buf, max)); }

int cSysComprBuffer::WriteOutput(const uint8_t* bytes, uint32_t count, int) {
  // A negative result from Write ends the run, and Compress or Decompress then clears the partial
  // output.
  return to_->Write(bytes, count);
}
