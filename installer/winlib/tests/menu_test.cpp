// Popup menus of the window library: a menu resource loaded into a
// cPopupMenu, its check and delete calls, and the popup on a private Xvfb
// driven by real clicks and keys (xdotool). Every wait polls with a
// deadline.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "installer/winlib/handles.h"
#include "installer/winlib/window.h"
#include "platform/window/pf_menu.h"
#include "testing/tempdir.h"
#include "testing/xdisplay/xprobe.h"
#include "testing/xdisplay/xvfb.h"

namespace {

// Checks popup menus twice over: as records changed by calls, and as a window worked by real
// input. For the second part a dialog runs on its own thread while the test thread posts it a
// command to show the menu. The test waits until the popup has the input, sends clicks or keys,
// and reads back which commands the dialog recorded. What the threads exchange goes through
// atomics and a mutex, and the dialog has to be ended before its thread is joined.
constexpr uint32_t kMenuRes = 300, kDlgRes = 301;
constexpr uint32_t kEins = 201, kZwei = 202, kGrau = 203, kDrei = 204;
// Positions count the separator, so "Zwei" is 1, the separator 2, "Grau" 3 and "Drei" 4. The tests
// use these positions for clicks and deletions.
const PfMenuItemTemplate kViewItems[] = {
    {kPfMfString, kEins, "&Eins", nullptr},
    {kPfMfString | kPfMfChecked, kZwei, "&Zwei", nullptr},
    {kPfMfSeparator, 0, "", nullptr},
    {kPfMfString | kPfMfGrayed, kGrau, "&Grau", nullptr},
    {kPfMfString, kDrei, "&Drei", nullptr},
};
const PfMenuTemplate kView{kViewItems, 5};
// Loading this bar must yield the five items of its first submenu, not the two entries here.
const PfMenuItemTemplate kBarItems[] = {
    {kPfMfPopup, 0, "&Ansicht", &kView},
    {kPfMfString, 400, "&Hilfe", nullptr},
};
const PfMenuTemplate kBar{kBarItems, 2};

const PfDlgItemTemplate kDlgItems[] = {
    {"Button", "&Ende", 99, kPfWsChild | kPfWsVisible | kPfWsTabStop | kPfBsDefPushButton, 150,
     70, 49, 14},
};
const PfDlgTemplate kDlg{kPfWsCaption | kPfWsSysMenu | kPfDsModalFrame | kPfDsSetFont, "Menü",
                         "MS Sans Serif", 8, 17, 46, 210, 90, kDlgItems, 1};

// Commands for the dialog itself, distinct from the menu's ids so that OnCommand can tell them
// apart. kEnd is also the id of the dialog's button.
constexpr uint32_t kShow = 50, kEnd = 99;
constexpr int kAtX = 30, kAtY = 40;

void RegisterResources() {
  PfRegisterMenuTemplate(kMenuRes, &kBar);
  PfRegisterDialogTemplate(kDlgRes, &kDlg);
}

TEST(WinlibMenu, LoadCheckAndDelete) {
  RegisterResources();
  cPopupMenu none;
  EXPECT_FALSE(none.Load(999)) << "no such resource";
  EXPECT_FALSE(none.Check(kEins, true));
  EXPECT_FALSE(none.DeleteItem(0));

  cPopupMenu m;
  ASSERT_TRUE(m.Load(kMenuRes));
  auto* h = static_cast<tPfHmenu>(m.Handle());
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(5, PfGetMenuItemCount(h)) << "the first submenu is kept";
  struct Case {
    uint32_t item;
    bool check;
    bool wasChecked;
  };
  // The rows run in order on one menu and build on each other: "Zwei" starts checked, so the first
  // call reports true and the second false. An unknown id also reports false, just like an
  // unchecked item.
  const Case kCases[] = {
      {kZwei, false, true},  {kZwei, false, false}, {kEins, true, false},
      {kEins, true, true},   {kEins, false, true},  {12345, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(c.wasChecked, m.Check(c.item, c.check));
  }
  EXPECT_EQ(0u, PfGetMenuState(h, kEins, kPfMfByCommand) & kPfMfChecked);
  EXPECT_EQ(0xFFFFFFFFu, PfGetMenuState(h, 12345, kPfMfByCommand));

  // By position, not by command: position 1 is "Zwei".
  EXPECT_TRUE(m.DeleteItem(1));
  ASSERT_EQ(4, PfGetMenuItemCount(h));
  // The separator still has a position after the deletion and reports id 0.
  const uint32_t kLeft[] = {kEins, 0, kGrau, kDrei};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(kLeft[i], PfGetMenuItemID(h, i)) << i;
  EXPECT_FALSE(m.DeleteItem(4)) << "past the end";
  EXPECT_EQ(4, PfGetMenuItemCount(h));

  // A second load is a menu of its own; the first is untouched by it.
  cPopupMenu other;
  ASSERT_TRUE(other.Load(kMenuRes));
  EXPECT_EQ(5, PfGetMenuItemCount(static_cast<tPfHmenu>(other.Handle())));
  EXPECT_TRUE(other.Check(kZwei, false));
  m.Release(1);
  // h was fetched before the release, so the count of -1 shows that the menu behind it is gone.
  EXPECT_EQ(-1, PfGetMenuItemCount(h)) << "released with its object";
}

// A dialog that shows its menu on kShow and records the commands it gets.
class MenuDialog : public cDialogRes {
 public:
  MenuDialog() : cDialogRes(kDlgRes, true) {}
  int OnInitDialog(tPfHwnd focus) override {
    const int r = cDialogRes::OnInitDialog(focus);
    menu.Load(kMenuRes);
    xid = PfWindowXid(hwnd_);
    wnd = hwnd_;
    return r;
  }
  // Runs on the dialog's thread. kEnd goes to the base class, kShow opens the menu, and any other
  // id is taken as a menu choice and recorded.
  tPfLresult OnCommand(uint32_t id, uint32_t code) override {
    if (id == kEnd) return cDialogRes::OnCommand(id, code);
    if (id == kShow) {
      PfPoint pt{kAtX, kAtY};
      PfClientToScreen(hwnd_, &pt);
      // Stored before Track, which holds this thread while the popup is up, so the test can
      // compare the position as soon as it sees the popup.
      screenX = pt.x;
      screenY = pt.y;
      // Leaves -1 only once Track has returned, which is what the test thread waits for.
      tracked = menu.Track(hwnd_, cPoint(kAtX, kAtY));
      return 1;
    }
    std::lock_guard<std::mutex> hold(mu);
    commands.push_back(int(id));
    return 1;
  }
  // Returns a copy made under the lock, so the caller can look at it while the dialog's thread
  // adds more.
  std::vector<int> Commands() {
    std::lock_guard<std::mutex> hold(mu);
    return commands;
  }
  cPopupMenu menu;
  std::mutex mu;
  std::vector<int> commands;
  std::atomic<int> tracked{-1}, screenX{0}, screenY{0};
  std::atomic<uint32_t> xid{0};
  std::atomic<tPfHwnd> wnd{nullptr};
};

class WinlibMenuX : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterResources();
    std::string error;
    ASSERT_TRUE(x_.Start(tmp_.path(), &error)) << error;
    ASSERT_TRUE(probe_.Open());
    d_ = std::make_unique<MenuDialog>();
    // The dialog goes on its own thread, before the cache and that
    // thread's connection do.
    t_ = std::thread([this] {
      // Create stays in the dialog until it ends, so d_ can be used until TearDown posts kEnd.
      // After that this thread deletes the object.
      d_->Create();
      d_.reset();
      HdlCache().ReleaseAll();
    });
    ASSERT_TRUE(WaitFor([&] { return d_->xid.load() != 0; }));
    wnd_ = d_->wnd;
    TestXWindow top;
    ASSERT_TRUE(probe_.WaitTopLevel(
        [&](const TestXWindow& w) { return w.id == d_->xid && w.mapped; }, &top));
  }
  // Also runs when SetUp stopped half way, hence the checks for a missing window and a thread that
  // never started. The join has to come before the members are destroyed, since destroying a
  // joinable std::thread ends the program.
  void TearDown() override {
    // A popup left up by a failure holds the dialog's thread: cancel it.
    for (const TestXWindow& w : probe_.TopLevels())
      if (w.mapped && w.Control("class") == "#32768") Keys({"Escape"});
    if (wnd_ != nullptr) PfPostMessage(wnd_, kPfWmCommand, kEnd, 0);   // fails once gone
    if (t_.joinable()) t_.join();
  }
  // Tries the condition about every 10 ms, 2000 times for the default of 20000, and once more
  // after the last sleep. The limit leaves out the time the condition itself takes.
  bool WaitFor(const std::function<bool()>& cond, int ms = 20000) {
    for (int i = 0; i < ms / 10; ++i) {
      if (cond()) return true;
      ::usleep(10000);
    }
    return cond();
  }
  // Shows the menu and waits until it holds the input.
  bool Show(TestXWindow* popup) {
    // Reset before posting, or a later wait for the result would be met by the one of the previous
    // popup.
    d_->tracked = -1;
    if (!PfPostMessage(wnd_, kPfWmCommand, kShow, 0)) return false;
    return probe_.WaitTopLevel(
        [](const TestXWindow& w) {
          return w.mapped && w.Control("class") == "#32768" && w.Control("grabbed") == "1";
        },
        popup);
  }
  // The centre of item i of popup, on the screen.
  bool ClickItem(const TestXWindow& popup, int i) {
    // The popup publishes each item as "id,top,height,state", with top counted from the popup's
    // upper edge. With the popup at y 100, top 40 and height 20 the click lands at 150. A missing
    // item does not yield four numbers and gives false.
    const std::string f = popup.Control("item" + std::to_string(i));
    int id = 0, top = 0, height = 0, state = 0;
    if (std::sscanf(f.c_str(), "%d,%d,%d,%d", &id, &top, &height, &state) != 4) return false;
    return x_.Xdotool({"mousemove", std::to_string(popup.x + popup.width / 2),
                       std::to_string(popup.y + top + height / 2), "click", "1"});
  }
  bool Keys(std::vector<std::string> keys) {
    // The list is a copy, so the command words can go in front: "Escape" becomes "key
    // --clearmodifiers Escape".
    keys.insert(keys.begin(), {"key", "--clearmodifiers"});
    return x_.Xdotool(keys);
  }

