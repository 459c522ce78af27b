// The data structure on the session path of a real open area: 0x9F is in
// the command table, a database request's hold ends with the request, an
// in-process request ends only a hold it took itself, and the detach lets
// the structure go.
#include <gtest/gtest.h>

#include "engine/engarea.h"
#include "engine/structdict.h"
#include "engine/tests/structtest.h"
#include "server/tests/sestest.h"

namespace {

struct SesStruct : ::testing::Test {
  void SetUp() override {
    s = area.Client();
    ASSERT_EQ(0, area.Attach(s));
    structtest::Store(s, StructBuildParts(structtest::Spec(5)));
  }
  StructDict* Current() {
    cSysMutexGuard lk(area.a->eng->muStruct);
    return area.a->eng->structCur;
  }
  // 0x81 on file 80 in host order through the in-process entry.
  void LockInProcess() {
    SrvReqHeader* h = SrvHdr(s->con.buf);
    *h = SrvReqHeader{};
    h->length = 32;
    h->command = 0x81;
    h->file = 80;
    h->a = 1;
    ASSERT_TRUE(SesTop([&] { SrvReqCall(s); }));
    EXPECT_EQ(0, h->error);
    EXPECT_EQ(0u, h->value);
  }
  SesArea area;
  SrvSession* s = nullptr;
  const uint32_t live0 = StructLiveCount();
};

TEST_F(SesStruct, ReloadAndTheHoldOfARequest) {
  TestMsg m, r;
  m.command = 0x81;
  m.file = 80;
  m.a = 1;
  ASSERT_EQ(0, area.Request(s, m, &r));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0u, r.value);
  StructDict* first = s->structure;
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(0, s->structHeld) << "the hold ended with the request";

  structtest::Store(s, StructBuildParts(structtest::Spec(6)));
  TestMsg reload;
  reload.command = 0x9F;
  ASSERT_EQ(0, area.Request(s, reload, &r));
  EXPECT_EQ(0, r.error);
  EXPECT_EQ(0, r.status);
  ASSERT_NE(first, Current());
  EXPECT_EQ(6u, Current()->serial);
  EXPECT_EQ(nullptr, s->structure) << "the outdated one went at the request's end";
  EXPECT_EQ(live0 + 1, StructLiveCount());

  // A reload of a damaged structure is an aborting error and leaves none.
  area.allowedLog.insert(kStructErrDamaged);
  structtest::Store(s, std::vector<StructBuildEntry>{});
  ASSERT_EQ(1, area.Request(s, reload, &r));
  EXPECT_EQ(0xFF, r.error);
  EXPECT_EQ(nullptr, Current());
  EXPECT_NE(std::string::npos, area.ErrLog().find("Data structure damaged (code 1)"));
}

TEST_F(SesStruct, InProcessRequestsEndOnlyTheirOwnHold) {
  LockInProcess();
  ASSERT_NE(nullptr, s->structure);
  EXPECT_EQ(0, s->structHeld) << "taken by the in-process request, ended with it";
  // Inside an outer request that holds it, the hold stays.
  ASSERT_TRUE(SesTop([&] { StructHold(s, 0); }));
  LockInProcess();
  EXPECT_EQ(1, s->structHeld);
  StructRelease(s);

  // The detach lets go: the current structure is no one's now.
  StructDict* st = s->structure;
  ASSERT_EQ(1u, st->refs);
  ASSERT_TRUE(SesTop([&] { SrvSesDetach(s, 1); }));
  EXPECT_EQ(nullptr, s->structure);
  EXPECT_EQ(nullptr, s->recBuf);
  EXPECT_EQ(0u, Current()->refs);
}

}  // namespace
