// scm_fixture.h - test support for the service manager's end-to-end tests:
// a real t52_scmd in the test's own directory, fake services linked under
// names of their own, and waits that all have deadlines.
#pragma once

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/pf_clock.h"
#include "platform/scm/scm_client.h"
#include "testing/child.h"
#include "testing/tempdir.h"

struct ScmHandle {
  tSysHandle h = kSysNullHandle;
  ScmHandle() = default;
  ScmHandle(const ScmHandle&) = delete;
  ScmHandle& operator=(const ScmHandle&) = delete;
  ~ScmHandle() {
    if (h) PfScmCloseServiceHandle(h);
  }
};

inline uint64_t ScmNowMs() { return PfMonotonicNs() / 1000000; }

inline std::string ScmSlurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void ScmTouch(const std::string& path, const std::string& text = "") {
  std::ofstream(path) << text;
}

// Runs program with args in a child (stdout and stderr into files when given).
inline TestChild ScmExec(const std::string& program, const std::vector<std::string>& args,
                         const std::string& out = "", const std::string& err = "") {
  return TestStartChild([=] {
    auto redirect = [](const std::string& file, int fd) {
      if (file.empty()) return;
      int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (f >= 0) ::dup2(f, fd);
    };
    redirect(out, 1);
    redirect(err, 2);
    std::vector<char*> argv;
    std::string p = program;
    argv.push_back(p.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(p.c_str(), argv.data());
    return 127;
  });
}

// True once pid is no process at all (reaped); our orphans come to us.
inline bool ScmPidGone(pid_t pid, int timeoutMs = 20000) {
  uint64_t end = ScmNowMs() + uint64_t(timeoutMs);
  for (;;) {
    ::waitpid(pid, nullptr, WNOHANG);
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    if (ScmNowMs() >= end) return false;
    ::usleep(5000);
  }
}

struct CliResult {
  int rc;
  std::string out, err;
};

class ScmTest : public ::testing::Test {
 protected:
#ifdef T52_SCM_PATH
  // t52_scm with args against this test's manager.
  CliResult Cli(std::vector<std::string> args) {
    static int n = 0;
    std::string out = tmp_.File("cli" + std::to_string(++n) + ".out");
    std::string err = out + ".err";
    args.insert(args.begin(), {"--dir", dir_});
    TestChild c = ScmExec(T52_SCM_PATH, args, out, err);
    int rc = c.Wait(60000);
    return {rc, ScmSlurp(out), ScmSlurp(err)};
  }
#endif
  void SetUp() override {
    // Services of a killed manager are orphans; as subreaper we see and reap them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    dir_ = tmp_.File("scm");
  }
  void TearDown() override { StopManager(); }

  // Starts t52_scmd on dir_ and waits until it answers.
  void StartManager(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--dir", dir_};
    args.insert(args.end(), extra.begin(), extra.end());
    mgr_ = ScmExec(T52_SCMD_PATH, args, "", tmp_.File("scmd.log"));
    running_ = true;
    ASSERT_TRUE(WaitManager()) << ScmSlurp(tmp_.File("scmd.log"));
  }

  bool WaitManager(int timeoutMs = 10000) {
    uint64_t end = ScmNowMs() + uint64_t(timeoutMs);
    for (;;) {
      ScmHandle m;
      if (PfScmOpenManager(dir_, kPfScManagerConnect, &m.h) == 0) return true;
      if (ScmNowMs() >= end) return false;
      ::usleep(5000);
    }
  }

  // SIGTERM, then the manager's exit code (-1 when it did not end in time).
  int StopManager(int timeoutMs = 30000) {
    if (!running_) return -2;
    running_ = false;
    ::kill(mgr_.pid(), SIGTERM);
    int rc = mgr_.Wait(timeoutMs);
    if (rc == -1) mgr_.Kill();
    return rc;
  }

  // A fake service copied to tmp/<name>, steered by mode. A copy, not a
  // link: the manager checks every folder on the program's path, and the
  // build tree may lie where others could write.
  std::string Fake(const std::string& name, const std::string& mode = "") {
    std::string p = tmp_.File(name);
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::copy_file(T52_FAKE_SERVICE_PATH, p, ec)) << ec.message();
    if (!mode.empty()) ScmTouch(p + ".mode", mode);
    return p;
  }

  int Create(const std::string& name, const std::string& path,
             uint32_t start = kPfServiceDemandStart, const std::string& display = "") {
    ScmHandle m;
    int rc = PfScmOpenManager(dir_, kPfScManagerAllAccess, &m.h);
    if (rc < 0) return rc;
    PfScmServiceConfig c;
    c.name = name;
    c.path = path;
    c.startType = start;
    c.displayName = display;
    return PfScmCreateService(m.h, c, kPfServiceAllAccess, nullptr);
  }

  // Opens name with access into h.
  int Open(const std::string& name, ScmHandle* h, uint32_t access = kPfServiceAllAccess) {
    ScmHandle m;
    int rc = PfScmOpenManager(dir_, kPfScManagerConnect, &m.h);
    if (rc < 0) return rc;
    return PfScmOpenService(m.h, name, access, &h->h);
  }

  PfServiceStatus Query(const std::string& name, uint32_t* pid = nullptr) {
    ScmHandle h;
    PfServiceStatus st;
    EXPECT_EQ(0, Open(name, &h, kPfServiceQueryStatus));
    EXPECT_EQ(0, PfScmQueryServiceStatus(h.h, &st, pid));
    return st;
  }

  // Waits until name's state is state; its last status in *st.
  bool WaitState(const std::string& name, uint32_t state, PfServiceStatus* st = nullptr,
                 int timeoutMs = 20000) {
    uint64_t end = ScmNowMs() + uint64_t(timeoutMs);
    PfServiceStatus s;
    for (;;) {
      s = Query(name);
      if (st) *st = s;
      if (s.currentState == state) return true;
      if (ScmNowMs() >= end) return false;
      ::usleep(5000);
    }
  }

  std::string Events(const std::string& name) { return ScmSlurp(tmp_.File(name) + ".events"); }

  bool WaitEvent(const std::string& name, const std::string& text, int timeoutMs = 20000) {
    uint64_t end = ScmNowMs() + uint64_t(timeoutMs);
    for (;;) {
      if (Events(name).find(text) != std::string::npos) return true;
      if (ScmNowMs() >= end) return false;
      ::usleep(5000);
    }
  }

  TestTempDir tmp_;
  std::string dir_;
  TestChild mgr_;
  bool running_ = false;
};