  TestTempDir tmp_;
  TestXvfb x_;
  TestXProbe probe_;
  std::unique_ptr<MenuDialog> d_;
  tPfHwnd wnd_ = nullptr;
  std::thread t_;
};

TEST_F(WinlibMenuX, ShownChosenAndCancelled) {
  struct Case {
    const char* what;
    std::function<bool(const TestXWindow&)> act;
    int command;   // 0: none
  };
  // The keyboard rows start with nothing selected: Down twice goes through "Eins" to "Zwei". Up
  // first reaches "Drei", then passes over "Grau" and the separator to "Zwei".
  const Case kCases[] = {
      {"a click on an item", [&](const TestXWindow& p) { return ClickItem(p, 4); }, int(kDrei)},
      {"Escape", [&](const TestXWindow&) { return Keys({"Escape"}); }, 0},
      {"a click outside",
       [&](const TestXWindow& p) {
         return x_.Xdotool({"mousemove", std::to_string(p.x + p.width + 40),
                            std::to_string(p.y + p.height + 40), "click", "1"});
       },
       0},
      {"Down, Down, Return", [&](const TestXWindow&) { return Keys({"Down", "Down", "Return"}); },
       int(kZwei)},
      {"Up skips the grey item and the separator", [&](const TestXWindow&) { return Keys({"Up", "Up", "Return"}); },
       int(kZwei)},
  };
  // Counts the commands expected so far, as all cases share one dialog and its list is not cleared
  // between them.
  size_t n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TestXWindow popup;
    ASSERT_TRUE(Show(&popup));
    EXPECT_EQ(d_->screenX.load(), popup.x) << "at the client point on the screen";
    EXPECT_EQ(d_->screenY.load(), popup.y);
    EXPECT_EQ("5", popup.Control("count"));
    ASSERT_TRUE(c.act(popup));
    ASSERT_TRUE(probe_.WaitNoTopLevel([&](const TestXWindow& w) { return w.id == popup.id; }));
    ASSERT_TRUE(WaitFor([&] { return d_->tracked.load() != -1; }));
    // Track reports 1 for a cancelled menu as well, so only the recorded commands tell whether
    // something was chosen.
    EXPECT_EQ(1, d_->tracked.load());
    if (c.command != 0) {
      ASSERT_TRUE(WaitFor([&] { return d_->Commands().size() == n + 1; }, 5000));
      EXPECT_EQ(c.command, d_->Commands()[n++]);
    }
    ::usleep(150000);
    // For the cancelled cases this is the check that no command was sent; for the others, that the
    // command came just once.
    EXPECT_EQ(n, d_->Commands().size()) << "nothing else came";
  }
}

