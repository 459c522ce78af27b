// compress_test.cpp - the Deflate engine against itself and against zlib
// (raw streams, window bits -15) on a corpus; outputs that take little or
// nothing; corrupt and truncated streams; the file and buffer classes.
#include "foundation/compress.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/crc32.h"
#include "foundation/file.h"
#include "foundation/readahead.h"
#include "testing/tempdir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// --- corpus ---

Bytes Random(size_t n, uint32_t seed) {
  // The standard fixes the output of mt19937 for a given seed, so the corpus is the same on every
  // platform and a failing sample can be rebuilt from its size and seed.
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = uint8_t(rng());
  return b;
}

// Words with punctuation and line breaks: compresses like prose.
Bytes Text(size_t n, uint32_t seed) {
  static const char* const kWords[] = {
      "the", "data", "area", "segment", "server", "of", "and", "a", "to", "in", "record",
      "transaction", "log", "is", "checkpoint", "with", "for", "free", "space", "table", "block",
      "compression", "window", "match", "length", "distance", "Huffman", "code", "tree", "session"};
  std::mt19937 rng(seed);
  Bytes b;
  // The loop stops once n is reached, so b ends at n + 11 bytes at most: n - 1, the longest word
  // of 11 letters and one separator. The 16 spare bytes cover that without a second allocation.
  b.reserve(n + 16);
  while (b.size() < n) {
    const char* w = kWords[rng() % std::size(kWords)];
    b.insert(b.end(), w, w + std::strlen(w));
    uint32_t r = rng() % 100;
    // Of 100 draws, 0 to 5 give a full stop, 6 to 9 a comma, 10 to 12 a line break and the other
    // 87 a space.
    b.push_back(r < 6 ? '.' : r < 10 ? ',' : r < 13 ? '\n' : ' ');
  }
  b.resize(n);
  return b;
}

// The unit must not be empty when n is above zero, because its size is the divisor. The last copy
// is cut short when n is not a multiple of the unit's length.
Bytes Repeat(size_t n, const std::string& unit) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(unit[i % unit.size()]);
  return b;
}

// Runs, random stretches and repeats far apart: exercises every distance.
Bytes Mixed(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    // Kinds 2 and 3 both mean a copy, so half the draws ask for one. Until more than 300 bytes
    // exist such a draw adds nothing and the loop draws again.
    uint32_t kind = rng() % 4;
    size_t len = 1 + rng() % 600;
    if (kind == 0) {
      b.insert(b.end(), len, uint8_t(rng()));
    } else if (kind == 1) {
      for (size_t i = 0; i < len; ++i) b.push_back(uint8_t(rng()));
    } else if (b.size() > 300) {
      // Deflate reaches back 32768 bytes at most, so distances up to 40000 also plant repeats that
      // lie outside the window.
      size_t back = 1 + rng() % std::min<size_t>(b.size(), 40000);
      size_t from = b.size() - back;
      // When len exceeds back, the copy runs into bytes it has just appended, as an overlapping
      // Deflate match does: back 2 and len 5 behind "xy" append "xyxyx". An index stays valid when
      // b reallocates, where an iterator would not.
      for (size_t i = 0; i < len; ++i) b.push_back(b[from + i]);
    }
  }
  b.resize(n);
  return b;
}

struct Sample {
  const char* name;
  Bytes data;
};

// The samples are built on first use and then shared as a read-only reference. A stored block has
// a 16-bit length, so 65535 bytes are the most that one can hold and the 65537-byte sample cannot
// fit in one.
const std::vector<Sample>& Corpus() {
  static const std::vector<Sample> c = {
      {"empty", {}},
      {"one byte", {0x41}},
      {"two bytes", {0x00, 0xFF}},
      {"abc", {'a', 'b', 'c'}},
      {"zeros 1 MB", Bytes(1 << 20, 0)},
      {"repeated unit", Repeat(300000, "0123456789abcdefghij")},
      {"random 200 KB", Random(200000, 1)},
      {"text 300 KB", Text(300000, 2)},
      {"mixed 400 KB", Mixed(400000, 3)},
      {"random 65535", Random(65535, 4)},
      {"random 65537", Random(65537, 5)},
  };
  return c;
}

// --- a cSysCompr over memory, with outputs that misbehave on request ---

enum class Take { kAll, kOne, kHalf, kNone, kKeepBack };

// Deflate and Inflate load the input, clear the counters and run the engine, which calls back into
// ReadInput and WriteOutput. The settings inPiece, inFailAt, take and outFailAt are not cleared
// between runs, so a test sets them once and they hold for a later run on the same object.
class cMemCompr : public cSysCompr {
 public:
  Bytes in;
  size_t inPos = 0;
  uint32_t inPiece = 0xFFFFFFFF;   // most bytes handed out per call
  // Read calls count from 0, so -1 matches none of them. The error values -77 and -88 differ,
  // which shows which callback a returned code came from.
  int inFailAt = -1;               // this read call returns inError
  int inError = -77;
  Bytes out;
  Take take = Take::kAll;
  int outFailAt = -1;              // this write call returns outError
  int outError = -88;
  int outCalls = 0, inCalls = 0, finalCalls = 0;
  // Counts output calls made after one has already reported an error; the engine is expected to
  // keep it at zero.
  int callsAfterError = 0;
  bool failed = false;
  uint32_t largestAsk = 0;
  uint32_t largestOffer = 0;

  int Deflate(const Bytes& data, int level) {
    Reset(data);
    return Compress(level);
  }
  int Inflate(const Bytes& data) {
    Reset(data);
    return Decompress();
  }

