// readahead_test.cpp - the read-ahead reader on real files: every byte once
// across buffer boundaries, the end, a file cut under the reader, and a
// close that always returns.
#include "foundation/readahead.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/file.h"
#include "platform/pf_winerr.h"
#include "testing/child.h"
#include "testing/tempdir.h"

namespace {

std::string Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

void Put(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

tSysHandle Open(const std::string& path) {
  tSysHandle h = kSysNullHandle;
  EXPECT_EQ(0, SysFileOpen(&h, path.c_str(), kSysFileRead));
  return h;
}

TEST(ReadAhead, EveryByteOnceThenZero) {
  TestTempDir t;
  const uint32_t kBuf = 4096;
  struct Case { size_t size; uint32_t bufSize; };
  const Case kCases[] = {
      {0, kBuf},        {1, kBuf},           {kBuf - 1, kBuf}, {kBuf, kBuf},
      {3 * kBuf, kBuf},  // an exact multiple of the buffer
      {3 * kBuf + 5, kBuf}, {1 << 20, kBuf}, {100000, 7},      {5000, 1},
  };
  std::mt19937 rng(2);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.bufSize));
    std::string data = Random(c.size, uint32_t(c.size));
    Put(t.File("f"), data);
    tSysHandle h = Open(t.File("f"));
    SysFileSeek(h, 3);   // the reader starts at 0 whatever the position
    SysFileReadAhead* r = SysFileReadAheadOpen(h, c.bufSize);
    ASSERT_NE(nullptr, r);
    std::string got;
    std::vector<char> chunk(3 * c.bufSize + 10);
    for (;;) {
      uint32_t want = uint32_t(rng() % chunk.size() + 1);
      int n = SysFileReadAheadRead(r, chunk.data(), want);
      ASSERT_GE(n, 0);
      if (n == 0) break;
      // Only the end may deliver fewer than asked.
      if (uint32_t(n) < want) {
        EXPECT_EQ(data.size(), got.size() + size_t(n));
      }
      got.append(chunk.data(), size_t(n));
      ASSERT_LE(got.size(), data.size());
    }
    EXPECT_EQ(data, got);
    EXPECT_EQ(0, SysFileReadAheadRead(r, chunk.data(), 10));
    SysFileReadAheadClose(r, 1);
  }
}

TEST(ReadAhead, ExactBufferReads) {
  TestTempDir t;
  std::string data = Random(8 * 1000, 5);
  Put(t.File("f"), data);
  SysFileReadAhead* r = SysFileReadAheadOpen(Open(t.File("f")), 1000);
  std::string got;
  char buf[1000];
  int n;
  while ((n = SysFileReadAheadRead(r, buf, sizeof buf)) > 0) {
    EXPECT_EQ(1000, n);
    got.append(buf, size_t(n));
  }
  EXPECT_EQ(0, n);
  EXPECT_EQ(data, got);
  SysFileReadAheadClose(r, 1);
}

TEST(ReadAhead, CloseBeforeAndWhileReading) {
  TestTempDir t;
  Put(t.File("f"), Random(50000, 9));
  SysFileReadAhead* r = SysFileReadAheadOpen(Open(t.File("f")), 4096);
  SysFileReadAheadClose(r, 1);   // nothing read
  r = SysFileReadAheadOpen(Open(t.File("f")), 4096);
  char buf[100];
  EXPECT_EQ(100, SysFileReadAheadRead(r, buf, sizeof buf));   // a read-ahead is out
  tSysHandle h = r->file;
  SysFileReadAheadClose(r, 0);   // the file stays open
  EXPECT_EQ(50000u, SysFileSize64(h));
  SysFileClose(h);
}

// The file is cut after the open, so a read-ahead comes back short: the
// reader reports an error (not a count), keeps reporting it, and its close
// returns. The run is a child with a deadline so a hang fails the test.
TEST(ReadAhead, ShortReadIsAnErrorAndCloseReturns) {
  TestTempDir t;
  const uint32_t kBuf = 4096;
  for (size_t cutAt : {size_t(0), size_t(100), size_t(kBuf), size_t(kBuf + 10),
                       size_t(2 * kBuf + 1)}) {
    SCOPED_TRACE(cutAt);
    std::string p = t.File("f");
    std::string data = Random(10 * kBuf, 3);
    Put(p, data);
    int rc = TestRunInChild([&]() -> int {
      tSysHandle h = kSysNullHandle;
      if (SysFileOpen(&h, p.c_str(), kSysFileRead) != 0) return 10;
      SysFileReadAhead* r = SysFileReadAheadOpen(h, kBuf);
      if (!r) return 11;
      if (truncate(p.c_str(), off_t(cutAt)) != 0) return 12;
      std::vector<char> buf(kBuf);
      size_t total = 0;
      int n;
      while ((n = SysFileReadAheadRead(r, buf.data(), kBuf)) > 0) {
        if (memcmp(buf.data(), data.data() + total, size_t(n)) != 0) return 13;
        total += size_t(n);
        if (total > cutAt + kBuf) return 14;
      }
      if (n != -kWinErrHandleEof) return 15;
      if (SysFileReadAheadRead(r, buf.data(), kBuf) != -kWinErrHandleEof) return 16;
      SysFileReadAheadClose(r, 1);
      return 0;
    }, 20000);
    EXPECT_EQ(0, rc);
  }
}

// Close while the thread's read of a cut file is in flight: its short read
// and the stop request meet, and the stop must win. Big buffers make the
// read long enough to be caught; the delay before the close varies so that
// some rounds land inside it.
TEST(ReadAhead, CloseWhileAShortReadIsInFlight) {
  TestTempDir t;
  const uint32_t kBuf = 4u << 20;
  std::string p = t.File("f");
  Put(p, "");
  int rc = TestRunInChild([&]() -> int {
    for (int i = 0; i < 200; ++i) {
      if (truncate(p.c_str(), off_t(3) * kBuf) != 0) return 12;   // sparse
      tSysHandle h = kSysNullHandle;
      if (SysFileOpen(&h, p.c_str(), kSysFileRead) != 0) return 10;
      SysFileReadAhead* r = SysFileReadAheadOpen(h, kBuf);
      if (!r) return 11;
      if (truncate(p.c_str(), off_t(kBuf) + kBuf / 2) != 0) return 12;
      // The first buffer is full, so the next one is asked for at once; it
      // comes back short.
      char b;
      if (SysFileReadAheadRead(r, &b, 1) != 1) return 13;
      usleep(useconds_t(i % 25) * 40);
      SysFileReadAheadClose(r, 1);
    }
    return 0;
  }, 60000);
  EXPECT_EQ(0, rc);
}

}  // namespace
