// Named events and mutexes shared between processes: signals cross, an
// auto-reset signal is taken once, a killed waiter never holds up the
// setter, a killed owner's mutex passes to the next waiter, stale and
// missing names open as absent, removed names cannot be opened while the
// objects keep working, and objects land in the named-object directory
// with mode 0660 and the configured group.
#include "platform/pf_sync.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/pf_shm.h"
#include "platform/pf_winerr.h"
#include "testing/child.h"
#include "testing/tempdir.h"

namespace {
// Runs named events, mutexes and shared memory against real child processes, with each test's
// objects placed in a temporary directory by the fixture. Parent and child share only the name and
// open their own handles from it. TestChildReady and WaitReady order the two sides, and a child's
// exit code tells which step failed. Wait returns 0 when the object was obtained and 1 when the
// time ran out, so Wait(0) serves as a poll. Names carry the process id and a counter, so repeated
// calls do not collide.
std::string UniqueName(const char* what) {
  static std::atomic<int> n{0};
  return std::string("t52named_") + what + "_" + std::to_string(getpid()) + "_" +
         std::to_string(n++);
}

// Probes the numbers 0 to 4095 with F_GETFD, which fails for a closed one. Descriptors above that
// range are not counted, so the result is meant for comparing before and after.
int OpenDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}

// Puts the named objects of this process (and its children) into a test
// directory and back to the default afterwards.
class PfNamed : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, PfNamedSetup(dir_.path().c_str(), -1)); }
  // Setup is process-wide state, so without this a later test would look for names in a directory
  // that has been deleted.
  void TearDown() override { PfNamedSetup(nullptr, -1); }
  std::string Path(const std::string& name) { return dir_.File(name); }
  TestTempDir dir_;
};
}  // namespace

TEST_F(PfNamed, AnEventSignalsAcrossProcessesBothWays) {
  std::string toChild = UniqueName("down"), toParent = UniqueName("up");
  tSysHandle down = kSysNullHandle, up = kSysNullHandle;
  // Both events exist before the child starts, so its opens cannot come too early. There is one
  // event per direction because these are auto-reset: with a single one, a side could take its own
  // signal.
  ASSERT_EQ(0, PfEventCreateNamed(toChild.c_str(), false, false, &down));
  ASSERT_EQ(0, PfEventCreateNamed(toParent.c_str(), false, false, &up));
  EXPECT_EQ(PfObject::Kind::kEvent, down->kind);

  TestChild c = TestStartChild([&] {
    tSysHandle d, u;
    if (PfEventOpenNamed(toChild.c_str(), &d) != 0 || PfEventOpenNamed(toParent.c_str(), &u) != 0)
      return 1;
    TestChildReady();
    if (d->Wait(20000) != 0) return 2;
    if (PfEventSet(u) != 0) return 3;
    PfClose(d);
    PfClose(u);
    return 0;
  });
  ASSERT_TRUE(c.WaitReady());
  // This cannot race with the child, which sets this event only after it has received down, and
  // down is not set until the next line.
  EXPECT_EQ(1, up->Wait(0)) << "nothing signalled yet";
  EXPECT_EQ(0, PfEventSet(down));
  EXPECT_EQ(0, up->Wait(20000));
  EXPECT_EQ(0, c.Wait());
  PfClose(down);
  PfClose(up);
}

TEST_F(PfNamed, AutoResetIsTakenOnceManualStaysUntilReset) {
  struct Case { bool manual; int second; };
  // second is what a repeated poll returns: 1 for auto-reset, since the first wait took the
  // signal, and 0 for manual, since the signal stays.
  const Case kCases[] = {{false, 1}, {true, 0}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.manual ? "manual" : "auto");
    std::string name = UniqueName("kind");
    tSysHandle a = kSysNullHandle, b = kSysNullHandle;
    ASSERT_EQ(0, PfEventCreateNamed(name.c_str(), k.manual, false, &a));
    ASSERT_EQ(0, PfEventOpenNamed(name.c_str(), &b));
    EXPECT_EQ(1, b->Wait(0));
    EXPECT_EQ(0, PfEventSet(a));
    EXPECT_EQ(0, b->Wait(0));
    EXPECT_EQ(k.second, a->Wait(0)) << "a second wait, through the other handle";
    // The auto-reset event is already clear here, so the reset must also be harmless on an
    // unsignalled event. For the manual one, a reset through b has to be seen through a.
    EXPECT_EQ(0, PfEventReset(b));
    EXPECT_EQ(1, a->Wait(0)) << "reset";
    PfClose(b);
    PfClose(a);
  }
  tSysHandle init = kSysNullHandle;
  std::string name = UniqueName("initial");
  ASSERT_EQ(0, PfEventCreateNamed(name.c_str(), false, true, &init));
  EXPECT_EQ(0, init->Wait(0)) << "created signalled";
  EXPECT_EQ(1, init->Wait(0));
  PfClose(init);
}

