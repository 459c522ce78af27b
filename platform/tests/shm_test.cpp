// Named shared memory: a live name is refused (in this process and from
// another), a name left by a killed creator is reclaimed, a closed one is
// free again, and objects get mode 0660.
#include "platform/pf_shm.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/pf_winerr.h"
#include "testing/child.h"

namespace {
// Checks who may create, open and remove a named shared memory object, within one process and
// between processes. UniqueName combines the process id with a counter so that runs and tests do
// not collide. CreateAndClose probes whether a name is free and, when it succeeds, leaves it free
// again. Children hold a name while the parent probes it: the parent waits for WaitReady, then
// ends them with Go for an orderly close or Kill for an abandoned name.
std::string UniqueName(const char* what) {
  static std::atomic<int> n{0};
  return std::string("t52test_") + what + "_" + std::to_string(getpid()) + "_" + std::to_string(n++);
}

// Creates, writes a mark, closes; the result of the create.
int CreateAndClose(const std::string& name, size_t size) {
  tSysHandle h = kSysNullHandle;
  void* v = nullptr;
  int rc = PfShmCreate(name.c_str(), size, &h, &v);
  if (rc == 0) {
    // Touching the last byte shows that the mapping covers the whole size; for 4096 that is offset
    // 4095.
    static_cast<char*>(v)[size - 1] = 'm';
    PfShmUnmap(v, size);
    PfClose(h);
  }
  return rc;
}
}  // namespace

TEST(PfShm, ALiveNameIsRefusedHereAndFromAnotherProcess) {
  std::string name = UniqueName("live");
  tSysHandle h = kSysNullHandle;
  void* v = nullptr;
  ASSERT_EQ(0, PfShmCreate(name.c_str(), 4096, &h, &v));
  ASSERT_NE(kSysNullHandle, h);
  EXPECT_EQ(PfObject::Kind::kMapping, h->kind);
  std::memset(v, 'a', 4096);

  struct stat st {};
  ASSERT_EQ(0, ::stat(("/dev/shm/" + name).c_str(), &st));
  EXPECT_EQ(0660u, st.st_mode & 0777);
  EXPECT_EQ(4096, st.st_size);

  EXPECT_EQ(-kWinErrAlreadyExists, CreateAndClose(name, 4096));
  // An exit code holds 0 to 255, so the child negates the negative result before returning it.
  EXPECT_EQ(kWinErrAlreadyExists, TestRunInChild([&] { return -CreateAndClose(name, 4096); }))
      << "from another process (exit code = the Windows error)";
  // CreateAndClose writes 'm' to this very byte after a successful create, so a surviving 'a'
  // shows that no refused call reached the memory.
  EXPECT_EQ('a', static_cast<char*>(v)[4095]) << "the refused creates left the object alone";

  // A child that created the name keeps it from us while it lives.
  std::string other = UniqueName("child");
  TestChild c = TestStartChild([&] {
    tSysHandle ch;
    void* cv;
    // Leaving before TestChildReady keeps a failed create from looking like a name that is held.
    if (PfShmCreate(other.c_str(), 4096, &ch, &cv) != 0) return 1;
    TestChildReady();
    TestChildWaitGo();
    PfShmUnmap(cv, 4096);
    PfClose(ch);
    return 0;
  });
  ASSERT_TRUE(c.WaitReady());
  EXPECT_EQ(-kWinErrAlreadyExists, CreateAndClose(other, 4096));
  c.Go();
  // Waiting for the exit guarantees that the child's close has finished before the name is tried
  // again.
  EXPECT_EQ(0, c.Wait());
  EXPECT_EQ(0, CreateAndClose(other, 4096)) << "its close removed the name";

  PfShmUnmap(v, 4096);
  PfClose(h);
  EXPECT_NE(0, ::stat(("/dev/shm/" + name).c_str(), &st)) << "the creator's close removes the name";
  EXPECT_EQ(0, CreateAndClose(name, 8192));
}

TEST(PfShm, ANameLeftByAKilledCreatorIsReclaimed) {
  std::string name = UniqueName("stale");
  TestChild c = TestStartChild([&] {
    tSysHandle h;
    void* v;
    if (PfShmCreate(name.c_str(), 4096, &h, &v) != 0) return 1;
    static_cast<char*>(v)[0] = 'k';
    TestChildReady();
    TestChildWaitGo(60000);   // killed before
    return 0;
  });
  ASSERT_TRUE(c.WaitReady());
  // Refusal while the creator lives shows that the later success is due to its death.
  EXPECT_EQ(-kWinErrAlreadyExists, CreateAndClose(name, 4096)) << "alive";
  c.Kill();
  struct stat st {};
  ASSERT_EQ(0, ::stat(("/dev/shm/" + name).c_str(), &st)) << "a POSIX name survives its creator";

  tSysHandle h = kSysNullHandle;
  void* v = nullptr;
  // Twice the dead creator's size, so reusing its 4096-byte object would not be enough.
  ASSERT_EQ(0, PfShmCreate(name.c_str(), 8192, &h, &v));
  // The dead creator wrote 'k' here; a zero means its contents were not inherited.
  EXPECT_EQ(0, static_cast<char*>(v)[0]) << "a new object, not the dead one's";
  EXPECT_EQ(0, static_cast<char*>(v)[8191]);
  PfShmUnmap(v, 8192);
  PfClose(h);
}

