// svcsetup_bench - the service installer's CPU on a private Xvfb with a
// real t52_scmd: idle over 60 s with its 500 ms timer, and during a 60 s
// wait for a start that stays pending (a fake service). Both must stay
// near 0 %: the wait blocks between messages, it never spins.
//   build/default/bench/svcsetup_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/scm/scm_client.h"
#include "testing/spawn.h"
#include "testing/tempdir.h"
#include "testing/xdisplay/xprobe.h"
#include "testing/xdisplay/xvfb.h"

namespace {

struct BenchSetup {
  TestTempDir dir;
  TestXvfb x;
  TestXProbe probe;
  TestProcess scmd, setup;
  std::string app;
  bool ok = false;
  BenchSetup() {
    std::string error;
    std::filesystem::create_directories(dir.File("x"));
    if (!x.Start(dir.File("x"), &error) || !probe.Open()) {
      std::fprintf(stderr, "svcsetup_bench: %s\n", error.c_str());
      return;
    }
    app = dir.File("app");
    std::filesystem::create_directories(app);
    std::filesystem::copy_file(T52_FAKE_SERVICE_PATH, app + "/t52_svc");
    std::ofstream(app + "/t52_svc.mode") << "start_wait=1\n";
    if (!scmd.Start({T52_SCMD_PATH, "--dir", dir.File("scm")}, {}, dir.File("scmd.log"))) return;
    for (int i = 0; i < 500; ++i) {
      tSysHandle m = kSysNullHandle;
      if (PfScmOpenManager(dir.File("scm"), kPfScManagerConnect, &m) == 0) {
        PfScmCloseServiceHandle(m);
        ok = true;
        break;
      }
      ::usleep(10000);
    }
  }
  // The installer's dialog window, once mapped; 0 when it does not come.
  uint32_t Launch() {
    std::vector<std::string> env = x.Env();
    env.push_back("T52_SCM_DIR=" + dir.File("scm"));
    std::filesystem::current_path(app);
    const bool started = setup.Start({T52_SVCSETUP_PATH}, env, dir.File("setup.log"));
    std::filesystem::current_path(dir.path());
    if (!started) return 0;
    TestXWindow w;
    if (!probe.WaitTopLevel([&](const TestXWindow& t) {
          return t.mapped && t.pid == uint32_t(setup.pid()) && t.resClass == "#32770";
        }, &w))
      return 0;
    return w.id;
  }
  uint32_t Button(uint32_t dlg, int id) {
    for (const TestXWindow& c : probe.Children(dlg))
      if (c.Control("id") == std::to_string(id)) return c.id;
    return 0;
  }
  double CpuPercentOver(int seconds) {
    const long t0 = TestCpuTicks(setup.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long t1 = TestCpuTicks(setup.pid());
    return 100.0 * double(t1 - t0) / double(::sysconf(_SC_CLK_TCK)) / seconds;
  }
};

void IdleAndWaitCpu(benchmark::State& state) {
  BenchSetup b;
  if (!b.ok) return state.SkipWithError("no display or manager");
  for (auto _ : state) {
    const uint32_t dlg = b.Launch();
    if (dlg == 0) return state.SkipWithError("no dialog");
    state.counters["idle_cpu_percent"] = b.CpuPercentOver(60);
    // Install, then a start that stays pending: the 120-tick wait.
    b.x.Xdotool({"mousemove", "--window", std::to_string(b.Button(dlg, 3003)), "5", "5", "click", "1"});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    b.x.Xdotool({"key", "Return"});   // the box
    std::this_thread::sleep_for(std::chrono::seconds(1));
    b.x.Xdotool({"mousemove", "--window", std::to_string(b.Button(dlg, 3004)), "5", "5", "click", "1"});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["wait_cpu_percent"] = b.CpuPercentOver(55);
    state.SetIterationTime(116.0);
  }
  b.setup.Signal(SIGKILL);
  b.setup.Wait(5000);
  b.scmd.Signal(SIGTERM);
  b.scmd.Wait(30000);
}
BENCHMARK(IdleAndWaitCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
