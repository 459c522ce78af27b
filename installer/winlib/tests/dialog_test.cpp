// Dialogs of the window library on a private Xvfb, driven by real keys and
// clicks (xdotool): dialog units of a template, the dialog font, the
// keyboard and mouse, centring, a message box owned by a dialog, and the
// run of a program. Every wait polls with a deadline.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "installer/heap.h"
#include "installer/winlib/app.h"
#include "installer/winlib/window.h"
#include "testing/child.h"
#include "testing/tempdir.h"
#include "testing/xdisplay/xprobe.h"
#include "testing/xdisplay/xvfb.h"

namespace {

// Only rows built from this style are tab stops, so Tab passes over the group box, the label and
// the icon.
constexpr uint32_t kPush = kPfWsChild | kPfWsVisible | kPfWsTabStop | kPfBsPushButton;
// The row order is the tab order, and KeyboardAndMouseTable depends on it: 10 comes first and gets
// the opening focus, 12 is disabled and skipped, and 13 is the last stop before Tab wraps to 10.
// The label 20 stands just before 11, so its mnemonic moves the focus there. An id of -1 is
// compared as its low 16 bits, 65535.
const PfDlgItemTemplate kItems[] = {
    {"Button", "&Beenden", 10, kPush | kPfBsDefPushButton, 150, 70, 49, 14},
    {"Button", "", -1, kPfWsChild | kPfWsVisible | kPfBsGroupBox, 7, 8, 200, 24},
    {"Static", "&Name:", 20, kPfWsChild | kPfWsVisible, 11, 18, 40, 10},
    {"Button", "&Eins", 11, kPush, 7, 42, 49, 14},
    {"Button", "&Zwei", 12, kPush | kPfWsDisabled, 63, 42, 49, 14},
    {"Button", "&Drei", 13, kPush, 120, 42, 49, 14},
    {"Static", "", 30, kPfWsChild | kPfWsVisible | kPfSsIcon, 8, 66, 20, 18},
};
const PfDlgTemplate kWithFont{kPfWsCaption | kPfWsSysMenu | kPfDsModalFrame | kPfDsSetFont,
                              "Test \xfc", "MS Sans Serif", 8, 17, 46, 210, 90, kItems, 7};
// With no face and no font style, the dialog falls back to the library's own font, which
// TemplateUnitsAndFonts expects to be Helv at -12.
const PfDlgTemplate kNoFont{kPfWsCaption | kPfWsSysMenu, "Ohne", nullptr, 0, 17, 46, 210, 90,
                            kItems, 7};
// Even at the smallest base units that TemplateUnitsAndFonts accepts, 4 by 9 pixels, this is 900 *
// 4 / 4 = 900 wide and 900 * 9 / 8 = 1012 high. CenterTable uses it for the case where centring
// would give a negative corner.
const PfDlgTemplate kHuge{kPfWsCaption, "Riesig", "MS Sans Serif", 8, 0, 0, 900, 900, kItems, 1};

// These ids belong to no control in kItems, so the commands can only come from a test that posts
// them.
constexpr uint32_t kEnd = 99, kBox = 98, kWait = 97;

// A dialog that records its commands and timer ticks; 99 ends it, 98 shows
// a box, 97 waits (pumping) for three ticks.
class TestDialog : public cDialogRes {
 public:
  TestDialog(uint32_t id, bool modal) : cDialogRes(id, modal) {}
  int OnInitDialog(tPfHwnd focus) override {
    const int r = cDialogRes::OnInitDialog(focus);
    StartTimer(1, 100);
    // Stored last: the test thread takes a nonzero xid as the sign that the base set-up is done
    // and the timer started.
    xid = PfWindowXid(hwnd_);
    return r;
  }
  // Every command is recorded, but only kEnd reaches the base class. Escape and a close request
  // therefore leave their kPfIdCancel in the list while the dialog stays open for the next step.
  tPfLresult OnCommand(uint32_t id, uint32_t code) override {
    {
      // The lock has a block of its own so that it is released before the box or the wait below.
      // Both run for a long time, and the test thread calls Commands() while the box is open.
      std::lock_guard<std::mutex> hold(mu);
      commands.push_back(int(id));
    }
    if (id == kEnd) return cDialogRes::OnCommand(id, code);
    if (id == kBox) {
      // Does not return until the box is closed, so boxResult stays -1 while it is up. The strings
      // are OEM bytes: \x81 has to appear as u-umlaut and \x03 as the euro sign.
      boxResult = GuiMessageBox(this, cString("f\x81r \x03 5"), cString("Kasten \x81"), kPfMbOk);
      return 1;
    }
    if (id == kWait) {
      // ticks moves only when this loop dispatches a timer message to OnTimer. Entered at 12
      // ticks, the loop ends at 15; if pumping did not deliver the timer, waited would never
      // become 1.
      const int until = ticks + 3;
      while (ticks < until) {
        PfMsg m;
        if (!PfPeekMessage(&m, nullptr, 0, 0, kPfRemove)) {
          // Sleeps until something is queued, so the loop does not spin between ticks.
          PfWaitMessage();
          continue;
        }
        if (!PfIsDialogMessage(hwnd_, &m)) PfDispatchMessage(&m);
      }
      waited = 1;
    }
    return 1;
  }
  tPfLresult OnTimer(uintptr_t id) override {
    if (id == 1) ++ticks;
    return 1;
  }
  std::vector<int> Commands() {
    // Hands back a copy made under the lock, since the dialog's thread may append while the test
    // reads.
    std::lock_guard<std::mutex> hold(mu);
    return commands;
  }
  std::mutex mu;
  std::vector<int> commands;
  // Written on the dialog's thread and polled from the test's, hence atomic.
  std::atomic<int> ticks{0}, boxResult{-1}, waited{0};
  std::atomic<uint32_t> xid{0};
};

class WinlibDialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PfRegisterDialogTemplate(100, &kWithFont);
    PfRegisterDialogTemplate(101, &kNoFont);
    PfRegisterDialogTemplate(102, &kHuge);
  }
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(x_.Start(tmp_.path(), &error)) << error;
    ASSERT_TRUE(probe_.Open());
  }
  bool WaitFor(const std::function<bool()>& cond, int ms = 20000) {
    // Tries every 10 ms, so the default makes 2000 tries plus a last one after the loop. The time
    // cond itself takes comes on top of ms.
    for (int i = 0; i < ms / 10; ++i) {
      if (cond()) return true;
      ::usleep(10000);
    }
    return cond();
  }
  // body on a thread of its own (its queue on this test's server); the
  // handle cache is emptied before the thread's connection goes.
  static void OnThread(const std::function<void()>& body) {
    // The join comes before the return, so body may capture the caller's locals by reference. A
    // failed ASSERT leaves only body, and the cache is still released.
    std::thread([&] {
      body();
      HdlCache().ReleaseAll();
    }).join();
  }
  // The library publishes each control's state as text on its X window, and this matches the id
  // there. When none matches, the result is a default window, which callers detect by its id of 0.
  TestXWindow Control(uint32_t dlg, int id) {
    for (const TestXWindow& c : probe_.Children(dlg))
      if (c.Control("id") == std::to_string(id)) return c;
    return TestXWindow{};
  }
  bool Key(const std::string& k) { return x_.Xdotool({"key", "--clearmodifiers", k}); }
  bool Click(uint32_t dlg, int id) {
    const TestXWindow c = Control(dlg, id);
    return x_.Xdotool({"mousemove", "--window", std::to_string(c.id), "5", "5", "click", "1"});
  }

  // Members are destroyed in reverse order: the probe goes first, then the server it talks to,
  // then the directory the server was started with.
  TestTempDir tmp_;
  TestXvfb x_;
  TestXProbe probe_;
};

