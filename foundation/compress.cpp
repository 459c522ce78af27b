// compress.cpp - the Deflate encoder of cSysCompr and the output buffer it
// shares with the decoder.
// Owns: Compress (levels 0 to 4), the match finder over the sliding window,
// the tally of literals and matches, Huffman tree building and the block
// writer (stored, fixed and dynamic blocks).
// Not here: the decoder (inflate.cpp), files and memory buffers
// (comprfile.cpp).
//
// Window: positions run from 0 to below 64 KB so that they fit the u16 hash
// heads and chain links; the buffer is 96 KB so that a match compare may
// run up to 258 bytes past the data without leaving it. When the current
// position reaches 32 KB + the farthest distance, the upper 32 KB slide
// down and every stored position drops by 32 KB (those below become 0,
// "none"). Position 0 is therefore never a match candidate.
// Output: every byte goes through out_; FlushOut never drops bytes (see
// compress.h), so a slow output only costs calls.
#include "foundation/compress.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/syserr.h"

namespace {

constexpr uint32_t kWSize = 32768;
constexpr uint32_t kWMask = kWSize - 1;
constexpr uint32_t kWinLimit = 2 * kWSize;   // positions stay below this
constexpr uint32_t kWinAlloc = 0x18000;
constexpr uint32_t kMinMatch = 3;
constexpr uint32_t kMaxMatch = 258;
constexpr uint32_t kMinLookahead = kMaxMatch + kMinMatch + 1;   // 262
constexpr uint32_t kMaxDist = kWSize - kMinLookahead;           // 32506
constexpr uint32_t kHashSize = 32768;
constexpr uint32_t kHashMask = kHashSize - 1;
constexpr uint32_t kHashShift = 5;
constexpr uint32_t kTooFar = 4096;
constexpr uint32_t kTallySize = 32768;

constexpr int kLiterals = 256;
constexpr int kEndBlock = 256;
constexpr int kLengthCodes = 29;
constexpr int kLCodes = kLiterals + 1 + kLengthCodes;   // 286
constexpr int kDCodes = 30;
constexpr int kBLCodes = 19;
constexpr int kHeapSize = 2 * kLCodes + 1;
constexpr int kMaxBits = 15;
constexpr int kMaxBLBits = 7;
constexpr int kRep3_6 = 16;
constexpr int kRepZ3_10 = 17;
constexpr int kRepZ11_138 = 18;

constexpr uint8_t kExtraLBits[kLengthCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kExtraDBits[kDCodes] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                          6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kExtraBLBits[kBLCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 2, 3, 7};
constexpr uint8_t kBLOrder[kBLCodes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

uint32_t Reverse(uint32_t code, int len) {
  uint32_t r = 0;
  for (int i = 0; i < len; ++i, code >>= 1) r = (r << 1) | (code & 1);
  return r;
}

// Canonical codes (bit-reversed, as they are sent) for lengths len[0..n).
void GenCodes(uint16_t* code, const uint16_t* len, int n, const uint32_t* blCount) {
  uint32_t next[kMaxBits + 1];
  uint32_t c = 0;
  next[0] = 0;
  for (int bits = 1; bits <= kMaxBits; ++bits) {
    c = (c + (bits > 1 ? blCount[bits - 1] : 0)) << 1;
    next[bits] = c;
  }
  for (int i = 0; i < n; ++i) {
    if (len[i] != 0) code[i] = uint16_t(Reverse(next[len[i]]++, len[i]));
  }
}

// Code tables that never change, built once.
struct cStaticTables {
  uint8_t lengthCode[256];   // match length - 3 -> length code 0..28
  uint8_t distCode[512];     // distance - 1 -> distance code (see DCode)
  uint16_t baseLength[kLengthCodes];
  uint16_t baseDist[kDCodes];
  uint16_t lCode[288], lLen[288];   // the fixed literal/length code
  uint16_t dCode[kDCodes], dLen[kDCodes];

  cStaticTables() {
    int length = 0;
    for (int code = 0; code < kLengthCodes - 1; ++code) {
      baseLength[code] = uint16_t(length);
      for (int n = 0; n < (1 << kExtraLBits[code]); ++n) lengthCode[length++] = uint8_t(code);
    }
    // Length 258 has a code of its own; it takes the last slot of code 27.
    lengthCode[255] = kLengthCodes - 1;
    baseLength[kLengthCodes - 1] = 255;
    int dist = 0;
    for (int code = 0; code < 16; ++code) {
      baseDist[code] = uint16_t(dist);
      for (int n = 0; n < (1 << kExtraDBits[code]); ++n) distCode[dist++] = uint8_t(code);
    }
    dist >>= 7;
    for (int code = 16; code < kDCodes; ++code) {
      baseDist[code] = uint16_t(dist << 7);
      for (int n = 0; n < (1 << (kExtraDBits[code] - 7)); ++n) distCode[256 + dist++] = uint8_t(code);
    }
    uint32_t blCount[kMaxBits + 1] = {};
    for (int n = 0; n < 288; ++n) {
      lLen[n] = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
      ++blCount[lLen[n]];
    }
    GenCodes(lCode, lLen, 288, blCount);
    for (int n = 0; n < kDCodes; ++n) {
      dLen[n] = 5;
      dCode[n] = uint16_t(Reverse(uint32_t(n), 5));
    }
  }
};

const cStaticTables& Tables() {
  static const cStaticTables t;
  return t;
}

inline uint32_t DCode(const cStaticTables& t, uint32_t dist) {
  return dist < 256 ? t.distCode[dist] : t.distCode[256 + (dist >> 7)];
}

// Number of equal bytes at a and b, at most max.
inline uint32_t MatchLen(const uint8_t* a, const uint8_t* b, uint32_t max) {
  uint32_t n = 0;
  while (n + 8 <= max) {
    uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) return n + uint32_t(__builtin_ctzll(x ^ y) >> 3);
    n += 8;
  }
  while (n < max && a[n] == b[n]) ++n;
  return n;
}

struct cTree {
  uint32_t freq[kHeapSize];
  uint16_t len[kHeapSize];
  uint16_t code[kHeapSize];
  uint16_t dad[kHeapSize];
};

// What BuildTree needs to know of one tree.
struct cTreeDesc {
  cTree* tree;
  const uint16_t* staticLen;   // null for the code-length tree
  const uint8_t* extra;        // extra bits of the codes from extraBase on
  int extraBase;
  int elems;
  int maxLength;
  int maxCode;                 // largest code with a nonzero frequency
};

}  // namespace

struct cSysCompr::cDeflate {
  cSysCompr* z;
  const cStaticTables& t = Tables();

