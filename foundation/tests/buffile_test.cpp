// buffile_test.cpp - buffered reader and writer on real files, including
// files larger than the buffers and a full disk at close.
#include "foundation/buffile.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/file.h"
#include "platform/pf_winerr.h"
#include "testing/child.h"
#include "testing/tempdir.h"

namespace {

// Opening the stream empties an existing file first, so the old content is replaced whole. The
// temporary stream is destroyed at the end of the statement, which closes the file before the
// caller opens it again.
void Put(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Reads through a stream of its own, so bytes a writer still holds in its buffer do not show up
// here. An empty or absent file gives an empty string.
std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A helper with a return value cannot use ASSERT, so a failed open is recorded and the test goes
// on with the handle it has. Positive results pass as success too.
tSysHandle Open(const std::string& path, uint32_t flags = kSysFileRead) {
  tSysHandle h = kSysNullHandle;
  EXPECT_GE(SysFileOpen(&h, path.c_str(), flags), 0) << path;
  return h;
}

// Lines of random lengths ending in LF or CR LF; the last without a line end.
std::string MakeText(std::mt19937& rng, std::vector<std::string>* lines) {
  std::string text;
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 0 to 39, so empty lines occur and a line with its terminator fits the
    // 64-byte buffer of the caller.
    std::string l(rng() % 40, ' ');
    // The characters run from '!' to '~'. With no blanks, tabs or control characters in the text,
    // a line must come back exactly as stored.
    for (char& c : l) c = char('!' + rng() % 94);
    lines->push_back(l);
    text += l;
    if (i < 299) text += (rng() % 2) ? "\r\n" : "\n";
  }
  return text;
}

TEST(FileReader, LinesAcrossBufferBoundaries) {
  TestTempDir t;
  // The seed is fixed, so the text is the same in each run. Another seed could make the last line
  // empty, and the reader would then return 1 for it instead of 0.
  std::mt19937 rng(1114);
  std::vector<std::string> lines;
  std::string text = MakeText(rng, &lines);
  Put(t.File("text"), text);
  // With the smallest buffers a CR and its LF land in different fills. The text has at most about
  // 12300 bytes, so 100000 takes it in one fill.
  for (uint32_t bufSize : {1u, 2u, 3u, 7u, 16u, 61u, 4096u, 100000u}) {
    SCOPED_TRACE(bufSize);
    tSysHandle h = Open(t.File("text"));
    SysFileSeek(h, 17);   // the reader starts at 0 whatever the position
    SysFileReader* r = SysFileReaderOpen(h, bufSize);
    ASSERT_NE(nullptr, r);
    char buf[64];
    for (size_t i = 0; i < lines.size(); ++i) {
      ASSERT_EQ(0, SysFileReaderGetLine(r, buf, sizeof buf));
      ASSERT_EQ(lines[i], buf) << "line " << i;
    }
    // The end is asked for twice because it must be repeatable, and err must stay 0 since a normal
    // end is no error.
    EXPECT_EQ(1, SysFileReaderGetLine(r, buf, sizeof buf));
    EXPECT_EQ(1, SysFileReaderGetLine(r, buf, sizeof buf));
    EXPECT_EQ(0, r->err);
    SysFileReaderClose(r, 1);
  }
}

TEST(FileReader, GetcAndReadDeliverEveryByteOnce) {
  TestTempDir t;
  std::mt19937 rng(7);
  std::string data(10000, '\0');
  // The cast keeps the low eight bits, so zero bytes occur in the data. A 0 from Getc is therefore
  // no sign of the end; the eof flag has to tell.
  for (char& c : data) c = char(rng());
  Put(t.File("bin"), data);
  // The sizes 9999, 10000 and 20000 put the end of the data just past a fill, exactly on one and
  // well inside one.
  for (uint32_t bufSize : {1u, 5u, 512u, 4096u, 9999u, 10000u, 20000u}) {
    SCOPED_TRACE(bufSize);
    tSysHandle h = Open(t.File("bin"));
    SysFileReader* r = SysFileReaderOpen(h, bufSize);
    std::string got;
    int eof = 0;
    for (int i = 0; i < 100; ++i) got += char(SysFileReaderGetc(r, &eof));
    EXPECT_EQ(0, eof);
    std::vector<char> chunk(777);
    uint32_t n;
    // Requests are 1 to 777 bytes, never 0, so a result of 0 can mean the end. Read must also go
    // on at byte 100, where the Getc calls stopped.
    while ((n = SysFileReaderRead(r, chunk.data(), uint32_t(rng() % 777 + 1))) > 0)
      got.append(chunk.data(), n);
    EXPECT_EQ(data, got);
    EXPECT_EQ(0, SysFileReaderGetc(r, &eof));
    EXPECT_EQ(1, eof);
    SysFileReaderClose(r, 1);
  }
}

TEST(FileReader, LineEdgeCases) {
  TestTempDir t;
  // Filter bit 1 expands tabs to columns of eight and drops controls, bit 2 drops blanks and tabs,
  // and bit 4 drops bytes above '~'. In want, 0 is a finished line, 2 a full buffer with more of
  // the line to come, and 1 the end of the file.
  struct Case {
    const char* text;
    uint32_t filter;
    size_t size;
    std::vector<std::pair<int, std::string>> want;   // results in order
  };
  // With size 6 five characters fit. "0123456789" gives "01234" with 2, then "56789" with 0
  // because the line end follows directly; with an x behind it the second part gives 2 as well. A
  // tab is not split: at size 9 the call stops before it, and the next call returns an empty line
  // with 2.
  const Case kCases[] = {
      {"last", 1, 64, {{0, "last"}, {1, ""}}},
      {"", 1, 64, {{1, ""}}},
      {"\n\n", 1, 64, {{0, ""}, {0, ""}, {1, ""}}},
      {"abc\tx\n", 1, 64, {{0, "abc     x"}}},                 // tab at 3 -> 8
      {"\tx", 1, 64, {{0, "        x"}}},
      {"abcdefgh\tx", 1, 64, {{0, "abcdefgh        x"}}},      // tab at 8 -> 16
      {"abc\tx", 1, 9, {{2, "abc"}, {2, ""}}},                // column 8 reaches size - 1
      {"abc\tx", 1, 10, {{0, "abc     x"}}},
      {"0123456789\nab", 1, 6, {{2, "01234"}, {0, "56789"}, {0, "ab"}, {1, ""}}},
      {"0123456789x\n", 1, 6, {{2, "01234"}, {2, "56789"}, {0, "x"}, {1, ""}}},
      {"01234\n", 1, 6, {{0, "01234"}, {1, ""}}},             // fits exactly
      {"a\rb\x01\n", 1, 64, {{0, "ab"}}},                     // controls dropped
      {"a\rb\n", 0, 64, {{0, "a\rb"}}},                       // no filter
      {"a b  c\n", 2, 64, {{0, "abc"}}},                      // blanks dropped
      {"a\tb\n", 2, 64, {{0, "ab"}}},                         // so are tabs
      {"a\xe4\x7f~b\r\n", 4 | 1, 64, {{0, "a~b"}}},           // above '~' dropped
      {"a\xe4\r\n", 1, 64, {{0, "a\xe4"}}},
      {"\r", 1, 64, {{0, ""}, {1, ""}}},                      // a character was read
  };
  int k = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("case ") + std::to_string(k));
    std::string p = t.File("l" + std::to_string(k++));
    Put(p, c.text);
    // A buffer of three bytes forces refills inside even these short texts.
    SysFileReader* r = SysFileReaderOpen(Open(p), 3);
    r->filter = c.filter;
    for (const auto& [rc, line] : c.want) {
      // The '#' filling shows that GetLine writes the terminator itself, also when it returns 1
      // and the line is empty.
      std::vector<char> buf(c.size, '#');
      EXPECT_EQ(rc, SysFileReaderGetLine(r, buf.data(), buf.size()));
      EXPECT_EQ(line, buf.data());
    }
    SysFileReaderClose(r, 1);
  }
}