TEST_F(WinlibDialog, TemplateUnitsAndFonts) {
  struct Case {
    uint32_t id;
    const char* face;
    int32_t height;   // of every control's font
  };
  // An 8 point font at 96 dots per inch is 8 * 96 / 72 = 10.67 pixels, rounded to 11; the minus
  // sign means character height rather than cell height.
  const Case kCases[] = {{100, "MS Sans Serif", -11}, {101, "Helv", -12}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.face);
    OnThread([&] {
      TestDialog d(c.id, false);
      ASSERT_EQ(1, d.Create());
      tPfHwnd h = d.Handle();
      const PfSize bu = PfDialogBaseUnits(h);
      ASSERT_GT(bu.cx, 3);
      ASSERT_GT(bu.cy, 8);
      // A round trip to the server, so the probe, which has its own connection, sees the controls
      // in their final places.
      PfUpdateWindow(h);
      for (const PfDlgItemTemplate& it : kItems) {
        SCOPED_TRACE(it.id);
        tPfHwnd ctl = nullptr;
        for (tPfHwnd k = PfGetWindow(h, kPfGwChild); k; k = PfGetWindow(k, kPfGwHwndNext))
          if (PfGetDlgCtrlID(k) == int32_t(uint16_t(it.id))) ctl = k;
        ASSERT_NE(nullptr, ctl);
        const TestXWindow xw = Control(PfWindowXid(h), int(uint16_t(it.id)));
        ASSERT_NE(0u, xw.id);
        // Turns pixels back into dialog units, 4 to a base width and 8 to a base height. Whole
        // pixels lose a fraction: with a base width of 6, x = 7 is 10.5 pixels, and 10 pixels give
        // back 6.67, hence the tolerance of one unit.
        EXPECT_NEAR(it.x, xw.x * 4.0 / bu.cx, 1.0);
        EXPECT_NEAR(it.y, xw.y * 8.0 / bu.cy, 1.0);
        EXPECT_NEAR(it.cx, xw.width * 4.0 / bu.cx, 1.0);
        EXPECT_NEAR(it.cy, xw.height * 8.0 / bu.cy, 1.0);
        PfLogFont lf{};
        auto* f = reinterpret_cast<tPfHgdiobj>(PfSendMessage(ctl, kPfWmGetFont, 0, 0));
        ASSERT_EQ(int(sizeof lf), PfGetObject(f, int(sizeof lf), &lf));
        EXPECT_STREQ(c.face, lf.lfFaceName);
        EXPECT_EQ(400, lf.lfWeight);
        EXPECT_EQ(c.height, lf.lfHeight);
      }
      d.Destroy();
    });
  }
}

