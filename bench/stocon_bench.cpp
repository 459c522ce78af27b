// stocon_bench.cpp - the local read-only store: random reads by key on a
// closed area of 100,000 entries (8-byte keys, 40 data bytes), with the
// segment lookup by hash and by a linear search of the 4096 frames (both
// keep the LRU order). The tree fits the frames, so after the first round
// the reads measure the lookup and the node search, not the disk.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dataobjects/reqnet.h"
#include "dataobjects/stocon.h"
#include "testing/areabuild/areabuild.h"
#include "testing/tempdir.h"

namespace {

constexpr int kEntries = 100000;
constexpr uint16_t kFile = 50;

std::string Key(int i) {
  char k[16];
  std::snprintf(k, sizeof k, "%08d", i);
  return k;
}

struct Store {
  Store() {
    std::vector<AreaBuildEntry> entries;
    for (int i = 0; i < kEntries; ++i) entries.push_back({Key(i), std::string(40, char('a' + i % 26))});
    std::string err;
    const std::string base = dir.File("area");
    if (AreaBuildTreeFile(base.c_str(), kFile, entries, 2025, &err) != 0) {
      std::fprintf(stderr, "stocon_bench: %s\n", err.c_str());
      std::exit(1);
    }
    con = new cDbaStoConLocal(2, (base + ".ca1").c_str());
    if (con->OpenResult() != 0) {
      std::fprintf(stderr, "stocon_bench: open %d\n", con->OpenResult());
      std::exit(1);
    }
    ReqNetInit(&block, con);
  }
  TestTempDir dir;
  cDbaStoConLocal* con = nullptr;
  DbaReqBlock block;
};

Store& TheStore() {
  static Store s;
  return s;
}

void Reads(benchmark::State& state, bool linear) {
  Store& s = TheStore();
  s.con->SetLinearLookup(linear);
  std::mt19937 rng(5);
  std::vector<std::string> order;
  for (int i = 0; i < 4096; ++i) order.push_back(Key(int(rng() % kEntries)));
  size_t n = 0;
  for (auto _ : state) {
    const std::string& k = order[n++ % order.size()];
    uint8_t* d = ReqNetData(&s.block);
    d[0] = uint8_t(k.size());
    d[1] = uint8_t(k.size());
    d[2] = d[3] = d[4] = 0;
    std::memcpy(d + 5, k.data(), k.size());
    if (ReqNetKeyRead(&s.block, kFile, 4) != 0) state.SkipWithError("read");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["disk_reads"] = double(s.con->Reads());
}

void BM_ReadByKeyHash(benchmark::State& state) { Reads(state, false); }
void BM_ReadByKeyLinear(benchmark::State& state) { Reads(state, true); }

BENCHMARK(BM_ReadByKeyHash);
BENCHMARK(BM_ReadByKeyLinear);

}  // namespace
