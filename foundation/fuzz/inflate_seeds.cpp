// inflate_seeds - writes the fuzz target's seed streams into a directory:
// zlib's and our output of a few inputs at several levels, each behind a
// mode byte (see inflate_fuzz.cpp).
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/compress.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Memory-to-memory adapter for cSysCompr: the caller fills in, runs Compress and takes the stream
// from out.
class cMem : public cSysCompr {
 public:
  Bytes in, out;
  size_t pos = 0;

 protected:
  int ReadInput(uint8_t* buf, uint32_t max) override {
    // Gives 0 once pos reaches the end of in; the copy is then skipped.
    size_t n = std::min<size_t>(max, in.size() - pos);
    if (n > 0) std::memcpy(buf, in.data() + pos, n);
    pos += n;
    return int(n);
  }
  int WriteOutput(const uint8_t* bytes, uint32_t count, int) override {
    out.insert(out.end(), bytes, bytes + count);
    return int(count);
  }
};

// Window bits of -15 give raw Deflate without zlib header or checksum, the form the fuzz target's
// inflateInit2 expects.
Bytes Zlib(const Bytes& data, int level, int strategy) {
  z_stream s{};
  deflateInit2(&s, level, Z_DEFLATED, -15, 8, strategy);
  // deflateBound covers the worst case, so the single deflate call with Z_FINISH can complete;
  // total_out then trims the buffer.
  Bytes out(deflateBound(&s, uLong(data.size())) + 16);
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = uInt(data.size());
  s.next_out = out.data();
  s.avail_out = uInt(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: inflate_seeds <dir>\n");
    return 2;
  }
  // The fixed seed makes every run produce the same mixed input.
  std::mt19937 rng(5);
  std::vector<Bytes> inputs;
  inputs.push_back({'a'});
  const std::string text =
      "the free table of the data area is kept in segments, compressed; "
      "the segment cache takes new segments from it and hands freed ones back";
  inputs.push_back(Bytes(text.begin(), text.end()));
  Bytes mixed;
  // Every seventh byte is random, the others cycle through a to e, so matches are short and often
  // broken.
  for (int i = 0; i < 3000; ++i) mixed.push_back(i % 7 == 0 ? uint8_t(rng()) : uint8_t('a' + i % 5));
  inputs.push_back(mixed);
  int n = 0;
  // n runs on across all inputs: 3 inputs with 12 zlib and 5 own streams each give seed0 to
  // seed50.
  auto write = [&](uint8_t mode, const Bytes& stream) {
    std::string name = std::string(argv[1]) + "/seed" + std::to_string(n++);
    FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr) return false;
    std::fputc(mode, f);
    std::fwrite(stream.data(), 1, stream.size(), f);
    return std::fclose(f) == 0;
  };
  for (const Bytes& in : inputs) {
    for (int level : {0, 1, 6, 9}) {
      for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY}) {
        if (!write(0x00, Zlib(in, level, strategy))) return 1;
      }
    }
    for (int level = 0; level <= 4; ++level) {
      cMem c;
      c.in = in;
      // Bit 0x40 makes the target hand out small pieces of 1 + level * 97 bytes: 1 at level 0, 389
      // at level 4. Mode 0x00 above allows 32768.
      if (c.Compress(level) != 0 || !write(uint8_t(0x40 | level), c.out)) return 1;
    }
  }
  return 0;
}