// A modal dialog on a thread of its own, its window found on the server.
struct Running {
  // Made on the test's thread but destroyed on the dialog's, so it must not be touched once the
  // dialog has been told to end.
  std::unique_ptr<TestDialog> d;
  std::thread t;
  // -100 is no command id, so it shows that Create has not returned yet.
  std::atomic<intptr_t> end{-100};
};

// The object exists before the thread starts, so the caller can poll r->d->xid at once. The caller
// must join r->t before r goes away: the thread uses the pointer, and destroying a joinable
// std::thread ends the process.
void StartModal(Running* r, uint32_t id) {
  r->d = std::make_unique<TestDialog>(id, true);
  r->t = std::thread([r] {
    r->end = r->d->Create();
    // Everything of this thread's connection goes before the thread does.
    r->d.reset();
    HdlCache().ReleaseAll();
  });
}

TEST_F(WinlibDialog, KeyboardAndMouseTable) {
  Running r;
  StartModal(&r, 100);
  ASSERT_TRUE(WaitFor([&] { return r.d->xid.load() != 0; }));
  const uint32_t dlg = r.d->xid;
  TestXWindow top;
  ASSERT_TRUE(probe_.WaitTopLevel([&](const TestXWindow& w) { return w.id == dlg && w.mapped; }, &top));
  // Keys go to whichever window has the X focus, so any sent earlier would miss the dialog.
  ASSERT_TRUE(WaitFor([&] { return probe_.Focus() == dlg; }));
  auto focusIs = [&](int id) {
    return WaitFor([&] { return Control(dlg, id).Control("focus") == "1"; }, 5000);
  };
  // Waits until n commands have been recorded and gives the nth, counted from 1, or -1 on a
  // timeout.
  auto lastCommand = [&](size_t n) {
    return WaitFor([&] { return r.d->Commands().size() >= n; }, 5000) ? r.d->Commands()[n - 1] : -1;
  };
  // The first tab stop has the keyboard; the default follows the focus.
  EXPECT_TRUE(focusIs(10));
  EXPECT_EQ("1", Control(dlg, 10).Control("default"));
  struct Step {
    const char* what;
    std::function<bool()> act;
    int focus;     // the control with the focus afterwards (0: unchanged)
    int command;   // the command it gives (0: none)
  };
  // Each row starts from the focus the row before it left, so rows cannot be reordered or removed
  // on their own. The focus runs 10, 11, 13, 11, stays on 11 for Return and Space, then goes to 13
  // by Alt+D and back to 11 by the label.
  const Step kSteps[] = {
      {"Tab", [&] { return Key("Tab"); }, 11, 0},
      {"Tab skips the disabled", [&] { return Key("Tab"); }, 13, 0},
      {"Shift+Tab", [&] { return Key("shift+Tab"); }, 11, 0},
      {"Return on a focused button", [&] { return Key("Return"); }, 11, 11},
      {"Space", [&] { return Key("space"); }, 11, 11},
      {"Alt+mnemonic", [&] { return Key("alt+d"); }, 13, 13},
      {"Alt+mnemonic of a label", [&] { return Key("alt+n"); }, 11, 0},
      {"Escape", [&] { return Key("Escape"); }, 11, kPfIdCancel},
      {"Alt+mnemonic of a disabled button", [&] { return Key("alt+z"); }, 11, 0},
      {"a click on a disabled button", [&] { return Click(dlg, 12); }, 11, 0},
      {"a click", [&] { return Click(dlg, 13); }, 13, 13},
      {"close request", [&] { return probe_.SendDelete(dlg); }, 0, kPfIdCancel},
  };
  // Counts the commands expected so far; six of the rows give one.
  size_t n = 0;
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(s.act());
    if (s.command != 0) {
      EXPECT_EQ(s.command, lastCommand(++n));
    }
    if (s.focus != 0) {
      EXPECT_TRUE(focusIs(s.focus));
    }
    // Nothing else came.
    ::usleep(150000);
    // A row without a command leaves n as it was, so a stray command from Tab or from the disabled
    // button shows up here as one too many.
    EXPECT_EQ(n, r.d->Commands().size());
  }
  EXPECT_EQ("0", Control(dlg, 12).Control("enabled"));
  EXPECT_EQ("1", Control(dlg, 13).Control("default")) << "the focused button shows as default";
  EXPECT_EQ("0", Control(dlg, 10).Control("default"));
  ASSERT_TRUE(Key("Tab"));   // 13 -> 10, round the end
  EXPECT_TRUE(focusIs(10));
  EXPECT_EQ("1", Control(dlg, 10).Control("default"));
  ASSERT_TRUE(Key("Return"));
  EXPECT_EQ(10, lastCommand(++n)) << "Return on the default button";
  // No button has this id, so it is posted to the dialog's queue. From here on the dialog's thread
  // may destroy r.d; only r.end is read, and that after the join.
  ASSERT_TRUE(PfPostMessage(r.d->Handle(), kPfWmCommand, kEnd, 0));
  r.t.join();
  EXPECT_EQ(int(kEnd), r.end.load()) << "its command ended the dialog";
}