  // Match state.
  uint32_t strstart = 0, lookahead = 0, matchStart = 0;
  uint32_t matchLength = 0, prevLength = 0, insH = 0;
  int64_t blockStart = 0;   // negative once the block's start slid out
  bool eof = false;
  uint32_t good = 0, lazy = 0, nice = 0, chain = 0;

  // Tally of the current block: dist 0 is a literal, else a match of
  // length lbuf + 3 at that distance.
  uint32_t lastLit = 0, lastDist = 0;

  // Bits not yet written, least significant first.
  uint64_t bitBuf = 0;
  uint32_t bitCnt = 0;

  uint64_t optLen = 0, staticLen = 0;   // block size estimates in bits
  int heap[kHeapSize];
  int heapLen = 0, heapMax = 0;
  uint8_t depth[kHeapSize];
  uint32_t blCount[kMaxBits + 1];
  cTreeDesc lDesc, dDesc, blDesc;

  cTree lTree, dTree, blTree;
  uint8_t lbuf[kTallySize];
  uint16_t dbuf[kTallySize];
  uint16_t head[kHashSize];
  uint16_t prev[kWSize];
  uint8_t window[kWinAlloc];

  explicit cDeflate(cSysCompr* owner) : z(owner) {}

  void Init(int level) {
    struct Params { uint16_t good, lazy, nice, chain; };
    static constexpr Params kParams[5] = {
        {0, 0, 0, 0}, {4, 4, 8, 4}, {8, 6, 32, 32}, {8, 32, 128, 256}, {32, 258, 258, 4096}};
    good = kParams[level].good;
    lazy = kParams[level].lazy;
    nice = kParams[level].nice;
    chain = kParams[level].chain;
    // Zeroed so that compares and hashes past the data see fixed bytes and
    // the output depends on the input alone.
    std::memset(window, 0, sizeof window);
    std::memset(head, 0, sizeof head);
    lDesc = {&lTree, t.lLen, kExtraLBits, kLiterals + 1, kLCodes, kMaxBits, 0};
    dDesc = {&dTree, t.dLen, kExtraDBits, 0, kDCodes, kMaxBits, 0};
    blDesc = {&blTree, nullptr, kExtraBLBits, 0, kBLCodes, kMaxBLBits, 0};
    InitBlock();
  }

