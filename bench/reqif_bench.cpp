// reqif_bench - read by key through the in-process request interface
// (ReqKeyRead on an internal session of the bench thread) against the same
// read by a TCP client over loopback, on the real server in this process
// (SrvStart, transports of the bench's own: a free loopback port, named
// objects in its directory) with one area of 10000 preloaded entries.
// The in-process read is expected to be more than ten times faster.
//   build/default/bench/reqif_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/benchserver.h"
#include "dataobjects/reqif.h"

namespace {

constexpr uint16_t kFile = 50;
constexpr int kEntries = 10000;

std::string Key(int i) {
  char k[16];
  std::snprintf(k, sizeof k, "key%06d", i);
  return k;
}

// The file's keys in the order they were inserted.
std::vector<std::string> gKeys;

BenchServer& Server() {
  static BenchServer server(kFile, [](TestDbClient& c) {
    for (int i = 0; i < kEntries; ++i) {
      gKeys.push_back(Key(i));
      if (c.Insert(kFile, gKeys.back(), std::string(80, 'd')).status != 0) return false;
    }
    return true;
  });
  return server;
}

void BM_ReadInProcess(benchmark::State& state) {
  BenchServer& b = Server();
  if (!b.ok) return state.SkipWithError("no server");
  size_t i = 0;
  for (auto _ : state) {
    const std::string e = TestKey(gKeys[i++ % gKeys.size()]);
    std::memcpy(ReqData(b.session), e.data(), e.size());
    if (ReqKeyRead(b.session, kFile, 4) != 0) return state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ReadInProcess);

void BM_ReadTcp(benchmark::State& state) {
  BenchServer& b = Server();
  if (!b.ok) return state.SkipWithError("no server");
  size_t i = 0;
  for (auto _ : state) {
    if (b.client.Read(kFile, gKeys[i++ % gKeys.size()]).status != 0)
      return state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ReadTcp);

}  // namespace