TEST_F(WinlibDialog, CenterTable) {
  struct Case {
    const char* what;
    int32_t ox, oy, ow, oh;   // the owner; ow 0: none
    uint32_t tpl;
    int wantX, wantY;   // -1: centred over the owner (computed)
  };
  // The owner at x = 1200 with width 200 has its middle at 1300, so a centred dialog would pass
  // the right edge and is pushed back to end on it. The owner at y = -400 gives a negative top,
  // for example -400 + (100 - 150) / 2 = -425, which becomes 0.
  const Case kCases[] = {
      {"over the screen", 0, 0, 0, 0, 100, -1, -1},
      {"owner near the right edge", 1200, 300, 200, 100, 100, -2, -1},
      {"owner above the top", 300, -400, 200, 100, 100, -1, 0},
      {"larger than the screen", 0, 0, 0, 0, 102, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    OnThread([&] {
      // Shared by all cases although each has a new thread; those threads run one after another,
      // so a plain flag will do.
      static bool registered = false;
      if (!registered) {
        const PfWndClass wc{0, PfDefWindowProc, nullptr, kPfIdcArrow, nullptr, nullptr, "Owner"};
        registered = PfRegisterClass(&wc) != 0;
      }
      tPfHwnd owner = nullptr;
      if (c.ow != 0)
        owner = PfCreateWindowEx(0, "Owner", "o", kPfWsCaption, c.ox, c.oy, c.ow, c.oh, nullptr, 0, nullptr);
      TestDialog d(c.tpl, false);
      // Lends the raw owner handle to a cWindow, which SetParent takes. The destructor clears
      // hwnd_ so that the base class finds no window to deal with; the test destroys the owner
      // itself.
      struct Holder : cWindow {
        explicit Holder(tPfHwnd h) { hwnd_ = h; }
        ~Holder() override { hwnd_ = nullptr; }
      } holder(owner);
      // Has to precede Create, which places the dialog relative to its owner.
      if (owner != nullptr) d.SetParent(&holder);
      ASSERT_EQ(1, d.Create());
      PfRect r{};
      ASSERT_TRUE(PfGetWindowRect(d.Handle(), &r));
      const int w = r.right - r.left, h = r.bottom - r.top;
      int x = c.wantX, y = c.wantY;
      const int cx = c.ow ? c.ox + (c.ow - w) / 2 : (TestXvfb::kWidth - w) / 2;
      const int cy = c.ow ? c.oy + (c.oh - h) / 2 : (TestXvfb::kHeight - h) / 2;
      if (x == -1) x = cx;
      // -2 stands for flush with the right edge of the screen.
      if (x == -2) x = TestXvfb::kWidth - w;
      if (y == -1) y = cy;
      EXPECT_EQ(x, r.left);
      EXPECT_EQ(y, r.top);
      EXPECT_GE(r.left, 0);
      EXPECT_GE(r.top, 0);
      d.Destroy();
      if (owner) PfDestroyWindow(owner);
    });
  }
}

TEST_F(WinlibDialog, BoxOwnedByADialog) {
  Running r;
  StartModal(&r, 100);
  ASSERT_TRUE(WaitFor([&] { return r.d->xid.load() != 0; }));
  const uint32_t dlg = r.d->xid;
  ASSERT_TRUE(WaitFor([&] { return probe_.Focus() == dlg; }));
  // The box comes from the dialog's own thread: post it the command.
  tPfHwnd h = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (h = r.d->Handle()) != nullptr; }));
  ASSERT_TRUE(PfPostMessage(h, kPfWmCommand, kBox, 0));
  TestXWindow box;
  // The owner has the same window class as the box, so it is ruled out by its id.
  ASSERT_TRUE(probe_.WaitTopLevel([&](const TestXWindow& w) { return w.resClass == "#32770" && w.id != dlg && w.mapped; }, &box));
  EXPECT_EQ("Kasten \xc3\xbc", box.name);
  bool text = false;
  for (const TestXWindow& c : probe_.Children(box.id))
    if (c.name == "f\xc3\xbcr \xe2\x82\xac 5") text = true;
  EXPECT_TRUE(text) << "the OEM text shows u-umlaut and the euro";
  // The owner ignores input; its timer runs on.
  EXPECT_TRUE(WaitFor([&] { return probe_.TopLevels().size() > 0 && [&] {
    for (const TestXWindow& w : probe_.TopLevels()) if (w.id == dlg) return w.Control("enabled") == "0";
    return false; }(); }));
  // kBox is already in this count, because OnCommand records it before it opens the box.
  const size_t before = r.d->Commands().size();
  ASSERT_TRUE(Click(dlg, 11));
  // Three more ticks prove that the owner's timer runs under the box's loop, and also give the
  // click time to do harm before the count is compared.
  const int ticks = r.d->ticks;
  EXPECT_TRUE(WaitFor([&] { return r.d->ticks >= ticks + 3; }));
  EXPECT_EQ(before, r.d->Commands().size()) << "a click on the disabled owner";
  for (int i = 0; i < 500 && probe_.Focus() != box.id; ++i) ::usleep(10000);
  ASSERT_TRUE(Key("Return"));
  EXPECT_TRUE(WaitFor([&] { return r.d->boxResult.load() == kPfIdOk; }));
  EXPECT_TRUE(WaitFor([&] {
    for (const TestXWindow& w : probe_.TopLevels()) if (w.id == dlg) return w.Control("enabled") == "1";
    return false; }));
  // A wait that pumps with PeekMessage keeps the timer going.
  ASSERT_TRUE(PfPostMessage(h, kPfWmCommand, kWait, 0));
  EXPECT_TRUE(WaitFor([&] { return r.d->waited.load() == 1; }));
  ASSERT_TRUE(PfPostMessage(h, kPfWmCommand, kEnd, 0));
  r.t.join();
  EXPECT_EQ(int(kEnd), r.end.load());
}