TEST_F(PfNamed, AKilledWaiterNeverHoldsUpTheSetter) {
  std::string name = UniqueName("killed");
  tSysHandle ev = kSysNullHandle;
  ASSERT_EQ(0, PfEventCreateNamed(name.c_str(), false, false, &ev));
  for (int round = 0; round < 3; ++round) {
    // The child reports ready just before an endless wait and nothing signals the event, so only
    // the kill ends it. Three rounds let traces of several dead waiters pile up before the event
    // is set.
    TestChild c = TestStartChild([&] {
      tSysHandle e;
      if (PfEventOpenNamed(name.c_str(), &e) != 0) return 1;
      TestChildReady();
      e->Wait(kPfWaitForever);
      return 0;
    });
    ASSERT_TRUE(c.WaitReady());
    ::usleep(20000);   // let it block in the wait; the test holds either way
    // A child ended by a signal reports 128 plus the signal number, here 137 for SIGKILL.
    EXPECT_EQ(128 + 9, c.Kill());
  }
  EXPECT_EQ(0, PfEventSet(ev));
  // Auto-reset gives the signal to one waiter. If a dead waiter were still counted, it could
  // swallow the signal and this poll would return 1.
  EXPECT_EQ(0, ev->Wait(0)) << "the signal waits for a live waiter";
  PfClose(ev);
}

TEST_F(PfNamed, AMutexIsExclusiveRecursiveAndPassesOnWhenItsOwnerDies) {
  std::string name = UniqueName("mutex");
  tSysHandle mu = kSysNullHandle;
  ASSERT_EQ(0, PfMutexCreateNamed(name.c_str(), &mu));
  EXPECT_EQ(PfObject::Kind::kMutex, mu->kind);
  EXPECT_EQ(0, mu->Wait(0));
  // The owner's second wait raises a count instead of blocking, so two unlocks are needed and the
  // third finds no owner.
  EXPECT_EQ(0, mu->Wait(0)) << "recursive";
  EXPECT_EQ(0, PfMutexUnlock(mu));
  EXPECT_EQ(0, PfMutexUnlock(mu));
  EXPECT_EQ(-kWinErrNotOwner, PfMutexUnlock(mu));

  TestChild holder = TestStartChild([&] {
    tSysHandle m;
    // The parent must have released the mutex fully by now, or this wait runs out after 5 seconds
    // and the child exits before it is ready.
    if (PfMutexOpenNamed(name.c_str(), &m) != 0 || m->Wait(5000) != 0) return 1;
    TestChildReady();
    TestChildWaitGo(60000);   // killed while it holds the mutex
    return 0;
  });
  ASSERT_TRUE(holder.WaitReady());
  EXPECT_EQ(1, mu->Wait(50)) << "held by the child";
  EXPECT_EQ(-kWinErrNotOwner, PfMutexUnlock(mu));
  holder.Kill();
  // The wait returns a plain 0, so the caller is not told that the earlier owner died holding the
  // mutex.
  EXPECT_EQ(0, mu->Wait(20000)) << "an abandoned mutex goes to the next waiter";
  EXPECT_EQ(0, PfMutexUnlock(mu));
  // A fresh process takes and releases the mutex, which shows the takeover left it in order for
  // others and not just for the process that recovered it.
  EXPECT_EQ(0, TestRunInChild([&] {
    tSysHandle m;
    if (PfMutexOpenNamed(name.c_str(), &m) != 0) return 1;
    if (m->Wait(5000) != 0) return 2;
    return PfMutexUnlock(m) == 0 ? 0 : 3;
  })) << "and stays usable";
  PfClose(mu);
}

