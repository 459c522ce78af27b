// deflate_bench - cSysCompr against zlib at matching parameters, on the
// same inputs: compression speed and size at levels 1 to 4, and decoding
// speed. Run by hand: build/default/bench/deflate_bench
//
// zlib is set to the same match parameters with deflateTune (good, lazy,
// nice, chain), with its fast strategy for our levels 1 and 2 and its lazy
// one for 3 and 4; window bits -15 (raw), memLevel 8 (32768 hash heads, as
// ours). The "size" counter is the compressed size in bytes.
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/compress.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Joins randomly picked words with separators. The fixed seed gives the same bytes on each run, so
// sizes can be compared between runs.
Bytes MakeText(size_t n) {
  static const char* const kWords[] = {
      "the", "data", "area", "segment", "server", "of", "and", "a", "to", "in", "record",
      "transaction", "log", "is", "checkpoint", "with", "for", "free", "space", "table", "block",
      "compression", "window", "match", "length", "distance", "Huffman", "code", "tree", "session"};
  std::mt19937 rng(1);
  Bytes b;
  while (b.size() < n) {
    const char* w = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    b.insert(b.end(), w, w + std::strlen(w));
    uint32_t r = rng() % 100;
    // Of the 100 values of r, 6 give a full stop, 4 a comma, 3 a newline and the other 87 a space.
    b.push_back(r < 6 ? '.' : r < 10 ? ',' : r < 13 ? '\n' : ' ');
  }
  // The last word can run past n, so the surplus is cut off.
  b.resize(n);
  return b;
}

// Structured binary: records of counters, runs and noise, like a map or a
// stored object.
Bytes MakeBinary(size_t n) {
  std::mt19937 rng(2);
  Bytes b;
  uint32_t counter = 0;
  while (b.size() < n) {
    // The counter grows by 1 to 3 per record and is stored low byte first, so its upper bytes
    // mostly repeat from one record to the next.
    counter += 1 + rng() % 3;
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(counter >> (8 * i)));
    uint32_t kind = rng() % 8;
    // One kind in eight adds a run of 16 to 79 zero bytes, another adds 12 noise bytes, and the
    // other six add a short fixed pattern.
    if (kind == 0) b.insert(b.end(), 16 + rng() % 64, 0);
    else if (kind == 1) for (int i = 0; i < 12; ++i) b.push_back(uint8_t(rng()));
    else b.insert(b.end(), {uint8_t(kind), 0, 0, 0xFF});
  }
  b.resize(n);
  return b;
}

Bytes MakeRandom(size_t n) {
  std::mt19937 rng(3);
  Bytes b(n);
  for (auto& c : b) c = uint8_t(rng());
  return b;
}

// The first call builds all three inputs, 4 MiB of text, 4 MiB of binary and 1 MiB of noise; later
// calls return references to the same buffers.
const Bytes& Input(int kind) {
  static const Bytes text = MakeText(4 << 20);
  static const Bytes binary = MakeBinary(4 << 20);
  static const Bytes noise = MakeRandom(1 << 20);
  return kind == 0 ? text : kind == 1 ? binary : noise;
}
const char* InputName(int kind) { return kind == 0 ? "text" : kind == 1 ? "binary" : "random"; }

// Connects the codec to memory: input is read from *in starting at pos, and output is appended to
// out. The caller keeps the input buffer alive and resets pos and out before each pass.
class cMem : public cSysCompr {
 public:
  const Bytes* in = nullptr;
  size_t pos = 0;
  Bytes out;

 protected:
  int ReadInput(uint8_t* buf, uint32_t max) override {
    // Clamps the request to what is left, so the result is 0 once pos reaches the end.
    size_t n = std::min<size_t>(max, in->size() - pos);
    if (n > 0) std::memcpy(buf, in->data() + pos, n);
    pos += n;
    return int(n);
  }
  int WriteOutput(const uint8_t* bytes, uint32_t count, int) override {
    out.insert(out.end(), bytes, bytes + count);
    return int(count);
  }
};

// The field order must match the rows of kZ, which is indexed directly by our level. Level 3 picks
// {6, 8, 32, 128, 256}: zlib level 6, good 8, lazy 32, nice 128 and chain 256.
struct ZParams { int level, good, lazy, nice, chain; };
// Our level -> zlib level (its strategy function) and our parameters.
const ZParams kZ[5] = {
    {0, 0, 0, 0, 0}, {1, 4, 4, 8, 4}, {2, 8, 6, 32, 32}, {6, 8, 32, 128, 256}, {9, 32, 258, 258, 4096}};

