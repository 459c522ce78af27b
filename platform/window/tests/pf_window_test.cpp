// The window layer on a private Xvfb: message order and posts from other
// threads, class and handle errors, boxes driven by the keyboard from a
// thread without windows, box after box on one thread (no X errors), the
// end of the session by signal, no display, repaints that leave no X
// resources behind, the bell.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/window/pf_window.h"
#include "testing/child.h"
#include "testing/tempdir.h"
#include "testing/xdisplay/xprobe.h"
#include "testing/xdisplay/xvfb.h"

// Last: its macros (None, Bool, Status) would clash with gtest's names.
#include <X11/Xlib.h>

namespace {

tPfLresult PlainProc(tPfHwnd w, uint32_t m, tPfWparam wp, tPfLparam lp) {
  return PfDefWindowProc(w, m, wp, lp);
}

std::atomic<int> gPaints{0};
tPfHgdiobj gBitmap = nullptr;

// Paints with every drawing call the layer has.
tPfLresult PaintProc(tPfHwnd w, uint32_t m, tPfWparam wp, tPfLparam lp) {
  if (m != kPfWmPaint) return PfDefWindowProc(w, m, wp, lp);
  PfPaintStruct ps;
  tPfHdc dc = PfBeginPaint(w, &ps);
  PfFillRect(dc, &ps.rcPaint, PfGetStockObject(kPfWhiteBrush));
  tPfHgdiobj brush = PfCreateSolidBrush(PfRgb(10, 20, 30));
  PfRect r{2, 2, 12, 12};
  PfFillRect(dc, &r, brush);
  PfDeleteObject(brush);
  tPfHdc mem = PfCreateCompatibleDC(dc);
  PfSelectObject(mem, gBitmap);
  PfBitBlt(dc, 20, 2, 8, 8, mem, 0, 0, kPfSrcCopy);
  PfDeleteDC(mem);
  PfTextOut(dc, 2, 20, "Gr\xfc\xdf""e", 5);
  PfEndPaint(w, &ps);
  ++gPaints;
  return 0;
}

class PfWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(x_.Start(tmp_.path(), &error)) << error;
    ASSERT_TRUE(probe_.Open());
  }

  // A class of the test's own (the registry is per process).
  static void Register(const char* name, tPfWndProc proc) {
    const PfWndClass wc{kPfCsHRedraw | kPfCsVRedraw, proc, nullptr, kPfIdcArrow, nullptr,
                        nullptr, name};
    ASSERT_NE(0, PfRegisterClass(&wc)) << PfGetLastError();
  }

  // A box on a thread without windows, answered by keys.
  int BoxAnsweredBy(const std::vector<std::string>& keys, uint32_t type, TestXWindow* box) {
    std::atomic<int> result{-1};
    std::thread t([&] { result = PfMessageBox(nullptr, "Frage?", "Titel", type); });
    EXPECT_TRUE(probe_.WaitTopLevel(
        [](const TestXWindow& w) { return w.resClass == "#32770" && w.mapped; }, box));
    for (int i = 0; i < 500 && probe_.Focus() != box->id; ++i) ::usleep(10000);
    for (const std::string& k : keys) EXPECT_TRUE(x_.Xdotool({"key", k}));
    // A box the keys did not reach (the focus came late on a loaded
    // machine) is closed, so the test fails instead of waiting for ever.
    for (int i = 0; i < 3000 && result.load() == -1; ++i) ::usleep(10000);
    if (result.load() == -1) {
      ADD_FAILURE() << "the box did not answer its keys";
      probe_.SendDelete(box->id);
    }
    t.join();
    return result.load();
  }

  // Runs body on a new thread: its queue connects to this test's display
  // (a thread's queue lives as long as the thread).
  static void OnOwnThread(const std::function<void()>& body) { std::thread(body).join(); }

  TestTempDir tmp_;
  TestXvfb x_;
  TestXProbe probe_;
};

