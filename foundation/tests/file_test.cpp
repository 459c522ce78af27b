// File access on real files: the open flag table, share modes between
// handles and between processes, byte-range locks, delete-on-close, temp
// files, cutting writes and the Windows error numbers.
#include "foundation/file.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "foundation/sysinfo.h"
#include "foundation/syserr.h"
#include "platform/pf_clock.h"
#include "platform/pf_winerr.h"
#include "testing/child.h"
#include "testing/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Carries no deny bit, so handles opened with it alone can coexist; tests or in the deny bits
// where they want a refusal.
constexpr uint32_t kRW = kSysFileRead | kSysFileWrite;

void WriteFile(const std::string& path, const std::string& data) {
  // The stream is a temporary and closes at the end of the statement, so the data is in the file
  // before the next SysFile call. It goes around SysFileOpen and therefore leaves no share mode
  // behind.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string ReadFile(const std::string& path) {
  // Reads through a plain stream, which lets a test look at the contents even while a SysFile
  // handle denies reading. A missing file reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Closes the handle at the end of a scope.
struct Handle {
  // Starts as null so that a Handle whose open failed, or was never tried, can still be destroyed:
  // SysFileClose ignores the null handle.
  tSysHandle h = kSysNullHandle;
  ~Handle() { SysFileClose(h); }
  void Close() {
    SysFileClose(h);
    // Without the reset the destructor would close the same handle a second time. It also lets a
    // test use one Handle for several opens in a row.
    h = kSysNullHandle;
  }
};

enum class State { kMissing, kEmpty, kData };

// Each row builds its starting state in a fresh directory, opens the file once and then checks the
// return code, the handle and what is left on disk. A result of 1 needs the create bit and a size
// of 0 after the open, so kRW | kCreate gives 1 on an existing empty file but 0 on one holding
// "hello".
TEST(SysFileOpen, FlagStateTable) {
  struct Case {
    uint32_t flags;
    State state;
    int rc;
    int64_t size;   // afterwards; -1 = the file does not exist
  };
  const uint32_t kCreate = kSysFileCreate, kTrunc = kSysFileTruncate, kOnly = kSysFileCreateOnly;
  const Case kCases[] = {
      // open existing
      {kRW, State::kMissing, -kWinErrFileNotFound, -1},
      {kRW, State::kEmpty, 0, 0},
      {kRW, State::kData, 0, 5},
      // open, create if missing: 1 whenever the size is 0
      {kRW | kCreate, State::kMissing, 1, 0},
      {kRW | kCreate, State::kEmpty, 1, 0},
      {kRW | kCreate, State::kData, 0, 5},
      // create always (empty)
      {kRW | kCreate | kTrunc, State::kMissing, 1, 0},
      {kRW | kCreate | kTrunc, State::kEmpty, 1, 0},
      {kRW | kCreate | kTrunc, State::kData, 1, 0},
      // create new, fail if it exists (truncate does not matter)
      {kRW | kCreate | kOnly, State::kMissing, 1, 0},
      {kRW | kCreate | kOnly, State::kEmpty, -kWinErrFileExists, 0},
      {kRW | kCreate | kOnly, State::kData, -kWinErrFileExists, 5},
      {kRW | kCreate | kOnly | kTrunc, State::kData, -kWinErrFileExists, 5},
      // open existing and truncate: no create bit, so never 1
      {kRW | kTrunc, State::kMissing, -kWinErrFileNotFound, -1},
      {kRW | kTrunc, State::kEmpty, 0, 0},
      {kRW | kTrunc, State::kData, 0, 0},
      // create-only without create is a plain open
      {kRW | kOnly, State::kMissing, -kWinErrFileNotFound, -1},
      {kRW | kOnly, State::kData, 0, 5},
      // bits the open ignores or only passes on as hints change nothing
      {kSysFileRead | kSysFileSequential | kSysFileNameAnsi | kSysFileTimeUtc, State::kData, 0, 5},
      {kRW | kCreate | kSysFileWriteThrough | kSysFileRandom | 0x00300000, State::kData, 0, 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << c.flags << std::dec
                                    << " state " << int(c.state));
    TestTempDir dir;
    const std::string path = dir.File("f.dat");
    if (c.state == State::kEmpty) WriteFile(path, "");
    if (c.state == State::kData) WriteFile(path, "hello");
    Handle f;
    EXPECT_EQ(c.rc, SysFileOpen(&f.h, path.c_str(), c.flags));
    // Both 0 and 1 are successes, so the handle must be set for either of them and null for every
    // negative result.
    EXPECT_EQ(c.rc >= 0, f.h != kSysNullHandle);
    f.Close();
    // Looked at after the close, so the row describes what stays on disk. The negative size is
    // sorted out first because the cast to uint64_t below would turn -1 into a huge number.
    if (c.size < 0) {
      EXPECT_FALSE(fs::exists(path));
    } else {
      ASSERT_TRUE(fs::exists(path));
      EXPECT_EQ(uint64_t(c.size), fs::file_size(path));
    }
  }
}

TEST(SysFileOpen, SeekEndPositionsBeforeTheSizeTest) {
  TestTempDir dir;
  const std::string path = dir.File("log.txt");
  WriteFile(path, "12345");
  Handle f;
  // The result is 0 despite the create bit because the file already holds 5 bytes. The position
  // starts at 5, so "abc" lands behind "12345" instead of over it.
  EXPECT_EQ(0, SysFileOpen(&f.h, path.c_str(), kRW | kSysFileCreate | kSysFileSeekEnd));
  EXPECT_EQ(5u, SysFileTell(f.h));
  EXPECT_EQ(3, SysFileWrite(f.h, "abc", 3));
  f.Close();
  EXPECT_EQ("12345abc", ReadFile(path));
}

TEST(SysFileOpen, ErrorsAreMinusWindowsErrors) {
  TestTempDir dir;
  WriteFile(dir.File("plain"), "x");
  fs::create_directory(dir.File("sub"));
  struct Case { std::string name; uint32_t flags; int rc; };
  // A missing last part of the name is "file not found"; a missing directory before it is "path
  // not found", also when a regular file stands where a directory should be. The create bit makes
  // the file only, never its directories.
  const Case kCases[] = {
      {dir.File("missing"), kRW, -kWinErrFileNotFound},
      {dir.File("nodir/file"), kRW, -kWinErrPathNotFound},
      {dir.File("nodir/file"), kRW | kSysFileCreate, -kWinErrPathNotFound},
      {dir.File("no/such/dirs/file"), kSysFileRead, -kWinErrPathNotFound},
      {dir.File("plain"), kRW | kSysFileCreate | kSysFileCreateOnly, -kWinErrFileExists},
      {dir.File("plain/below"), kRW | kSysFileCreate, -kWinErrPathNotFound},
      {dir.File("sub"), kSysFileRead, -kWinErrAccessDenied},   // a directory
      {"", kSysFileRead, -kWinErrPathNotFound},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starts as a non-null dummy so the check below can tell that a failed open really stores null
    // and does not just leave the variable alone.
    tSysHandle h = reinterpret_cast<tSysHandle>(1);
    EXPECT_EQ(c.rc, SysFileOpen(&h, c.name.c_str(), c.flags));
    EXPECT_EQ(kSysNullHandle, h);
  }
}

TEST(SysFileOpen, NamesUpTo255CharactersAndBackslashes) {
  TestTempDir dir;
  std::string name = dir.path() + "/";
  // Pads the full path, not the last part, to the limit: a prefix of 20 characters gets 235 times
  // 'n'. The temp directory's path must be shorter than the limit, because the subtraction is
  // unsigned.
  name += std::string(kSysFileNameMax - name.size(), 'n');
  ASSERT_EQ(kSysFileNameMax, name.size());
  Handle f;
  EXPECT_EQ(1, SysFileOpen(&f.h, name.c_str(), kRW | kSysFileCreate));
  f.Close();
  EXPECT_TRUE(fs::exists(name));
  // One character more is refused as too long rather than cut, since a cut name would reach the
  // file made just above. Delete keeps to the same limit.
  EXPECT_EQ(-kWinErrFilenameExcedRange, SysFileOpen(&f.h, (name + "x").c_str(), kRW | kSysFileCreate));
  EXPECT_EQ(kSysNullHandle, f.h);
  EXPECT_EQ(-kWinErrFilenameExcedRange, SysFileDelete((name + "x").c_str(), 0));

  // Names built the Windows way reach the same file.
  fs::create_directory(dir.File("sub"));
  const std::string back = dir.path() + "\\sub\\b.txt";
  EXPECT_EQ(1, SysFileOpen(&f.h, back.c_str(), kRW | kSysFileCreate));
  f.Close();
  EXPECT_TRUE(fs::exists(dir.File("sub/b.txt")));
}

// Windows' rule: a second open succeeds only if its access is allowed by the
// first handle's sharing and the first handle's access by its sharing.
struct Open { uint32_t access; uint32_t deny; };

// The test is symmetric: each side's access is held against the other side's denials. With a
// reader denying write first and a kRW open without denials second, the second one writes and the
// first denies it, so the pair is refused; swapping the two changes nothing.
bool WindowsAllows(Open first, Open second) {
  auto reads = [](Open o) { return (o.access & kSysFileRead) != 0; };
  auto writes = [](Open o) { return (o.access & kSysFileWrite) != 0; };
  auto deniesRead = [](Open o) { return (o.deny & kSysFileDenyRead) != 0; };
  auto deniesWrite = [](Open o) { return (o.deny & kSysFileDenyWrite) != 0; };
  return !(reads(second) && deniesRead(first)) && !(writes(second) && deniesWrite(first)) &&
         !(reads(first) && deniesRead(second)) && !(writes(first) && deniesWrite(second));
}

// Three kinds of access times four sets of denials give 12 opens, so the tests that pair them run
// 144 combinations.
std::vector<Open> AllOpens() {
  std::vector<Open> v;
  for (uint32_t access : {kSysFileRead, kSysFileWrite, kRW})
    for (uint32_t deny : {0u, kSysFileDenyRead, kSysFileDenyWrite, kSysFileDenyRead | kSysFileDenyWrite})
      v.push_back({access, deny});
  return v;
}

// Builds the trace label: kRW with deny write becomes "RW/denyW", and a reader that denies nothing
// becomes "R/deny-".
std::string Describe(Open o) {
  std::string s = (o.access & kSysFileRead) ? "R" : "";
  if (o.access & kSysFileWrite) s += "W";
  s += "/deny";
  if (o.deny & kSysFileDenyRead) s += "R";
  if (o.deny & kSysFileDenyWrite) s += "W";
  if (!o.deny) s += "-";
  return s;
}

TEST(SysFileShare, KnownPairs) {
  const uint32_t kDR = kSysFileDenyRead, kDW = kSysFileDenyWrite;
  struct Case { Open first, second; int rc; };
  const Case kCases[] = {
      {{kSysFileRead, 0}, {kSysFileRead, 0}, 0},
      {{kRW, 0}, {kRW, 0}, 0},
      {{kRW, kDR | kDW}, {kSysFileRead, 0}, -kWinErrSharingViolation},   // held without sharing
      {{kSysFileRead, kDW}, {kSysFileRead, kDW}, 0},                     // two readers keeping writers off
      {{kSysFileRead, kDW}, {kRW, 0}, -kWinErrSharingViolation},
      {{kRW, 0}, {kSysFileRead, kDW}, -kWinErrSharingViolation},         // existing writer vs deny write
      {{kSysFileWrite, kDR}, {kSysFileWrite, kDR}, 0},
      {{kSysFileWrite, kDR}, {kSysFileRead, 0}, -kWinErrSharingViolation},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Describe(c.first) + " then " + Describe(c.second));
    // Holds the hand-written results against WindowsAllows. The tests over every pair take their
    // expected values from that function, so an error in it should show up here first.
    ASSERT_EQ(c.rc == 0, WindowsAllows(c.first, c.second));   // the table follows the rule
    TestTempDir dir;
    const std::string path = dir.File("shared");
    Handle a, b;
    // The directory is new for each row, so the first open creates the file and returns 1. The
    // second open has no create bit and returns 0 on success, although the file is empty.
    ASSERT_EQ(1, SysFileOpen(&a.h, path.c_str(), c.first.access | c.first.deny | kSysFileCreate));
    EXPECT_EQ(c.rc, SysFileOpen(&b.h, path.c_str(), c.second.access | c.second.deny));
  }
}

