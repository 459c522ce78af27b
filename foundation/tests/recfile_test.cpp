// The slot file: reuse order, the free flag, the on-disk layout, errors and
// concurrent use, on real files in the test's own directory.
#include "foundation/recfile.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "foundation/sysinfo.h"
#include "foundation/thread.h"
#include "platform/pf_thread.h"
#include "platform/pf_winerr.h"
#include "testing/tempdir.h"

namespace {

// Exercises the slot file through its public calls and, where the layout matters, by reading the
// raw file behind its back. Writing to slot 0 asks for a new slot and returns its number, counted
// from 1; any other number rewrites a used slot. Freed slots form a chain through their link
// words, so the next new slot is the one freed last, and the file grows only when the chain is
// used up. The fixture tests each start with a fresh file of 4096-byte slots, while the others
// open their own to check layout, naming, refused opens and sharing between threads.
bool Exists(const std::string& path) { return std::filesystem::exists(path); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds the number byte by byte, so the result does not depend on the host's byte order: 44 33 22
// 11 on disk gives 0x11223344.
uint32_t Le32(const std::string& s, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

class SysRecFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_ = SysRecFileOpen(dir_.File("area.tmp").c_str(), 4096, 1);
    ASSERT_NE(nullptr, f_);
    // A slot's first 8 bytes hold the link and value words, which leaves 4096 - 8 = 4088 for data.
    data_.assign(4088, 0);
  }
  void TearDown() override { SysRecFileClose(f_); }

  int64_t NewSlot(uint32_t value = 0) { return SysRecFileWrite(f_, 0, data_.data(), 0, value); }

  TestTempDir dir_;
  SysRecFile* f_ = nullptr;
  std::vector<uint8_t> data_;
};

TEST_F(SysRecFileTest, FreedSlotsAreReusedLastFreedFirst) {
  EXPECT_EQ(1, NewSlot());
  EXPECT_EQ(2, NewSlot());
  EXPECT_EQ(3, NewSlot());
  EXPECT_LE(0, SysRecFileFree(f_, 2));
  // The chain is now 1, then 2, then the end mark, so the next writes get 1 and 2, and the third
  // extends the file to 4.
  EXPECT_LE(0, SysRecFileFree(f_, 1));
  EXPECT_EQ(1, NewSlot());
  EXPECT_EQ(2, NewSlot());
  EXPECT_EQ(4, NewSlot());
}

TEST_F(SysRecFileTest, ReadWithTheFreeFlagGivesTheValueAndFreesTheSlot) {
  for (int i = 0; i < 3; ++i) {
    data_[0] = uint8_t(10 + i);
    ASSERT_EQ(i + 1, SysRecFileWrite(f_, 0, data_.data(), 100 + i, 0xABC00000u + i));
  }
  std::vector<uint8_t> got(4088);
  uint32_t link = 0;
  // Slot 2 was written with i = 1, hence value 0xABC00001, link 101 and first byte 11.
  EXPECT_EQ(0xABC00001u, SysRecFileRead(f_, 2, got.data(), &link, 1));
  EXPECT_EQ(101u, link);
  EXPECT_EQ(11, got[0]);
  EXPECT_EQ(2, NewSlot());   // the freed slot is the next one taken
  EXPECT_EQ(4, NewSlot());

  // Without the flag the slot stays used.
  EXPECT_EQ(0xABC00002u, SysRecFileRead(f_, 3, got.data(), &link, 0));
  EXPECT_EQ(5, NewSlot());
}

// Freeing reuses the link word for the chain, so the return value is the caller's last chance to
// get the old link.
TEST_F(SysRecFileTest, FreeReturnsTheLinkWordTheSlotHeld) {
  ASSERT_EQ(1, SysRecFileWrite(f_, 0, data_.data(), 0x01020304u, 7));
  ASSERT_EQ(2, SysRecFileWrite(f_, 0, data_.data(), 0xFFFFFFFFu, 8));
  EXPECT_EQ(0xFFFFFFFFu, SysRecFileFree(f_, 2));
  EXPECT_EQ(0x01020304u, SysRecFileFree(f_, 1));
}

TEST_F(SysRecFileTest, SlotsBeyondTheFileAreRefused) {
  ASSERT_EQ(1, NewSlot());
  uint32_t link = 5;
  // With one slot in the file only number 1 is valid. Slot 0 means "new" to a write but is an
  // error for a read.
  EXPECT_EQ(-kWinErrInvalidParameter, SysRecFileRead(f_, 0, nullptr, &link, 0));
  EXPECT_EQ(-kWinErrInvalidParameter, SysRecFileRead(f_, 2, nullptr, &link, 0));
  EXPECT_EQ(5u, link);   // untouched on failure
  EXPECT_EQ(-kWinErrInvalidParameter, SysRecFileWrite(f_, 2, data_.data(), 0, 0));
  EXPECT_EQ(-kWinErrInvalidParameter, SysRecFileFree(f_, 2));
  EXPECT_EQ(2, NewSlot());   // the refusals changed nothing
  EXPECT_EQ(-kWinErrInvalidHandle, SysRecFileFree(nullptr, 1));
}

TEST(SysRecFile, OnDiskLayoutIsLittleEndianHeaderThenData) {
  TestTempDir dir;
  const std::string path = dir.File("layout.tmp");
  SysRecFile* f = SysRecFileOpen(path.c_str(), 64, 1);
  ASSERT_NE(nullptr, f);
  std::vector<uint8_t> data(56);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i + 1);
  ASSERT_EQ(1, SysRecFileWrite(f, 0, data.data(), 0x11223344u, 0xAABBCCDDu));
  ASSERT_EQ(2, SysRecFileWrite(f, 0, data.data(), 5, 6));
  ASSERT_EQ(3, SysRecFileWrite(f, 0, data.data(), 7, 8));
  ASSERT_EQ(7u, SysRecFileFree(f, 3));   // its link word; the head was the end mark 4
  ASSERT_EQ(2, SysRecFileWrite(f, 2, data.data(), 9, 6));   // rewrite a used slot