TEST_F(PfNamed, OpeningFindsOnlyLiveObjectsOfItsKind) {
  std::string ev = UniqueName("ev"), mx = UniqueName("mx");
  tSysHandle e = kSysNullHandle, m = kSysNullHandle, h = kSysNullHandle;
  ASSERT_EQ(0, PfEventCreateNamed(ev.c_str(), false, false, &e));
  ASSERT_EQ(0, PfMutexCreateNamed(mx.c_str(), &m));
  struct Case { const char* name; bool event; int rc; };
  std::string missing = UniqueName("missing");
  // A live name of the other kind gives an invalid handle, not a missing file: the name is found,
  // but its object does not fit. An empty name is refused as invalid.
  const Case kCases[] = {
      {ev.c_str(), true, 0},
      {mx.c_str(), false, 0},
      {ev.c_str(), false, -kWinErrInvalidHandle},
      {mx.c_str(), true, -kWinErrInvalidHandle},
      {missing.c_str(), true, -kWinErrFileNotFound},
      {missing.c_str(), false, -kWinErrFileNotFound},
      {"", true, -kWinErrInvalidName},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + (c.event ? " as event" : " as mutex"));
    int rc = c.event ? PfEventOpenNamed(c.name, &h) : PfMutexOpenNamed(c.name, &h);
    EXPECT_EQ(c.rc, rc);
    // h is null at the start of each round, so this also shows that a failed open leaves no handle
    // behind. PfClose then gets that null, which it must accept.
    EXPECT_EQ(c.rc == 0, h != kSysNullHandle);
    PfClose(h);
    h = kSysNullHandle;
  }
  // e and m are still open here, so their names are taken. Events and mutexes share names, so the
  // event's name is refused for a mutex too.
  EXPECT_EQ(-kWinErrAlreadyExists, PfEventCreateNamed(ev.c_str(), false, false, &h));
  EXPECT_EQ(-kWinErrAlreadyExists, PfMutexCreateNamed(ev.c_str(), &h)) << "one name space";
  PfClose(e);
  PfClose(m);
  EXPECT_EQ(-kWinErrFileNotFound, PfEventOpenNamed(ev.c_str(), &h)) << "closed by its creator";
}

TEST_F(PfNamed, ANameLeftByAKilledCreatorOpensAsAbsentAndIsReclaimed) {
  std::string name = UniqueName("stale");
  TestChild c = TestStartChild([&] {
    tSysHandle e;
    // Created manual-reset and already signalled, the opposite of the later re-creation, so state
    // carried over from the dead object would show.
    if (PfEventCreateNamed(name.c_str(), true, true, &e) != 0) return 1;
    TestChildReady();
    TestChildWaitGo(60000);
    return 0;
  });
  ASSERT_TRUE(c.WaitReady());
  tSysHandle h = kSysNullHandle;
  // While the creator lives, the name opens normally. This rules out that the failure after the
  // kill comes from a bad name or setup.
  ASSERT_EQ(0, PfEventOpenNamed(name.c_str(), &h));
  PfClose(h);
  c.Kill();
  struct stat st {};
  ASSERT_EQ(0, ::stat(Path(name).c_str(), &st)) << "the file outlives its creator";
  EXPECT_EQ(-kWinErrFileNotFound, PfEventOpenNamed(name.c_str(), &h));
  ASSERT_EQ(0, PfEventCreateNamed(name.c_str(), false, false, &h));
  EXPECT_EQ(1, h->Wait(0)) << "a new object, not the dead one's signalled one";
  PfClose(h);
}

