// crc32_bench - SysCrc32 beside zlib's crc32 on the sizes the server runs
// it over: a request message, a segment image and a log block.
// Run by hand: build/default/bench/crc32_bench
#include <zlib.h>

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/crc32.h"

namespace {

std::vector<uint8_t> Bytes(size_t n) {
  std::mt19937 rng(7);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

void BM_SysCrc32(benchmark::State& st) {
  const auto b = Bytes(size_t(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(SysCrc32(b.data(), b.size()));
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

void BM_ZlibCrc32(benchmark::State& st) {
  const auto b = Bytes(size_t(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(crc32(0L, b.data(), uInt(b.size())));
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

// 64: a small request; 2048: a segment; 65536: a log block.
BENCHMARK(BM_SysCrc32)->Arg(64)->Arg(2048)->Arg(65536);
BENCHMARK(BM_ZlibCrc32)->Arg(64)->Arg(2048)->Arg(65536);

}  // namespace