  const std::string disk = ReadAll(path);   // the share modes bind our own opens only
  // Slot n starts at (n - 1) * 64, so the offsets below are 0, 64 and 128. Neither the free nor
  // the rewrite changed the file's length.
  ASSERT_EQ(3u * 64, disk.size());
  EXPECT_EQ(0x11223344u, Le32(disk, 0));
  EXPECT_EQ(0xAABBCCDDu, Le32(disk, 4));
  EXPECT_EQ(0, std::memcmp(data.data(), disk.data() + 8, 56));
  EXPECT_EQ(9u, Le32(disk, 64));
  EXPECT_EQ(6u, Le32(disk, 68));
  // The end mark is one past the last slot, 4 in a file of three.
  EXPECT_EQ(4u, Le32(disk, 128));   // freed: links to the end mark
  EXPECT_EQ(8u, Le32(disk, 132));   // value word kept
  SysRecFileClose(f);
  EXPECT_FALSE(Exists(path)) << "a named slot file is deleted on close";
}

TEST(SysRecFile, TemporaryFileGoesToTheTemporaryDirectoryAndIsDeletedOnClose) {
  TestTempDir dir;
  char before[256];
  SysInfoGet(before, sizeof before, kSysInfoTempDir);
  ASSERT_NE(0, SysInfoSet(dir.path().c_str(), kSysInfoTempDir));
  SysRecFile* f = SysRecFileOpen(nullptr, 4096, 0);
  // Restored before the assertion, so that a failed open cannot leave the process-wide setting
  // pointing at this test's directory.
  SysInfoSet(before, kSysInfoTempDir);
  ASSERT_NE(nullptr, f);
  const std::string name = f->name;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(0u, name.rfind(dir.path() + "/t52_", 0)) << name;
  EXPECT_TRUE(Exists(name));
  std::vector<uint8_t> data(4088, 0x5A), got(4088);
  ASSERT_EQ(1, SysRecFileWrite(f, 0, data.data(), 1, 2));
  EXPECT_EQ(2, SysRecFileRead(f, 1, got.data(), nullptr, 0));
  EXPECT_EQ(data, got);
  SysRecFileClose(f);
  EXPECT_FALSE(Exists(name));
}