TEST(SysFileShare, EveryPairBetweenTwoHandlesOfOneProcess) {
  TestTempDir dir;
  const std::string path = dir.File("shared");
  WriteFile(path, "data");
  for (Open first : AllOpens()) {
    for (Open second : AllOpens()) {
      SCOPED_TRACE(Describe(first) + " then " + Describe(second));
      Handle a, b;
      ASSERT_EQ(0, SysFileOpen(&a.h, path.c_str(), first.access | first.deny));
      const int want = WindowsAllows(first, second) ? 0 : -kWinErrSharingViolation;
      EXPECT_EQ(want, SysFileOpen(&b.h, path.c_str(), second.access | second.deny));
      // Both handles must be gone before the next pair. A share still held would make the ASSERT
      // on the next first open fail for a reason that has nothing to do with that pair.
      a.Close();
      b.Close();
    }
  }
  // Every refusal released what it had taken: a handle denying everything
  // opens once all are closed.
  Handle only;
  EXPECT_EQ(0, SysFileOpen(&only.h, path.c_str(), kRW | kSysFileDenyRead | kSysFileDenyWrite));
}

TEST(SysFileShare, EveryPairBetweenTwoProcesses) {
  TestTempDir dir;
  const std::string path = dir.File("shared");
  WriteFile(path, "data");
  for (Open first : AllOpens()) {
    // One child holds the first open while the parent tries all 12 second opens against it. If its
    // own open fails the child ends with 1 before reporting ready, and the ASSERT on WaitReady
    // stops the test.
    TestChild child = TestStartChild([&] {
      tSysHandle h;
      if (SysFileOpen(&h, path.c_str(), first.access | first.deny) != 0) return 1;
      TestChildReady();
      TestChildWaitGo();
      SysFileClose(h);
      return 0;
    });
    ASSERT_TRUE(child.WaitReady());
    for (Open second : AllOpens()) {
      SCOPED_TRACE("child " + Describe(first) + ", parent " + Describe(second));
      // Scoped to one pass, so each attempt meets the child's share only and not one left by the
      // parent's previous attempt.
      Handle b;
      const int want = WindowsAllows(first, second) ? 0 : -kWinErrSharingViolation;
      EXPECT_EQ(want, SysFileOpen(&b.h, path.c_str(), second.access | second.deny));
    }
    child.Go();
    EXPECT_EQ(0, child.Wait());
  }
}

