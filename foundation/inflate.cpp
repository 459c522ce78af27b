// inflate.cpp - the Deflate decoder of cSysCompr.
// Owns: Decompress, the bit reader over the 32 KB input buffer, decoding
// tables (built per block, freed at its end) and the three block kinds of
// RFC 1951 plus the level-0 stream (type 3 in the first byte).
// Not here: the output buffer (FlushOut, compress.cpp).
//
// Bit reader: bitBuf holds bitCnt bits, least significant first, and no
// stray bits above them. When the input has ended (or failed) the reader
// pads with zero bits and counts them in padBits; those sit on top of the
// real bits, so the moment bitCnt drops below padBits a code has used bits
// that do not exist: the stream is truncated. Every decoding step checks
// that, so a short stream ends the run instead of decoding zeros for ever.
// Window: the filled half of the output buffer, used as a ring. A distance
// may reach back only over bytes already produced.
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "foundation/compress.h"
#include "foundation/syserr.h"

static_assert(std::endian::native == std::endian::little, "the bit reader loads words little-endian");

namespace {

constexpr uint32_t kWSize = 32768;
constexpr uint32_t kWMask = kWSize - 1;
constexpr uint32_t kLitRoot = 10;    // index bits of the first table level
constexpr uint32_t kDistRoot = 8;
constexpr uint32_t kLenRoot = 7;     // code-length code: at most 7 bits, one level

// Table entry: symbol (or sub-table offset) in bits 0-15, bits to drop (or
// sub-table index bits) in 16-23, kind in 24-31.
constexpr uint32_t kKindSym = 0;
constexpr uint32_t kKindLink = 1;
constexpr uint32_t kKindBad = 2;
constexpr uint32_t EntrySym(uint32_t e) { return e & 0xFFFF; }
constexpr uint32_t EntryLen(uint32_t e) { return (e >> 16) & 0xFF; }
constexpr uint32_t EntryKind(uint32_t e) { return e >> 24; }

constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                    33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                    1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kCLOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Which incomplete codes a table accepts.
enum class Incomplete {
  kNo,       // the code must be complete
  kSingle,   // also no codes at all, or a single code of one bit (as zlib accepts)
  kAny,      // the fixed distance code (30 of 32 five-bit codes)
};

// A decoding table, freed when it goes out of scope.
struct cTable {
  uint32_t* p = nullptr;
  uint32_t root = 0;
  cTable() = default;
  cTable(const cTable&) = delete;
  cTable& operator=(const cTable&) = delete;
  ~cTable() { delete[] p; }
};

uint32_t Reverse(uint32_t code, uint32_t len) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < len; ++i, code >>= 1) r = (r << 1) | (code & 1);
  return r;
}

