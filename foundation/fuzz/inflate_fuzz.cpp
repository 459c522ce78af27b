// inflate_fuzz - libFuzzer target for the Deflate decoder (scripts/fuzz.sh).
// Any input must end the run with 0 or an error: no crash, no hang, no
// read or write out of bounds. The first byte picks how the input is handed
// out and how much the output takes per call; the rest is the stream.
// zlib is the oracle: a stream zlib decodes must decode here to the same
// bytes, and a plain Deflate stream decoded here must decode in zlib.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/compress.h"

namespace {

class cFuzz : public cSysCompr {
 public:
  const uint8_t* in = nullptr;
  size_t size = 0, pos = 0;
  uint32_t piece = 1;
  bool takeOne = false;
  std::vector<uint8_t> out;

 protected:
  int ReadInput(uint8_t* buf, uint32_t max) override {
    size_t n = std::min<size_t>({max, piece, size - pos});
    if (n > 0) std::memcpy(buf, in + pos, n);
    pos += n;
    return int(n);
  }
  int WriteOutput(const uint8_t* bytes, uint32_t count, int) override {
    uint32_t n = takeOne ? std::min(count, 1u) : count;
    out.insert(out.end(), bytes, bytes + n);
    return int(n);
  }
};

// zlib's result: 1 a complete stream (output in *out), 0 anything else.
int ZInflate(const uint8_t* p, size_t n, std::vector<uint8_t>* out) {
  z_stream s{};
  if (inflateInit2(&s, -15) != Z_OK) return 0;
  s.next_in = const_cast<Bytef*>(p);
  s.avail_in = uInt(n);
  uint8_t buf[16384];
  int rc;
  do {
    s.next_out = buf;
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out->insert(out->end(), buf, buf + (sizeof buf - s.avail_out));
  } while (rc == Z_OK && out->size() < (64u << 20));
  inflateEnd(&s);
  return rc == Z_STREAM_END;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  cFuzz c;
  c.in = data + 1;
  c.size = size - 1;
  c.piece = (mode & 0x40) ? 1 + (mode & 0x3F) * 97 : 32768;
  c.takeOne = (mode & 0x80) != 0 && size < 4096;
  int rc = c.Decompress();
  if (rc > 0) abort();
  const bool levelZero = (c.in[0] & 6) == 6;   // our own stored form
  if (levelZero) return 0;
  std::vector<uint8_t> z;
  int zok = ZInflate(c.in, c.size, &z);
  if (zok && (rc != 0 || c.out != z)) abort();   // zlib decodes it: so must we
  if (rc == 0 && (!zok || c.out != z)) abort();  // we decode it: so must zlib
  return 0;
}