TEST(FileReader, FileCutWhileReadingEndsWithAnError) {
  TestTempDir t;
  Put(t.File("f"), std::string(1000, 'x'));
  tSysHandle h = Open(t.File("f"));
  SysFileReader* r = SysFileReaderOpen(h, 100);
  char buf[200];
  EXPECT_EQ(200u, SysFileReaderRead(r, buf, 200));
  // The reader has delivered 200 bytes, so the new end at 150 lies behind its position.
  ASSERT_EQ(0, truncate(t.File("f").c_str(), 150));
  EXPECT_EQ(0u, SysFileReaderRead(r, buf, 200));
  // A count of 0 alone would look like a normal end, where err stays 0. The error code is what
  // tells a caller that the file shrank.
  EXPECT_EQ(-kWinErrHandleEof, r->err);
  SysFileReaderClose(r, 1);
}

TEST(FileWriter, WritesLargeDataThroughSmallBuffers) {
  TestTempDir t;
  std::mt19937 rng(99);
  std::string data(50000, '\0');
  for (char& c : data) c = char(rng());
  // The last size is larger than the 50000 bytes of data, so there the whole content waits in the
  // buffer until close.
  for (uint32_t bufSize : {1u, 3u, 512u, 4096u, 65536u}) {
    SCOPED_TRACE(bufSize);
    std::string p = t.File("w" + std::to_string(bufSize));
    Put(p, std::string(80000, 'o'));   // an older, longer content
    SysFileWriter* w = SysFileWriterOpen(Open(p, kSysFileRead | kSysFileWrite), bufSize);
    ASSERT_NE(nullptr, w);
    for (size_t i = 0; i < data.size();) {
      // The random length can be 0. Such a write must also return 1, and the loop simply tries
      // again without moving on.
      size_t k = std::min<size_t>(data.size() - i, rng() % 3000);
      ASSERT_EQ(1, SysFileWriterWrite(w, data.data() + i, k));
      i += k;
    }
    EXPECT_EQ(0, SysFileWriterClose(w, 1));   // cut at the end of the new data
    EXPECT_EQ(data, Get(p));
  }
  // Without truncate the old tail stays.
  std::string p = t.File("keep");
  Put(p, "0123456789");
  // Two bytes do not fill the buffer of four, so they reach the file at close and replace just
  // "01".
  SysFileWriter* w = SysFileWriterOpen(Open(p, kSysFileRead | kSysFileWrite), 4);
  SysFileWriterWrite(w, "ab", 2);
  EXPECT_EQ(0, SysFileWriterClose(w, 0));
  EXPECT_EQ("ab23456789", Get(p));
}