TEST(PfWindowText, AnsiBecomesUtf8) {
  struct Case {
    const char* ansi;
    const char* utf8;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"Datenr\xe4ume", "Datenr\xc3\xa4ume"},
      {"gro\xdf", "gro\xc3\x9f"},
      {"\x80 \x85", "\xe2\x82\xac \xe2\x80\xa6"},   // the euro sign and the ellipsis
      {"\x81", "?"},                                // no character in code page 1252
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ansi);
    char out[64];
    const size_t n = PfAnsiToUtf8(c.ansi, std::strlen(c.ansi), out, sizeof out);
    EXPECT_EQ(std::string(c.utf8), std::string(out, n));
  }
  char small[4];
  EXPECT_EQ(2u, PfAnsiToUtf8("\xe4\xe4\xe4", 3, small, sizeof small)) << "whole characters only";
  EXPECT_EQ(std::string("\xc3\xa4"), std::string(small));
}

// Forked before this process has a queue (tests run in their order), so the
// child's window thread is the first and owns the signals.
TEST(PfWindowProcess, SignalsEndTheSession) {
  TestTempDir tmp;
  TestXvfb x;
  std::string error;
  ASSERT_TRUE(x.Start(tmp.path(), &error)) << error;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const int rc = TestRunInChild([sig] {
      const PfWndClass wc{0, PlainProc, nullptr, 0, nullptr, nullptr, "Session"};
      if (PfRegisterClass(&wc) == 0) return 10;
      tPfHwnd w = PfCreateWindowEx(0, "Session", "S", kPfWsCaption, 0, 0, 20, 20, nullptr, 0,
                                   nullptr);
      if (w == nullptr) return 11;
      ::kill(::getpid(), sig);   // blocked: it waits in the queue
      PfMsg m{};
      if (PfGetMessage(&m, nullptr, 0, 0) != 1) return 12;
      return m.message == kPfWmEndSession && m.wParam == 1 && m.hwnd == w ? 0 : 13;
    });
    EXPECT_EQ(0, rc);
  }
}

TEST(PfWindowProcess, WithoutADisplayNothingWaits) {
  const int rc = TestRunInChild([] {
    ::unsetenv("DISPLAY");
    const PfWndClass wc{0, PlainProc, nullptr, 0, nullptr, nullptr, "NoDisplay"};
    if (PfRegisterClass(&wc) != 0 || PfGetLastError() != kPfErrInvalidWindowHandle) return 10;
    if (PfBeep(800, 400)) return 11;
    return PfMessageBox(nullptr, "Text", "Titel", kPfMbOk) == 0 ? 0 : 12;
  });
  EXPECT_EQ(0, rc);
}

TEST_F(PfWindow, PostedMessagesComeFirstThenQuitThenPaint) {
  OnOwnThread([&] {
    Register("Order", PlainProc);
    tPfHwnd w = PfCreateWindowEx(0, "Order", "Order", kPfWsCaption, 10, 10, 50, 40, nullptr, 0,
                                 nullptr);
    ASSERT_NE(nullptr, w);
    // A post from another thread wakes the blocked queue.
    std::thread poster([w] {
      ::usleep(100000);
      PfPostMessage(w, kPfWmUser + 1, 7, 8);
    });
    PfMsg m{};
    ASSERT_EQ(1, PfGetMessage(&m, nullptr, 0, 0));
    poster.join();
    EXPECT_EQ(kPfWmUser + 1, m.message);
    EXPECT_EQ(7u, m.wParam);
    EXPECT_EQ(w, m.hwnd);

    PfInvalidateRect(w, nullptr, true);
    PfPostQuitMessage(3);
    PfPostMessage(w, kPfWmUser + 2, 0, 0);
    ASSERT_EQ(1, PfGetMessage(&m, nullptr, 0, 0));
    EXPECT_EQ(kPfWmUser + 2, m.message);
    ASSERT_EQ(0, PfGetMessage(&m, nullptr, 0, 0));
    EXPECT_EQ(kPfWmQuit, m.message);
    EXPECT_EQ(3u, m.wParam);
    ASSERT_EQ(1, PfGetMessage(&m, nullptr, 0, 0));
    EXPECT_EQ(kPfWmPaint, m.message);
    PfDispatchMessage(&m);   // validates
    EXPECT_FALSE(PfPeekMessage(&m, nullptr, 0, 0, kPfRemove));

    ASSERT_TRUE(PfDestroyWindow(w));
    EXPECT_FALSE(PfPostMessage(w, kPfWmUser, 0, 0));
    EXPECT_EQ(kPfErrInvalidWindowHandle, PfGetLastError());
    EXPECT_FALSE(PfDestroyWindow(w));
  });
}