TEST(SysRecFile, OpenRefusesBadSizesAndNames) {
  TestTempDir dir;
  const std::string ok = dir.File("x.tmp");
  // A size of 8 would hold the header and no data; 16 is accepted below and holds 8 data bytes.
  for (uint32_t size : {0u, 8u, 12u, 100u, 4095u}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(nullptr, SysRecFileOpen(ok.c_str(), size, 1));
  }
  EXPECT_EQ(nullptr, SysRecFileOpen(dir.File("no/such/dir/x.tmp").c_str(), 4096, 1));
  EXPECT_EQ(nullptr, SysRecFileOpen(std::string(256, 'a').c_str(), 4096, 1));
  // A null name is accepted only with a last argument of 0, as in the temporary file test above.
  EXPECT_EQ(nullptr, SysRecFileOpen(nullptr, 4096, 1));
  // A named file is made new and empty, even over an old one.
  { std::ofstream(ok) << "old contents"; }
  SysRecFile* f = SysRecFileOpen(ok.c_str(), 16, 1);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(1, SysRecFileWrite(f, 0, "12345678", 0, 0));
  EXPECT_EQ(16u, ReadAll(ok).size());
  SysRecFileClose(f);
}

TEST(SysRecFile, ThreadsShareOneFileWithoutHandingASlotOutTwice) {
  TestTempDir dir;
  SysRecFile* f = SysRecFileOpen(dir.File("shared.tmp").c_str(), 256, 1);
  ASSERT_NE(nullptr, f);
  constexpr int kThreads = 4, kOps = 400;
  struct Ctx {
    SysRecFile* f;
    // At most 4 * 400 = 1600 slots can ever be handed out. Index 0 is never a slot, and the array
    // has one entry to spare.
    std::atomic<int> owner[kThreads * kOps + 2];   // who holds each slot, 0 = nobody
    std::atomic<int> errors{0};
  };
  auto ctx = std::make_unique<Ctx>();
  ctx->f = f;
  for (auto& o : ctx->owner) o = 0;
  struct Arg { Ctx* c; int me; };
  std::vector<Arg> args;
  // All entries are added before the first thread starts, because the threads keep pointers into
  // the vector and growth could move it. Numbers start at 1 since 0 means nobody.
  for (int i = 0; i < kThreads; ++i) args.push_back({ctx.get(), i + 1});
  auto body = [](void* p) -> uint32_t {
    Arg* a = static_cast<Arg*>(p);
    Ctx* c = a->c;
    std::mt19937 rng(a->me);
    std::vector<uint32_t> mine;
    std::vector<uint8_t> buf(248), got(248);
    for (int op = 0; op < kOps; ++op) {
      // Two of three steps write, so each thread gathers slots while others are freed and reused.
      if (mine.empty() || rng() % 3 != 0) {
        // The high half of the byte names the thread: thread 2 at op 5 writes 37, and 37 / 16 is 2
        // again. The largest value, 79, fits a byte.
        std::fill(buf.begin(), buf.end(), uint8_t(a->me * 16 + op % 16));
        int64_t s = SysRecFileWrite(c->f, 0, buf.data(), uint32_t(a->me), uint32_t(op));
        // Checked before the number is used as an index into owner.
        if (s <= 0 || s >= int64_t(kThreads * kOps + 2)) { ++c->errors; continue; }
        int prev = 0;
        // The exchange succeeds only while the entry is 0, so a slot that another thread still
        // holds counts as an error.
        if (!c->owner[s].compare_exchange_strong(prev, a->me)) ++c->errors;   // handed out twice
        mine.push_back(uint32_t(s));
      } else {
        uint32_t s = mine.back();
        mine.pop_back();
        uint32_t link = 0;
        int64_t v = SysRecFileRead(c->f, s, got.data(), &link, 0);
        if (v < 0 || link != uint32_t(a->me) || got[0] / 16 != a->me) ++c->errors;
        // The claim must be dropped before the slot is freed. Once freed, the slot may go to
        // another thread at once, whose own claim would then fail or be wiped out.
        c->owner[s] = 0;
        if (SysRecFileRead(c->f, s, nullptr, nullptr, 1) < 0) ++c->errors;
      }
    }
    return 0;
  };
  std::vector<tSysHandle> th(kThreads);
  for (int i = 0; i < kThreads; ++i)
    ASSERT_EQ(0, PfThreadStart(body, &args[i], 0, false, nullptr, &th[i]));
  for (tSysHandle t : th) {
    // The deadline turns a deadlock in the slot file into a failed test instead of an endless
    // wait.
    EXPECT_EQ(0, SysWaitTimeout(t, 120000));
    PfClose(t);
  }
  EXPECT_EQ(0, ctx->errors.load());
  SysRecFileClose(f);
}

}  // namespace