 protected:
  // Returning 0 tells the engine that the input has ended, which happens once inPos reaches the
  // size of in.
  int ReadInput(uint8_t* buf, uint32_t max) override {
    largestAsk = std::max(largestAsk, max);
    // The counter is compared before it is raised, so inFailAt = 3 fails the fourth call. No input
    // is consumed by the failing call.
    if (inCalls++ == inFailAt) return inError;
    size_t n = std::min<size_t>({max, inPiece, in.size() - inPos});
    // An empty vector may return a null data pointer, and memcpy must not be given one even for
    // zero bytes.
    if (n > 0) std::memcpy(buf, in.data() + inPos, n);
    inPos += n;
    return int(n);
  }
  int WriteOutput(const uint8_t* bytes, uint32_t count, int final) override {
    // Checked before this call can set the flag itself, so the call that reports the error is not
    // counted as one after it.
    if (failed) ++callsAfterError;
    largestOffer = std::max(largestOffer, count);
    if (final) ++finalCalls;
    if (outCalls++ == outFailAt) {
      failed = true;
      return outError;
    }
    uint32_t n = count;
    switch (take) {
      case Take::kAll: break;
      case Take::kOne: n = std::min(count, 1u); break;
      // Rounding up keeps the run moving: one waiting byte gives (1 + 1) / 2 = 1, where plain
      // halving would take nothing.
      case Take::kHalf: n = (count + 1) / 2; break;
      case Take::kNone: n = 0; break;
      case Take::kKeepBack:   // as the free table's writer: 2000-byte pieces, the rest at the end
        // Before the final call at least one byte is held back: 5000 waiting gives 4999 / 2000 *
        // 2000 = 4000 taken, while exactly 4000 gives only 2000. With 2000 or fewer nothing is
        // taken, and the final call takes the whole remainder.
        n = final ? count : count > 2000 ? (count - 1) / 2000 * 2000 : 0;
        break;
    }
    // Only the accepted bytes are recorded. The engine has to offer the rest again, or they would
    // be absent from out.
    out.insert(out.end(), bytes, bytes + n);
    return int(n);
  }

 private:
  void Reset(const Bytes& data) {
    in = data;
    inPos = 0;
    // The input has to be copied before this clear, because a caller may pass this object's own
    // out as data, as c.Inflate(c.out) does. Clearing first would leave nothing to decode.
    out.clear();
    outCalls = inCalls = finalCalls = callsAfterError = 0;
    failed = false;
    largestAsk = largestOffer = 0;
  }
};

// --- zlib, raw ---

