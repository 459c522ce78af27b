// transport_bench - round trips per second over TCP, the pipe and shared
// memory with 1, 16 and 128 clients, with p50 and p99 latency.
// The server is a listener in a child process of its own (forked before
// any thread exists) with the transport tests' manager hook; the request is
// the echo 'P' of 32 bytes, which the manager answers without an area (the
// manager itself is a later part). Each benchmark thread is one client with
// its own connection.
//   build/default/bench/transport_bench [--benchmark_filter=Shm]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "server/tests/testserver.h"
#include "testing/protoclient.h"
#include "testing/tempdir.h"

namespace {

// Started during static initialisation: the only thread is the main one.
struct BenchServer {
  TestTempDir dir;
  TestServer server{dir.path()};
  bool ok = false;
  BenchServer() {
    ok = server.Start();
    if (!ok) std::fprintf(stderr, "transport_bench: the server did not start (%d)\n", server.code());
  }
  ~BenchServer() {
    if (ok) server.Stop();
  }
};
BenchServer gServer;

void RoundTrips(benchmark::State& state, TestProtoClient::Kind kind) {
  if (!gServer.ok) {
    state.SkipWithError("no server");
    return;
  }
  TestProtoClient c;
  if (c.Connect(kind, gServer.dir.path(), gServer.server.port()) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  TestMsg echo;
  echo.command = 'P';
  echo.value = 32;
  const std::string wire = TestMsgWire(echo, false);
  std::string reply;
  // Not timed: the first round trip. With the listen backlog of 5 a burst of
  // connects overflows the accept queue; Linux drops the handshake's last
  // step and the client's first request waits for the retransmission.
  if (!c.SendWire(wire) || c.Receive(&reply, 60000) != 1) {
    state.SkipWithError("first round trip failed");
    return;
  }
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!c.SendWire(wire) || c.Receive(&reply) != 1) {
      state.SkipWithError("round trip failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
    state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  }
  c.Close();
}

void Tcp(benchmark::State& s) { RoundTrips(s, TestProtoClient::kTcp); }
void Pipe(benchmark::State& s) { RoundTrips(s, TestProtoClient::kPipe); }
void Shm(benchmark::State& s) { RoundTrips(s, TestProtoClient::kShm); }

BENCHMARK(Tcp)->Threads(1)->Threads(16)->Threads(128)->UseRealTime()->MinTime(1.0);
BENCHMARK(Pipe)->Threads(1)->Threads(16)->Threads(128)->UseRealTime()->MinTime(1.0);
BENCHMARK(Shm)->Threads(1)->Threads(16)->Threads(128)->UseRealTime()->MinTime(1.0);

}  // namespace