// Six children are started and held back, then released together to open the same file with
// everything denied. Their exit codes tell the outcome: 0 for the winner, 1 for a sharing refusal,
// 2 for another error and 3 if the start signal never came.
TEST(SysFileShare, RacingExclusiveOpensAdmitExactlyOne) {
  TestTempDir dir;
  const std::string path = dir.File("race");
  WriteFile(path, "x");
  constexpr int kChildren = 6;
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(round);
    std::vector<TestChild> kids;
    for (int i = 0; i < kChildren; ++i) {
      kids.push_back(TestStartChild([&] {
        if (!TestChildWaitGo()) return 3;
        tSysHandle h;
        int rc = SysFileOpen(&h, path.c_str(), kRW | kSysFileDenyRead | kSysFileDenyWrite);
        if (rc == -kWinErrSharingViolation) return 1;
        if (rc != 0) return 2;
        // Holding on matters: if the winner closed at once, a slower child could open the file
        // after it and the round would count two winners without any fault in the share check.
        TestChildReady();   // the winner holds the file until told
        TestChildWaitGo();
        SysFileClose(h);
        return 0;
      }));
    }
    for (TestChild& k : kids) k.Go();
    // Every child has tried once each is ready (won, still holding) or
    // ended (WaitReady false); only then are the winners let go.
    std::vector<TestChild*> won;
    for (TestChild& k : kids)
      if (k.WaitReady()) won.push_back(&k);
    const int winners = int(won.size());
    EXPECT_EQ(1, winners);
    // Only winners wait for a second signal; the refused children have already ended.
    for (TestChild* k : won) k->Go();
    int codes[4] = {};
    for (TestChild& k : kids) {
      int rc = k.Wait();
      // An exit code outside 0 to 3 is not counted. The two checks below then miss a child, since
      // the expected counts are 1 winner and 5 refusals, which add up to all six.
      if (rc >= 0 && rc < 4) ++codes[rc];
    }
    EXPECT_EQ(winners, codes[0]);
    EXPECT_EQ(kChildren - winners, codes[1]);
  }
}

// The share check has to come before the cut. An open that truncated first and was refused
// afterwards would return the right error but leave an empty file, which is why the contents are
// compared after every refusal.
TEST(SysFileShare, RefusedTruncatingOpenLeavesTheFile) {
  TestTempDir dir;
  const std::string path = dir.File("area.trs");
  WriteFile(path, "keep me");
  TestChild child = TestStartChild([&] {
    tSysHandle h;
    if (SysFileOpen(&h, path.c_str(), kRW | kSysFileDenyRead | kSysFileDenyWrite) != 0) return 1;
    TestChildReady();
    TestChildWaitGo();
    SysFileClose(h);
    return 0;
  });
  ASSERT_TRUE(child.WaitReady());
  // Covers truncation with and without the create bit, and a handle that only writes.
  for (uint32_t flags : {kRW | kSysFileCreate | kSysFileTruncate, kRW | kSysFileTruncate,
                         kSysFileWrite | kSysFileCreate | kSysFileTruncate}) {
    SCOPED_TRACE(flags);
    Handle f;
    EXPECT_EQ(-kWinErrSharingViolation, SysFileOpen(&f.h, path.c_str(), flags));
    EXPECT_EQ("keep me", ReadFile(path));
  }
  child.Go();
  EXPECT_EQ(0, child.Wait());
  // A crash or an exit releases the share: the open now succeeds and cuts.
  Handle f;
  // Returns 1, not 0: the create bit is set and the file has size 0 once it is cut.
  EXPECT_EQ(1, SysFileOpen(&f.h, path.c_str(), kRW | kSysFileCreate | kSysFileTruncate));
}

