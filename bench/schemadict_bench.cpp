// schemadict_bench - loading a data structure of 200 files and 5000 fields
// into the schema dictionary on an internal session of the real server in
// this process: every part by request (no cache), and from a current
// ".dst" (only the header read by request).
//   build/default/bench/schemadict_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/benchserver.h"
#include "dataobjects/schemadict.h"
#include "testing/structbuild/structbuild.h"

namespace {

constexpr int kFiles = 200, kFieldsPerFile = 25;

StructBuildSpec BigSpec() {
  StructBuildSpec s;
  s.serial = 1700000000;
  for (int f = 0; f < kFiles; ++f) {
    StructBuildFile file;
    file.number = uint16_t(100 + f);
    file.recordTree = file.number;
    file.name = "FILE" + std::to_string(f);
    StructBuildSubrec sub{"SUB" + std::to_string(f), {}};
    for (int j = 0; j < kFieldsPerFile; ++j)
      sub.fields.push_back({"F" + std::to_string(f) + "_" + std::to_string(j), uint8_t(1 + j % 11), 8});
    file.subrecs.push_back(sub);
    file.keys.push_back({"K" + std::to_string(f), 0, 0, {{1, 1}}});
    s.files.push_back(file);
  }
  return s;
}

BenchServer& Server() {
  static BenchServer server(30, [](TestDbClient& c) {
    for (const StructBuildEntry& x : StructBuildEntries(BigSpec()))
      if (c.Insert(30, x.key, x.data).status != 0) return false;
    return true;
  });
  return server;
}

void BM_LoadByRequest(benchmark::State& state) {
  BenchServer& b = Server();
  if (!b.ok) return state.SkipWithError("no server");
  for (auto _ : state) {
    DstDict* d = DstLoad(b.session, 0, nullptr);
    if (d == nullptr) return state.SkipWithError("load failed");
    DstFree(d);
  }
}
BENCHMARK(BM_LoadByRequest)->Unit(benchmark::kMillisecond);

void BM_LoadFromCache(benchmark::State& state) {
  BenchServer& b = Server();
  if (!b.ok) return state.SkipWithError("no server");
  DstFree(DstLoad(b.session, 0, b.Base().c_str()));   // writes the cache
  for (auto _ : state) {
    DstDict* d = DstLoad(b.session, 0, b.Base().c_str());
    if (d == nullptr || !DstFromCache(d)) return state.SkipWithError("cache not taken");
    DstFree(d);
  }
}
BENCHMARK(BM_LoadFromCache)->Unit(benchmark::kMillisecond);

}  // namespace