// Builds the two-level table of the canonical code with lengths lens[0..n)
// (each 0 to 15, n at most 320). 0, -1006 over-subscribed, -1008
// incomplete (unless accepted), -1007 no memory.
int BuildTable(const uint8_t* lens, uint32_t n, uint32_t root, Incomplete inc, cTable* out) {
  uint32_t count[16] = {};
  for (uint32_t i = 0; i < n; ++i) ++count[lens[i]];
  count[0] = 0;
  int left = 1;
  uint32_t maxLen = 0;
  for (uint32_t len = 1; len <= 15; ++len) {
    left = (left << 1) - int(count[len]);
    if (left < 0) return -kSysErrComprLengths;
    if (count[len] != 0) maxLen = len;
  }
  if (left > 0) {
    bool ok = inc == Incomplete::kAny ||
              (inc == Incomplete::kSingle && (maxLen == 0 || (maxLen == 1 && count[1] == 1)));
    if (!ok) return -kSysErrComprIncomplete;
  }
  root = std::min(root, std::max(maxLen, 1u));
  const uint32_t rootSize = 1u << root;
  uint32_t next[16];
  uint32_t code = 0;
  next[0] = 0;
  for (uint32_t len = 1; len <= 15; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  uint16_t rev[320];
  uint8_t sub[1u << kLitRoot] = {};
  for (uint32_t s = 0; s < n; ++s) {
    uint32_t len = lens[s];
    if (len == 0) continue;
    rev[s] = uint16_t(Reverse(next[len]++, len));
    if (len > root) {
      uint32_t p = rev[s] & (rootSize - 1);
      sub[p] = uint8_t(std::max<uint32_t>(sub[p], len - root));
    }
  }
  uint32_t offset[1u << kLitRoot];
  uint32_t size = rootSize;
  for (uint32_t p = 0; p < rootSize; ++p) {
    if (sub[p] == 0) continue;
    offset[p] = size;
    size += 1u << sub[p];
  }
  uint32_t* t = new (std::nothrow) uint32_t[size];
  if (t == nullptr) return -kSysErrComprNoMemory;
  // Unused entries carry the bits looked at, to tell a bad code from one
  // read past the end of the input.
  std::fill(t, t + rootSize, root << 16 | kKindBad << 24);
  for (uint32_t p = 0; p < rootSize; ++p) {
    if (sub[p] == 0) continue;
    t[p] = offset[p] | uint32_t(sub[p]) << 16 | kKindLink << 24;
    std::fill(t + offset[p], t + offset[p] + (1u << sub[p]), uint32_t(sub[p]) << 16 | kKindBad << 24);
  }
  for (uint32_t s = 0; s < n; ++s) {
    uint32_t len = lens[s];
    if (len == 0) continue;
    uint32_t r = rev[s];
    if (len <= root) {
      for (uint32_t i = r; i < rootSize; i += 1u << len) t[i] = s | len << 16;
    } else {
      uint32_t p = r & (rootSize - 1);
      uint32_t* st = t + offset[p];
      for (uint32_t i = r >> root; i < (1u << sub[p]); i += 1u << (len - root)) st[i] = s | (len - root) << 16;
    }
  }
  out->p = t;
  out->root = root;
  return 0;
}

}  // namespace

struct cSysCompr::cInflate {
  cSysCompr* z;
  uint64_t bitBuf = 0;
  uint32_t bitCnt = 0;
  uint32_t padBits = 0;
  bool inEnd = false;     // ReadInput reported the end, or failed
  bool wrapped = false;   // the window was full once: all 32 KB are history
  uint8_t in[kPiece];

  explicit cInflate(cSysCompr* owner) : z(owner) {}

  void Fail(int rc) {
    if (z->error_ == 0) z->error_ = rc;
  }
  // The error for bits used past the end: a read error that caused the end
  // wins over "truncated".
  int Truncated() const { return z->error_ != 0 ? z->error_ : -kSysErrComprTruncated; }
  bool Phantom() const { return bitCnt < padBits; }
  // An unused code: invalid when all the bits it was told by are real.
  int BadCode(uint32_t e) const {
    return bitCnt < padBits + EntryLen(e) ? Truncated() : -kSysErrComprBadCode;
  }

  void Read() {
    int n = z->ReadInput(in, kPiece);
    z->inPos_ = 0;
    if (n < 0 || uint32_t(n) > kPiece) {
      Fail(n < 0 ? n : -kSysErrGeneric);
      inEnd = true;
      z->inFill_ = 0;
      return;
    }
    if (n == 0) inEnd = true;
    z->inFill_ = uint32_t(n);
  }

  // Brings bitCnt to at least 56 (padding at the end of the input).
  void Refill() {
    uint32_t pos = z->inPos_;
    if (z->inFill_ - pos >= 8 && padBits == 0) {
      uint64_t w;
      std::memcpy(&w, in + pos, 8);
      uint32_t take = (63 - bitCnt) >> 3;
      bitBuf |= w << bitCnt;
      bitCnt += take * 8;
      bitBuf &= (uint64_t(1) << bitCnt) - 1;
      z->inPos_ = pos + take;
      return;
    }
    while (bitCnt <= 56) {
      if (z->inPos_ < z->inFill_) {
        bitBuf |= uint64_t(in[z->inPos_++]) << bitCnt;
        bitCnt += 8;
      } else if (!inEnd) {
        Read();
      } else {
        bitCnt += 8;
        padBits += 8;
      }
    }
  }