TEST(SysFileShare, HoldsOnFilesTheKernelOpensReadOnly) {
  // A running program cannot be opened for writing, not even by root, so
  // its handles take the read-only path.
  const std::string exe = fs::read_symlink("/proc/self/exe");
  Handle a, b, c;
  // The kernel's refusal to write to a running program comes back as a sharing violation, even
  // though no SysFile handle is open on it yet.
  EXPECT_EQ(-kWinErrSharingViolation, SysFileOpen(&a.h, exe.c_str(), kRW));
  ASSERT_EQ(0, SysFileOpen(&a.h, exe.c_str(), kSysFileRead | kSysFileDenyWrite));
  EXPECT_EQ(0, SysFileOpen(&b.h, exe.c_str(), kSysFileRead | kSysFileDenyWrite));
  // Both open handles read, so a newcomer that denies reading is refused by the access they
  // already hold.
  EXPECT_EQ(-kWinErrSharingViolation, SysFileOpen(&c.h, exe.c_str(), kSysFileRead | kSysFileDenyRead));
  char head[4] = {};
  EXPECT_EQ(4, SysFileRead(a.h, head, 4));
  // The literal is split because E is a hex digit: in one piece the escape would run on and take
  // it in.
  EXPECT_EQ("\x7f" "ELF", std::string(head, 4));
  b.Close();
  a.Close();
  // Succeeds only after both readers are closed, which shows that a close gives its share back on
  // this path too. The child below then checks that the new denial reaches another process.
  EXPECT_EQ(0, SysFileOpen(&c.h, exe.c_str(), kSysFileRead | kSysFileDenyRead));
  TestChild child = TestStartChild([&] {
    tSysHandle h;
    return SysFileOpen(&h, exe.c_str(), kSysFileRead) == -kWinErrSharingViolation ? 0 : 1;
  });
  EXPECT_EQ(0, child.Wait());
}

TEST(SysFileShare, DeleteAndMoveRefuseOpenFiles) {
  TestTempDir dir;
  const std::string path = dir.File("open.dat"), other = dir.File("other.dat");
  WriteFile(path, "x");
  Handle f;
  // Opened without any deny bit, so even the most permissive handle keeps the file from being
  // deleted or renamed. After the close the same two calls go through.
  ASSERT_EQ(0, SysFileOpen(&f.h, path.c_str(), kSysFileRead));
  EXPECT_EQ(-kWinErrSharingViolation, SysFileDelete(path.c_str(), 0));
  EXPECT_EQ(-kWinErrSharingViolation, SysFileMove(path.c_str(), other.c_str(), 0));
  EXPECT_TRUE(fs::exists(path));
  f.Close();
  EXPECT_EQ(0, SysFileMove(path.c_str(), other.c_str(), 0));
  EXPECT_EQ(0, SysFileDelete(other.c_str(), 0));
  EXPECT_FALSE(fs::exists(other));
}

TEST(SysFileNames, DeleteAndMoveErrors) {
  TestTempDir dir;
  WriteFile(dir.File("a"), "a");
  WriteFile(dir.File("b"), "b");
  const std::string a = dir.File("a"), b = dir.File("b"), missing = dir.File("missing"),
                    noDir = dir.File("nodir/x");
  EXPECT_EQ(-kWinErrFileNotFound, SysFileDelete(missing.c_str(), 0));
  EXPECT_EQ(-kWinErrPathNotFound, SysFileDelete(noDir.c_str(), 0));
  EXPECT_EQ(-kWinErrFileNotFound, SysFileMove(missing.c_str(), dir.File("c").c_str(), 0));
  EXPECT_EQ(-kWinErrPathNotFound, SysFileMove(noDir.c_str(), dir.File("c").c_str(), 0));
  // The source exists here, so the error comes from the target's missing directory. It is the same
  // code as for a missing directory on the source side.
  EXPECT_EQ(-kWinErrPathNotFound, SysFileMove(a.c_str(), noDir.c_str(), 0));
  EXPECT_EQ(-kWinErrAlreadyExists, SysFileMove(a.c_str(), b.c_str(), 0));   // never replaces
  EXPECT_EQ("b", ReadFile(b));
  EXPECT_EQ(-kWinErrAccessDenied, SysFileDelete(dir.path().c_str(), 0));   // a directory
}

TEST(SysFileNames, ReplaceTakesTheNamesAsTheOtherCallsDo) {
  TestTempDir dir;
  WriteFile(dir.File("new"), "new");
  WriteFile(dir.File("cfg"), "old");
  // Backslashes separate like slashes.
  std::string from = dir.path() + "\\new", to = dir.path() + "\\cfg";
  Handle f;
  ASSERT_EQ(0, SysFileOpen(&f.h, dir.File("cfg").c_str(), kSysFileRead));
  // The target is held open by a reader that denies nothing, and that is enough to refuse the
  // replacement. The source stays in place, so the same call can succeed after the close.
  EXPECT_EQ(-kWinErrSharingViolation, SysFileReplace(from.c_str(), to.c_str(), 0));
  f.Close();
  EXPECT_EQ(0, SysFileReplace(from.c_str(), to.c_str(), 0));
  EXPECT_EQ("new", ReadFile(dir.File("cfg")));
  EXPECT_FALSE(fs::exists(dir.File("new")));
  // Takes the name of a file, not of the directory itself, and accepts backslashes as well.
  EXPECT_EQ(0, SysFileSyncDir(to.c_str(), 0));
  // The first replacement used up the source, so a repeat finds nothing to move.
  EXPECT_EQ(-kWinErrFileNotFound, SysFileReplace(from.c_str(), to.c_str(), 0));
  const std::string tooLong(300, 'n');
  EXPECT_EQ(-kWinErrFilenameExcedRange, SysFileReplace(tooLong.c_str(), to.c_str(), 0));
  EXPECT_EQ(-kWinErrFilenameExcedRange, SysFileSyncDir(tooLong.c_str(), 0));
}

TEST(SysFileOpen, OwnerOnlyMakesAPrivateFile) {
  TestTempDir dir;
  Handle f;
  ASSERT_EQ(1, SysFileOpen(&f.h, dir.File("secret").c_str(),
                           kRW | kSysFileCreate | kSysFileOwnerOnly));
  f.Close();
  // Compared for equality, so a single group or other bit, or an execute bit, fails the test.
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
            fs::status(dir.File("secret")).permissions());
}

