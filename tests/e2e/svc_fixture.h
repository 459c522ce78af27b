// svc_fixture.h - a server directory of a test's own under a real manager.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "platform/scm/tests/scm_fixture.h"
#include "testing/areabuild/areabuild.h"
#include "testing/logguard.h"

inline constexpr const char* kSvcName = "talvero52_server";

// The server finds its files beside its program, so the program is copied
// into srv_ (a link would resolve back). Its named objects ("T52_SERV", the
// pipe) go to the test's own directory: the manager passes the environment
// on to the service. TCP port 4722 stays the machine's; these tests run one
// at a time.
// After each test, once the manager has stopped whatever still ran, the
// server's log and every area's error log may hold no line of category
// INTERNAL and no aborting line, and the manager's log (the service's
// stderr) no sanitizer report; a test that provokes such a line names its
// code with AllowLogCode.
class SvcDirTest : public ScmTest {
 protected:
  void TearDown() override {
    ScmTest::TearDown();
    const std::vector<std::string> stderrs{tmp_.File("scmd.log")};
    TestExpectCleanLogs(tmp_.path(), allowedLog_, stderrs);
  }
  void AllowLogCode(uint32_t code) { allowedLog_.insert(code); }

  void SetUp() override {
    ScmTest::SetUp();
    ::setenv("T52_NAMED_DIR", tmp_.path().c_str(), 1);
    srv_ = tmp_.File("srv");
    std::filesystem::create_directory(srv_);
    exe_ = srv_ + "/t52_svc";
    std::filesystem::copy_file(T52_SVC_PATH, exe_);
    std::filesystem::permissions(exe_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
  }

  // A new area "demo" in srv_ and a configuration that lists it alone.
  void MakeDemoArea(uint32_t cacheKb, uint32_t closeDelay) {
    std::string error;
    ASSERT_EQ(0, AreaBuildFile((srv_ + "/demo").c_str(), AreaBuildSpec{}, &error)) << error;
    std::ofstream(srv_ + "/t52_serv.ars") << "[AreaTable]\r\n[Area]\r\n<Name='demo'>\r\n<CA1='"
                                          << srv_ << "/demo'>\r\n<Cache=" << cacheKb << ">\r\n"
                                          << "<CloseDelay=" << closeDelay << ">\r\n";
  }

  // The texts of the server log in dir, without stamp and session columns.
  std::vector<std::string> ServerLog(const std::string& dir) {
    static const std::regex kLine(
        R"(^\d\d\.\d\d\.\d{4}  \d\d\.\d\d\.\d\d      -    -   i   INIT      (.*)$)");
    std::vector<std::string> out;
    std::string all = ScmSlurp(dir + "/t52_serv.err");
    std::istringstream in(all);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (first) {
        first = false;
        if (line == "Date        Time         ID  Ops   Cl  Type      Message") continue;
      }
      std::smatch m;
      out.push_back(std::regex_match(line, m, kLine) ? m[1].str() : "<bad> " + line);
    }
    return out;
  }

  std::string srv_, exe_;
  std::set<uint32_t> allowedLog_;
};