TEST_F(PfWindow, ClassErrors) {
  OnOwnThread([&] {
    Register("Twice", PlainProc);
    const PfWndClass again{0, PlainProc, nullptr, 0, nullptr, nullptr, "Twice"};
    EXPECT_EQ(0, PfRegisterClass(&again));
    EXPECT_EQ(kPfErrClassAlreadyExists, PfGetLastError());
    const PfWndClass noProc{0, nullptr, nullptr, 0, nullptr, nullptr, "NoProc"};
    EXPECT_EQ(0, PfRegisterClass(&noProc));
    EXPECT_EQ(uint32_t(87), PfGetLastError());
    EXPECT_EQ(nullptr, PfCreateWindowEx(0, "Unknown", "", 0, 0, 0, 10, 10, nullptr, 0, nullptr));
    EXPECT_EQ(kPfErrClassDoesNotExist, PfGetLastError());
  });
}

TEST_F(PfWindow, BoxesAnswerTheKeyboardOffTheWindowThread) {
  struct Case {
    std::vector<std::string> keys;
    uint32_t type;
    int want;
  };
  const Case cases[] = {
      {{"Return"}, kPfMbOkCancel | kPfMbDefButton2, kPfIdCancel},
      {{"Tab", "Return"}, kPfMbOkCancel | kPfMbDefButton2, kPfIdOk},
      {{"Tab", "Tab", "space"}, kPfMbOkCancel, kPfIdOk},
      {{"Escape"}, kPfMbOkCancel, kPfIdCancel},
      {{"Escape", "alt+F4"}, kPfMbOk | kPfMbIconHand, kPfIdOk},   // Escape: no Cancel to press
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.front() + " " + std::to_string(c.keys.size()));
    TestXWindow box;
    EXPECT_EQ(c.want, BoxAnsweredBy(c.keys, c.type, &box));
    EXPECT_EQ("Titel", box.name);
    EXPECT_TRUE(probe_.WaitNoTopLevel([](const TestXWindow& w) { return w.resClass == "#32770"; }));
  }
}

std::atomic<int> gXErrors{0};
int CountXError(Display*, XErrorEvent*) {
  ++gXErrors;
  return 0;
}

// Box after box on one thread, each on a connection of its own: the next
// connection's Display record usually lands where the last one's was, so
// whatever a library keeps of a closed connection meets its successor. The
// render library's record outlived the connection once the box had drawn
// text, and the next box spoke with its freed codes: X errors, or Xlib
// aborting on a reply left unread. Each box is answered once its text is
// drawn; no box may cause an X error.
TEST_F(PfWindow, BoxAfterBoxOnOneThread) {
  constexpr int kBoxes = 8;
  TestChild child = TestStartChild([] {
    for (int i = 0; i < kBoxes; ++i) {
      if (!TestChildWaitGo()) return 8;
      if (PfMessageBox(nullptr, "Frage?", "Titel", kPfMbOk) != kPfIdOk) return 10 + i;
      if (i == 0) XSetErrorHandler(CountXError);   // over the layer's own, set by now
    }
    return gXErrors.load() == 0 ? 0 : 9;
  });
  auto isBox = [](const TestXWindow& w) { return w.resClass == "#32770"; };
  for (int i = 0; i < kBoxes; ++i) {
    SCOPED_TRACE(i);
    child.Go();   // one box at a time, so the last one's end can be seen
    TestXWindow box, text;
    ASSERT_TRUE(probe_.WaitTopLevel(
        [&](const TestXWindow& w) { return isBox(w) && w.mapped; }, &box, 10000));
    ASSERT_TRUE(probe_.WaitChild(box.id, "Frage?", [&](const TestXWindow& c) {
      TestXImage img;   // drawn: black glyph pixels
      return probe_.Capture(c.id, &img) &&
             std::count(img.pixels.begin(), img.pixels.end(), 0u) > 0;
    }, &text, 10000));
    ASSERT_TRUE(probe_.SendDelete(box.id));   // the close request: OK
    ASSERT_TRUE(probe_.WaitNoTopLevel(isBox, 10000));
  }
  EXPECT_EQ(0, child.Wait(20000)) << "9: X errors, 134: Xlib aborted";
}

