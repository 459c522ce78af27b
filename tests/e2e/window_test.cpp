// t52_serv, the window build, on a private X server: its start window and
// layout, MIN, the close with and without an open area (bell, box, Cancel,
// OK), the start-up error boxes and exit codes, no display, the end of the
// session by signal and by a lost display. A real TCP client meanwhile.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/scm/tests/scm_fixture.h"
#include "testing/areabuild/areabuild.h"
#include "testing/dbclient.h"
#include "testing/spawn.h"
#include "testing/tempdir.h"
#include "testing/xdisplay/xprobe.h"
#include "testing/xdisplay/xvfb.h"

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kPort = 4722;
constexpr uint16_t kFile = 50;
constexpr const char* kTitle = "TALVERO 52 Server";
constexpr const char* kBoxClass = "#32770";
// String 111 in UTF-8.
constexpr const char* kAskText = "Datenr\xc3\xa4ume sind noch offen !  Programm beenden ?";

bool HeaderClosed(const std::string& ca1) {
  const std::string h = ScmSlurp(ca1).substr(0, 132);
  return h.size() == 132 && uint8_t(h[14]) == kAreaBuildCharset && (uint8_t(h[27]) & 0x10) == 0;
}

class WinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(x_.Start(tmp_.path(), &error)) << error;
    ASSERT_TRUE(probe_.Open()) << "no connection to " << x_.display();
    const TestServerDir d = TestMakeServerDir(tmp_.path(), T52_SERV_PATH);
    ASSERT_FALSE(d.exe.empty());
    srv_ = d.srv, named_ = d.named, exe_ = d.exe;
    ASSERT_EQ(0, AreaBuildFile((srv_ + "/demo").c_str(), AreaBuildSpec{}, &error)) << error;
    WriteConfig("[AreaTable]\r\n[Area]\r\n<Name='demo'>\r\n<CA1='" + srv_ +
                "/demo'>\r\n<Cache=2048>\r\n<CloseDelay=600>\r\n<TransactionLog=1>\r\n");
  }

  void TearDown() override {
    for (TestProcess* p : {&first_, &second_}) {
      if (p->running()) {
        p->Signal(SIGTERM);
        EXPECT_EQ(0, p->Wait(60000));
      }
    }
    if (HasFailure()) {
      for (const char* f : {"/out.log", "/t52_serv.err", "/demo.err", "/demo.log"})
        std::printf("--- %s\n%s", f, ScmSlurp(srv_ + f).c_str());
    }
    // No internal error that a test did not provoke.
    for (const char* log : {"/t52_serv.err", "/demo.err"})
      EXPECT_EQ(std::string::npos, ScmSlurp(srv_ + log).find("INTERNAL")) << log;
  }

  void WriteConfig(const std::string& text) {
    std::ofstream(srv_ + "/t52_serv.ars", std::ios::binary | std::ios::trunc) << text;
  }

  std::vector<std::string> Env() const {
    std::vector<std::string> env = x_.Env();
    env.push_back("T52_NAMED_DIR=" + named_);
    return env;
  }

  void Start(TestProcess* p, const std::vector<std::string>& args = {},
             std::vector<std::string> env = {}) {
    std::vector<std::string> argv{exe_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> all = Env();
    all.insert(all.end(), env.begin(), env.end());
    ASSERT_TRUE(p->Start(argv, all, srv_ + "/out.log"));
  }

  // The main window of process p, once it satisfies pred.
  TestXWindow MainWindow(const TestProcess& p,
                         const std::function<bool(const TestXWindow&)>& pred) {
    TestXWindow w;
    const uint32_t pid = uint32_t(p.pid());
    EXPECT_TRUE(probe_.WaitTopLevel(
        [&](const TestXWindow& t) {
          return t.pid == pid && t.resClass == "T52 Server" && pred(t);
        },
        &w))
        << "no main window";
    return w;
  }
  TestXWindow Shown(const TestProcess& p) {
    return MainWindow(p, [](const TestXWindow& t) { return t.mapped; });
  }

  // The message box of process p, shown, with its controls.
  struct Box {
    TestXWindow box;
    std::vector<TestXWindow> controls;
    const TestXWindow* Control(const std::string& name) const {
      for (const TestXWindow& c : controls)
        if (c.name == name) return &c;
      return nullptr;
    }
  };
  Box WaitBox(const TestProcess& p) {
    Box b;
    const uint32_t pid = uint32_t(p.pid());
    EXPECT_TRUE(probe_.WaitTopLevel(
        [&](const TestXWindow& t) {
          return t.pid == pid && t.resClass == kBoxClass && t.mapped;
        },
        &b.box))
        << "no box";
    // Its controls are made before it is mapped; it takes the focus.
    b.controls = probe_.Children(b.box.id);
    const uint64_t end = ScmNowMs() + 10000;
    while (probe_.Focus() != b.box.id && ScmNowMs() < end) ::usleep(10000);
    EXPECT_EQ(b.box.id, probe_.Focus()) << "the box has no focus";
    return b;
  }
  bool NoBox(const TestProcess& p, int ms) {
    const uint32_t pid = uint32_t(p.pid());
    return probe_.WaitNoTopLevel(
        [&](const TestXWindow& t) { return t.pid == pid && t.resClass == kBoxClass; }, ms);
  }

  // The manager's identity text ('F'), once the server answers.
  std::string Identity() {
    const uint64_t end = ScmNowMs() + 20000;
    for (;;) {
      TestProtoClient c;
      if (c.Connect(kind_, named_, kPort, 2000) == 0) {
        TestMsg f;
        f.command = 'F';
        std::string wire;
        if (c.Send(f) && c.Receive(&wire, 5000) == 1 && wire.size() > 28)
          return std::string(wire.c_str() + 28);
      }
      if (ScmNowMs() >= end) return "";
      ::usleep(20000);
    }
  }

  uint32_t AreaId() {
    TestProtoClient c;
    EXPECT_EQ(0, c.Connect(kind_, named_, kPort));
    TestMsg u, r;
    u.command = 'U';
    EXPECT_EQ(1, c.Call(u, &r));
    return r.value;
  }

  // A client that opened the demo area, attached and committed one entry.
  void OpenAndCommit(TestDbClient* c, const std::string& key) {
    const uint32_t id = AreaId();
    ASSERT_EQ(0, c->Connect(kind_, named_, kPort));
    ASSERT_EQ(0, c->OpenArea(id).status);
    ASSERT_EQ(0, c->Attach().status);
    const uint16_t created = c->CreateFile(kFile).status;
    ASSERT_TRUE(created == 0 || created == testdb::kExists) << created;
    ASSERT_EQ(0, c->Begin().status);
    ASSERT_EQ(0, c->Insert(kFile, key, "data of " + key).status);
    ASSERT_EQ(0, c->Commit().status);
  }

  TestTempDir tmp_;
  TestXvfb x_;
  TestXProbe probe_;
  std::string named_, srv_, exe_;
  TestProcess first_, second_;
  // Clients use the pipe of the test's own named-object directory: TCP port
  // 4722 is the machine's, and a server of another test run may hold it.
  TestProtoClient::Kind kind_ = TestProtoClient::kPipe;
};