TEST_F(WinlibMenuX, GreyItemsStayAndStateIsShown) {
  TestXWindow popup;
  ASSERT_TRUE(Show(&popup));
  // The grey item and the separator choose nothing; the menu stays up.
  ASSERT_TRUE(ClickItem(popup, 3));
  ASSERT_TRUE(ClickItem(popup, 2));
  ::usleep(200000);
  // Looks for the same window id, so a popup that closed and came up again would not pass.
  EXPECT_TRUE(probe_.WaitTopLevel([&](const TestXWindow& w) { return w.id == popup.id; }, nullptr));
  EXPECT_TRUE(d_->Commands().empty());
  ASSERT_TRUE(Keys({"Escape"}));
  ASSERT_TRUE(probe_.WaitNoTopLevel([&](const TestXWindow& w) { return w.id == popup.id; }));

  // Checked and deleted items show so at the next popup. The menu is
  // the dialog thread's, but its records may be changed from here.
  EXPECT_TRUE(d_->menu.Check(kZwei, false));
  // Check returns the state before the call, hence false although "Eins" is checked now.
  EXPECT_FALSE(d_->menu.Check(kEins, true));
  EXPECT_TRUE(d_->menu.DeleteItem(4));
  ASSERT_TRUE(Show(&popup));
  EXPECT_EQ("4", popup.Control("count"));
  // Reads popup by reference, so it sees the items of the popup shown last.
  auto state = [&](int i) {
    int id = 0, top = 0, height = 0, st = 0;
    std::sscanf(popup.Control("item" + std::to_string(i)).c_str(), "%d,%d,%d,%d", &id, &top,
                &height, &st);
    return std::make_pair(id, st);
  };
  EXPECT_EQ(std::make_pair(int(kEins), int(kPfMfChecked)), state(0));
  EXPECT_EQ(std::make_pair(int(kZwei), 0), state(1));
  EXPECT_EQ(std::make_pair(int(kGrau), int(kPfMfGrayed)), state(3));
  ASSERT_TRUE(ClickItem(popup, 0));
  ASSERT_TRUE(WaitFor([&] { return d_->Commands().size() == 1; }, 5000));
  EXPECT_EQ(int(kEins), d_->Commands()[0]);
}

}  // namespace