TEST(SysFileLock, ConflictsBetweenHandlesOfOneProcess) {
  TestTempDir dir;
  const std::string path = dir.File("locks");
  Handle a, b;
  ASSERT_EQ(1, SysFileOpen(&a.h, path.c_str(), kRW | kSysFileCreate));
  ASSERT_EQ(0, SysFileOpen(&b.h, path.c_str(), kRW));
  // Arguments are offset, length and mode: 2 tries once, 1 waits and 0 unlocks. This call takes
  // bytes 10 to 14.
  EXPECT_EQ(0, SysFileLock(a.h, 10, 5, 2));
  struct Case { uint32_t off, len; int rc; };
  const Case kCases[] = {
      {10, 5, -1}, {14, 1, -1}, {0, 11, -1}, {5, 5, 0}, {15, 100, 0},
  };
  // The rows probe both edges of the held range. 0+11 ends on byte 10 and 14+1 sits on the last
  // held byte, so both are refused; 5+5 ends on byte 9 and 15+100 starts right behind, so both are
  // granted.
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.off << "+" << c.len);
    EXPECT_EQ(c.rc, SysFileLock(b.h, c.off, c.len, 2));
    if (c.rc == 0) {
      // Given back at once so that the later rows and locks meet only the range held by the first
      // handle.
      EXPECT_EQ(0, SysFileLock(b.h, c.off, c.len, 0));
    }
  }
  EXPECT_EQ(0, SysFileLock(a.h, 10, 5, 0));
  EXPECT_EQ(0, SysFileLock(b.h, 10, 5, 1));   // free now: granted at once
  EXPECT_EQ(-1, SysFileLock(kSysNullHandle, 0, 1, 1));   // a bad handle never waits
  // Range locks and share modes use separate bytes: a lock on the highest
  // 32-bit range does not disturb opens.
  EXPECT_EQ(0, SysFileLock(a.h, 0xFFFFFFFFu, 0xFFFFFFFFu, 2));
  Handle c;
  EXPECT_EQ(0, SysFileOpen(&c.h, path.c_str(), kRW));
}

TEST(SysFileLock, ModeOneWaitsForTheOtherProcessToUnlock) {
  TestTempDir dir;
  const std::string path = dir.File("errfile");
  WriteFile(path, std::string(200, '.'));
  TestChild child = TestStartChild([&] {
    tSysHandle h;
    if (SysFileOpen(&h, path.c_str(), kRW) != 0) return 1;
    // Locks byte 0 only. The mark goes to byte 100, outside the lock, so the order of the steps is
    // what the test relies on and not the lock covering the data.
    if (SysFileLock(h, 0, 1, 2) != 0) return 2;
    TestChildReady();
    if (!TestChildWaitGo()) return 3;
    // Give the parent time to be refused a few times; the result does not
    // depend on it, only the order checked below does.
    PfSleepMs(600);
    if (SysFileWriteAt(h, "U", 1, 100) != 1) return 4;   // before the unlock
    if (SysFileLock(h, 0, 1, 0) != 0) return 5;
    TestChildWaitGo();   // keep the handle until the parent is done
    SysFileClose(h);
    return 0;
  });
  ASSERT_TRUE(child.WaitReady());
  Handle f;
  ASSERT_EQ(0, SysFileOpen(&f.h, path.c_str(), kRW));
  EXPECT_EQ(-1, SysFileLock(f.h, 0, 1, 2));   // held by the child
  child.Go();
  // The child writes its mark and then unlocks. A lock granted too early would let the parent read
  // the '.' that the file was filled with instead of 'U'.
  EXPECT_EQ(0, SysFileLock(f.h, 0, 1, 1));    // returns only after the unlock
  char mark = 0;
  EXPECT_EQ(1, SysFileReadAt(f.h, &mark, 1, 100));
  EXPECT_EQ('U', mark);
  child.Go();
  EXPECT_EQ(0, child.Wait());
}

TEST(SysFileIo, PositionsTransfersAndSizes) {
  TestTempDir dir;
  const std::string path = dir.File("io");
  Handle f;
  ASSERT_EQ(1, SysFileOpen(&f.h, path.c_str(), kRW | kSysFileCreate));
  EXPECT_EQ(10, SysFileWrite(f.h, "0123456789", 10));
  EXPECT_EQ(10u, SysFileTell(f.h));
  EXPECT_EQ(3u, SysFileSeek(f.h, 3));
  char buf[16] = {};
  EXPECT_EQ(4, SysFileRead(f.h, buf, 4));
  EXPECT_EQ("3456", std::string(buf, 4));
  EXPECT_EQ(7u, SysFileTell(f.h));
  // The position is 7 of 10, so 3 bytes come back for a request of 16. The next read starts at the
  // end and returns 0.
  EXPECT_EQ(3, SysFileRead(f.h, buf, 16));   // short at the end
  EXPECT_EQ(0, SysFileRead(f.h, buf, 16));   // end of file is not an error
  // An offset write moves the position as well: 1 + 2 leaves it at 3, not at the 10 where the last
  // read ended.
  EXPECT_EQ(2, SysFileWriteAt(f.h, "ab", 2, 1));
  EXPECT_EQ(3u, SysFileTell(f.h));           // behind the bytes written
  EXPECT_EQ(2, SysFileReadAt(f.h, buf, 2, 8));
  EXPECT_EQ("89", std::string(buf, 2));
  EXPECT_EQ(0, SysFileReadAt(f.h, buf, 2, 50));
  EXPECT_EQ(10u, SysFileSize(f.h));
  EXPECT_EQ(0, SysFileFlush(f.h));

  // Beyond 4 GB: the 64-bit calls carry the high word, the plain ones cut it.
  const uint64_t far = (uint64_t(1) << 32) + 100;
  EXPECT_EQ(3, SysFileWriteAt64(f.h, "end", 3, far));
  EXPECT_EQ(far + 3, SysFileSize64(f.h));
  // far + 3 is 4294967399, which the 32-bit call cuts to 103. The value is not capped, unlike the
  // disk figures.
  EXPECT_EQ(uint32_t(far + 3), SysFileSize(f.h));
  EXPECT_EQ(far + 3, SysFileTell64(f.h));
  EXPECT_EQ(far, SysFileSeek64(f.h, far));
  EXPECT_EQ(3, SysFileRead(f.h, buf, 3));
  EXPECT_EQ("end", std::string(buf, 3));
  EXPECT_EQ(0, SysFileTruncate64(f.h, far));
  EXPECT_EQ(far, SysFileSize64(f.h));
  EXPECT_EQ(0, SysFileTruncate(f.h, 4));
  EXPECT_EQ(4u, SysFileSize(f.h));
  // The position was far beyond 4 GB before the cut, so truncating has to pull it back to the new
  // end.
  EXPECT_EQ(4u, SysFileTell(f.h));
  f.Close();
  // "ab" at offset 1 made "0ab3456789" of the digits, and the cut to 4 bytes leaves "0ab3".
  EXPECT_EQ("0ab3", ReadFile(path));
}