// Whether process pid holds the listening TCP socket of port.
bool ListensOn(pid_t pid, uint16_t port) {
  std::string inode;
  std::istringstream tcp(ScmSlurp("/proc/net/tcp"));
  std::string line;
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, q, tm, rx, uid, to, ino;
    f >> sl >> local >> remote >> st >> q >> tm >> rx >> uid >> to >> ino;
    if (st == "0A" && local.size() > 5 && local.substr(local.size() - 5) == hex) inode = ino;
  }
  if (inode.empty()) return false;
  const std::string want = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code le;
    if (fs::read_symlink(e.path(), le).string() == want) return true;
  }
  return false;
}

// The window, its texts and layout; a client is served meanwhile.
TEST_F(WinTest, StartWindowShowsItsTextsWhileTheServerServes) {
  Start(&first_);
  const TestXWindow w = Shown(first_);
  EXPECT_EQ(kTitle, w.name);
  EXPECT_EQ("t52_serv", w.resName);
  EXPECT_TRUE(w.deleteProtocol);
  EXPECT_TRUE(w.fixedSize);
  EXPECT_EQ(32, w.iconWidth);
  EXPECT_EQ(32, w.iconHeight);
  EXPECT_EQ("0", w.Control("id"));
  EXPECT_EQ("1", w.Control("enabled"));

  // The size by the layout: 2h, logo, 2h, the line, 3h; 1.5 x the widest.
  int h = 0, tw = 0;
  ASSERT_TRUE(probe_.SystemFontText("Version  1.8.12", &h, &tw));
  const int width = std::max(80, tw) * 3 / 2, height = 8 * h + 80;
  EXPECT_NEAR(width, w.width, 2);
  EXPECT_NEAR(height, w.height, 2);

  // The picture, once the text is drawn: white client, logo and line centred.
  TestXImage img;
  auto inked = [&](int x0, int y0, int x1, int y1, int* left, int* right) {
    int l = img.width, r = -1;
    for (int y = y0; y < y1 && y < img.height; ++y)
      for (int x = x0; x < x1 && x < img.width; ++x)
        if (img.At(x, y) != 0xFFFFFF) l = std::min(l, x), r = std::max(r, x);
    if (left) *left = l;
    if (right) *right = r;
    return r >= 0;
  };
  const int textTop = 2 * h + 80 + 2 * h;
  const uint64_t end = ScmNowMs() + 20000;
  while (!(probe_.Capture(w.id, &img) && inked(0, textTop, img.width, textTop + h, nullptr,
                                               nullptr)) &&
         ScmNowMs() < end)
    ::usleep(20000);
  fs::create_directories(T52_ARTIFACTS_DIR);
  ASSERT_TRUE(TestXProbe::SavePng(img, std::string(T52_ARTIFACTS_DIR) + "/start-window.png"));
  int l = 0, r = 0;
  EXPECT_FALSE(inked(0, 0, img.width, 2 * h - 1, nullptr, nullptr)) << "the top margin is white";
  ASSERT_TRUE(inked(0, 2 * h - 1, img.width, 2 * h + 81, &l, &r)) << "no logo";
  EXPECT_NEAR((img.width - 1) / 2.0, (l + r) / 2.0, 2.0) << "logo centred";
  EXPECT_GE(l, (img.width - 80) / 2 - 1);
  EXPECT_LE(r, (img.width + 80) / 2 + 1);
  EXPECT_FALSE(inked(0, 2 * h + 81, img.width, textTop - 1, nullptr, nullptr));
  ASSERT_TRUE(inked(0, textTop, img.width, textTop + h, &l, &r)) << "no text";
  EXPECT_NEAR((img.width - 1) / 2.0, (l + r) / 2.0, 2.0) << "text centred";
  EXPECT_NEAR(tw, r - l + 1, 3);
  EXPECT_FALSE(inked(0, textTop + h + 1, img.width, img.height, nullptr, nullptr));
  EXPECT_EQ(0xFFFFFFu, img.At(0, 0));
  EXPECT_EQ(0xFFFFFFu, img.At(img.width - 1, img.height - 1));

  // The arrow cursor over the window.
  ASSERT_TRUE(x_.Xdotool({"mousemove", "--window", std::to_string(w.id), "5", "5"}));
  EXPECT_EQ("left_ptr", probe_.CursorName());

  // Served meanwhile over TCP: identity, open, attach, commit.
  ASSERT_TRUE(ListensOn(first_.pid(), kPort)) << "port 4722 is held by another server";
  kind_ = TestProtoClient::kTcp;
  EXPECT_EQ(0u, Identity().rfind("TALVERO_52_1.8.12_", 0));
  TestDbClient c;
  OpenAndCommit(&c, "k1");
  EXPECT_EQ("data of k1", c.Read(kFile, "k1").data);

  // The named objects are the owner's alone.
  int objects = 0;
  for (const auto& e : fs::directory_iterator(named_)) {
    struct stat st {};
    ASSERT_EQ(0, ::lstat(e.path().c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 077) << e.path();
    ++objects;
  }
  EXPECT_GT(objects, 0);
}

// MIN, in any of its forms, starts minimised: never mapped, still serving.
TEST_F(WinTest, MinStartsMinimisedAndNeverMaps) {
  for (const char* opt : {"-MIN", "/min", "-Min"}) {
    SCOPED_TRACE(opt);
    TestProcess p;
    Start(&p, {opt});
    EXPECT_FALSE(Identity().empty());
    const TestXWindow w = MainWindow(p, [](const TestXWindow&) { return true; });
    EXPECT_FALSE(w.mapped);
    EXPECT_FALSE(probe_.EverMapped(w.id));
    p.Signal(SIGTERM);
    EXPECT_EQ(0, p.Wait(60000));
    EXPECT_FALSE(probe_.EverMapped(w.id));
  }
}

// Closing with no open area ends at once: no bell, no box.
TEST_F(WinTest, CloseWithNoAreaEndsWithoutAsking) {
  Start(&first_);
  EXPECT_FALSE(Identity().empty());
  const TestXWindow w = Shown(first_);
  probe_.TakeBells();
  ASSERT_TRUE(probe_.SendDelete(w.id));
  EXPECT_EQ(0, first_.Wait(60000));
  EXPECT_TRUE(probe_.TakeBells().empty());
  EXPECT_TRUE(NoBox(first_, 0));
}

// With an area open the close asks: bell, box; Cancel (Return on the
// default button) keeps everything; OK stops in order.
TEST_F(WinTest, CloseWithAnOpenAreaAsksFirst) {
  Start(&first_);
  const TestXWindow w = Shown(first_);
  TestDbClient c;
  OpenAndCommit(&c, "kept");
  const int clientsBefore = probe_.ClientCount();
  probe_.TakeBells();

  // Alt+F4 from the keyboard, to the focused window.
  const uint64_t focusEnd = ScmNowMs() + 10000;
  while (probe_.Focus() != w.id && ScmNowMs() < focusEnd)
    x_.Xdotool({"windowfocus", "--sync", std::to_string(w.id)});
  ASSERT_EQ(w.id, probe_.Focus());
  ASSERT_TRUE(x_.Xdotool({"key", "alt+F4"}));
  Box b = WaitBox(first_);
  const std::vector<TestXBell> bells = probe_.TakeBells();
  ASSERT_EQ(1u, bells.size());
  EXPECT_EQ(800, bells[0].pitch);
  EXPECT_EQ(400, bells[0].duration);
  EXPECT_EQ(kTitle, b.box.name);
  ASSERT_NE(nullptr, b.Control(kAskText));
  const TestXWindow* ok = b.Control("OK");
  const TestXWindow* cancel = b.Control("Cancel");
  ASSERT_NE(nullptr, ok);
  ASSERT_NE(nullptr, cancel);
  EXPECT_EQ("id=1 class=Button enabled=1 default=0 focus=0", ok->control);
  EXPECT_EQ("id=2 class=Button enabled=1 default=1 focus=1", cancel->control);
  EXPECT_EQ("0", MainWindow(first_, [](const TestXWindow&) { return true; }).Control("enabled"))
      << "the owner is disabled while the box is up";

  ASSERT_TRUE(x_.Xdotool({"key", "Return"}));
  ASSERT_TRUE(NoBox(first_, 10000));
  EXPECT_EQ("1", MainWindow(first_, [](const TestXWindow& t) {
                   return t.Control("enabled") == "1";
                 }).Control("enabled"));
  EXPECT_FALSE(first_.Ended());
  EXPECT_EQ("data of kept", c.Read(kFile, "kept").data) << "the area stays open";
  ASSERT_EQ(0, c.Insert(kFile, "more", "data of more").status);
  // The box's own connection is gone with it.
  const uint64_t end = ScmNowMs() + 10000;
  while (probe_.ClientCount() != clientsBefore && ScmNowMs() < end) ::usleep(10000);
  EXPECT_EQ(clientsBefore, probe_.ClientCount());

  // Again, and OK with the mouse: the server stops in order.
  ASSERT_TRUE(probe_.SendDelete(w.id));
  b = WaitBox(first_);
  ok = b.Control("OK");
  ASSERT_NE(nullptr, ok);
  ASSERT_TRUE(x_.Xdotool({"mousemove", "--window", std::to_string(ok->id), "10", "10", "click", "1"}));
  EXPECT_EQ(0, first_.Wait(60000));
  EXPECT_TRUE(HeaderClosed(srv_ + "/demo.ca1"));

  // At the next start nothing is rolled back and the data is there.
  Start(&second_);
  ASSERT_FALSE(Identity().empty());
  TestDbClient again;
  ASSERT_EQ(0, again.Connect(kind_, named_, kPort));
  ASSERT_EQ(0, again.OpenArea(AreaId()).status);
  ASSERT_EQ(0, again.Attach().status);
  EXPECT_EQ("data of kept", again.Read(kFile, "kept").data);
  EXPECT_EQ("data of more", again.Read(kFile, "more").data);
  EXPECT_EQ(std::string::npos, ScmSlurp(srv_ + "/demo.err").find("Rollback"));
  EXPECT_EQ(std::string::npos, ScmSlurp(srv_ + "/demo.rbl").find("Rollback"));
}

// A second instance fails in its start: the box, 19, the log line; the
// first one goes on.
TEST_F(WinTest, SecondInstanceFailsWithTheConnectionServiceBox) {
  Start(&first_);
  const TestXWindow w = Shown(first_);
  ASSERT_FALSE(Identity().empty());
  probe_.TakeBells();

  Start(&second_);
  Box b = WaitBox(second_);
  ASSERT_NE(nullptr, b.Control("Initialisierungsfehler: Verbindungsservice kann nicht "
                               "eingerichtet werden."));
  ASSERT_NE(nullptr, b.Control("OK"));
  EXPECT_EQ(nullptr, b.Control("Cancel"));
  EXPECT_EQ("id=1 class=Button enabled=1 default=1 focus=1", b.Control("OK")->control);
  const std::vector<TestXBell> bells = probe_.TakeBells();
  ASSERT_EQ(1u, bells.size());
  EXPECT_EQ(800, bells[0].pitch);
  EXPECT_EQ(400, bells[0].duration);
  ASSERT_TRUE(x_.Xdotool({"key", "Return"}));
  EXPECT_EQ(19, second_.Wait(30000));
  EXPECT_NE(std::string::npos,
            ScmSlurp(srv_ + "/t52_serv.err").find("Connection service initialization failed"));

  EXPECT_FALSE(first_.Ended());
  EXPECT_FALSE(Identity().empty());
  TestDbClient c;
  OpenAndCommit(&c, "first");
  EXPECT_TRUE(Shown(first_).id == w.id);
}

// A configuration that does not load: its text, its exit status.
TEST_F(WinTest, ConfigurationErrorsShowTheirTexts) {
  std::string legacy(44, '\0');
  const uint32_t magic = 0x3A7D5E91, count = 1025;
  for (int i = 0; i < 4; ++i) {
    legacy[size_t(i)] = char(magic >> (8 * i));
    legacy[size_t(4 + i)] = char(count >> (8 * i));
  }
  struct Case {
    const char* what;
    bool directory;   // in place of the file: it cannot be opened
    std::string config;
    const char* text;   // after "Initialisierungsfehler: ", UTF-8
    int exit;
    const char* line;
  };
  const Case cases[] = {
      {"not a file", true, "", "Datenraumtabelle kann nicht ge\xc3\xb6""ffnet werden.", 20,
       "Area table open failed"},
      {"an area before the table", false, "[Area]\r\n[AreaTable]\r\n",
       "Lesefehler bei der Datenraumtabelle.", 21, "Area table read error"},
      {"a legacy table of 1025 areas", false, legacy, "Datenraumtabelle zu gro\xc3\x9f.", 23,
       "Area table overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(srv_ + "/t52_serv.ars");
    fs::remove(srv_ + "/t52_serv.err");
    if (c.directory)
      fs::create_directory(srv_ + "/t52_serv.ars");
    else
      WriteConfig(c.config);
    TestProcess p;
    Start(&p);
    Box b = WaitBox(p);
    EXPECT_NE(nullptr, b.Control(std::string("Initialisierungsfehler: ") + c.text));
    ASSERT_TRUE(x_.Xdotool({"key", "Return"}));
    EXPECT_EQ(c.exit, p.Wait(30000));
    EXPECT_NE(std::string::npos, ScmSlurp(srv_ + "/t52_serv.err").find(c.line));
  }
}

// A start-up error box does not outlive the end of the session.
TEST_F(WinTest, StartErrorBoxEndsWithTheSession) {
  fs::remove(srv_ + "/t52_serv.ars");
  fs::create_directory(srv_ + "/t52_serv.ars");
  Start(&first_);
  WaitBox(first_);
  first_.Signal(SIGTERM);
  EXPECT_EQ(20, first_.Wait(30000));
}

// Without a display: 27 at once, the box's text on stderr.
TEST_F(WinTest, NoDisplayEndsWith27) {
  Start(&first_, {}, {"DISPLAY"});
  EXPECT_EQ(27, first_.Wait(30000));
  EXPECT_NE(std::string::npos,
            ScmSlurp(srv_ + "/out.log").find("TALVERO 52 Server: Initialisierungsfehler: "));
  EXPECT_NE(std::string::npos,
            ScmSlurp(srv_ + "/t52_serv.err").find("Window initialization failed"));
}

// The end of the session with an area open: a clean close, no box.
TEST_F(WinTest, SigtermWithAnAreaOpenClosesCleanly) {
  Start(&first_);
  Shown(first_);
  {
    TestDbClient c;
    OpenAndCommit(&c, "signal");
    probe_.TakeBells();
    first_.Signal(SIGTERM);
    EXPECT_EQ(0, first_.Wait(60000));
  }
  EXPECT_TRUE(probe_.TakeBells().empty());
  EXPECT_TRUE(NoBox(first_, 0));
  EXPECT_TRUE(HeaderClosed(srv_ + "/demo.ca1"));
}

// A lost display ends the session the same way.
TEST_F(WinTest, LostDisplayClosesCleanly) {
  Start(&first_);
  Shown(first_);
  TestDbClient c;
  OpenAndCommit(&c, "lost");
  x_.Kill();
  EXPECT_EQ(0, first_.Wait(60000));
  EXPECT_TRUE(HeaderClosed(srv_ + "/demo.ca1"));
}

}  // namespace
