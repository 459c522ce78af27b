// The service installer t52_svcsetup end to end: the real program on a
// private Xvfb with a real t52_scmd, driven by xdotool keys and clicks,
// its state read from the X server (_T52_CONTROL). The road runs the real
// t52_svc; the failures a fake service under the same name. Every wait
// polls with a deadline.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "svc_fixture.h"
#include "testing/protoclient.h"
#include "testing/spawn.h"
#include "testing/xdisplay/xprobe.h"
#include "testing/xdisplay/xvfb.h"

namespace {

const char kCaption[] = "TALVERO 52 Server Dienst - Installation";
const char kNoProgram[] =
    "Die Programmdatei des TALVERO 52 Server Dienstes f\xc3\xbcr Windows NT\n(T52_SVC.EXE) "
    "befindet sich nicht im aktuellen Verzeichnis.";
const char kNotFixed[] =
    "Der TALVERO 52 Server Dienst mu\xc3\x9f auf einem lokalen Festplatten-Laufwerk installiert "
    "werden.\n";
std::string Ok(const char* verb) { return std::string("TALVERO 52 Server Dienst erfolgreich ") + verb + "."; }
std::string Fail(const char* verb) { return std::string("Fehler beim ") + verb + " des TALVERO 52 Server Dienstes."; }
const std::string kStartFail =
    Fail("Starten") + "\nN\xc3\xa4here Informationen stehen im Errorlog des Servers.";

class SvcSetupTest : public SvcDirTest {
 protected:
  void SetUp() override {
    SvcDirTest::SetUp();
    std::string error;
    std::filesystem::create_directories(tmp_.File("x"));
    ASSERT_TRUE(x_.Start(tmp_.File("x"), &error)) << error;
    ASSERT_TRUE(probe_.Open());
  }
  void TearDown() override {
    const bool ended = !setup_.running() || setup_.Ended();
    if (setup_.running()) {
      setup_.Signal(SIGKILL);
      setup_.Wait(5000);
    }
    // What the installer said, and how it ended when it ended by itself.
    if (HasFailure()) {
      std::printf("--- setup.log\n%s", ScmSlurp(tmp_.File("setup.log")).c_str());
      if (ended) std::printf("--- the installer ended: %d\n", setup_.Wait(0));
    }
    SvcDirTest::TearDown();
  }

