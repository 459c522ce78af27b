// freespace_bench - allocation in a fragmented free-space map of a million
// segments (245 map blocks): a run of n taken and given back through the
// manager's entry functions, with the map alone (no area behind it, so
// nothing grows). Fragmentations: holes of 1 to 16 segments at random, the
// same with one exact hole of n near the end (the walk runs to it), and
// holes all shorter than n (the walk visits every block and finds none).
// Run by hand: build/default/bench/freespace_bench.
#include "engine/freespace.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

constexpr uint32_t kSegments = 1000000;

enum Shape { kHoles, kExactLate, kNoFit };

// A manager whose map has free holes of 1..16 between used runs of 1..16
// across segments 2 .. kSegments; kExactLate (n > 16) adds one hole of
// exactly n near the end and kNoFit keeps every hole shorter than n (the
// failed search then tries once more after the growth, which fails here).
cSrvSegFreeMgr* Fragmented(Shape shape, uint32_t n) {
  auto* m = new cSrvSegFreeMgr(nullptr);
  m->Lock();
  m->SetSize(kSegments);
  std::mt19937 rng(42);
  const uint32_t maxHole = shape == kNoFit ? (n > 1 ? n - 1 : 1) : 16;
  for (uint32_t s = 2; s < kSegments - 100;) {
    s += 1 + rng() % 16;   // used
    const uint32_t len = 1 + rng() % maxHole;
    if (s + len >= kSegments - 100) break;
    m->prvRelease(s, len);
    s += len;
  }
  if (shape == kExactLate) m->prvRelease(kSegments - 50, n);
  m->SetValid();
  m->Unlock();
  return m;
}

void Run(benchmark::State& state, Shape shape) {
  const uint32_t n = uint32_t(state.range(0));
  cSrvSegFreeMgr* m = Fragmented(shape, n);
  uint32_t segs = 0, free = 0;
  SegFreeMgrGetCounts(m, &segs, &free);
  for (auto _ : state) {
    uint32_t first = 0;
    int beyond = 0;
    int rc = SegFreeMgrAllocate(m, n, &first, &beyond);
    if (rc == 0) SegFreeMgrRelease(m, first, n);
    benchmark::DoNotOptimize(first);
  }
  state.counters["blocks"] = double(m->Count());
  state.counters["free"] = double(free);
  state.SetItemsProcessed(int64_t(state.iterations()));
  SegFreeMgrDestroy(m);
}

void BM_Holes(benchmark::State& state) { Run(state, kHoles); }
void BM_ExactFitLate(benchmark::State& state) { Run(state, kExactLate); }
void BM_NoFit(benchmark::State& state) { Run(state, kNoFit); }

BENCHMARK(BM_Holes)->Arg(1)->Arg(8)->Arg(16);
BENCHMARK(BM_ExactFitLate)->Arg(17)->Arg(64)->Arg(512);
BENCHMARK(BM_NoFit)->Arg(17)->Arg(64)->Arg(512);

}  // namespace