  // --- output ---
  void PutByte(uint8_t b) {
    z->out_[kOutHalf + z->outFill_++] = b;
    if (z->outFill_ == kOutHalf) z->FlushOut(0);
  }
  void PutBytes(const uint8_t* p, uint32_t n) {
    while (n > 0) {
      uint32_t k = std::min(n, kOutHalf - z->outFill_);
      std::memcpy(z->out_ + kOutHalf + z->outFill_, p, k);
      z->outFill_ += k;
      p += k;
      n -= k;
      if (z->outFill_ == kOutHalf) z->FlushOut(0);
    }
  }
  void Send(uint32_t value, uint32_t len) {
    bitBuf |= uint64_t(value) << bitCnt;
    bitCnt += len;
    if (bitCnt >= 32) {
      uint32_t w = uint32_t(bitBuf);
      if (z->outFill_ + 4 <= kOutHalf) {
        uint8_t* o = z->out_ + kOutHalf + z->outFill_;
        o[0] = uint8_t(w);
        o[1] = uint8_t(w >> 8);
        o[2] = uint8_t(w >> 16);
        o[3] = uint8_t(w >> 24);
        z->outFill_ += 4;
        if (z->outFill_ == kOutHalf) z->FlushOut(0);
      } else {
        for (int i = 0; i < 4; ++i) PutByte(uint8_t(w >> (8 * i)));
      }
      bitBuf >>= 32;
      bitCnt -= 32;
    }
  }
  // Writes the bits held, padded with zeros to a whole byte.
  void Windup() {
    while (bitCnt > 0) {
      PutByte(uint8_t(bitBuf));
      bitBuf >>= 8;
      bitCnt = bitCnt > 8 ? bitCnt - 8 : 0;
    }
    bitBuf = 0;
  }

  // --- window and matches ---
  uint32_t Insert(uint32_t s) {
    insH = ((insH << kHashShift) ^ window[s + kMinMatch - 1]) & kHashMask;
    uint32_t h = head[insH];
    prev[s & kWMask] = uint16_t(h);
    head[insH] = uint16_t(s);
    return h;
  }

  // Reads input until the lookahead holds a longest match plus the next
  // string, or the input ends; slides the window first when needed.
  void Fill() {
    do {
      uint32_t more = kWinLimit - lookahead - strstart;
      if (strstart >= kWSize + kMaxDist) {
        std::memcpy(window, window + kWSize, kWSize);
        matchStart -= kWSize;   // wraps for a stale match; never used then
        strstart -= kWSize;
        blockStart -= kWSize;
        for (uint32_t n = 0; n < kHashSize; ++n) head[n] = head[n] >= kWSize ? uint16_t(head[n] - kWSize) : 0;
        for (uint32_t n = 0; n < kWSize; ++n) prev[n] = prev[n] >= kWSize ? uint16_t(prev[n] - kWSize) : 0;
        more += kWSize;
      }
      uint32_t ask = std::min(more, kPiece);
      int n = z->ReadInput(window + strstart + lookahead, ask);
      if (n < 0 || uint32_t(n) > ask) {
        if (z->error_ == 0) z->error_ = n < 0 ? n : -kSysErrGeneric;
        eof = true;
        lookahead = 0;
        return;
      }
      if (n == 0) eof = true;
      lookahead += uint32_t(n);
    } while (lookahead < kMinLookahead && !eof);
  }

  uint32_t LongestMatch(uint32_t cur) {
    uint32_t steps = chain;
    const uint8_t* scan = window + strstart;
    uint32_t best = prevLength;
    uint32_t niceLen = std::min(nice, lookahead);
    const uint32_t limit = strstart > kMaxDist ? strstart - kMaxDist : 0;
    if (prevLength >= good) steps = std::max(steps >> 2, 1u);
    uint8_t end1 = scan[best - 1], end = scan[best];
    do {
      const uint8_t* m = window + cur;
      if (m[best] != end || m[best - 1] != end1 || m[0] != scan[0] || m[1] != scan[1]) continue;
      uint32_t len = 2 + MatchLen(scan + 2, m + 2, kMaxMatch - 2);
      if (len > best) {
        matchStart = cur;
        best = len;
        if (len >= niceLen) break;
        end1 = scan[best - 1];
        end = scan[best];
      }
    } while ((cur = prev[cur & kWMask]) > limit && --steps != 0);
    return std::min(best, lookahead);
  }