  // Starts the installer with cwd as its current directory; as another
  // user (nobody) when asked.
  void Launch(const std::string& cwd, bool asOther = false) {
    std::vector<std::string> env = x_.Env();
    env.push_back(std::string("T52_SCM_DIR=") + dir_);
    char old[4096];
    ASSERT_NE(nullptr, ::getcwd(old, sizeof old));
    ASSERT_EQ(0, ::chdir(cwd.c_str()));
    std::vector<std::string> argv = asOther ? AsOther() : std::vector<std::string>{};
    argv.push_back(T52_SVCSETUP_PATH);
    const bool ok = setup_.Start(argv, env, tmp_.File("setup.log"));
    ASSERT_EQ(0, ::chdir(old));
    ASSERT_TRUE(ok);
  }
  static std::vector<std::string> AsOther() {
    return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  // The test's files readable by others, the manager's socket writable.
  void OpenToOthers() {
    namespace fs = std::filesystem;
    using P = fs::perms;
    std::error_code ec;
    fs::permissions(tmp_.path(), P::others_read | P::others_exec, fs::perm_options::add, ec);
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path(), ec)) {
      P add = P::others_read;
      if (e.is_directory()) add |= P::others_exec;
      if (e.is_socket()) add |= P::others_write;
      fs::permissions(e.path(), add, fs::perm_options::add, ec);
    }
  }
  TestXWindow Control(uint32_t win, int id) {
    for (const TestXWindow& c : probe_.Children(win))
      if (c.Control("id") == std::to_string(id)) return c;
    return TestXWindow{};
  }
  bool IsDialog(const TestXWindow& w) {
    return w.mapped && w.name == kCaption && Control(w.id, 3007).id != 0;
  }
  // The installer's dialog, mapped.
  uint32_t Dialog() {
    TestXWindow w;
    EXPECT_TRUE(probe_.WaitTopLevel([&](const TestXWindow& t) { return IsDialog(t); }, &w));
    return w.id;
  }
  // A message box: its text; answered with Return.
  std::string Box() {
    TestXWindow box;
    if (!probe_.WaitTopLevel([&](const TestXWindow& t) {
          return t.mapped && t.name == kCaption && Control(t.id, 3007).id == 0;
        }, &box, 90000))
      return "<no box>";
    std::string text;
    for (const TestXWindow& c : probe_.Children(box.id))
      if (c.Control("id") == "65535") text = c.name;
    for (int i = 0; i < 500 && probe_.Focus() != box.id; ++i) ::usleep(10000);
    x_.Xdotool({"key", "Return"});
    EXPECT_TRUE(probe_.WaitNoTopLevel([&](const TestXWindow& t) { return t.id == box.id && t.mapped; }));
    return text;
  }
  // Waits until the buttons 3003..3007 are enabled as want ("10001").
  bool Buttons(uint32_t dlg, const std::string& want, int timeoutMs = 20000) {
    std::string got;
    for (int i = 0; i < timeoutMs / 20; ++i) {
      got.clear();
      for (int id = 3003; id <= 3007; ++id) got += Control(dlg, id).Control("enabled");
      if (got == want) return true;
      ::usleep(20000);
    }
    ADD_FAILURE() << "buttons " << got << ", want " << want;
    return false;
  }
  // Whether the pointer's cursor over the dialog becomes name; the cursor
  // is asked for as the pointer moves, so it is moved to and fro.
  bool CursorBecomes(uint32_t dlg, const std::string& name) {
    for (int i = 0; i < 100; ++i) {
      x_.Xdotool({"mousemove", "--window", std::to_string(dlg), std::to_string(30 + i % 2 * 10), "30"});
      for (int k = 0; k < 20; ++k, ::usleep(10000))
        if (probe_.CursorName() == name) return true;
    }
    return false;
  }
  // A click on a button of the dialog. On a loaded machine a click can
  // reach the server before the window is ready for it; it is given again
  // when neither the operation (all buttons off) nor a box followed.
  bool Click(uint32_t dlg, int id) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!x_.Xdotool({"mousemove", "--window", std::to_string(Control(dlg, id).id), "5", "5",
                       "click", "1"}))
        return false;
      for (int i = 0; i < 150; ++i) {
        if (Control(dlg, id).Control("enabled") == "0") return true;
        for (const TestXWindow& t : probe_.TopLevels())
          if (t.mapped && t.name == kCaption && Control(t.id, 3007).id == 0) return true;
        ::usleep(20000);
      }
    }
    return false;
  }
  // A directory holding a program "t52_svc": the real server or the fake.
  std::string ProgramDir(const std::string& name, bool real, const std::string& mode = "") {
    const std::string d = tmp_.File(name);
    std::filesystem::create_directories(d);
    const std::string p = d + "/t52_svc";
    std::filesystem::copy_file(real ? T52_SVC_PATH : T52_FAKE_SERVICE_PATH, p);
    std::filesystem::permissions(p, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    if (real) std::ofstream(d + "/t52_serv.ars") << "[AreaTable]\r\n";
    if (!mode.empty()) ScmTouch(p + ".mode", mode);
    return d;
  }
  int Exit() { return setup_.Wait(20000); }

  TestXvfb x_;
  TestXProbe probe_;
  TestProcess setup_;
};

TEST_F(SvcSetupTest, RefusalsTable) {
  struct Case {
    const char* what;
    std::function<std::string()> dir;
    const char* text;
  };
  const Case kCases[] = {
      {"no program", [&] { return ProgramDir("empty", false).append("/../empty2"); }, kNoProgram},
      {"a directory of that name",
       [&] {
         std::filesystem::create_directories(tmp_.File("dir/t52_svc"));
         return tmp_.File("dir");
       },
       kNoProgram},
      {"only a dot file",
       [&] {
         std::filesystem::create_directories(tmp_.File("dot"));
         ScmTouch(tmp_.File("dot/.t52_svc"), "x");
         return tmp_.File("dot");
       },
       kNoProgram},
      {"a directory on tmpfs",
       [&] {
         const std::string d = "/dev/shm/t52_setup_" + std::to_string(::getpid());
         std::filesystem::create_directories(d);
         ScmTouch(d + "/t52_svc", "x");
         return d;
       },
       kNotFixed},
  };
  std::filesystem::create_directories(tmp_.File("empty2"));
  StartManager();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Launch(c.dir());
    EXPECT_EQ(c.text, Box());
    EXPECT_EQ(1, Exit());
    for (const TestXWindow& w : probe_.TopLevels()) EXPECT_FALSE(IsDialog(w)) << "no dialog";
  }
  std::filesystem::remove_all("/dev/shm/t52_setup_" + std::to_string(::getpid()));
}