Bytes ZCompress(const Bytes& data, int ourLevel) {
  const ZParams& p = kZ[ourLevel];
  z_stream s{};
  deflateInit2(&s, p.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // Must follow deflateInit2, which sets these four values from the level; this call then replaces
  // them.
  deflateTune(&s, p.good, p.lazy, p.nice, p.chain);
  // The bound is large enough for the single Z_FINISH call below to write the whole stream; the
  // buffer is trimmed to total_out afterwards.
  Bytes out(deflateBound(&s, uLong(data.size())));
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = uInt(data.size());
  s.next_out = out.data();
  s.avail_out = uInt(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

void SetLabel(benchmark::State& state, int kind, size_t size) {
  state.SetLabel(InputName(kind));
  // Throughput counts uncompressed bytes for both directions, so compression and decoding speeds
  // share one scale. A ratio of 0.25 means the output is a quarter of the input.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Input(kind).size()));
  state.counters["size"] = double(size);
  state.counters["ratio"] = double(size) / double(Input(kind).size());
}

void BM_OursCompress(benchmark::State& state) {
  const int kind = int(state.range(0)), level = int(state.range(1));
  cMem c;
  c.in = &Input(kind);
  // Reserving up front keeps buffer growth out of the timing, and clear() in the loop keeps the
  // capacity.
  c.out.reserve(c.in->size() + 1024);
  for (auto _ : state) {
    // Without this rewind, the second pass would find no input left.
    c.pos = 0;
    c.out.clear();
    if (c.Compress(level) != 0) state.SkipWithError("compress failed");
    benchmark::DoNotOptimize(c.out.data());
  }
  SetLabel(state, kind, c.out.size());
}

void BM_ZlibCompress(benchmark::State& state) {
  const int kind = int(state.range(0)), level = int(state.range(1));
  Bytes out;
  for (auto _ : state) {
    // The measured time includes setting up the zlib stream and allocating the output buffer.
    out = ZCompress(Input(kind), level);
    benchmark::DoNotOptimize(out.data());
  }
  SetLabel(state, kind, out.size());
}

// Decoding: both decode the same zlib stream (made with our level 3's parameters).
const Bytes& Packed(int kind) {
  // All three streams are packed on the first call, which both decoding benchmarks make before
  // their timed loops.
  static const Bytes p[3] = {ZCompress(Input(0), 3), ZCompress(Input(1), 3), ZCompress(Input(2), 3)};
  return p[kind];
}

void BM_OursInflate(benchmark::State& state) {
  const int kind = int(state.range(0));
  cMem c;
  c.in = &Packed(kind);
  c.out.reserve(Input(kind).size());
  for (auto _ : state) {
    c.pos = 0;
    c.out.clear();
    // Comparing the size as well catches a decode that reports success but yields too few or too
    // many bytes.
    if (c.Decompress() != 0 || c.out.size() != Input(kind).size()) state.SkipWithError("inflate failed");
    benchmark::DoNotOptimize(c.out.data());
  }
  SetLabel(state, kind, Packed(kind).size());
}

void BM_ZlibInflate(benchmark::State& state) {
  const int kind = int(state.range(0));
  const Bytes& in = Packed(kind);
  Bytes out(Input(kind).size());
  for (auto _ : state) {
    // A finished stream can't decode again as it stands, so each pass sets up a new one, and that
    // setup is timed.
    z_stream s{};
    inflateInit2(&s, -15);
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = uInt(in.size());
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    if (inflate(&s, Z_FINISH) != Z_STREAM_END) state.SkipWithError("zlib inflate failed");
    inflateEnd(&s);
    benchmark::DoNotOptimize(out.data());
  }
  SetLabel(state, kind, in.size());
}

// Registers 12 pairs, three inputs by four levels; kind arrives as range(0) and level as range(1).
void Levels(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind < 3; ++kind) {
    for (int level = 1; level <= 4; ++level) b->Args({kind, level});
  }
}

BENCHMARK(BM_OursCompress)->Apply(Levels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibCompress)->Apply(Levels)->Unit(benchmark::kMillisecond);
// DenseRange includes both ends, giving kinds 0, 1 and 2. There is no level argument because the
// packed streams are fixed.
BENCHMARK(BM_OursInflate)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflate)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