  uint32_t Bits(uint32_t n) {   // n <= 32
    if (bitCnt < n) Refill();
    uint32_t v = uint32_t(bitBuf & ((uint64_t(1) << n) - 1));
    bitBuf >>= n;
    bitCnt -= n;
    return v;
  }

  // The window is full: hand it to the output and start it again.
  bool Wrap() {
    z->outFill_ = kWSize;
    z->FlushOut(0);
    wrapped = true;
    return z->error_ == 0;
  }

  // The whole bytes the bit buffer holds go back to the input, so that
  // InputUnused counts every byte behind the stream.
  void GiveBack() {
    uint32_t k = bitCnt >= padBits ? (bitCnt - padBits) / 8 : 0;
    if (k <= z->inPos_) {
      z->inPos_ -= k;
    } else {
      z->inFill_ = z->inFill_ - z->inPos_ + k;
      z->inPos_ = 0;
    }
    bitBuf = 0;
    bitCnt = padBits = 0;
  }

  // Copies bytes of the input straight to the window: len of them, or
  // (all) everything up to the end of the input.
  int CopyInput(uint32_t len, bool all) {
    uint8_t* const w = z->out_ + kOutHalf;
    uint32_t wp = z->outFill_;
    // First the whole bytes still in the bit buffer.
    while ((all || len > 0) && bitCnt >= 8) {
      if (bitCnt - 8 < padBits) {
        if (all) break;   // only padding is left
        z->outFill_ = wp;
        return Truncated();
      }
      w[wp++] = uint8_t(bitBuf);
      bitBuf >>= 8;
      bitCnt -= 8;
      --len;
      if (wp == kWSize) {
        if (!Wrap()) return z->error_;
        wp = 0;
      }
    }
    while (all || len > 0) {
      if (z->inPos_ == z->inFill_) {
        if (inEnd) {
          z->outFill_ = wp;
          return all ? z->error_ : Truncated();
        }
        Read();
        continue;
      }
      uint32_t n = std::min(z->inFill_ - z->inPos_, kWSize - wp);
      if (!all) n = std::min(n, len);
      std::memcpy(w + wp, in + z->inPos_, n);
      z->inPos_ += n;
      wp += n;
      len -= n;
      if (wp == kWSize) {
        if (!Wrap()) return z->error_;
        wp = 0;
      }
    }
    z->outFill_ = wp;
    return 0;
  }

  int Stored() {
    uint32_t drop = bitCnt & 7;   // the rest of the current byte
    bitBuf >>= drop;
    bitCnt -= drop;
    uint32_t v = Bits(32);
    if (Phantom()) return Truncated();
    if (((v & 0xFFFF) ^ (v >> 16)) != 0xFFFF) return -kSysErrGeneric;
    return CopyInput(v & 0xFFFF, false);
  }

  // Level-0 stream: the rest of the first byte is ignored, every further
  // byte is data.
  int Raw() {
    uint32_t drop = bitCnt & 7;
    bitBuf >>= drop;
    bitCnt -= drop;
    int rc = CopyInput(0, true);
    bitBuf = 0;
    bitCnt = padBits = 0;
    return rc;
  }