TEST_F(SvcSetupTest, TheRoad) {
  const std::string d = ProgramDir("mit Leer \xc3\xa4", true);
  StartManager();
  Launch(d);
  const uint32_t dlg = Dialog();
  ASSERT_TRUE(Buttons(dlg, "10001")) << "only Installieren and Beenden";
  EXPECT_EQ(d + "/t52_svc", Control(dlg, 3001).name) << "the path, shown exactly";
  // Each control's rectangle in dialog units; the base units from the
  // dialog's own size (233 x 101), the largest spans there are.
  TestXWindow top;
  ASSERT_TRUE(probe_.WaitTopLevel([&](const TestXWindow& t) { return t.id == dlg; }, &top));
  const double cx = top.width * 4.0 / 233, cy = top.height * 8.0 / 101;
  struct Unit {
    int id, x, y, w, h;
  };
  for (const Unit& u : {Unit{3007, 177, 79, 49, 14}, Unit{3001, 11, 18, 211, 12},
                        Unit{3003, 7, 42, 49, 14}, Unit{3004, 63, 42, 49, 14},
                        Unit{3005, 120, 42, 49, 14}, Unit{3006, 177, 42, 49, 14},
                        Unit{1001, 8, 66, 20, 18}}) {
    SCOPED_TRACE(u.id);
    const TestXWindow c = Control(dlg, u.id);
    EXPECT_NEAR(u.x, c.x * 4 / cx, 1.0);
    EXPECT_NEAR(u.y, c.y * 8 / cy, 1.0);
    EXPECT_NEAR(u.w, c.width * 4 / cx, 1.0);
    EXPECT_NEAR(u.h, c.height * 8 / cy, 1.0);
  }
  // Disabled buttons have grey text, enabled ones black.
  TestXImage img;
  ASSERT_TRUE(probe_.Capture(dlg, &img));
  std::filesystem::create_directories(T52_ARTIFACTS_DIR);
  TestXProbe::SavePng(img, std::string(T52_ARTIFACTS_DIR) + "/installer-dialog.png");
  auto count = [&](int id, uint32_t rgb) {
    const TestXWindow c = Control(dlg, id);
    int n = 0;
    for (int y = c.y; y < c.y + c.height; ++y)
      for (int x = c.x; x < c.x + c.width; ++x) n += img.At(x, y) == rgb;
    return n;
  };
  EXPECT_GT(count(3004, 0x808080), 5);
  EXPECT_EQ(0, count(3004, 0x000000));
  EXPECT_GT(count(3003, 0x000000), 5);

  // Install.
  ASSERT_TRUE(Click(dlg, 3003));
  EXPECT_EQ(Ok("installiert"), Box());
  ASSERT_TRUE(Buttons(dlg, "01011"));
  // t52_scm shows the identity; the path exactly, as file-system bytes.
  {
    const CliResult q = Cli({"query", kSvcName});
    ASSERT_EQ(0, q.rc) << q.err;
    EXPECT_EQ("name: talvero52_server\ndisplay_name: TALVERO 52 Database Server\npath: " + d +
                  "/t52_svc\ntype: own_process\nstart: auto\naccount: \nstate: 1 STOPPED\n",
              q.out.substr(0, q.out.find("controls_accepted:")));
  }
  // Start: the server answers on TCP 4722 and is t52_svc.
  ASSERT_TRUE(Click(dlg, 3004));
  EXPECT_EQ(Ok("gestartet"), Box());
  ASSERT_TRUE(Buttons(dlg, "00111"));
  uint32_t pid = 0;
  EXPECT_EQ(kPfServiceRunning, Query(kSvcName, &pid).currentState);
  EXPECT_EQ("t52_svc", std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe").filename());
  {
    TestProtoClient c;
    ASSERT_EQ(0, c.Connect(TestProtoClient::kTcp, tmp_.path(), 4722));
    TestMsg f;
    f.command = 'F';
    std::string wire;
    EXPECT_TRUE(c.Send(f));
    EXPECT_EQ(1, c.Receive(&wire, 5000)) << "'F' is answered";
  }
  // Stop: the server logs its stop, the port closes.
  ASSERT_TRUE(Click(dlg, 3005));
  EXPECT_EQ(Ok("angehalten"), Box());
  ASSERT_TRUE(Buttons(dlg, "01011"));
  EXPECT_TRUE(ScmPidGone(pid_t(pid)));
  EXPECT_EQ((std::vector<std::string>{"Service start requested", "Service running",
                                      "Service stop requested", "Service stopped"}),
            ServerLog(d));
  {
    TestProtoClient c;
    EXPECT_NE(0, c.Connect(TestProtoClient::kTcp, tmp_.path(), 4722, 500));
  }
  // Remove while running: stopped, removed, no process.
  ASSERT_TRUE(Click(dlg, 3004));
  EXPECT_EQ(Ok("gestartet"), Box());
  ASSERT_TRUE(Buttons(dlg, "00111"));
  Query(kSvcName, &pid);
  ASSERT_TRUE(Click(dlg, 3006));
  EXPECT_EQ(Ok("entfernt"), Box());
  ASSERT_TRUE(Buttons(dlg, "10001"));
  EXPECT_TRUE(ScmPidGone(pid_t(pid)));
  {
    ScmHandle h;
    EXPECT_EQ(-kWinErrServiceDoesNotExist, Open(kSvcName, &h));
  }
  // Installed again, a restarted manager starts it by itself.
  ASSERT_TRUE(Click(dlg, 3003));
  EXPECT_EQ(Ok("installiert"), Box());
  StopManager();
  StartManager();
  EXPECT_TRUE(WaitState(kSvcName, kPfServiceRunning));
  ASSERT_TRUE(Buttons(dlg, "00111"));
  // Return closes by Beenden: exit 0.
  ASSERT_TRUE(x_.Xdotool({"key", "Return"}));
  EXPECT_EQ(0, Exit());
  StopManager();
}

TEST_F(SvcSetupTest, FailuresEachWithTheirBox) {
  StartManager();
  // The server ends its start with an error of its own (another server runs).
  {
    const std::string d = ProgramDir("fail", false, "fail=" + std::to_string(0x210113) + "\n");
    Launch(d);
    const uint32_t dlg = Dialog();
    ASSERT_TRUE(Click(dlg, 3003));
    EXPECT_EQ(Ok("installiert"), Box());
    ASSERT_TRUE(Buttons(dlg, "01011"));
    ASSERT_TRUE(Click(dlg, 3004));
    EXPECT_EQ(kStartFail, Box());
    PfServiceStatus st = Query(kSvcName);
    EXPECT_EQ(uint32_t(kWinErrServiceSpecificError), st.win32ExitCode);
    EXPECT_EQ(0x210113u, st.serviceSpecificExitCode);
    const CliResult q = Cli({"query", kSvcName});
    ASSERT_EQ(0, q.rc) << q.err;
    EXPECT_NE(std::string::npos, q.out.find("\nwin32_exit_code: 1066\n")) << q.out;
    EXPECT_NE(std::string::npos, q.out.find("\nservice_exit_code: 2162963 (0x210113)\n")) << q.out;
    ASSERT_TRUE(Buttons(dlg, "01011")) << "the buttons follow the state";
    ASSERT_TRUE(Click(dlg, 3006));
    EXPECT_EQ(Ok("entfernt"), Box());
    ASSERT_TRUE(Buttons(dlg, "10001"));
    ASSERT_TRUE(x_.Xdotool({"key", "Return"}));
    EXPECT_EQ(0, Exit());
  }
  // A service crashing in its start; then one that waits: busy state.
  {
    const std::string d = ProgramDir("crash", false, "crash_start=1\n");
    Launch(d);
    const uint32_t dlg = Dialog();
    ASSERT_TRUE(Click(dlg, 3003));
    EXPECT_EQ(Ok("installiert"), Box());
    ASSERT_TRUE(Click(dlg, 3004));
    EXPECT_EQ(kStartFail, Box());
    EXPECT_EQ(uint32_t(kWinErrProcessAborted), Query(kSvcName).win32ExitCode);
    ASSERT_TRUE(Buttons(dlg, "01011"));
    // The same program now waits in its start: all off, the watch cursor,
    // Escape and the close request inert.
    ScmTouch(d + "/t52_svc.mode", "start_wait=1\n");
    ASSERT_TRUE(Click(dlg, 3004));
    ASSERT_TRUE(Buttons(dlg, "00000"));
    EXPECT_TRUE(CursorBecomes(dlg, "watch")) << probe_.CursorName();
    ASSERT_TRUE(x_.Xdotool({"key", "Escape"}));
    ASSERT_TRUE(probe_.SendDelete(dlg));
    ::usleep(600000);
    EXPECT_TRUE(setup_.running());
    ASSERT_TRUE(Buttons(dlg, "00000"));
    ScmTouch(d + "/t52_svc.go");
    EXPECT_EQ(Ok("gestartet"), Box());
    ASSERT_TRUE(Buttons(dlg, "00111"));
    EXPECT_TRUE(CursorBecomes(dlg, "left_ptr")) << probe_.CursorName();
    ASSERT_TRUE(Click(dlg, 3006));
    EXPECT_EQ(Ok("entfernt"), Box());
    ASSERT_TRUE(Buttons(dlg, "10001"));
    ASSERT_TRUE(probe_.SendDelete(dlg));   // the close request: like Beenden
    EXPECT_EQ(0, Exit());
  }
  // Install refused: the display name is another service's; nothing changes.
  {
    ASSERT_EQ(0, Create("other", Fake("other"), kPfServiceDemandStart, "TALVERO 52 Database Server"));
    const std::string d = ProgramDir("refused", false);
    Launch(d);
    const uint32_t dlg = Dialog();
    ASSERT_TRUE(Buttons(dlg, "10001"));
    ASSERT_TRUE(Click(dlg, 3003));
    EXPECT_EQ(Fail("Installieren"), Box());
    ASSERT_TRUE(Buttons(dlg, "10001"));
    ScmHandle h;
    EXPECT_EQ(-kWinErrServiceDoesNotExist, Open(kSvcName, &h));
    // A service that is present leaves Install off.
    ASSERT_EQ(0, Create(kSvcName, d + "/t52_svc"));
    ASSERT_TRUE(Buttons(dlg, "01011"));
    // No manager: the four off.
    StopManager();
    ASSERT_TRUE(Buttons(dlg, "00001"));
    ASSERT_TRUE(x_.Xdotool({"key", "Return"}));
    EXPECT_EQ(0, Exit());
  }
}

// Another user has only the manager's read rights: the four service
// buttons stay off, their mnemonics do nothing, and nothing changes.
TEST_F(SvcSetupTest, NoRightsLeavesTheServiceButtonsOff) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the installer as another user needs root";
  StartManager();
  const std::string d = ProgramDir("norights", false);
  ASSERT_EQ(0, Create(kSvcName, d + "/t52_svc"));
  const CliResult before = Cli({"query", kSvcName});
  ASSERT_EQ(0, before.rc) << before.err;
  OpenToOthers();
  // That user reaches the manager and may read, not change.
  struct Case {
    const char* command;
    int rc;
    const char* out;
  };
  const Case kCases[] = {{"query", 0, "name: talvero52_server\n"}, {"delete", 1, "error 5:"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    std::vector<std::string> argv = AsOther();
    for (const std::string& a : {std::string(T52_SCM_PATH), std::string("--dir"), dir_,
                                 std::string(c.command), std::string(kSvcName)})
      argv.push_back(a);
    TestProcess p;
    const std::string out = tmp_.File(std::string("other_") + c.command + ".out");
    ASSERT_TRUE(p.Start(argv, {}, out));
    EXPECT_EQ(c.rc, p.Wait());
    EXPECT_NE(std::string::npos, ScmSlurp(out).find(c.out)) << ScmSlurp(out);
  }
  Launch(d, true);
  const uint32_t dlg = Dialog();
  struct stat proc {};
  ASSERT_EQ(0, ::stat(("/proc/" + std::to_string(setup_.pid())).c_str(), &proc));
  EXPECT_EQ(65534u, proc.st_uid) << "the installer runs as that user";
  ASSERT_TRUE(Buttons(dlg, "00001"));
  for (int i = 0; i < 500 && probe_.Focus() != dlg; ++i) ::usleep(10000);
  for (const char* k : {"alt+i", "alt+s", "alt+a", "alt+e", "i", "e"})
    ASSERT_TRUE(x_.Xdotool({"key", "--clearmodifiers", k}));
  ::usleep(1500000);   // three ticks
  for (const TestXWindow& t : probe_.TopLevels())
    EXPECT_FALSE(t.mapped && t.name == kCaption && Control(t.id, 3007).id == 0) << "no box";
  ASSERT_TRUE(Buttons(dlg, "00001"));
  EXPECT_EQ(before.out, Cli({"query", kSvcName}).out) << "nothing changed";
  ASSERT_TRUE(x_.Xdotool({"key", "Return"}));
  EXPECT_EQ(0, Exit());
}

// The name is marked for delete (removed while its process still runs):
// the dialog offers Install, the manager refuses it, nothing changes.
TEST_F(SvcSetupTest, InstallRefusedWhileTheNameIsMarkedForDelete) {
  StartManager();
  const std::string d = ProgramDir("marked", false, "stop_hang=1\n");
  ASSERT_EQ(0, Create(kSvcName, d + "/t52_svc"));
  {
    ScmHandle h;
    ASSERT_EQ(0, Open(kSvcName, &h));
    ASSERT_EQ(0, PfScmStartService(h.h));
    ASSERT_TRUE(WaitState(kSvcName, kPfServiceRunning));
    ASSERT_EQ(0, PfScmDeleteService(h.h));
  }
  Launch(d);
  const uint32_t dlg = Dialog();
  ASSERT_TRUE(Buttons(dlg, "10001"));
  ASSERT_TRUE(Click(dlg, 3003));
  EXPECT_EQ(Fail("Installieren"), Box());
  ASSERT_TRUE(Buttons(dlg, "10001"));
  ScmHandle h;
  EXPECT_EQ(-kWinErrServiceMarkedForDelete, Open(kSvcName, &h)) << "still only marked";
  ASSERT_TRUE(x_.Xdotool({"key", "Return"}));
  EXPECT_EQ(0, Exit());
}

// A stop that never completes fails after the 120 ticks (60 s); nothing
// is removed and the buttons show the pending state at the next tick.
TEST_F(SvcSetupTest, StopThatNeverCompletesFailsAfterTheWait) {
  StartManager();
  const std::string d = ProgramDir("hang", false, "stop_hang=1\n");
  Launch(d);
  const uint32_t dlg = Dialog();
  ASSERT_TRUE(Click(dlg, 3003));
  EXPECT_EQ(Ok("installiert"), Box());
  ASSERT_TRUE(Click(dlg, 3004));
  EXPECT_EQ(Ok("gestartet"), Box());
  ASSERT_TRUE(Buttons(dlg, "00111"));
  const uint64_t t0 = ScmNowMs();
  ASSERT_TRUE(Click(dlg, 3006));
  ASSERT_TRUE(Buttons(dlg, "00000"));
  EXPECT_EQ(Fail("Entfernen"), Box());
  EXPECT_GE(ScmNowMs() - t0, 55000u) << "the whole wait";
  ASSERT_TRUE(Buttons(dlg, "00001"));
  EXPECT_EQ(kPfServiceStopPending, Query(kSvcName).currentState);
  ScmHandle h;
  EXPECT_EQ(0, Open(kSvcName, &h)) << "nothing removed";
  ASSERT_TRUE(x_.Xdotool({"key", "Return"}));
  EXPECT_EQ(0, Exit());
}

}  // namespace