Bytes ZDeflate(const Bytes& data, int level, int strategy) {
  // Zeroing the structure leaves the allocator callbacks null, which makes zlib use its default
  // ones.
  z_stream s{};
  EXPECT_EQ(Z_OK, deflateInit2(&s, level, Z_DEFLATED, -15, 8, strategy));
  // deflateBound is asked after deflateInit2 so that it takes the chosen settings into account.
  // With that much room a single Z_FINISH call completes the stream, which the Z_STREAM_END check
  // relies on.
  Bytes out(deflateBound(&s, uLong(data.size())) + 16);
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = uInt(data.size());
  s.next_out = out.data();
  s.avail_out = uInt(out.size());
  EXPECT_EQ(Z_STREAM_END, deflate(&s, Z_FINISH));
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// Inflates a raw stream; false unless it ends properly with no bytes left.
bool ZInflate(const Bytes& data, Bytes* out) {
  z_stream s{};
  if (inflateInit2(&s, -15) != Z_OK) return false;
  out->clear();
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = uInt(data.size());
  uint8_t buf[65536];
  int rc;
  do {
    s.next_out = buf;
    s.avail_out = sizeof buf;
    // Once the input is used up without an end of stream, inflate cannot progress and returns
    // Z_BUF_ERROR rather than Z_OK. A truncated stream therefore leaves the loop and counts as a
    // failure.
    rc = inflate(&s, Z_NO_FLUSH);
    out->insert(out->end(), buf, buf + (sizeof buf - s.avail_out));
  } while (rc == Z_OK);
  bool ok = rc == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  return ok;
}

// --- a bit writer for hand-made streams ---

struct BitOut {
  // Bits collect in acc from bit 0 upwards, and n counts those waiting, always fewer than 8
  // between calls. Deflate packs its bytes in the same order.
  Bytes bytes;
  uint32_t acc = 0, n = 0;
  // For header fields and extra bits. Put(6, 3) writes 0, 1, 1, whereas Code(6, 3) writes 1, 1, 0,
  // so choosing the wrong one changes the stream without any complaint.
  void Put(uint32_t v, uint32_t len) {   // least significant bit first
    for (uint32_t i = 0; i < len; ++i) Bit((v >> i) & 1);
  }
  void Code(uint32_t code, uint32_t len) {   // Huffman codes: most significant first
    // Testing i before lowering it lets the unsigned counter stop at bit 0, and a length of 0
    // writes nothing.
    for (uint32_t i = len; i-- > 0;) Bit((code >> i) & 1);
  }
  void Bit(uint32_t b) {
    acc |= b << n;
    if (++n == 8) {
      bytes.push_back(uint8_t(acc));
      acc = n = 0;
    }
  }
  // The unused high bits of the last byte are zero. The collected bytes are not cleared, and
  // anything put afterwards would start on a new byte.
  Bytes Done() {
    if (n > 0) bytes.push_back(uint8_t(acc));
    acc = n = 0;
    return bytes;
  }
};

// First block of a stream: BFINAL, BTYPE.
int FirstBlockType(const Bytes& s) { return s.empty() ? -1 : (s[0] >> 1) & 3; }

// --- round trips and interop ---

TEST(SysCompr, RoundTripAndZlibInflatesOurs) {
  for (const Sample& s : Corpus()) {
    for (int level = 0; level <= 4; ++level) {
      SCOPED_TRACE(testing::Message() << s.name << " level " << level);
      cMemCompr c;
      ASSERT_EQ(0, c.Deflate(s.data, level));
      EXPECT_EQ(c.out.size(), c.OutTotal());
      EXPECT_LE(c.largestAsk, cSysCompr::kPiece);
      // Kept as a copy because the decoding run below clears c.out.
      Bytes packed = c.out;
      // Level 0 writes the byte 0x07 and then the data unchanged. Read as Deflate, those low bits
      // mean a final block of the reserved type 3, so this output is not offered to zlib.
      if (level == 0) {
        ASSERT_EQ(s.data.size() + 1, packed.size());
        EXPECT_EQ(0x07, packed[0]);
        EXPECT_TRUE(std::equal(s.data.begin(), s.data.end(), packed.begin() + 1));
      } else if (s.data.empty()) {
        EXPECT_TRUE(packed.empty());   // no block at all; the decoder takes that as empty
      } else {
        Bytes z;
        ASSERT_TRUE(ZInflate(packed, &z));
        EXPECT_TRUE(z == s.data);
      }
      ASSERT_EQ(0, c.Inflate(packed));
      EXPECT_EQ(cSysCompr::kModeDecompress, c.Mode());
      EXPECT_TRUE(c.out == s.data);
      EXPECT_EQ(0u, c.InputUnused());
    }
  }
}

// The strategies force different streams: Z_FIXED avoids dynamic codes, Z_HUFFMAN_ONLY has no
// matches and Z_RLE only matches at distance 1. With 11 samples, 10 levels and 5 strategies the
// decoder sees 550 streams.
TEST(SysCompr, InflatesZlibAtEveryLevelAndStrategy) {
  const int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  for (const Sample& s : Corpus()) {
    for (int level = 0; level <= 9; ++level) {
      for (int strategy : kStrategies) {
        SCOPED_TRACE(testing::Message() << s.name << " zlib level " << level << " strategy " << strategy);
        Bytes packed = ZDeflate(s.data, level, strategy);
        cMemCompr c;
        ASSERT_EQ(0, c.Inflate(packed));
        ASSERT_TRUE(c.out == s.data);
      }
    }
  }
}

// Several megabytes of text, one level per test so they run in parallel.
class SysComprBigText : public testing::TestWithParam<int> {};

TEST_P(SysComprBigText, RoundTripWithZlibBothWays) {
  // Static, so tests that share a process build the 5242880 bytes only once.
  static const Bytes text = Text(5 << 20, 7);
  const int level = GetParam();
  cMemCompr c;
  ASSERT_EQ(0, c.Deflate(text, level));
  Bytes packed = c.out;
  EXPECT_LT(packed.size(), text.size() / 3);
  Bytes z;
  ASSERT_TRUE(ZInflate(packed, &z));
  EXPECT_TRUE(z == text);
  ASSERT_EQ(0, c.Inflate(packed));
  EXPECT_TRUE(c.out == text);
  // zlib's stream at the level of matching effort.
  const int zlevel[] = {0, 1, 3, 7, 9};
  // For the instantiated levels 1 to 4 the table gives zlib levels 1, 3, 7 and 9.
  ASSERT_EQ(0, c.Inflate(ZDeflate(text, zlevel[level], Z_DEFAULT_STRATEGY)));
  EXPECT_TRUE(c.out == text);
}

INSTANTIATE_TEST_SUITE_P(Levels, SysComprBigText, testing::Values(1, 2, 3, 4));

TEST(SysCompr, LevelZeroOfAbc) {
  cMemCompr c;
  ASSERT_EQ(0, c.Deflate({'a', 'b', 'c'}, 0));
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ((Bytes{0x07, 0x61, 0x62, 0x63}), c.out);
  ASSERT_EQ(0, c.Inflate({0x07, 0x61, 0x62, 0x63}));
  EXPECT_EQ((Bytes{'a', 'b', 'c'}), c.out);
  // Empty data at level 0 still produces the marker byte, unlike levels 1 to 4, which write no
  // bytes for it.
  ASSERT_EQ(0, c.Deflate({}, 0));
  EXPECT_EQ(Bytes{0x07}, c.out);
  ASSERT_EQ(0, c.Inflate({0x07}));
  EXPECT_TRUE(c.out.empty());
}

TEST(SysCompr, EmptyInputGivesOnlyTheFinalCall) {
  for (int level = 1; level <= 4; ++level) {
    SCOPED_TRACE(level);
    cMemCompr c;
    ASSERT_EQ(0, c.Deflate({}, level));
    EXPECT_TRUE(c.out.empty());
    // The receiver gets one call, marked final and without bytes to take, so it can still finish
    // its work when there was no data.
    EXPECT_EQ(1, c.outCalls);
    EXPECT_EQ(1, c.finalCalls);
  }
  // And no input decodes to nothing, so empty data survives a round trip.
  cMemCompr c;
  ASSERT_EQ(0, c.Inflate({}));
  EXPECT_TRUE(c.out.empty());
  EXPECT_EQ(1, c.finalCalls);
}

// Any level outside 0 to 4 tried here runs as level 3. Mode reports the 3 that was used, not the
// number passed in.
TEST(SysCompr, OtherLevelsBehaveAsThree) {
  const Bytes text = Text(100000, 9);
  cMemCompr c;
  ASSERT_EQ(0, c.Deflate(text, 3));
  const Bytes three = c.out;
  for (int level : {-1, 5, 6, 9, 100}) {
    SCOPED_TRACE(level);
    ASSERT_EQ(0, c.Deflate(text, level));
    EXPECT_EQ(3, c.Mode());
    EXPECT_TRUE(c.out == three);
  }
}

TEST(SysCompr, BlockKindsFollowTheEstimates) {
  cMemCompr c;
  // A few bytes: the fixed code is cheapest.
  ASSERT_EQ(0, c.Deflate({'h', 'e', 'l', 'l', 'o'}, 3));
  // With the fixed code "hello" needs 3 header bits, five literals of 8 bits and a 7-bit end code:
  // 50 bits, or 7 bytes. A stored block would take 10 bytes, and a dynamic one would first have to
  // describe its codes.
  EXPECT_EQ(1, FirstBlockType(c.out));
  // Text: dynamic codes.
  ASSERT_EQ(0, c.Deflate(Text(50000, 1), 3));
  EXPECT_EQ(2, FirstBlockType(c.out));
  // Random bytes: stored blocks, so the output barely grows.
  const Bytes noise = Random(300000, 11);
  for (int level = 1; level <= 4; ++level) {
    SCOPED_TRACE(level);
    ASSERT_EQ(0, c.Deflate(noise, level));
    EXPECT_EQ(0, FirstBlockType(c.out));
    // One percent is allowed on top of the data, so 300000 bytes may become 303000 at most.
    EXPECT_LE(c.out.size(), noise.size() + noise.size() / 100);
  }
  // More effort, smaller output.
  const Bytes text = Text(400000, 12);
  size_t last = SIZE_MAX;
  for (int level = 1; level <= 4; ++level) {
    ASSERT_EQ(0, c.Deflate(text, level));
    // The comparison is strict, so two neighbouring levels giving the same size on this text would
    // fail as well.
    EXPECT_LT(c.out.size(), last) << "level " << level;
    last = c.out.size();
  }
}

TEST(SysCompr, InputInSmallPiecesRoundTrips) {
  const Bytes data = Mixed(150000, 21);
  for (int level = 0; level <= 4; ++level) {
    SCOPED_TRACE(level);
    cMemCompr c;
    ASSERT_EQ(0, c.Deflate(data, level));
    const Bytes whole = c.out;
    c.inPiece = 1000;
    // The stream made from 1000-byte reads only has to decode back to the data; it is not required
    // to equal the one in whole.
    ASSERT_EQ(0, c.Deflate(data, level));
    ASSERT_EQ(0, c.Inflate(c.out));
    EXPECT_TRUE(c.out == data);
    c.inPiece = 1;   // the decoder byte by byte
    ASSERT_EQ(0, c.Inflate(whole));
    EXPECT_TRUE(c.out == data);
  }
}

// --- outputs that take little or nothing ---

TEST(SysCompr, OutputTakingOneBytePerCallGetsEveryByte) {
  const Bytes data = Mixed(120000, 31);
  for (Take take : {Take::kOne, Take::kHalf, Take::kKeepBack}) {
    for (int level = 0; level <= 4; ++level) {
      SCOPED_TRACE(testing::Message() << "take " << int(take) << " level " << level);
      cMemCompr ref;
      ASSERT_EQ(0, ref.Deflate(data, level));
      cMemCompr c;
      c.take = take;
      ASSERT_EQ(0, c.Deflate(data, level));
      // How the receiver takes its bytes must not affect the stream: refused bytes come again in
      // order, with none lost or doubled.
      EXPECT_TRUE(c.out == ref.out);
      EXPECT_EQ(c.out.size(), c.OutTotal());
      EXPECT_LE(c.largestOffer, 65536u);
      // The setting in take still applies, so the decoder's output is tested against the same slow
      // receiver.
      ASSERT_EQ(0, c.Inflate(ref.out));
      EXPECT_TRUE(c.out == data);
    }
  }
}

TEST(SysCompr, OutputTakingNothingFailsAfterTheBound) {
  const Bytes data = Random(100000, 41);
  struct Case { const char* what; Bytes in; int level; };
  cMemCompr packer;
  ASSERT_EQ(0, packer.Deflate(data, 3));
  const Case kCases[] = {
      {"compress 1 (more than 32 KB waiting)", data, 1},
      {"compress 4", data, 4},
      {"store", data, 0},
      {"compress, small: only the final call", {'x', 'y'}, 3},
      {"decompress", packer.out, cSysCompr::kModeDecompress},
      {"decompress level 0 stream", [&] { Bytes b{0x07}; b.insert(b.end(), data.begin(), data.end()); return b; }(),
       cSysCompr::kModeDecompress},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    cMemCompr c;
    c.take = Take::kNone;
    // The level field also selects the direction: kModeDecompress runs Inflate, any other value is
    // passed to Deflate.
    int rc = k.level == cSysCompr::kModeDecompress ? c.Inflate(k.in) : c.Deflate(k.in, k.level);
    EXPECT_EQ(-1, rc);
    // OutTotal counts the bytes the receiver accepted, not those offered, so it stays zero here.
    EXPECT_EQ(0u, c.OutTotal());
    // Calls that may keep bytes back, then the bounded retries.
    EXPECT_GE(c.outCalls, kSysComprOutTries);
    // A receiver may return 0 to keep bytes back, so one such answer is no error. The limit on
    // retries is what stops a run that makes no progress, and up to two ordinary calls may come
    // before them.
    EXPECT_LE(c.outCalls, kSysComprOutTries + 2);
  }
}

TEST(SysCompr, OutputErrorEndsTheRunWithoutFurtherCalls) {
  const Bytes data = Text(200000, 51);
  cMemCompr packer;
  ASSERT_EQ(0, packer.Deflate(data, 2));
  for (int at : {0, 1, 2}) {
    // Level 5 stands for the decompression run in this loop and is not passed to Deflate.
    for (int level = 0; level <= 5; ++level) {
      SCOPED_TRACE(testing::Message() << "at " << at << " level " << level);
      cMemCompr c;
      c.outFailAt = at;
      int rc = level == 5 ? c.Inflate(packer.out) : c.Deflate(data, level);
      // A run that ended with at or fewer calls never reached the failing one, so it has no error
      // to check.
      if (c.outCalls <= at) continue;   // the run needed fewer calls
      EXPECT_EQ(-88, rc);
      EXPECT_EQ(0, c.callsAfterError);
    }
  }
}

TEST(SysCompr, InputErrorEndsTheRun) {
  const Bytes data = Text(200000, 61);
  cMemCompr packer;
  ASSERT_EQ(0, packer.Deflate(data, 3));
  for (int level = 0; level <= 5; ++level) {
    SCOPED_TRACE(level);
    cMemCompr c;
    c.inPiece = 4096;
    // Three reads of at most 4096 bytes succeed, so the error arrives with at most 12288 bytes
    // delivered, in the middle of the data.
    c.inFailAt = 3;
    int rc = level == 5 ? c.Inflate(packer.out) : c.Deflate(data, level);
    EXPECT_EQ(-77, rc);
    // No final call may follow a failed read, or the receiver would take partial output for a
    // finished result.
    EXPECT_EQ(0, c.finalCalls);
  }
}

// --- corrupt and truncated streams ---

// A dynamic block whose code-length code has 18 (1 bit), 1 and 2 (2 bits),
// literal/length code 257 (1 bit), 'a' and 256 (2 bits), one distance code
// of one bit. With lead, the data is 'a' then a match of 3 at distance 1.
Bytes SmallDynamic(bool lead) {
  BitOut b;
  b.Put(1, 1);
  b.Put(2, 2);
  b.Put(258 - 257, 5);   // HLIT
  b.Put(0, 5);           // HDIST: 1
  // The field holds the count less 4, so 14 announces 18 lengths. Symbol 15 is last in the fixed
  // order and can be left out.
  b.Put(18 - 4, 4);      // HCLEN: through symbol 1 in the order
  const uint8_t order[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
  // The lengths 1, 2 and 2 fill the code exactly: 1/2 + 1/4 + 1/4 = 1.
  for (uint8_t sym : order) b.Put(sym == 18 ? 1 : (sym == 1 || sym == 2) ? 2 : 0, 3);
  // Code-length codes: 18 -> 0, 1 -> 10, 2 -> 11.
  auto zeros = [&](uint32_t n) {
    b.Code(0, 1);
    // Symbol 18 repeats a zero length 11 to 138 times and stores the count less 11 in 7 bits, so n
    // must lie in that range. This is why the 158 zeros from 98 to 255 are written as 138 and 20.
    b.Put(n - 11, 7);
  };
  zeros(97);         // 0..96
  b.Code(3, 2);      // 97: length 2
  zeros(138);        // 98..235
  zeros(20);         // 236..255
  b.Code(3, 2);      // 256: length 2
  b.Code(2, 2);      // 257: length 1
  b.Code(2, 2);      // distance 0: length 1
  // Codes: 257 -> 0, 97 -> 10, 256 -> 11; distance 0 -> 0.
  if (lead) b.Code(2, 2);
  // Length code 257 means 3 bytes, and the next bit is distance code 0, distance 1. Without the
  // leading 'a' the match starts at output position 0 and points one byte before the data.
  b.Code(0, 1);
  b.Code(0, 1);
  b.Code(3, 2);
  return b.Done();
}

// A dynamic block header with the given code-length code (lengths by
// symbol) followed by raw items (symbol code and extra bits).
struct Item { uint32_t code, len, extra, extraLen; };
// cl needs 19 entries, since the order table indexes it by symbol. Counts above Deflate's limits
// still fit the 5-bit fields: nlit 287 is written as 30, which is how a bad header can be built.
Bytes Dynamic(uint32_t nlit, uint32_t ndist, const std::vector<uint32_t>& cl, const std::vector<Item>& items) {
  BitOut b;
  b.Put(1, 1);
  b.Put(2, 2);
  b.Put(nlit - 257, 5);
  b.Put(ndist - 1, 5);
  b.Put(19 - 4, 4);
  const uint8_t order[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (uint8_t sym : order) b.Put(cl[sym], 3);
  for (const Item& i : items) {
    b.Code(i.code, i.len);
    b.Put(i.extra, i.extraLen);
  }
  for (int i = 0; i < 8; ++i) b.Put(0, 8);   // enough bits that nothing is truncated
  return b.Done();
}

TEST(SysCompr, CorruptStreamsGiveTheirErrors) {
  // Code-length code A: 18 -> 0 (1 bit), 0 -> 10, 1 -> 110, 2 -> 111.
  std::vector<uint32_t> clA(19, 0);
  // The lengths 1, 2, 3 and 3 form a complete code: 1/2 + 1/4 + 1/8 + 1/8 = 1.
  clA[18] = 1;
  clA[0] = 2;
  clA[1] = 3;
  clA[2] = 3;
  // The number in each z18 name is the run of zeros: extra bits 127, 106 and 105 plus 11 give 138,
  // 117 and 116. The other three items each set a single length of 0, 1 or 2.
  const Item z18_138{0, 1, 127, 7}, z18_117{0, 1, 106, 7}, z18_116{0, 1, 105, 7}, zero{2, 2, 0, 0}, one{6, 3, 0, 0}, two{7, 3, 0, 0};
  // Code-length code B: 16 first.
  std::vector<uint32_t> clB = clA;
  // Symbol 16 takes over the one-bit code from 18, so the sum stays complete. Item rep16 then asks
  // to repeat a previous length at the very start of the list.
  clB[16] = 1;
  clB[18] = 0;
  const Item rep16{0, 1, 0, 2};

  BitOut fixedLen286;   // fixed block: 'a', then length code 286
  fixedLen286.Put(1, 1);
  fixedLen286.Put(1, 2);
  fixedLen286.Code(0x30 + 'a', 8);
  // Fixed codes for symbols 280 to 287 are 8 bits long and start at 0xC0, so adding 6 gives 286,
  // which has a code but no valid meaning.
  fixedLen286.Code(0xC0 + 6, 8);
  // The padding makes sure the decoder meets the bad symbol and does not report a truncated stream
  // instead.
  fixedLen286.Put(0, 16);
  BitOut fixedDist30;   // fixed block: 'a', length 3, distance code 30
  fixedDist30.Put(1, 1);
  fixedDist30.Put(1, 2);
  fixedDist30.Code(0x30 + 'a', 8);
  // In the fixed code, 7-bit value 1 is symbol 257, a match of 3 bytes. Distance codes there are
  // plain 5-bit numbers, of which 30 and 31 are not allowed.
  fixedDist30.Code(1, 7);
  fixedDist30.Code(30, 5);
  fixedDist30.Put(0, 16);
  BitOut type3Late;     // an empty fixed block, then a type-3 header
  // The empty block keeps the type-3 header away from the start, where the same three bits would
  // look like the level 0 marker.
  type3Late.Put(0, 1);
  type3Late.Put(1, 2);
  type3Late.Code(0, 7);
  type3Late.Put(1, 1);
  type3Late.Put(3, 2);
  type3Late.Put(0, 16);
  BitOut clOver;        // code-length code over-subscribed (all one bit)
  clOver.Put(1, 1);
  clOver.Put(2, 2);
  clOver.Put(0, 5);
  clOver.Put(0, 5);
  clOver.Put(15, 4);
  for (int i = 0; i < 19; ++i) clOver.Put(1, 3);
  clOver.Put(0, 16);
  BitOut clIncomplete;  // code-length code with a single code
  clIncomplete.Put(1, 1);
  clIncomplete.Put(2, 2);
  clIncomplete.Put(0, 5);
  clIncomplete.Put(0, 5);
  // A count field of 0 means four lengths, for symbols 16, 17, 18 and 0. One code of one bit fills
  // only half the code space.
  clIncomplete.Put(0, 4);
  clIncomplete.Put(0, 3);
  clIncomplete.Put(0, 3);
  clIncomplete.Put(1, 3);   // symbol 18 only
  clIncomplete.Put(0, 3);
  clIncomplete.Put(0, 16);

  struct Case { const char* what; Bytes stream; int rc; };
  // Lengths are counted over both alphabets. In the over-subscribed case 1 + 1 + 138 + 116 = 256
  // entries precede symbol 256, and three one-bit codes sum to 3/2. For the repeat past the end,
  // 138 + 138 = 276 exceeds the 257 + 1 announced.
  const Case kCases[] = {
      {"stored, NLEN not the complement", {0x01, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'}, -1},
      {"stored, NLEN off by one bit", {0x01, 0x03, 0x00, 0xFC, 0xFE, 'a', 'b', 'c'}, -1},
      {"HLIT 287", Dynamic(287, 1, clA, {}), -1006},
      {"HDIST 31", Dynamic(257, 31, clA, {}), -1006},
      {"code-length code over-subscribed", clOver.Done(), -1006},
      {"code-length code incomplete", clIncomplete.Done(), -1008},
      {"literal code over-subscribed",   // 0, 1 and 256 of one bit each
       Dynamic(257, 1, clA, {one, one, z18_138, z18_116, one, one}), -1006},
      {"literal code incomplete",        // 0 and 256 of two bits
       Dynamic(257, 1, clA, {two, z18_138, z18_117, two, one}), -1008},
      {"no end-of-block code",           // 0 and 1 of one bit, 256 none
       Dynamic(257, 1, clA, {one, one, z18_138, z18_116, zero, one}), -1006},
      {"repeat past the end", Dynamic(257, 1, clA, {z18_138, z18_138}), -1009},
      {"repeat with nothing before", Dynamic(257, 1, clB, {rep16}), -1009},
      {"distance before the start", SmallDynamic(false), -1009},
      {"fixed: length code 286", fixedLen286.Done(), -1009},
      {"fixed: distance code 30", fixedDist30.Done(), -1009},
      {"type 3 after a block", type3Late.Done(), -1},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    cMemCompr c;
    EXPECT_EQ(k.rc, c.Inflate(k.stream));
    EXPECT_EQ(0, c.finalCalls);
  }
  // The hand-made streams are sound apart from the fault.
  cMemCompr c;
  ASSERT_EQ(0, c.Inflate(SmallDynamic(true)));
  EXPECT_EQ((Bytes{'a', 'a', 'a', 'a'}), c.out);
  Bytes z;
  EXPECT_TRUE(ZInflate(SmallDynamic(true), &z));
  // The complement of 0x0003 is 0xFFFC, stored low byte first as FC FF.
  ASSERT_EQ(0, c.Inflate({0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'}));
  EXPECT_EQ((Bytes{'a', 'b', 'c'}), c.out);
}

TEST(SysCompr, EveryCutStreamIsTruncated) {
  std::vector<Bytes> streams;
  const Bytes small = Text(3000, 71);
  cMemCompr c;
  for (int level = 1; level <= 4; ++level) {
    ASSERT_EQ(0, c.Deflate(small, level));
    streams.push_back(c.out);
  }
  for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY}) streams.push_back(ZDeflate(small, 6, strategy));
  streams.push_back(ZDeflate(Random(2000, 72), 0, Z_DEFAULT_STRATEGY));   // stored blocks
  streams.push_back(ZDeflate(Bytes(3, 'q'), 6, Z_DEFAULT_STRATEGY));
  for (const Bytes& s : streams) {
    // The last byte holds at least one bit the decoder needs, so even a cut of a single byte must
    // be reported.
    for (size_t cut = 1; cut < s.size(); ++cut) {   // no bytes at all is the empty stream
      SCOPED_TRACE(testing::Message() << "stream of " << s.size() << " cut at " << cut);
      ASSERT_EQ(-kSysErrComprTruncated, c.Inflate(Bytes(s.begin(), s.begin() + long(cut))));
      ASSERT_EQ(0, c.finalCalls);
    }
  }
  // A big stream cut at a few places.
  ASSERT_EQ(0, c.Deflate(Mixed(300000, 73), 3));
  const Bytes big = c.out;
  for (size_t cut : {size_t(1), big.size() / 3, big.size() / 2, big.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(-kSysErrComprTruncated, c.Inflate(Bytes(big.begin(), big.begin() + long(cut))));
  }
}

TEST(SysCompr, GarbageNeverHangsOrOverruns) {
  std::mt19937 rng(81);
  cMemCompr c;
  int ok = 0;
  for (int i = 0; i < 3000; ++i) {
    Bytes junk = Random(1 + rng() % 300, rng());
    int rc = c.Inflate(junk);
    // A positive result would be neither success nor an error code, so it fails the test whatever
    // the junk contained.
    ASSERT_LE(rc, 0);
    if (rc == 0) ++ok;
  }
  // Flipped bits in good streams.
  ASSERT_EQ(0, c.Deflate(Text(20000, 82), 3));
  const Bytes good = c.out;
  for (int i = 0; i < 2000; ++i) {
    Bytes s = good;
    // The limit is drawn again on each pass, so a stream gets one to four flips, with smaller
    // numbers more likely. Two flips may hit the same bit and cancel out.
    for (int f = 0; f < 1 + int(rng() % 4); ++f) s[rng() % s.size()] ^= uint8_t(1u << (rng() % 8));
    // A raw stream has no checksum, so a flipped literal can still decode without an error. That
    // is why success is accepted here and the output is not compared.
    ASSERT_LE(c.Inflate(s), 0);
  }
  EXPECT_LT(ok, 3000);
}

TEST(SysCompr, BytesBehindTheStreamStayUnused) {
  const Bytes data = Text(50000, 91);
  cMemCompr c;
  ASSERT_EQ(0, c.Deflate(data, 3));
  for (size_t tail : {size_t(0), size_t(1), size_t(7), size_t(100), size_t(40000)}) {
    SCOPED_TRACE(tail);
    Bytes s = c.out;
    const size_t streamLen = s.size();
    s.resize(streamLen + tail, 0xAB);
    cMemCompr d;
    ASSERT_EQ(0, d.Inflate(s));
    EXPECT_TRUE(d.out == data);
    // What the decoder read minus what the stream used.
    EXPECT_EQ(d.inPos - streamLen, d.InputUnused());
    EXPECT_LE(d.InputUnused(), tail);
  }
}

// --- files ---

void Put(const std::string& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), long(data.size()));
}
Bytes Get(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

TEST(SysComprFile, ByNameRoundTripWithCrc) {
  TestTempDir t;
  const Bytes data = Mixed(700000, 101);
  Put(t.File("plain"), data);
  for (uint32_t extra : {0u, kSysComprFileReadAhead}) {
    for (int level = 0; level <= 4; ++level) {
      SCOPED_TRACE(testing::Message() << "level " << level << " flags " << extra);
      cSysComprFile f;
      uint64_t total = 0;
      ASSERT_EQ(0, f.Run(uint32_t(level) | kSysComprFileCrc | extra, &total, t.File("plain").c_str(),
                         t.File("packed").c_str()));
      const Bytes packed = Get(t.File("packed"));
      EXPECT_EQ(packed.size(), total);
      // The checksum covers the plain data in both directions, so the values from packing and
      // unpacking can be compared with each other.
      EXPECT_EQ(SysCrc32(data.data(), data.size()), f.Crc());
      ASSERT_EQ(0, f.Run(kSysComprFileDecompress | kSysComprFileCrc | extra, &total,
                         t.File("packed").c_str(), t.File("unpacked").c_str()));
      EXPECT_EQ(data.size(), total);
      EXPECT_EQ(SysCrc32(data.data(), data.size()), f.Crc());
      EXPECT_TRUE(Get(t.File("unpacked")) == data);
    }
  }
  cSysComprFile f;
  EXPECT_EQ(-2, f.Run(3, nullptr, t.File("missing").c_str(), t.File("out").c_str()));
}

TEST(SysComprFile, HandlesAndReaderFromTheirStart) {
  TestTempDir t;
  const Bytes data = Text(300000, 111);
  Put(t.File("plain"), data);
  tSysHandle in = kSysNullHandle, out = kSysNullHandle;
  ASSERT_EQ(0, SysFileOpen(&in, t.File("plain").c_str(), kSysFileRead));
  // Opening for writing may return a positive value, so only a negative one counts as failure.
  ASSERT_LE(0, SysFileOpen(&out, t.File("packed").c_str(), kSysFileWrite | kSysFileCreate | kSysFileTruncate));
  SysFileReadAhead* r = SysFileReadAheadOpen(in, 4096);
  ASSERT_NE(nullptr, r);
  cSysComprFile f;
  uint64_t total = 0;
  ASSERT_EQ(0, f.Run(4, data.size(), &total, r, out));
  SysFileReadAheadClose(r, 1);
  SysFileClose(out);
  cMemCompr c;
  // The file is decoded with the memory class, which checks its content independently of the file
  // class.
  ASSERT_EQ(0, c.Inflate(Get(t.File("packed"))));
  EXPECT_TRUE(c.out == data);
  EXPECT_EQ(total, Get(t.File("packed")).size());
}

TEST(SysComprFile, ShortReadAndFailedWrite) {
  TestTempDir t;
  const Bytes data = Random(50000, 121);
  Put(t.File("plain"), data);
  tSysHandle in = kSysNullHandle, out = kSysNullHandle;
  ASSERT_EQ(0, SysFileOpen(&in, t.File("plain").c_str(), kSysFileRead));
  ASSERT_LE(0, SysFileOpen(&out, t.File("packed").c_str(), kSysFileWrite | kSysFileCreate | kSysFileTruncate));
  cSysComprFile f;
  for (uint32_t extra : {0u, kSysComprFileReadAhead}) {
    // Both runs share one handle, and the first leaves it further along in the file. Without the
    // seek the second would not start from the beginning.
    SysFileSeek(in, 0);
    // The run is told to expect 50010 bytes where the file has 50000. A missing byte is an error
    // here, not an early end of input.
    EXPECT_EQ(-kSysErrComprRead, f.Run(3 | extra, data.size() + 10, nullptr, in, out));
  }
  SysFileClose(out);
  // An output open for reading only takes no write.
  ASSERT_EQ(0, SysFileOpen(&out, t.File("packed").c_str(), kSysFileRead));
  SysFileSeek(in, 0);
  EXPECT_EQ(-kSysErrComprWrite, f.Run(1, data.size(), nullptr, in, out));
  SysFileClose(out);
  SysFileClose(in);
}

// --- memory buffers ---

TEST(SysComprBuffer, RoundTripAcrossChunks) {
  // The sizes sit on and around the 8192-byte chunk boundary. The writes of 3000 bytes do not line
  // up with it: the third covers 6000 to 8999.
  for (size_t n : {size_t(1), size_t(8191), size_t(8192), size_t(8193), size_t(100000)}) {
    SCOPED_TRACE(n);
    const Bytes data = Mixed(n, uint32_t(n));
    cSysComprBuffer b;
    // Written in odd pieces.
    for (size_t at = 0; at < n;) {
      uint32_t k = uint32_t(std::min<size_t>(n - at, 3000));
      ASSERT_EQ(int(k), b.plain.Write(data.data() + at, k));
      at += k;
    }
    EXPECT_EQ(n, b.plain.Size());
    ASSERT_EQ(0, b.Compress(3));
    // A successful run empties its source buffer and leaves the result positioned at 0, so it can
    // be read without a SetPos.
    EXPECT_EQ(0u, b.plain.Size());
    EXPECT_EQ(0u, b.compressed.Pos());
    Bytes packed(b.compressed.Size());
    EXPECT_EQ(packed.size(), b.compressed.Read(packed.data(), uint32_t(packed.size())));
    Bytes z;
    ASSERT_TRUE(ZInflate(packed, &z));
    EXPECT_TRUE(z == data);
    ASSERT_EQ(0, b.Decompress());
    EXPECT_EQ(0u, b.compressed.Size());
    Bytes back(b.plain.Size());
    EXPECT_EQ(n, b.plain.Read(back.data(), uint32_t(back.size())));
    EXPECT_TRUE(back == data);
  }
}

TEST(SysComprBuffer, EmptyAndFailedRuns) {
  cSysComprBuffer b;
  // Unlike the engine over memory, which turns empty input into empty output with result 0, the
  // buffer class refuses an empty source.
  EXPECT_EQ(-1, b.Compress(3));
  EXPECT_EQ(-1, b.Decompress());
  const uint8_t bad[] = {0x01, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'};
  ASSERT_EQ(8, b.compressed.Write(bad, 8));
  EXPECT_EQ(-1, b.Decompress());
  EXPECT_EQ(8u, b.compressed.Size());   // the input stays on failure
  EXPECT_EQ(0u, b.plain.Size());
}

TEST(SysComprBuffer, PositionsAndOverwrite) {
  cSysComprBufData d;
  const Bytes data = Random(20000, 131);
  ASSERT_EQ(20000, d.Write(data.data(), 20000));
  EXPECT_EQ(-1, d.SetPos(20001));
  // A refused SetPos leaves the position where the write had put it.
  EXPECT_EQ(20000u, d.Pos());
  ASSERT_EQ(0, d.SetPos(8190));
  uint8_t four[4] = {1, 2, 3, 4};
  ASSERT_EQ(4, d.Write(four, 4));   // across the chunk boundary
  // Writing inside existing data replaces bytes and does not change the size; only a write that
  // passes the end grows it.
  EXPECT_EQ(20000u, d.Size());
  ASSERT_EQ(0, d.SetPos(8189));
  uint8_t got[6];
  ASSERT_EQ(6u, d.Read(got, 6));
  // The bytes at 8189 and 8194 are the untouched neighbours, which shows that exactly four bytes
  // were replaced across the two chunks.
  EXPECT_EQ((Bytes{data[8189], 1, 2, 3, 4, data[8194]}), Bytes(got, got + 6));
  // The size itself is a valid position: a read there returns 0 and a write appends.
  ASSERT_EQ(0, d.SetPos(20000));
  EXPECT_EQ(0u, d.Read(got, 6));
  ASSERT_EQ(2, d.Write(four, 2));   // grows at the end
  EXPECT_EQ(20002u, d.Size());
  d.Clear();
  EXPECT_EQ(0u, d.Size());
  EXPECT_EQ(0, d.Count());
}

}  // namespace