  int Codes(const cTable& lt, const cTable& dt) {
    uint8_t* const w = z->out_ + kOutHalf;
    uint32_t wp = z->outFill_;
    const uint32_t* lp = lt.p;
    const uint32_t* dp = dt.p;
    const uint32_t lroot = lt.root, droot = dt.root;
    const uint64_t lmask = (uint64_t(1) << lroot) - 1;
    const uint64_t dmask = (uint64_t(1) << droot) - 1;
    int rc = 0;
    for (;;) {
      // 56 bits cover the longest pair: 15 + 5 + 15 + 13.
      if (bitCnt < 48) Refill();
      uint32_t e = lp[bitBuf & lmask];
      if (EntryKind(e) == kKindLink) {
        bitBuf >>= lroot;
        bitCnt -= lroot;
        e = lp[EntrySym(e) + (bitBuf & ((uint64_t(1) << EntryLen(e)) - 1))];
      }
      if (EntryKind(e) != kKindSym) {
        rc = BadCode(e);
        break;
      }
      bitBuf >>= EntryLen(e);
      bitCnt -= EntryLen(e);
      if (bitCnt < padBits) {
        rc = Truncated();
        break;
      }
      uint32_t sym = EntrySym(e);
      if (sym < 256) {
        w[wp++] = uint8_t(sym);
        if (wp == kWSize) {
          if (!Wrap()) {
            rc = z->error_;
            break;
          }
          wp = 0;
        }
        continue;
      }
      if (sym == 256) break;
      sym -= 257;
      if (sym >= 29) {
        rc = -kSysErrComprBadCode;
        break;
      }
      uint32_t len = kLenBase[sym];
      if (uint32_t x = kLenExtra[sym]) {
        len += uint32_t(bitBuf & ((1u << x) - 1));
        bitBuf >>= x;
        bitCnt -= x;
      }
      e = dp[bitBuf & dmask];
      if (EntryKind(e) == kKindLink) {
        bitBuf >>= droot;
        bitCnt -= droot;
        e = dp[EntrySym(e) + (bitBuf & ((uint64_t(1) << EntryLen(e)) - 1))];
      }
      if (EntryKind(e) != kKindSym) {
        rc = BadCode(e);
        break;
      }
      bitBuf >>= EntryLen(e);
      bitCnt -= EntryLen(e);
      uint32_t ds = EntrySym(e);
      if (ds >= 30) {
        rc = -kSysErrComprBadCode;
        break;
      }
      uint32_t dist = kDistBase[ds];
      if (uint32_t x = kDistExtra[ds]) {
        dist += uint32_t(bitBuf & ((1u << x) - 1));
        bitBuf >>= x;
        bitCnt -= x;
      }
      if (bitCnt < padBits) {
        rc = Truncated();
        break;
      }
      if (dist > (wrapped ? kWSize : wp)) {   // before the start of the output
        rc = -kSysErrComprBadCode;
        break;
      }
      uint32_t src = (wp - dist) & kWMask;
      if (src < wp && wp + len < kWSize) {
        // Neither side wraps: copy in one go (forward, as overlap needs).
        uint8_t* d = w + wp;
        const uint8_t* s = w + src;
        if (dist >= len) {
          std::memcpy(d, s, len);
        } else if (dist >= 8) {
          uint32_t i = 0;
          for (; i + 8 <= len; i += 8) std::memcpy(d + i, s + i, 8);
          for (; i < len; ++i) d[i] = s[i];
        } else {
          for (uint32_t i = 0; i < len; ++i) d[i] = s[i];
        }
        wp += len;
        continue;
      }
      while (len-- > 0) {
        w[wp++] = w[src];
        src = (src + 1) & kWMask;
        if (wp == kWSize) {
          if (!Wrap()) {
            rc = z->error_;
            break;
          }
          wp = 0;
        }
      }
      if (rc != 0) break;
    }
    z->outFill_ = wp;
    return rc;
  }

  int Fixed() {
    uint8_t lens[288 + 30];
    for (uint32_t n = 0; n < 288; ++n) lens[n] = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
    for (uint32_t n = 288; n < 288 + 30; ++n) lens[n] = 5;
    cTable lt, dt;
    int rc = BuildTable(lens, 288, kLitRoot, Incomplete::kNo, &lt);
    if (rc == 0) rc = BuildTable(lens + 288, 30, kDistRoot, Incomplete::kAny, &dt);
    if (rc != 0) return rc;
    return Codes(lt, dt);
  }