TEST(PfShm, AnEmptyUnlockedObjectCountsAsStaleAfterAMoment) {
  // What a creator that died between creating and locking leaves behind.
  std::string name = UniqueName("empty");
  // O_EXCL makes sure this call creates the object. With no ftruncate and no lock after it, the
  // object stays at size 0 and unowned.
  int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(0, CreateAndClose(name, 4096));
}

TEST(PfShm, BadArguments) {
  tSysHandle h = kSysNullHandle;
  void* v = nullptr;
  struct Case { const char* name; size_t size; bool outs; int rc; };
  // Linux limits a file name to 255 bytes, so 300 cannot fit.
  std::string longName(300, 'n');
  const Case kCases[] = {
      {"t52test_zero", 0, true, -kWinErrInvalidParameter},
      {"t52test_noout", 4096, false, -kWinErrInvalidParameter},
      {"", 4096, true, -kWinErrInvalidName},
      {nullptr, 4096, true, -kWinErrInvalidName},
      {longName.c_str(), 4096, true, -kWinErrInvalidName},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(c.rc, PfShmCreate(c.name, c.size, c.outs ? &h : nullptr, c.outs ? &v : nullptr));
    // A refused create must leave the null handle as it was, so callers can test the handle alone.
    EXPECT_EQ(kSysNullHandle, h);
  }
  // Slashes of either kind become part of one flat name.
  std::string slashed = "t52test\\a/b_" + std::to_string(getpid());
  // shm_open takes a single name after its leading slash, so a path-like name has to be flattened
  // first. The second create must flatten to the same name to be refused.
  ASSERT_EQ(0, PfShmCreate(slashed.c_str(), 4096, &h, &v));
  EXPECT_EQ(-kWinErrAlreadyExists, CreateAndClose(slashed, 4096));
  PfShmUnmap(v, 4096);
  PfClose(h);
}

TEST(PfShm, OpenFindsALiveSectionOnlyAndNeverRemovesItsName) {
  std::string name = UniqueName("open");
  tSysHandle h = kSysNullHandle, o = kSysNullHandle;
  void* v = nullptr;
  void* ov = nullptr;
  EXPECT_EQ(-kWinErrFileNotFound, PfShmOpen(name.c_str(), 4096, &o, &ov));
  ASSERT_EQ(0, PfShmCreate(name.c_str(), 4096, &h, &v));
  static_cast<char*>(v)[100] = 'x';
  // A section of 4096 bytes cannot satisfy a view of 8192, and this is reported as not found
  // instead of giving a shorter view.
  EXPECT_EQ(-kWinErrFileNotFound, PfShmOpen(name.c_str(), 8192, &o, &ov)) << "smaller than asked";
  EXPECT_EQ(-kWinErrInvalidParameter, PfShmOpen(name.c_str(), 0, &o, &ov));
  ASSERT_EQ(0, PfShmOpen(name.c_str(), 4096, &o, &ov));
  EXPECT_EQ('x', static_cast<char*>(ov)[100]);
  // Written through the opener's view and read through the creator's, to show that both map the
  // same memory.
  static_cast<char*>(ov)[200] = 'y';
  EXPECT_EQ('y', static_cast<char*>(v)[200]) << "one object";
  EXPECT_EQ(-kWinErrInvalidHandle, PfShmRemoveName(o)) << "an opener does not own the name";
  PfShmUnmap(ov, 4096);
  PfClose(o);
  // Run after the opener's close: exit code 1 means the name was gone, 2 that the contents
  // differed.
  EXPECT_EQ(0, TestRunInChild([&] {
    tSysHandle ch;
    void* cv;
    if (PfShmOpen(name.c_str(), 4096, &ch, &cv) != 0) return 1;
    return static_cast<char*>(cv)[200] == 'y' ? 0 : 2;
  })) << "the opener's close left the name";
  PfShmUnmap(v, 4096);
  PfClose(h);
  EXPECT_EQ(-kWinErrFileNotFound, PfShmOpen(name.c_str(), 4096, &o, &ov));

  // A killed creator's section is absent to openers.
  TestChild c = TestStartChild([&] {
    tSysHandle ch;
    void* cv;
    if (PfShmCreate(name.c_str(), 4096, &ch, &cv) != 0) return 1;
    TestChildReady();
    TestChildWaitGo(60000);
    return 0;
  });
  ASSERT_TRUE(c.WaitReady());
  // Opening works while the child lives, so the failure after Kill comes from its death and not
  // from a bad setup.
  ASSERT_EQ(0, PfShmOpen(name.c_str(), 4096, &o, &ov));
  PfShmUnmap(ov, 4096);
  PfClose(o);
  c.Kill();
  EXPECT_EQ(-kWinErrFileNotFound, PfShmOpen(name.c_str(), 4096, &o, &ov));
  EXPECT_EQ(0, CreateAndClose(name, 4096)) << "reclaimed, and the name goes with the close";
}