  // --- tally ---
  // Records a literal (dist 0) or a match; true when the block should end.
  bool Tally(uint32_t dist, uint32_t lc) {
    lbuf[lastLit] = uint8_t(lc);
    dbuf[lastLit] = uint16_t(dist);
    ++lastLit;
    if (dist == 0) {
      ++lTree.freq[lc];
    } else {
      ++lastDist;
      --dist;
      ++lTree.freq[t.lengthCode[lc] + kLiterals + 1];
      ++dTree.freq[DCode(t, dist)];
    }
    if ((lastLit & 0xFFF) == 0) {
      // End early when the block compresses well: the estimate is already
      // below half the input and most entries are literals.
      uint64_t outLen = uint64_t(lastLit) * 8;
      uint64_t inLen = uint64_t(int64_t(strstart) - blockStart);
      for (int d = 0; d < kDCodes; ++d) outLen += uint64_t(dTree.freq[d]) * (5 + kExtraDBits[d]);
      outLen >>= 3;
      if (lastDist < lastLit / 2 && outLen < inLen / 2) return true;
    }
    return lastLit == kTallySize - 1 || lastDist == kTallySize;
  }

  void InitBlock() {
    for (int n = 0; n < kLCodes; ++n) lTree.freq[n] = 0;
    for (int n = 0; n < kDCodes; ++n) dTree.freq[n] = 0;
    for (int n = 0; n < kBLCodes; ++n) blTree.freq[n] = 0;
    lTree.freq[kEndBlock] = 1;
    optLen = staticLen = 0;
    lastLit = lastDist = 0;
  }

  // --- trees ---
  bool Smaller(const cTree& tr, int n, int m) const {
    return tr.freq[n] < tr.freq[m] || (tr.freq[n] == tr.freq[m] && depth[n] <= depth[m]);
  }
  void DownHeap(const cTree& tr, int k) {
    int v = heap[k];
    int j = k << 1;
    while (j <= heapLen) {
      if (j < heapLen && Smaller(tr, heap[j + 1], heap[j])) ++j;
      if (Smaller(tr, v, heap[j])) break;
      heap[k] = heap[j];
      k = j;
      j <<= 1;
    }
    heap[k] = v;
  }

  // Code lengths from the finished tree (heap[heapMax..] holds the nodes by
  // rising frequency), limited to maxLength by moving leaves down; adds the
  // block cost to optLen and staticLen.
  void GenBitLen(cTreeDesc& d) {
    cTree& tr = *d.tree;
    for (uint32_t& c : blCount) c = 0;
    tr.len[heap[heapMax]] = 0;   // the root
    int overflow = 0;
    int h;
    for (h = heapMax + 1; h < kHeapSize; ++h) {
      int n = heap[h];
      int bits = tr.len[tr.dad[n]] + 1;
      if (bits > d.maxLength) {
        bits = d.maxLength;
        ++overflow;
      }
      tr.len[n] = uint16_t(bits);
      if (n > d.maxCode) continue;   // not a leaf
      ++blCount[bits];
      int xbits = n >= d.extraBase ? d.extra[n - d.extraBase] : 0;
      uint64_t f = tr.freq[n];
      optLen += f * uint64_t(bits + xbits);
      if (d.staticLen) staticLen += f * uint64_t(d.staticLen[n] + xbits);
    }
    if (overflow == 0) return;
    // Move pairs of leaves from the overflowing length down to one below a
    // shorter length until the code fits again.
    do {
      int bits = d.maxLength - 1;
      while (blCount[bits] == 0) --bits;
      --blCount[bits];
      blCount[bits + 1] += 2;
      --blCount[d.maxLength];
      overflow -= 2;
    } while (overflow > 0);
    // Hand the lengths out again, longest to the least frequent leaves.
    h = kHeapSize;
    for (int bits = d.maxLength; bits != 0; --bits) {
      uint32_t n = blCount[bits];
      while (n != 0) {
        int m = heap[--h];
        if (m > d.maxCode) continue;
        if (tr.len[m] != bits) {
          optLen += (uint64_t(bits) - tr.len[m]) * tr.freq[m];   // wraps as intended when shorter
          tr.len[m] = uint16_t(bits);
        }
        --n;
      }
    }
  }