  int Dynamic() {
    uint32_t nlit = Bits(5) + 257;
    uint32_t ndist = Bits(5) + 1;
    uint32_t nlen = Bits(4) + 4;
    if (Phantom()) return Truncated();
    if (nlit > 286 || ndist > 30) return -kSysErrComprLengths;
    uint8_t cl[19] = {};
    for (uint32_t i = 0; i < nlen; ++i) cl[kCLOrder[i]] = uint8_t(Bits(3));
    if (Phantom()) return Truncated();
    uint8_t lens[286 + 30];
    const uint32_t total = nlit + ndist;
    {
      cTable ct;
      int rc = BuildTable(cl, 19, kLenRoot, Incomplete::kNo, &ct);
      if (rc != 0) return rc;
      const uint64_t mask = (uint64_t(1) << ct.root) - 1;
      uint32_t n = 0;
      while (n < total) {
        if (bitCnt < 16) Refill();
        uint32_t e = ct.p[bitBuf & mask];
        if (EntryKind(e) != kKindSym) return BadCode(e);
        bitBuf >>= EntryLen(e);
        bitCnt -= EntryLen(e);
        if (Phantom()) return Truncated();
        uint32_t sym = EntrySym(e);
        if (sym < 16) {
          lens[n++] = uint8_t(sym);
          continue;
        }
        uint32_t rep;
        uint8_t val = 0;
        if (sym == 16) {
          if (n == 0) return -kSysErrComprBadCode;   // nothing to repeat
          val = lens[n - 1];
          rep = 3 + Bits(2);
        } else if (sym == 17) {
          rep = 3 + Bits(3);
        } else {
          rep = 11 + Bits(7);
        }
        if (Phantom()) return Truncated();
        if (n + rep > total) return -kSysErrComprBadCode;
        std::memset(lens + n, val, rep);
        n += rep;
      }
      if (Phantom()) return Truncated();
    }
    if (lens[256] == 0) return -kSysErrComprLengths;   // no end-of-block code
    cTable lt, dt;
    int rc = BuildTable(lens, nlit, kLitRoot, Incomplete::kSingle, &lt);
    if (rc == 0) rc = BuildTable(lens + nlit, ndist, kDistRoot, Incomplete::kSingle, &dt);
    if (rc != 0) return rc;
    return Codes(lt, dt);
  }

  void Run() {
    // No input at all is the empty stream, as levels 1 to 4 write it.
    Refill();
    if (bitCnt == padBits) return;
    for (bool first = true;; first = false) {
      uint32_t head = Bits(3);
      if (Phantom()) return Fail(Truncated());
      int rc;
      switch (head >> 1) {
        case 0: rc = Stored(); break;
        case 1: rc = Fixed(); break;
        case 2: rc = Dynamic(); break;
        default:
          // Level 0 marks its stream in the first byte only.
          if (!first) return Fail(-kSysErrGeneric);
          return Fail(Raw());
      }
      if (rc != 0) return Fail(rc);
      if (z->error_ != 0) return;
      if (head & 1) break;
    }
    GiveBack();
  }
};

void cSysCompr::ReleaseInflate() {
  delete inf_;
  inf_ = nullptr;
}

void cSysCompr::RunInflate() { inf_->Run(); }

int cSysCompr::Decompress() {
  Release();
  mode_ = kModeDecompress;
  outTotal_ = 0;
  outFill_ = outWait_ = 0;
  inFill_ = inPos_ = 0;
  error_ = -kSysErrGeneric;   // until the buffers are held
  out_ = new (std::nothrow) uint8_t[2 * kOutHalf];
  if (out_ != nullptr) inf_ = new (std::nothrow) cInflate(this);
  if (out_ == nullptr || inf_ == nullptr) {
    Release();
    return error_;
  }
  error_ = 0;
  RunInflate();
  if (error_ == 0) FlushOut(1);
  Release();
  return error_;
}