TEST(FileWriter, AFullBufferIsWrittenAtOnce) {
  TestTempDir t;
  std::string p = t.File("f");
  tSysHandle h = Open(p, kSysFileRead | kSysFileWrite | kSysFileCreate);
  SysFileWriter* w = SysFileWriterOpen(h, 100);
  // The temporary string dies with this statement, so the writer has to copy the bytes before it
  // returns. At 99 of 100 bytes nothing may have gone to the file yet.
  ASSERT_EQ(1, SysFileWriterWrite(w, std::string(99, 'a').data(), 99));
  EXPECT_EQ(0u, SysFileSize64(h));
  ASSERT_EQ(1, SysFileWriterWrite(w, "b", 1));
  EXPECT_EQ(100u, SysFileSize64(h));           // exactly one buffer: out at once
  ASSERT_EQ(1, SysFileWriterWrite(w, std::string(100, 'c').data(), 100));
  EXPECT_EQ(200u, SysFileSize64(h));
  ASSERT_EQ(1, SysFileWriterWrite(w, "d", 1));
  EXPECT_EQ(200u, SysFileSize64(h));
  EXPECT_EQ(0, SysFileWriterClose(w, 1));
  EXPECT_EQ(std::string(99, 'a') + "b" + std::string(100, 'c') + "d", Get(p));
}

// /dev/full: every write fails with "no space left", as on a full disk.
TEST(FileWriter, FullDeviceReportedAtClose) {
  struct Case { size_t bytes; int writeResult; };
  // Ten bytes stay in the buffer, so the write succeeds and the error first shows at close. 4096
  // bytes fill the buffer exactly and go out at once, so that write already fails.
  const Case kCases[] = {{10, 1}, {4096, 0}, {10000, 0}};   // buffer of 4096
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    tSysHandle h = kSysNullHandle;
    ASSERT_GE(SysFileOpen(&h, "/dev/full", kSysFileWrite), 0);
    SysFileWriter* w = SysFileWriterOpen(h, 4096);
    std::string data(c.bytes, 'z');
    EXPECT_EQ(c.writeResult, SysFileWriterWrite(w, data.data(), data.size()));
    if (c.writeResult == 0) {
      EXPECT_EQ(0, SysFileWriterWrite(w, "more", 4));   // the failure sticks
    }
    // Close reports the error even when an earlier write has returned 0, so a caller may check the
    // result of close alone.
    EXPECT_EQ(-kWinErrDiskFull, SysFileWriterClose(w, 1));
  }
}

