// The window build in process, on a private X server: a close while the
// worker is held inside the AutoDiag scheduler, which is about to open an
// area, waits for the worker before the server stops: the area it opens is
// stopped in order, and nothing the scheduler walks is freed under it.
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/thread.h"
#include "guishell/shell.h"
#include "server/config.h"
#include "server/service.h"
#include "server/startup.h"
#include "srvcore/errlog.h"
#include "testing/areabuild/areabuild.h"
#include "testing/child.h"
#include "testing/tempdir.h"
#include "testing/xdisplay/xprobe.h"
#include "testing/xdisplay/xvfb.h"

namespace fs = std::filesystem;

namespace {

// A little more than the wait loop's first tick, after which the worker
// sits in the scheduler, blocked on the area-table mutex.
constexpr auto kPastFirstTick = std::chrono::milliseconds(kSrvWaitTickMs + 1500);

bool Poll(const std::function<bool()>& cond, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(WindowShell, CloseWhileTheWorkerIsInTheSchedulerWaitsForIt) {
  TestTempDir tmp;
  TestXvfb x;
  std::string error;
  ASSERT_TRUE(x.Start(tmp.path(), &error)) << error;
  const std::string srv = tmp.File("srv"), named = tmp.File("named");
  fs::create_directory(srv);
  fs::create_directory(named);
  // Two areas whose AutoDiag minute is the one of the worker's first tick
  // (one of them, whichever side of a minute's end the tick falls on).
  std::ofstream cfg(srv + "/t52_serv.ars", std::ios::binary);
  cfg << "[AreaTable]\r\n";
  const char* names[] = {"early", "late"};
  for (int i = 0; i < 2; ++i) {
    const std::string base = srv + "/" + names[i];
    ASSERT_EQ(0, AreaBuildFile(base.c_str(), AreaBuildSpec{}, &error)) << error;
    const std::time_t at = std::time(nullptr) + (i == 0 ? 13 : 19);
    std::tm t{};
    ::localtime_r(&at, &t);
    cfg << "[Area]\r\n<Name='" << names[i] << "'>\r\n<CA1='" << base
        << "'>\r\n<AutoDiag=1>\r\n<AutoDiagStart=" << (t.tm_hour * 3600 + t.tm_min * 60)
        << ">\r\n";
  }
  cfg.close();
  ::setenv("T52_NAMED_DIR", named.c_str(), 1);

  TestChild child = TestStartChild([&]() -> int {
    if (!SrvStartupInit(false)) return 2;
    SrvSetServerDir(srv.c_str());   // not the test program's own directory
    SrvLogSetInitErrorBoxHook(SrvInitErrorBox);
    std::thread holder([] {
      if (!Poll([] { return SrvIdentity()[0] != '\0' && gSrvAreaTable.mutex != kSysNullHandle; },
                20000))
        std::_Exit(4);
      TestXProbe probe;
      TestXWindow w;
      if (!probe.Open() ||
          !probe.WaitTopLevel(
              [](const TestXWindow& t) {
                return t.pid == uint32_t(::getpid()) && t.resClass == kSrvWinClass && t.mapped;
              },
              &w))
        std::_Exit(5);
      {
        cSysMutexGuard hold(gSrvAreaTable.mutex);
        std::this_thread::sleep_for(kPastFirstTick);
        probe.SendDelete(w.id);   // no area runs: the window closes at once
        // The window thread is now at the end, waiting for the worker.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      }
    });
    holder.detach();
    SrvWindowMain(false, nullptr, kPfSwShowNormal);   // a normal end exits 0 in it
    return 3;
  });
  EXPECT_EQ(0, child.Wait(90000));
  auto slurp = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  int opened = 0;
  for (const char* name : names) {
    const std::string base = srv + "/" + name;
    if (slurp(base + ".log").find("Data area opened (") != std::string::npos) ++opened;
    // Closed in order: the open flag clear, the closed charset.
    const std::string h = slurp(base + ".ca1").substr(0, 132);
    ASSERT_EQ(132u, h.size());
    EXPECT_EQ(0, uint8_t(h[27]) & 0x10) << name;
    EXPECT_EQ(kAreaBuildCharset, uint8_t(h[14])) << name;
    EXPECT_EQ(std::string::npos, slurp(base + ".err").find("INTERNAL")) << name;
  }
  EXPECT_GE(opened, 1) << "the scheduler opened no area";
  EXPECT_EQ(std::string::npos, slurp(srv + "/t52_serv.err").find("INTERNAL"));
}

}  // namespace