TEST(SysFileIo, WriteOfZeroBytesCuts) {
  TestTempDir dir;
  const std::string path = dir.File("cut");
  Handle f;
  ASSERT_EQ(1, SysFileOpen(&f.h, path.c_str(), kRW | kSysFileCreate));
  ASSERT_EQ(10, SysFileWrite(f.h, "0123456789", 10));
  SysFileSeek(f.h, 6);
  // A length of 0 sets the end of the file at the current position, 6, and the data pointer may be
  // null. Callers must therefore not pass a zero length expecting nothing to happen.
  EXPECT_EQ(0, SysFileWrite(f.h, nullptr, 0));
  EXPECT_EQ(6u, SysFileSize(f.h));
  // With an offset the cut happens there and the position follows it. The buffer is not null here,
  // but nothing from it is written.
  EXPECT_EQ(0, SysFileWriteAt(f.h, "ignored", 0, 2));
  EXPECT_EQ(2u, SysFileSize(f.h));
  EXPECT_EQ(2u, SysFileTell(f.h));
  EXPECT_EQ(0, SysFileWriteAt64(f.h, nullptr, 0, 8));   // a cut may also extend
  EXPECT_EQ(8u, SysFileSize(f.h));
  f.Close();
  // Two digits survived the cut at 2, and extending to 8 filled the remaining six bytes with
  // zeros.
  EXPECT_EQ(std::string("01") + std::string(6, '\0'), ReadFile(path));
}

// Two handles that both append: neither overwrites the other, whatever the
// position, and a write from another process lands behind them too.
TEST(SysFileIo, AppendHandlesWriteAtTheEnd) {
  TestTempDir dir;
  const std::string path = dir.File("log");
  const uint32_t kAppend = kRW | kSysFileCreate | kSysFileAppend;
  Handle a, b;
  ASSERT_EQ(1, SysFileOpen(&a.h, path.c_str(), kAppend));
  ASSERT_EQ(1, SysFileOpen(&b.h, path.c_str(), kAppend));   // still empty
  EXPECT_EQ(4, SysFileWrite(a.h, "one\n", 4));
  // The first handle's write has made the file 4 bytes long. Writing at this handle's own position
  // 0 would destroy "one\n"; instead the data goes to 4 and the position ends at 8.
  EXPECT_EQ(4, SysFileWrite(b.h, "two\n", 4));   // b's position is still 0
  EXPECT_EQ(8u, SysFileTell(b.h));
  SysFileSeek(a.h, 1);
  // The seek to 1 has no effect on where the write lands: it starts at 8, and 8 + 6 leaves the
  // position at 14.
  EXPECT_EQ(6, SysFileWrite(a.h, "three\n", 6));
  EXPECT_EQ(14u, SysFileTell(a.h));
  EXPECT_EQ(0, TestRunInChild([&] {
    tSysHandle c = kSysNullHandle;
    if (SysFileOpen(&c, path.c_str(), kAppend) != 0) return 1;
    // Even an explicit offset of 0 is overridden on an append handle, so this line ends up last in
    // the file.
    int rc = SysFileWriteAt(c, "four\n", 5, 0);
    SysFileClose(c);
    return rc == 5 ? 0 : 2;
  }));
  char buf[32] = {};
  EXPECT_EQ(4, SysFileReadAt(a.h, buf, 4, 0));   // reads keep their offsets
  EXPECT_STREQ("one\n", buf);
  a.Close();
  b.Close();
  EXPECT_EQ("one\ntwo\nthree\nfour\n", ReadFile(path));
}

TEST(SysFileIo, AccessAndHandleErrors) {
  TestTempDir dir;
  const std::string path = dir.File("ro");
  WriteFile(path, "abc");
  Handle r, w;
  ASSERT_EQ(0, SysFileOpen(&r.h, path.c_str(), kSysFileRead));
  ASSERT_EQ(0, SysFileOpen(&w.h, path.c_str(), kSysFileWrite));
  char buf[4];
  struct Case { const char* what; int got; int want; };
  // The calls run while the table is being built, in the order of the rows; the loop afterwards
  // only compares the stored results. A new row that changes the file would thus affect the rows
  // after it.
  const Case kCases[] = {
      {"write on a read handle", SysFileWrite(r.h, "x", 1), -kWinErrAccessDenied},
      {"cut on a read handle", SysFileWrite(r.h, nullptr, 0), -kWinErrAccessDenied},
      {"truncate on a read handle", SysFileTruncate(r.h, 0), -kWinErrAccessDenied},
      {"read on a write handle", SysFileRead(w.h, buf, 1), -kWinErrAccessDenied},
      {"read on null", SysFileRead(kSysNullHandle, buf, 1), -kWinErrInvalidHandle},
      {"write on null", SysFileWriteAt(kSysNullHandle, "x", 1, 0), -kWinErrInvalidHandle},
      {"flush on null", SysFileFlush(kSysNullHandle), -kWinErrInvalidHandle},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.want, c.got);
  }
  // Unsigned results leave no room for a negative error, so failure is all bits set in the width
  // of the return type.
  EXPECT_EQ(0xFFFFFFFFu, SysFileSize(kSysNullHandle));
  EXPECT_EQ(UINT64_MAX, SysFileTell64(kSysNullHandle));
  EXPECT_EQ(0xFFFFFFFFu, SysFileSeek(kSysNullHandle, 1));
  r.Close();
  w.Close();
  // Shows that the refused write, cut and truncation left the contents alone.
  EXPECT_EQ("abc", ReadFile(path));
  SysFileClose(kSysNullHandle);   // ignored
}

