// stoacs_test.cpp - accesses and the session store set on a job session of
// the running server: the database store (65008 and 65009 made), the
// library and file stores on closed area files through the local manager,
// eight file stores and no ninth, selection and what becomes current when
// a store closes, texts by number.
#include <gtest/gtest.h>

#include <string>

#include "dataobjects/stoacs.h"
#include "dataobjects/stobin.h"
#include "dataobjects/tests/stotest.h"
#include "foundation/file.h"

namespace {

using namespace reqtest;
using namespace stotest;

class StoAcs : public ReqServer {
 protected:
  void TearDown() override {
    StoLocalMgrDestroy();
    ReqServer::TearDown();
  }
  std::string Area(const char* name) {
    std::string err;
    AreaBuildSpec spec;
    spec.segments = 64;
    EXPECT_EQ(0, AreaBuildFile(dir_.File(name).c_str(), spec, &err)) << err;
    return dir_.File(name) + ".ca1";
  }
};

TEST_F(StoAcs, TheSessionStoreSet) {
  TestDbClient& c = Client();
  const std::string lib = dir_.File("t52_serv");
  ASSERT_EQ(0, StoLocalMgrCreate(lib.c_str()));
  const std::string other = Area("other");
  Job(c, [&](SrvSession* s) {
    // A text for StoTextByNumber, before the access is made.
    {
      Store st(s, kStoFileTexts, 0);
      PutText(st, "DE", "0000002a", "forty-two");
    }
    DbaStoSessionSet set;
    StoSessionInit(&set);
    EXPECT_EQ(nullptr, StoSessionReq(&set, kStoSelDb));
    EXPECT_EQ(0, StoSessionOpenLib(&set)) << "no library file yet";
    ASSERT_EQ(1, StoSessionOpenDb(&set, s));
    EXPECT_EQ(0, StoSessionOpenDb(&set, s)) << "open already";
    EXPECT_EQ(kStoSelDb, set.selector);
    EXPECT_EQ(set.db, set.current);
    EXPECT_EQ(&set.db->req, StoSessionReq(&set, kStoSelDb));
    EXPECT_STREQ("forty-two", StoTextByNumber(set.db, 42));
    EXPECT_EQ(nullptr, StoTextByNumber(set.db, 43));

    // The library, once its file exists.
    std::string err;
    AreaBuildSpec spec;
    spec.segments = 64;
    ASSERT_EQ(0, AreaBuildFile(lib.c_str(), spec, &err)) << err;
    ASSERT_EQ(0, SysFileMove((lib + ".ca1").c_str(), lib.c_str(), 0));   // the library's name
    ASSERT_EQ(1, StoSessionOpenLib(&set));
    EXPECT_EQ(kStoSelLib, set.selector);
    EXPECT_NE(nullptr, StoSessionReq(&set, kStoSelLib));
    EXPECT_EQ(nullptr, set.lib->textDir);
    // The library reads like any store: an empty root.
    cDbaStoDir root, first;
    EXPECT_EQ(0, StoPathResolve(&set.lib->objects, &root, "\\"));
    EXPECT_NE(0, StoDirFind(&root, &first, kStoFindFirst));

    // Eight file stores share one connection of the file; no ninth.
    int number = 0;
    for (int i = 0; i < kStoFileStores; ++i) {
      const int n = StoSessionOpenFile(&set, other.c_str());
      EXPECT_GE(n, 2);
      if (i == 0) number = n;
      EXPECT_EQ(number, n);
    }
    EXPECT_EQ(0, StoSessionOpenFile(&set, other.c_str()));
    EXPECT_EQ(0, StoSessionOpenFile(&set, dir_.File("missing.ca1").c_str()));
    EXPECT_EQ(kStoSelLib, set.selector) << "opening a file store keeps the selection";
    EXPECT_EQ(1, StoSessionSelect(&set, number));
    EXPECT_EQ(0, StoSessionSelect(&set, 99));
    EXPECT_EQ(number, set.selector);
    StoSessionCloseFile(&set, number);   // the current one: the database becomes current
    EXPECT_EQ(kStoSelDb, set.selector);
    EXPECT_EQ(1, StoSessionOpenFile(&set, other.c_str()) == number);

    // Closing the current database store makes the library current.
    EXPECT_EQ(1, StoSessionSelect(&set, kStoSelDb));
    StoSessionCloseDb(&set);
    EXPECT_EQ(nullptr, set.db);
    EXPECT_EQ(kStoSelLib, set.selector);
    EXPECT_EQ(set.lib, set.current);
    StoSessionCloseLib(&set);   // the current library with no database: none
    EXPECT_EQ(-1, set.selector);
    EXPECT_EQ(nullptr, set.current);
    StoSessionDone(&set);
    for (cDbaStoAcs* f : set.files) EXPECT_EQ(nullptr, f);
  });
  EXPECT_EQ(1u, c.FileExists(kStoFileProcs).value);
  EXPECT_EQ(1u, c.FileExists(kStoFileTexts).value);
  EXPECT_EQ(1u, c.FileExists(kStoFileObjects).value);
  EXPECT_EQ(1u, c.FileExists(kStoFileContent).value);
}

}  // namespace