  void BuildTree(cTreeDesc& d) {
    cTree& tr = *d.tree;
    heapLen = 0;
    heapMax = kHeapSize;
    int maxCode = -1;
    for (int n = 0; n < d.elems; ++n) {
      if (tr.freq[n] != 0) {
        heap[++heapLen] = maxCode = n;
        depth[n] = 0;
      } else {
        tr.len[n] = 0;
      }
    }
    // At least two codes, so that every code has at least one bit (a lone
    // code would be sent with zero bits, which decoders refuse).
    while (heapLen < 2) {
      int node = heap[++heapLen] = maxCode < 2 ? ++maxCode : 0;
      tr.freq[node] = 1;
      depth[node] = 0;
      --optLen;
      if (d.staticLen) staticLen -= d.staticLen[node];
    }
    d.maxCode = maxCode;
    for (int n = heapLen / 2; n >= 1; --n) DownHeap(tr, n);
    int node = d.elems;
    do {
      int n = heap[1];
      heap[1] = heap[heapLen--];
      DownHeap(tr, 1);
      int m = heap[1];
      heap[--heapMax] = n;
      heap[--heapMax] = m;
      tr.freq[node] = tr.freq[n] + tr.freq[m];
      depth[node] = uint8_t(std::max(depth[n], depth[m]) + 1);
      tr.dad[n] = tr.dad[m] = uint16_t(node);
      heap[1] = node++;
      DownHeap(tr, 1);
    } while (heapLen >= 2);
    heap[--heapMax] = heap[1];
    GenBitLen(d);
    GenCodes(tr.code, tr.len, maxCode + 1, blCount);
  }

  // Runs of code lengths as the code-length code sends them; count is
  // called with (symbol, repeat count or 0) for each item.
  template <typename F>
  void WalkLengths(const cTree& tr, int maxCode, F&& item) {
    int prevLen = -1;
    int nextLen = tr.len[0];
    int count = 0;
    int maxCount = nextLen == 0 ? 138 : 7;
    int minCount = nextLen == 0 ? 3 : 4;
    for (int n = 0; n <= maxCode; ++n) {
      int curLen = nextLen;
      nextLen = n + 1 <= maxCode ? tr.len[n + 1] : -1;
      if (++count < maxCount && curLen == nextLen) continue;
      if (count < minCount) {
        while (count-- > 0) item(curLen, 0);
      } else if (curLen != 0) {
        if (curLen != prevLen) {
          item(curLen, 0);
          --count;
        }
        item(kRep3_6, count);
      } else if (count <= 10) {
        item(kRepZ3_10, count);
      } else {
        item(kRepZ11_138, count);
      }
      count = 0;
      prevLen = curLen;
      if (nextLen == 0) {
        maxCount = 138;
        minCount = 3;
      } else if (curLen == nextLen) {
        maxCount = 6;
        minCount = 3;
      } else {
        maxCount = 7;
        minCount = 4;
      }
    }
  }

  int BuildBLTree() {
    auto count = [this](int sym, int) { ++blTree.freq[sym]; };
    WalkLengths(lTree, lDesc.maxCode, count);
    WalkLengths(dTree, dDesc.maxCode, count);
    BuildTree(blDesc);
    int maxIndex;
    for (maxIndex = kBLCodes - 1; maxIndex >= 3; --maxIndex) {
      if (blTree.len[kBLOrder[maxIndex]] != 0) break;
    }
    optLen += 3 * (uint64_t(maxIndex) + 1) + 5 + 5 + 4;
    return maxIndex;
  }

  void SendAllTrees(int lcodes, int dcodes, int blcodes) {
    Send(uint32_t(lcodes - 257), 5);
    Send(uint32_t(dcodes - 1), 5);
    Send(uint32_t(blcodes - 4), 4);
    for (int r = 0; r < blcodes; ++r) Send(blTree.len[kBLOrder[r]], 3);
    auto send = [this](int sym, int count) {
      Send(blTree.code[sym], blTree.len[sym]);
      if (sym == kRep3_6) Send(uint32_t(count - 3), 2);
      else if (sym == kRepZ3_10) Send(uint32_t(count - 3), 3);
      else if (sym == kRepZ11_138) Send(uint32_t(count - 11), 7);
    };
    WalkLengths(lTree, lcodes - 1, send);
    WalkLengths(dTree, dcodes - 1, send);
  }