TEST(SysFileOpen, DeleteOnCloseRemovesOnlyItsOwnFile) {
  TestTempDir dir;
  const std::string path = dir.File("work.tmp");
  Handle f;
  ASSERT_EQ(1, SysFileOpen(&f.h, path.c_str(), kRW | kSysFileCreate | kSysFileDeleteOnClose));
  EXPECT_EQ(4, SysFileWrite(f.h, "temp", 4));
  EXPECT_TRUE(fs::exists(path));
  f.Close();
  EXPECT_FALSE(fs::exists(path));

  // The name was given to another file meanwhile: that one stays.
  ASSERT_EQ(1, SysFileOpen(&f.h, path.c_str(), kRW | kSysFileCreate | kSysFileDeleteOnClose));
  // Renames behind the open handle through the standard library, since SysFileMove would refuse an
  // open file. The close must then compare the file itself and not just its name: deleting by name
  // would remove the new owner's file.
  fs::rename(path, dir.File("moved.tmp"));
  WriteFile(path, "new owner");
  f.Close();
  EXPECT_EQ("new owner", ReadFile(path));
  EXPECT_TRUE(fs::exists(dir.File("moved.tmp")));
}

TEST(SysFileNames, ConversionOnTheWayInAndOut) {
  const std::string max(kSysFileNameMax, 'a');
  struct Case { std::string name; uint32_t flags; int rc; std::string want; };
  const Case kCases[] = {
      {"plain/f\xE8r.txt", 0, 0, "plain/f\xE8r.txt"},
      // the program's ü becomes OEM 0x81; with the ANSI bit too it stays OEM
      {"plain/f\xE8r.txt", kSysFileNameProg, 0, "plain/f\x81r.txt"},
      {"plain/f\xE8r.txt", kSysFileNameProg | kSysFileNameAnsi, 0, "plain/f\x81r.txt"},
      {"plain/f\xE8r.txt", kSysFileNameAnsi, 0, "plain/f\xE8r.txt"},
      {"\xA3\xCC\x93\xBC\xD8\xEE", kSysFileNameProg, 0, "\x84\x94\x8E\x99\x9A\xE1"},
      {"dir\\sub\\x.ca2", 0, 0, "dir/sub/x.ca2"},
      {"", 0, 0, ""},
      {max, 0, 0, max},
      {max + "b", 0, -kWinErrFilenameExcedRange, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.name.size() << " flags " << std::hex << c.flags);
    // One byte more than the longest name, for the terminating zero.
    char out[kSysFileNameMax + 1];
    EXPECT_EQ(c.rc, SysFileNameIn(out, c.name.c_str(), c.flags));
    // Checked for failures too: a name of 256 characters has to leave an empty string, not a cut
    // name that could reach some other file.
    EXPECT_EQ(c.want, std::string(out));
  }

  char back[8];
  // Returns the number of characters stored, not the length of the whole name. With 8 bytes there
  // is room for 7 and the zero, so ".long" falls away.
  EXPECT_EQ(7u, SysFileNameOut(back, sizeof back, "f\x81r.txt.long", kSysFileNameProg));
  EXPECT_EQ("f\xE8r.txt", std::string(back));   // cut to size - 1, OEM -> program set
  EXPECT_EQ(3u, SysFileNameOut(back, 4, "abcdef", 0));
  EXPECT_EQ("abc", std::string(back));
  back[0] = 'x';
  EXPECT_EQ(0u, SysFileNameOut(back, 0, "abc", 0));
  EXPECT_EQ('x', back[0]);   // no room: nothing written
}

TEST(SysFileNames, ProgramSetNamesReachTheirOemFile) {
  TestTempDir dir;
  const std::string prog = dir.File("f\xE8r.txt"), oem = dir.File("f\x81r.txt");
  Handle f;
  // With the flag the name is converted before the file is created, so the file appears under the
  // converted bytes and not under the ones passed in. Open and delete must agree on the flag, or
  // they look for different files.
  ASSERT_EQ(1, SysFileOpen(&f.h, prog.c_str(), kRW | kSysFileCreate | kSysFileNameProg));
  f.Close();
  EXPECT_TRUE(fs::exists(oem));
  EXPECT_FALSE(fs::exists(prog));
  EXPECT_EQ(0, SysFileOpen(&f.h, oem.c_str(), kSysFileRead));
  f.Close();
  EXPECT_EQ(0, SysFileDelete(prog.c_str(), kSysFileNameProg));
  EXPECT_FALSE(fs::exists(oem));
}

// The path the system sees for a name.
std::string OnDisk(const char* name) {
  // Runs without flags, so the characters stay as they are and just the separators change. The
  // standard library does not split at backslashes on Linux, which is why names go through here
  // before fs::path sees them.
  char out[kSysFileNameMax + 1];
  EXPECT_EQ(0, SysFileNameIn(out, name, 0));
  return out;
}

// The hex number of a temp name "t52_%08x.tmp".
uint32_t TempNumber(const char* name) {
  const std::string file = fs::path(OnDisk(name)).filename().string();
  // 4 characters of prefix, 8 hex digits and 4 of suffix make 16, so the digits start at 4 and the
  // suffix at 12.
  EXPECT_EQ(16u, file.size()) << file;
  EXPECT_EQ("t52_", file.substr(0, 4));
  EXPECT_EQ(".tmp", file.substr(12));
  return uint32_t(std::strtoul(file.substr(4, 8).c_str(), nullptr, 16));
}

