// blockcmd_test.cpp - the block command 0xC8 through the database path of
// a real open area in this process: the attach gives every session its
// binary-object job and the detach takes it, a session without a job
// answers -1, and an attach whose job cannot be made is refused with 50.
#include <gtest/gtest.h>

#include "engine/binobj.h"
#include "server/tests/sestest.h"

namespace {

TestMsg Block(uint8_t sub, uint32_t id = 0, uint32_t value = 0) {
  TestMsg m;
  m.command = 0xC8;
  m.a = sub;
  m.value2 = id;
  m.value = value;
  return m;
}

TEST(BlockCommand, TheSessionsJobFromAttachToDetach) {
  SesArea area;
  SrvSession* s = area.Client();
  ASSERT_EQ(0, area.Attach(s));
  ASSERT_NE(nullptr, s->binObj);
  EXPECT_EQ(s, s->binObj->session);
  TestMsg r;
  ASSERT_EQ(0, area.Request(s, Block(kBinObjCommit), &r));
  EXPECT_EQ(0, r.error);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(uint32_t(kBinObjBadState), r.value);
  ASSERT_EQ(0, area.Request(s, Block(kBinObjCreate, 0, 2), &r));
  EXPECT_EQ(uint32_t(kBinObjNoEntry), r.value) << "no directory yet";

  TestMsg f;
  f.command = 0x78;
  f.file = kBinObjDirFile;
  ASSERT_EQ(0, area.Request(s, f, &r));
  ASSERT_EQ(0, area.Request(s, Block(kBinObjCreate, 0, 2), &r));
  EXPECT_EQ(uint32_t(kBinObjDone), r.value);
  EXPECT_NE(0u, r.value2);
  EXPECT_EQ(kBinObjWriting, s->binObj->state);
  SesTop([&] { SrvSesDetach(s, 1); });
  EXPECT_EQ(nullptr, s->binObj);
}

TEST(BlockCommand, WithoutAJobMinusOneAndAFailedJobRefusesTheAttach) {
  SesArea area;
  SrvSesSetPartHooks(nullptr);
  SrvSession* s = area.Client();
  ASSERT_EQ(0, area.Attach(s));
  EXPECT_EQ(nullptr, s->binObj);
  TestMsg r;
  ASSERT_EQ(0, area.Request(s, Block(kBinObjOpen, 5), &r));
  EXPECT_EQ(0, r.error);
  EXPECT_EQ(0xFFFFFFFFu, r.value);

  const SrvSesPartHooks refusing{[](SrvSession*) { return -1; }, nullptr, nullptr};
  SrvSesSetPartHooks(&refusing);
  EXPECT_EQ(kSrvAttachNoRoom, area.Attach(area.Client()));
  SrvDispatchInstall();   // the product's parts again
}

}  // namespace
