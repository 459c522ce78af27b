// cfgtest.h - the fixture the configuration tests share: the test's own
// server directory and an alert manager (without its thread, so the tests
// may fork) that takes the Alert settings.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/alertmgr.h"
#include "server/config.h"
#include "srvcore/errlog.h"
#include "srvcore/tests/logtest.h"
#include "testing/tempdir.h"

class CfgTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(1, SrvSetServerDir(dir_.path().c_str()));
    alerts_ = new cSrvAlertMgr();
    SrvAlertInstall(alerts_);
  }
  void TearDown() override {
    SrvAlertInstall(nullptr);
    delete alerts_;
  }
  // The texts of the server error log's lines after their stamps.
  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    auto lines = logtest::Lines(dir_.File("t52_serv.err"));
    for (size_t i = 1; i < lines.size(); ++i) out.push_back(logtest::AfterStamp(lines[i]));
    return out;
  }
  // One of the alert manager's text settings as it holds it now.
  static std::string AlertText(size_t (*get)(cSrvAlertMgr*, char*, size_t)) {
    char buf[512];
    get(SrvAlertCurrent(), buf, sizeof buf);
    return buf;
  }

  TestTempDir dir_;
  cSrvAlertMgr* alerts_ = nullptr;
};
