// xwin_fixture.h - a private Xvfb and a window of the layer for the window
// library's tests: the body runs on a thread of its own, so its queue
// connects to this test's server.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>

#include "platform/window/pf_window.h"
#include "testing/tempdir.h"
#include "testing/xdisplay/xprobe.h"
#include "testing/xdisplay/xvfb.h"

class WinlibXTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(x_.Start(tmp_.path(), &error)) << error;
    ASSERT_TRUE(probe_.Open());
  }

  // body gets a window of class cls (registered once per process) of the
  // given style and size; a visible one is mapped before body runs. after
  // runs once the window is gone.
  void WithWindow(const char* cls, uint32_t style, int width, int height,
                  const std::function<void(tPfHwnd)>& body,
                  const std::function<void()>& after = nullptr) {
    std::thread([&] {
      static std::set<std::string> registered;
      if (registered.count(cls) == 0) {
        const PfWndClass wc{0, Plain, nullptr, kPfIdcArrow, nullptr, nullptr, cls};
        ASSERT_NE(0, PfRegisterClass(&wc));
        registered.insert(cls);
      }
      tPfHwnd w = PfCreateWindowEx(0, cls, cls, style, 0, 0, width, height, nullptr, 0, nullptr);
      ASSERT_NE(nullptr, w);
      if (style & kPfWsVisible) {
        TestXWindow tw;
        ASSERT_TRUE(probe_.WaitTopLevel(
            [&](const TestXWindow& t) { return t.id == PfWindowXid(w) && t.mapped; }, &tw));
      }
      body(w);
      PfDestroyWindow(w);
      if (after) after();
    }).join();
  }

  TestTempDir tmp_;
  TestXvfb x_;
  TestXProbe probe_;

 private:
  static tPfLresult Plain(tPfHwnd w, uint32_t m, tPfWparam wp, tPfLparam lp) {
    return PfDefWindowProc(w, m, wp, lp);
  }
};