// The run of a program, traced into a fixed buffer (the run's heap is gone
// when it is read); the main routine is the test's.
char gSteps[1024];
int gMainResult = 0;
// Serves as the trace hook and is called by InstRun as well, so "main routine" falls between the
// run's own "arguments" and "main".
void Step(const char* s) {
  std::strncat(gSteps, s, sizeof gSteps - std::strlen(gSteps) - 2);
  std::strncat(gSteps, ";", sizeof gSteps - std::strlen(gSteps) - 1);
}
bool gAppSeen = false;

}  // namespace

// Outside the unnamed namespace because GuiRunApplication links to it by name. It checks the
// application object here, the one point where the test's code runs while that object exists.
int InstRun(cAppArgs* args) {
  Step("main routine");
  cGuiApp* app = GuiApp();
  gAppSeen = app != nullptr && app->platform == cGuiApp::kPlatformNt && args->args != nullptr &&
             args->args->argCount >= 1 && app->iconWidth == 32 &&
             std::string(app->iconTitleLogFont.lfFaceName) == "MS Sans Serif" &&
             app->iconTitleLogFont.lfHeight == 18 && app->brushes[0].Gdi() != nullptr &&
             app->halftone.Gdi() != nullptr && InstMemState().active == 1 &&
             !CommCtrl().Loaded() && std::string(app->versionText.Text()).rfind("Linux ", 0) == 0;
  return gMainResult;
}

namespace {

TEST_F(WinlibDialog, RunTracesSetUpAndTearDown) {
  // 7 shows that the main routine's result is passed through, and 0 that the run's initial result
  // of 1 is overwritten.
  for (int want : {0, 7}) {
    SCOPED_TRACE(want);
    // The lambda's return value comes back as rc. 20, 21 and 22 differ from both wanted results,
    // so a failed check inside cannot pass for success.
    const int rc = TestRunInChild([want] {
      gSteps[0] = '\0';
      gMainResult = want;
      GuiSetTrace(Step);
      const int r = GuiRunApplication(nullptr, "", 1);
      const char* expect =
          "file mode;heap;cache;application;arguments;main routine;main;arguments gone;"
          "application gone;cache released;heap released;";
      if (std::strcmp(gSteps, expect) != 0) {
        std::fprintf(stderr, "steps: %s\n", gSteps);
        return 20;
      }
      if (!gAppSeen) return 21;
      // Once the run has returned, the application pointer must be cleared and the heap no longer
      // active.
      if (GuiApp() != nullptr || InstMemState().active != 0) return 22;
      return r;
    });
    EXPECT_EQ(want, rc);
  }
}

}  // namespace
