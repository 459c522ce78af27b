// The window build in process, on a private X server: a close while the
// worker is held inside the AutoDiag scheduler waits for the worker before
// the server stops, so nothing it walks is freed under it.
#include <unistd.h>

#include <chrono>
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
  ASSERT_EQ(0, AreaBuildFile((srv + "/demo").c_str(), AreaBuildSpec{}, &error)) << error;
  std::ofstream(srv + "/t52_serv.ars", std::ios::binary)
      << "[AreaTable]\r\n[Area]\r\n<Name='demo'>\r\n<CA1='" << srv << "/demo'>\r\n";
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
  std::ifstream log(srv + "/t52_serv.err");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string::npos, text.find("INTERNAL")) << text;
}

}  // namespace