TEST_F(PfWindow, TheFocusAndTheDefaultMoveTogether) {
  std::atomic<int> result{-1};
  std::thread t([&] {
    result = PfMessageBox(nullptr, "Zwei\nZeilen", "Titel", kPfMbOkCancel | kPfMbDefButton2);
  });
  TestXWindow box;
  ASSERT_TRUE(probe_.WaitTopLevel(
      [](const TestXWindow& w) { return w.resClass == "#32770" && w.mapped; }, &box));
  for (int i = 0; i < 500 && probe_.Focus() != box.id; ++i) ::usleep(10000);
  auto state = [&](const char* name) {
    TestXWindow c;
    probe_.WaitChild(box.id, name, [](const TestXWindow&) { return true; }, &c);
    return c.control;
  };
  EXPECT_EQ("id=65535 class=Static enabled=1 default=0 focus=0", state("Zwei\nZeilen"));
  EXPECT_EQ("id=2 class=Button enabled=1 default=1 focus=1", state("Cancel"));
  ASSERT_TRUE(x_.Xdotool({"key", "Tab"}));
  TestXWindow ok;
  EXPECT_TRUE(probe_.WaitChild(
      box.id, "OK", [](const TestXWindow& c) { return c.Control("focus") == "1"; }, &ok));
  EXPECT_EQ("id=1 class=Button enabled=1 default=1 focus=1", ok.control);
  EXPECT_EQ("id=2 class=Button enabled=1 default=0 focus=0", state("Cancel"));
  ASSERT_TRUE(probe_.SendDelete(box.id));   // the close request is Cancel
  t.join();
  EXPECT_EQ(kPfIdCancel, result.load());
}

TEST_F(PfWindow, RepaintsLeaveNoResourcesBehind) {
  OnOwnThread([&] {
    const std::vector<uint32_t> px(64, 0xFF0000);
    gBitmap = PfCreateBitmapRgb(8, 8, px.data());
    Register("Paint", PaintProc);
    tPfHwnd w = PfCreateWindowEx(0, "Paint", "Paint", kPfWsCaption | kPfWsVisible, 30, 30, 80, 40,
                                 nullptr, 0, nullptr);
    ASSERT_NE(nullptr, w);
    PfUpdateWindow(w);
    ASSERT_GE(gPaints.load(), 1);
    // With nothing to paint, an update is a round trip only: the server has
    // then done the last paint's frees before the probe counts.
    PfUpdateWindow(w);
    const auto before = probe_.ClientResources(PfWindowXid(w));
    ASSERT_FALSE(before.empty());
    for (int i = 0; i < 30; ++i) {
      PfInvalidateRect(w, nullptr, true);
      PfUpdateWindow(w);
    }
    EXPECT_GE(gPaints.load(), 31);
    PfUpdateWindow(w);
    EXPECT_EQ(before, probe_.ClientResources(PfWindowXid(w)));
    TestXImage img;
    ASSERT_TRUE(probe_.Capture(PfWindowXid(w), &img));
    EXPECT_EQ(0x0A141Eu, img.At(5, 5)) << "the brush";
    EXPECT_EQ(0xFF0000u, img.At(21, 3)) << "the bitmap";
    EXPECT_EQ(0xFFFFFFu, img.At(60, 5)) << "the white fill";
    PfDestroyWindow(w);
    PfDeleteObject(gBitmap);
  });
}

TEST_F(PfWindow, BeepRingsTheBellAtItsPitch) {
  probe_.TakeBells();
  ASSERT_TRUE(PfBeep(440, 120));
  ASSERT_TRUE(PfBeep(800, 400));
  std::vector<TestXBell> bells;
  for (int i = 0; i < 200 && bells.size() < 2; ++i) {
    for (const TestXBell& b : probe_.TakeBells()) bells.push_back(b);
    ::usleep(10000);
  }
  ASSERT_EQ(2u, bells.size());
  EXPECT_EQ(440, bells[0].pitch);
  EXPECT_EQ(120, bells[0].duration);
  EXPECT_EQ(800, bells[1].pitch);
  EXPECT_EQ(400, bells[1].duration);
}

}  // namespace
