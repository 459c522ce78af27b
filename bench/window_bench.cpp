// window_bench - the window build on a private Xvfb: the time from the
// program's start to its mapped window and to the first answer on TCP port
// 4722, and the CPU it uses while idle over 60 s (a queue that polls must
// stay near 0 %). Uses the machine's port 4722: run it alone.
//   build/default/bench/window_bench [--benchmark_filter=Idle]
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/protoclient.h"
#include "testing/spawn.h"
#include "testing/tempdir.h"
#include "testing/xdisplay/xprobe.h"
#include "testing/xdisplay/xvfb.h"

using Clock = std::chrono::steady_clock;

namespace {

// One X server and server directory for every run; made before any thread.
struct BenchDisplay {
  TestTempDir dir;
  TestXvfb x;
  TestXProbe probe;
  std::string srv, named, exe;
  bool ok = false;
  // Each early return leaves ok false, and both benchmarks test ok before they launch anything.
  BenchDisplay() {
    std::string error;
    if (!x.Start(dir.path(), &error) || !probe.Open()) {
      std::fprintf(stderr, "window_bench: %s\n", error.c_str());
      return;
    }
    const TestServerDir d = TestMakeServerDir(dir.path(), T52_SERV_PATH);
    srv = d.srv, named = d.named, exe = d.exe;
    if (exe.empty()) return;
    // The temporary stream is closed at the end of this statement, so the table is on disk before
    // any launch.
    std::ofstream(srv + "/t52_serv.ars", std::ios::binary) << "[AreaTable]\r\n";
    ok = true;
  }
  // The child gets the same named directory that Answers passes to Connect.
  bool Launch(TestProcess* p) {
    std::vector<std::string> env = x.Env();
    env.push_back("T52_NAMED_DIR=" + named);
    return p->Start({exe}, env, srv + "/out.log");
  }
  // True needs a reply to the request, not just an accepted connection. Each call uses a new
  // client.
  bool Answers() {
    TestProtoClient c;
    if (c.Connect(TestProtoClient::kTcp, named, 4722, 1000) != 0) return false;
    TestMsg f;
    f.command = 'F';
    std::string wire;
    return c.Send(f) && c.Receive(&wire, 2000) == 1;
  }
  // Windows are matched by process id, so one left by another process on this display does not
  // count.
  bool Mapped(const TestProcess& p) {
    for (const TestXWindow& w : probe.TopLevels())
      if (w.pid == uint32_t(p.pid()) && w.mapped) return true;
    return false;
  }
};
BenchDisplay gDisplay;

long CpuTicks(pid_t pid) { return TestCpuTicks(pid); }

void TimeToWindowAndPort(benchmark::State& state) {
  if (!gDisplay.ok) return state.SkipWithError("no display");
  double windowMs = 0, portMs = 0;
  for (auto _ : state) {
    TestProcess p;
    const auto t0 = Clock::now();
    if (!gDisplay.Launch(&p)) return state.SkipWithError("no start");
    bool mapped = false, answered = false;
    // One thread polls for both events in turn, and each is stamped once, on the first pass that
    // sees it. A stamp therefore includes the 1 ms sleep and the time spent in the other probe.
    while (!(mapped && answered) && Clock::now() - t0 < std::chrono::seconds(30)) {
      if (!mapped && gDisplay.Mapped(p)) {
        mapped = true;
        windowMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      }
      if (!answered && gDisplay.Answers()) {
        answered = true;
        portMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Taken before the stop, so shutdown is not part of the reported time.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    // The port is fixed, so this process has to be gone before the next iteration starts its own.
    p.Signal(SIGTERM);
    p.Wait(60000);
    // Tested only after the stop, so a run that timed out does not leave its process behind.
    if (!mapped || !answered) return state.SkipWithError("not ready within 30 s");
  }
  // The sums become means here: 1000 ms over 5 iterations gives 200.
  state.counters["window_ms"] = windowMs / double(state.iterations());
  state.counters["port_ms"] = portMs / double(state.iterations());
}
BENCHMARK(TimeToWindowAndPort)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void IdleCpuOver60s(benchmark::State& state) {
  if (!gDisplay.ok) return state.SkipWithError("no display");
  for (auto _ : state) {
    TestProcess p;
    if (!gDisplay.Launch(&p)) return state.SkipWithError("no start");
    const auto ready = Clock::now() + std::chrono::seconds(30);
    while (!(gDisplay.Mapped(p) && gDisplay.Answers()) && Clock::now() < ready)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Sampled after the readiness loop, which keeps startup work out of the idle figure.
    const long t0 = CpuTicks(p.pid());
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const long t1 = CpuTicks(p.pid());
    state.SetIterationTime(60.0);
    // Ticks become seconds of CPU, then a share of the 60 s: at 100 ticks per second, 30 ticks are
    // 0.3 s, or 0.5 %.
    state.counters["cpu_percent"] =
        100.0 * double(t1 - t0) / double(::sysconf(_SC_CLK_TCK)) / 60.0;
    p.Signal(SIGTERM);
    p.Wait(60000);
  }
}
BENCHMARK(IdleCpuOver60s)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