// A file being rewritten on a file system that fills up on the way (the
// process's file-size limit stands in for the disk's end): close reports
// it, and the file is not cut short.
TEST(FileWriter, DiskFullWhileRewritingIsReportedAndNothingIsCut) {
  TestTempDir t;
  std::string p = t.File("config");
  std::string old(64000, 'o');
  Put(p, old);
  // The size limit and the signal setting hold for the whole process, so they are made in a child
  // to leave the other tests alone. Its result names the step that failed, and 0 is success.
  int rc = TestRunInChild([&]() -> int {
    // By default this signal ends the process when the limit is passed. Ignored, it lets the write
    // return an error instead.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {20000, 20000};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    tSysHandle h = kSysNullHandle;
    if (SysFileOpen(&h, p.c_str(), kSysFileRead | kSysFileWrite) != 0) return 11;
    // Two full buffers take 16384 bytes. The third would end at 24576, so it crosses the limit
    // after 3616 bytes, well before the 30000 bytes of the loop are used up.
    SysFileWriter* w = SysFileWriterOpen(h, 8192);
    std::string line(100, 'n');
    int ok = 1;
    for (int i = 0; i < 300 && ok; ++i) ok = SysFileWriterWrite(w, line.data(), line.size());
    if (ok) return 12;                                // the write must fail on the way
    return SysFileWriterClose(w, 1) == -kWinErrDiskFull ? 0 : 13;
  });
  EXPECT_EQ(0, rc);
  std::string now = Get(p);
  // The caller asked for truncation, but after a failed write close must leave the length alone,
  // or the old data behind byte 20000 would be lost.
  EXPECT_EQ(old.size(), now.size());                  // not truncated
  EXPECT_EQ(std::string(20000, 'n'), now.substr(0, 20000));
  EXPECT_EQ(old.substr(20000), now.substr(20000));
}

TEST(FileWriter, FailureAtTheLastFlushOnly) {
  TestTempDir t;
  std::string p = t.File("f");
  Put(p, std::string(5000, 'o'));
  int rc = TestRunInChild([&]() -> int {
    signal(SIGXFSZ, SIG_IGN);
    // The limit is below the 1500 bytes written later, and those are below the buffer size. The
    // write therefore succeeds, and close is the first call that can fail.
    struct rlimit lim = {1000, 1000};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    tSysHandle h = kSysNullHandle;
    if (SysFileOpen(&h, p.c_str(), kSysFileRead | kSysFileWrite) != 0) return 11;
    SysFileWriter* w = SysFileWriterOpen(h, 4096);
    std::string data(1500, 'n');                      // stays in the buffer
    if (SysFileWriterWrite(w, data.data(), data.size()) != 1) return 12;
    return SysFileWriterClose(w, 1) == -kWinErrDiskFull ? 0 : 13;
  });
  EXPECT_EQ(0, rc);
  EXPECT_EQ(5000u, Get(p).size());
}

TEST(FileWriter, FlushWritesTheBufferAndKeepsTheWriterOpen) {
  TestTempDir t;
  std::string p = t.File("f");
  tSysHandle h = Open(p, kSysFileRead | kSysFileWrite | kSysFileCreate);
  SysFileWriter* w = SysFileWriterOpen(h, 4096);
  ASSERT_EQ(1, SysFileWriterWrite(w, "first ", 6));
  EXPECT_EQ("", Get(p));                              // still buffered
  // Flush returns 0 for success, while Write returns 1.
  EXPECT_EQ(0, SysFileWriterFlush(w));
  EXPECT_EQ("first ", Get(p));
  EXPECT_EQ(0, SysFileWriterFlush(w));                // nothing buffered: only the sync
  ASSERT_EQ(1, SysFileWriterWrite(w, "second", 6));
  EXPECT_EQ(0, SysFileWriterClose(w, 1));
  EXPECT_EQ("first second", Get(p));
}

TEST(FileWriter, FlushReportsAFailedWriteAndCloseReportsItAgain) {
  TestTempDir t;
  std::string p = t.File("f");
  int rc = TestRunInChild([&]() -> int {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {1000, 1000};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    tSysHandle h = kSysNullHandle;
    // With the create flag any result from 0 up counts as success, unlike the tests above that
    // open an existing file and demand exactly 0.
    if (SysFileOpen(&h, p.c_str(), kSysFileRead | kSysFileWrite | kSysFileCreate) < 0) return 11;
    SysFileWriter* w = SysFileWriterOpen(h, 4096);
    std::string data(1500, 'n');                      // stays in the buffer until the flush
    if (SysFileWriterWrite(w, data.data(), data.size()) != 1) return 12;
    // The flush meets the limit at byte 1000. The error then has to stay in the writer, so that
    // the next write is refused and close returns the same code.
    if (SysFileWriterFlush(w) != -kWinErrDiskFull) return 13;
    if (SysFileWriterWrite(w, "x", 1) != 0) return 14;   // the failure sticks
    return SysFileWriterClose(w, 1) == -kWinErrDiskFull ? 0 : 15;
  });
  EXPECT_EQ(0, rc);
}

}  // namespace