  void CompressBlock(const uint16_t* lc, const uint16_t* ll, const uint16_t* dc, const uint16_t* dl) {
    for (uint32_t i = 0; i < lastLit; ++i) {
      uint32_t dist = dbuf[i];
      uint32_t v = lbuf[i];
      if (dist == 0) {
        Send(lc[v], ll[v]);
        continue;
      }
      uint32_t code = t.lengthCode[v];
      Send(lc[code + kLiterals + 1], ll[code + kLiterals + 1]);
      if (uint32_t extra = kExtraLBits[code]) Send(v - t.baseLength[code], extra);
      --dist;
      code = DCode(t, dist);
      Send(dc[code], dl[code]);
      if (uint32_t extra = kExtraDBits[code]) Send(dist - t.baseDist[code], extra);
    }
    Send(lc[kEndBlock], ll[kEndBlock]);
  }

  // Stored blocks of at most 65535 bytes each; only the last may be final.
  void StoredBlocks(const uint8_t* p, uint32_t len, bool last) {
    do {
      uint32_t n = std::min(len, 65535u);
      len -= n;
      Send(last && len == 0 ? 1u : 0u, 3);
      Windup();
      PutByte(uint8_t(n));
      PutByte(uint8_t(n >> 8));
      PutByte(uint8_t(~n));
      PutByte(uint8_t(~n >> 8));
      PutBytes(p, n);
      p += n;
    } while (len > 0);
  }

  // Writes the block from blockStart to strstart in the cheapest form.
  void FlushBlock(bool last) {
    uint32_t storedLen = uint32_t(int64_t(strstart) - blockStart);
    const uint8_t* buf = blockStart >= 0 ? window + blockStart : nullptr;
    BuildTree(lDesc);
    BuildTree(dDesc);
    int maxBLIndex = BuildBLTree();
    uint64_t optLenB = (optLen + 3 + 7) >> 3;
    uint64_t staticLenB = (staticLen + 3 + 7) >> 3;
    if (staticLenB <= optLenB) optLenB = staticLenB;
    const uint32_t fin = last ? 1 : 0;
    if (uint64_t(storedLen) + 4 <= optLenB && buf != nullptr) {
      StoredBlocks(buf, storedLen, last);
    } else if (staticLenB == optLenB) {
      Send((1 << 1) + fin, 3);
      CompressBlock(t.lCode, t.lLen, t.dCode, t.dLen);
    } else {
      Send((2 << 1) + fin, 3);
      SendAllTrees(lDesc.maxCode + 1, dDesc.maxCode + 1, maxBLIndex + 1);
      CompressBlock(lTree.code, lTree.len, dTree.code, dTree.len);
    }
    InitBlock();
    if (last) Windup();
  }

  // --- the two strategies ---
  void EndBlock() {
    FlushBlock(false);
    blockStart = strstart;
  }

  // Levels 1 and 2: take each match found; no lazy evaluation.
  void Fast() {
    prevLength = kMinMatch - 1;
    while (lookahead != 0) {
      uint32_t hashHead = Insert(strstart);
      matchLength = 0;
      if (hashHead != 0 && strstart - hashHead <= kMaxDist) matchLength = LongestMatch(hashHead);
      bool flush;
      if (matchLength >= kMinMatch) {
        flush = Tally(strstart - matchStart, matchLength - kMinMatch);
        lookahead -= matchLength;
        if (matchLength <= lazy) {
          // Short match: every string in it goes into the hash.
          --matchLength;
          do {
            ++strstart;
            Insert(strstart);
          } while (--matchLength != 0);
          ++strstart;
        } else {
          strstart += matchLength;
          matchLength = 0;
          insH = window[strstart];
          insH = ((insH << kHashShift) ^ window[strstart + 1]) & kHashMask;
        }
      } else {
        flush = Tally(0, window[strstart]);
        --lookahead;
        ++strstart;
      }
      if (flush) {
        EndBlock();
        if (z->error_) return;
      }
      if (lookahead < kMinLookahead && !eof) {
        Fill();
        if (z->error_) return;
      }
    }
    FlushBlock(true);
  }