TEST_F(PfNamed, ARemovedNameCannotBeOpenedButItsObjectsWork) {
  std::string name = UniqueName("removed");
  tSysHandle creator = kSysNullHandle, opened = kSysNullHandle, h = kSysNullHandle;
  ASSERT_EQ(0, PfEventCreateNamed(name.c_str(), false, false, &creator));
  ASSERT_EQ(0, PfEventOpenNamed(name.c_str(), &opened));
  EXPECT_EQ(-kWinErrInvalidHandle, PfNamedRemove(opened)) << "only the creator removes";
  // Counted after both handles exist, so the drop by one can only come from the removal.
  const int fds = OpenDescriptors();
  EXPECT_EQ(0, PfNamedRemove(creator));
  EXPECT_EQ(fds - 1, OpenDescriptors()) << "an object without a name holds no descriptor";
  EXPECT_EQ(-kWinErrInvalidHandle, PfNamedRemove(creator)) << "gone already";
  EXPECT_EQ(-kWinErrFileNotFound, PfEventOpenNamed(name.c_str(), &h));
  EXPECT_EQ(0, PfEventSet(creator));
  EXPECT_EQ(0, opened->Wait(5000)) << "the open handles still meet";

  // The name is free for a new object, which the old one's close leaves alone.
  tSysHandle newer = kSysNullHandle;
  ASSERT_EQ(0, PfEventCreateNamed(name.c_str(), false, false, &newer));
  // The file under this name now belongs to newer. Closing the old creator must not delete it by
  // name, and the open after these closes proves that it did not.
  PfClose(creator);
  PfClose(opened);
  ASSERT_EQ(0, PfEventOpenNamed(name.c_str(), &h));
  PfClose(h);
  PfClose(newer);

  tSysHandle mu = kSysNullHandle, sec = kSysNullHandle;
  void* view = nullptr;
  // The same name can serve a mutex and then a shared memory section, because each earlier object
  // has given it up by then.
  ASSERT_EQ(0, PfMutexCreateNamed(name.c_str(), &mu));
  EXPECT_EQ(0, PfNamedRemove(mu));
  EXPECT_EQ(-kWinErrFileNotFound, PfMutexOpenNamed(name.c_str(), &h));
  PfClose(mu);
  ASSERT_EQ(0, PfShmCreate(name.c_str(), 4096, &sec, &view));
  EXPECT_EQ(0, PfNamedRemove(sec));
  EXPECT_EQ(-kWinErrFileNotFound, PfShmOpen(name.c_str(), 4096, &h, &view));
  EXPECT_EQ(-kWinErrInvalidHandle, PfNamedRemove(nullptr));
  PfClose(sec);
}

TEST_F(PfNamed, ObjectsLiveInTheDirectoryWithMode0660AndTheGroup) {
  // Without privileges a process can give a file only to a group it belongs to, so the test picks
  // its last supplementary group. With none, or more than 64, it falls back to the effective
  // group.
  gid_t groups[64];
  int n = ::getgroups(64, groups);
  gid_t want = n > 0 ? groups[n - 1] : ::getegid();
  ASSERT_EQ(0, PfNamedSetup(dir_.path().c_str(), int64_t(want)));
  EXPECT_EQ(dir_.path(), PfNamedDir());
  EXPECT_EQ(int64_t(want), PfNamedGroup());
  std::string name = UniqueName("mode");
  tSysHandle e = kSysNullHandle;
  ASSERT_EQ(0, PfEventCreateNamed(name.c_str(), false, false, &e));
  struct stat st {};
  ASSERT_EQ(0, ::stat(Path(name).c_str(), &st));
  EXPECT_EQ(0660u, st.st_mode & 0777);
  EXPECT_EQ(want, st.st_gid);
  PfClose(e);
  EXPECT_NE(0, ::stat(Path(name).c_str(), &st)) << "the creator's close removes it";

  // The directory does not exist, so the call is refused before it changes the directory in use.
  EXPECT_EQ(-kWinErrPathNotFound, PfNamedSetup(dir_.File("none").c_str(), -1));
  EXPECT_EQ(dir_.path(), PfNamedDir()) << "a refused setup changes nothing";
  EXPECT_EQ(0, PfNamedSetup(nullptr, -1));
  EXPECT_STREQ("/dev/shm", PfNamedDir());
  char buf[64];
  // Both kinds of slash become '_', so a name cannot reach into a subdirectory. Success returns 0,
  // not the length.
  EXPECT_EQ(0, PfNamedPath("a\\b/c", buf, sizeof buf));
  EXPECT_STREQ("/dev/shm/a_b_c", buf);
  EXPECT_EQ(-kWinErrInvalidName, PfNamedPath("", buf, sizeof buf));
  // The name has 23 characters and "/dev/shm/" has 9, so with the terminator 33 bytes are needed
  // and only 16 are given.
  EXPECT_EQ(-kWinErrInvalidName, PfNamedPath("a-name-that-is-too-long", buf, 16));
}