TEST(SysFileTempCreate, UniqueNamesGoneAfterClose) {
  TestTempDir dir;
  // A directory may be given without a separator at its end, with a slash or with a backslash.
  // Each form has to lead to the same directory, and the returned name has to begin with the text
  // exactly as given.
  for (std::string given : {dir.path(), dir.path() + "/", dir.path() + "\\"}) {
    SCOPED_TRACE(given);
    Handle a, b, c;
    char nameA[256], nameB[256], nameC[256];
    ASSERT_EQ(0, SysFileTempCreate(&a.h, given.c_str(), nameA, sizeof nameA, 0));
    ASSERT_EQ(0, SysFileTempCreate(&b.h, given.c_str(), nameB, sizeof nameB, 0));
    ASSERT_EQ(0, SysFileTempCreate(&c.h, given.c_str(), nameC, sizeof nameC, 0));
    EXPECT_EQ(0u, std::string(nameA).find(given));
    const uint32_t na = TempNumber(nameA), nb = TempNumber(nameB), nc = TempNumber(nameC);
    EXPECT_NE(na, nb);
    EXPECT_NE(nb, nc);
    // Within one second the next name is the next number.
    if (na >> 6 == nb >> 6) {
      // Numbers that agree above the low six bits belong together: 0x41 and 0x42 both shift to 1
      // and must be neighbours. A pair from different groups is not compared, because the second
      // may have changed between the calls.
      EXPECT_EQ(na + 1, nb);
    }
    if (nb >> 6 == nc >> 6) {
      EXPECT_EQ(nb + 1, nc);
    }
    // Open for reading and writing, denied to everyone else.
    EXPECT_EQ(4, SysFileWrite(a.h, "temp", 4));
    char buf[4];
    EXPECT_EQ(4, SysFileReadAt(a.h, buf, 4, 0));
    Handle other;
    // Asks for plain reading without denials, the mildest open there is, and is still refused.
    EXPECT_EQ(-kWinErrSharingViolation, SysFileOpen(&other.h, nameA, kSysFileRead));
    const std::string pathA = OnDisk(nameA), pathB = OnDisk(nameB), pathC = OnDisk(nameC);
    EXPECT_EQ(dir.path(), fs::path(pathA).parent_path().string());
    EXPECT_TRUE(fs::exists(pathA) && fs::exists(pathB) && fs::exists(pathC));
    a.Close();
    b.Close();
    c.Close();
    EXPECT_FALSE(fs::exists(pathA) || fs::exists(pathB) || fs::exists(pathC));
  }
  // Looks at the whole directory after all three rounds, so a leftover file under an unexpected
  // name is caught too.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(SysFileTempCreate, DirectoryFromIdentityValueThenSystem) {
  TestTempDir configured, system;
  const char* oldTmp = std::getenv("TMPDIR");
  // Copied because the pointer from getenv may become invalid once setenv changes the variable.
  const std::string savedTmp = oldTmp ? oldTmp : "";
  ::setenv("TMPDIR", system.path().c_str(), 1);
  Handle f;
  char name[256];

  ASSERT_NE(0, SysInfoSet(configured.path().c_str(), kSysInfoTempDir));
  ASSERT_EQ(0, SysFileTempCreate(&f.h, nullptr, name, sizeof name, 0));
  EXPECT_EQ(configured.path(), fs::path(name).parent_path().string());
  f.Close();
  ASSERT_EQ(0, SysFileTempCreate(&f.h, "", name, sizeof name, 0));   // empty = not given
  EXPECT_EQ(configured.path(), fs::path(name).parent_path().string());
  f.Close();

  // Emptying the configured value makes the next call fall through to TMPDIR, which points to the
  // second directory. The two directories differ, so the parent path shows which source was used.
  ASSERT_NE(0, SysInfoSet("", kSysInfoTempDir));
  ASSERT_EQ(0, SysFileTempCreate(&f.h, nullptr, name, sizeof name, 0));
  EXPECT_EQ(system.path(), fs::path(name).parent_path().string());
  f.Close();

  // A variable that was not set before is removed again rather than left as an empty string.
  if (oldTmp) {
    ::setenv("TMPDIR", savedTmp.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_TRUE(fs::is_empty(configured.path()));
  EXPECT_TRUE(fs::is_empty(system.path()));
}

TEST(SysFileTempCreate, Failures) {
  TestTempDir dir;
  Handle f;
  char small[8] = "x";
  EXPECT_EQ(-1, SysFileTempCreate(&f.h, dir.path().c_str(), small, sizeof small, 0));
  EXPECT_EQ(kSysNullHandle, f.h);
  // The buffer starts as "x", so this proves that a failure empties the name. The check on the
  // directory below makes sure no file stays behind whose name the caller never learned.
  EXPECT_EQ(0, small[0]);
  EXPECT_TRUE(fs::is_empty(dir.path()));   // nothing left behind
  char name[256];
  EXPECT_EQ(-1, SysFileTempCreate(&f.h, dir.File("missing").c_str(), name, sizeof name, 0));
  EXPECT_EQ(kSysNullHandle, f.h);
}

TEST(SysFileErrCode, MapsWindowsErrorsToFileCodes) {
  struct Case { int in, want; };
  // Errors without a code of their own, such as a full disk, fall together into kSysErrFileOther.
  // So do values that are no negated Windows error: a positive 5 does not count as "access
  // denied", and INT32_MIN must be handled without negating it as an int.
  const Case kCases[] = {
      {0, 0},
      {-kWinErrFileNotFound, -kSysErrFileNotFound},
      {-kWinErrPathNotFound, -kSysErrPathNotFound},
      {-kWinErrTooManyOpenFiles, -kSysErrTooManyFiles},
      {-kWinErrAccessDenied, -kSysErrAccessDenied},
      {-kWinErrInvalidHandle, -kSysErrBadHandle},
      {-kWinErrInvalidDrive, -kSysErrBadDrive},
      {-kWinErrCurrentDirectory, -kSysErrCurrentDir},
      {-kWinErrSharingViolation, -kSysErrSharing},
      {-kWinErrLockViolation, -kSysErrLocked},
      {-kWinErrOpenFailed, -kSysErrOpenFailed},
      {-kWinErrInvalidFunction, -kSysErrFileOther},
      {-kWinErrFileExists, -kSysErrFileOther},
      {-kWinErrDiskFull, -kSysErrFileOther},
      {5, -kSysErrFileOther},
      {INT32_MIN, -kSysErrFileOther},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, SysFileErrCode(c.in));
  }
  // Pins the numbers themselves; the table above uses the names on both sides and would still pass
  // if the constants were renumbered.
  EXPECT_EQ(-20, -kSysErrFileNotFound);   // the numbers callers document
  EXPECT_EQ(-39, -kSysErrFileOther);
}

}  // namespace