  // Levels 3 and 4: a match is taken only when the next position does not
  // start a longer one.
  void Lazy() {
    bool matchAvailable = false;
    matchLength = kMinMatch - 1;
    while (lookahead != 0) {
      uint32_t hashHead = Insert(strstart);
      prevLength = matchLength;
      uint32_t prevMatch = matchStart;
      matchLength = kMinMatch - 1;
      if (hashHead != 0 && prevLength < lazy && strstart - hashHead <= kMaxDist) {
        matchLength = LongestMatch(hashHead);
        // A short far match costs more than its three literals.
        if (matchLength == kMinMatch && strstart - matchStart > kTooFar) matchLength = kMinMatch - 1;
      }
      if (prevLength >= kMinMatch && matchLength <= prevLength) {
        bool flush = Tally(strstart - 1 - prevMatch, prevLength - kMinMatch);
        lookahead -= prevLength - 1;
        prevLength -= 2;
        do {
          ++strstart;
          Insert(strstart);
        } while (--prevLength != 0);
        matchAvailable = false;
        matchLength = kMinMatch - 1;
        ++strstart;
        if (flush) {
          EndBlock();
          if (z->error_) return;
        }
      } else if (matchAvailable) {
        if (Tally(0, window[strstart - 1])) {
          EndBlock();
          if (z->error_) return;
        }
        ++strstart;
        --lookahead;
      } else {
        matchAvailable = true;
        ++strstart;
        --lookahead;
      }
      if (lookahead < kMinLookahead && !eof) {
        Fill();
        if (z->error_) return;
      }
    }
    if (matchAvailable) Tally(0, window[strstart - 1]);
    FlushBlock(true);
  }

  void Run(int level) {
    Init(level);
    Fill();
    if (lookahead == 0) return;   // empty input (or an error): no block at all
    insH = window[0];
    insH = ((insH << kHashShift) ^ window[1]) & kHashMask;
    if (level <= 2) Fast();
    else Lazy();
  }
};

cSysCompr::~cSysCompr() { Release(); }

void cSysCompr::Release() {
  delete[] out_;
  out_ = nullptr;
  delete def_;
  def_ = nullptr;
  ReleaseInflate();
}

int cSysCompr::FlushOut(int final) {
  if (error_ != 0) {
    outFill_ = 0;
    return error_;
  }
  const uint8_t* p = out_ + kOutHalf - outWait_;
  uint32_t n = outWait_ + outFill_;
  int idle = 0;
  for (;;) {
    int r = WriteOutput(p, n, final);
    if (r < 0 || uint32_t(r) > n) {
      error_ = r < 0 ? r : -kSysErrGeneric;
      outFill_ = outWait_ = 0;
      return error_;
    }
    outTotal_ += uint32_t(r);
    p += r;
    n -= uint32_t(r);
    if (n == 0) break;
    if (!final && n <= kOutHalf) break;   // held for the next call
    // The rest cannot be held: offer it again, but not for ever.
    idle = r == 0 ? idle + 1 : 0;
    if (idle >= kSysComprOutTries) {
      error_ = -kSysErrGeneric;
      outFill_ = outWait_ = 0;
      return error_;
    }
  }
  // The rest moves in front of the filled half, which stays as it is (the
  // decoder's window).
  if (n > 0) std::memmove(out_ + kOutHalf - n, p, n);
  outWait_ = n;
  outFill_ = 0;
  return error_;
}

int cSysCompr::Compress(int level) {
  Release();
  if (level < 0 || level > 4) level = 3;
  mode_ = level;
  outTotal_ = 0;
  outFill_ = outWait_ = 0;
  inFill_ = inPos_ = 0;
  error_ = -kSysErrGeneric;   // until the buffers are held
  out_ = new (std::nothrow) uint8_t[2 * kOutHalf];
  if (out_ != nullptr && level > 0) def_ = new (std::nothrow) cDeflate(this);
  if (out_ == nullptr || (level > 0 && def_ == nullptr)) {
    Release();
    return error_;
  }
  error_ = 0;
  if (level == 0) RunStore();
  else def_->Run(level);
  if (error_ == 0) FlushOut(1);
  Release();
  return error_;
}

// Level 0: the byte 0x07 (final block of type 3), then the input as it is.
void cSysCompr::RunStore() {
  out_[kOutHalf + outFill_++] = 0x07;
  for (;;) {
    uint32_t ask = std::min(kPiece, kOutHalf - outFill_);
    int n = ReadInput(out_ + kOutHalf + outFill_, ask);
    if (n < 0 || uint32_t(n) > ask) {
      error_ = n < 0 ? n : -kSysErrGeneric;
      return;
    }
    if (n == 0) return;
    outFill_ += uint32_t(n);
    if (outFill_ == kOutHalf && FlushOut(0) != 0) return;
  }
}
