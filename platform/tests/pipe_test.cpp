// The pipe stand-in: its path, whole messages in both directions, a message
// too long for the buffer, a stale socket of a killed server replaced while
// other files are left alone, a shutdown that wakes a blocked accept, mode
// 0660 and the group, and a removal that spares a newer server's file.
#include "platform/pf_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/pf_shm.h"
#include "platform/pf_winerr.h"
#include "testing/child.h"
#include "testing/tempdir.h"

namespace {
// Drives a listener and its clients through the pipe calls, using one fixed pipe name that the
// fixture maps into a fresh directory for each test. PfPipeListen returns a socket and an identity
// for the file it made; closing the socket leaves the file in place, and PfPipeRemove later needs
// that identity to delete it. Sending and receiving return byte counts, with 0 once the peer has
// closed. The tests look at the socket file itself with lstat.
const char kName[] = "\\\\.\\PIPE\\T52_TEST";

class PfPipe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, PfNamedSetup(dir_.path().c_str(), -1)); }
  void TearDown() override { PfNamedSetup(nullptr, -1); }
  std::string SockPath() { return dir_.File("PIPE.T52_TEST"); }
  TestTempDir dir_;
};
}  // namespace

TEST_F(PfPipe, PathsComeFromTheNameInTheNamedObjectDirectory) {
  struct Case { const char* name; const char* rest; int rc; };
  // The leading pipe prefix turns into "PIPE." and slashes in the rest become '_', so a\b/c gives
  // PIPE.a_b_c. A bare prefix, a name without it and null are all invalid.
  const Case kCases[] = {
      {"\\\\.\\PIPE\\T52_SERV", "PIPE.T52_SERV", 0},
      {"\\\\.\\PIPE\\a\\b/c", "PIPE.a_b_c", 0},
      {"\\\\.\\PIPE\\", nullptr, -kWinErrInvalidName},
      {"T52_SERV", nullptr, -kWinErrInvalidName},
      {nullptr, nullptr, -kWinErrInvalidName},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    char buf[256];
    EXPECT_EQ(c.rc, PfPipePath(c.name, buf, sizeof buf));
    if (c.rc == 0) {
      EXPECT_EQ(dir_.File(c.rest), buf);
    }
  }
  std::string longName = std::string("\\\\.\\PIPE\\") + std::string(200, 'x');
  // 512 bytes would hold the whole path, so the refusal comes from the limit of a Unix socket
  // address, 108 bytes on Linux, and not from the buffer.
  char buf[512];
  EXPECT_EQ(-kWinErrInvalidName, PfPipePath(longName.c_str(), buf, sizeof buf))
      << "beyond what a socket address holds";
}

TEST_F(PfPipe, MessagesKeepTheirBoundariesAndAnOverlongOneIsReported) {
  tSysSocket l = kSysNoSocket;
  uint64_t ident = 0;
  ASSERT_EQ(0, PfPipeListen(kName, 5, &l, &ident));
  struct stat st {};
  ASSERT_EQ(0, ::lstat(SockPath().c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(0660u, st.st_mode & 0777);
  // The identity is the socket file's inode number, which tells this file from a later one at the
  // same path.
  EXPECT_EQ(ident, uint64_t(st.st_ino));

  tSysSocket c = kSysNoSocket;
  ASSERT_EQ(0, PfPipeConnect(kName, &c));
  // The connection is already queued by the connect above, so accept returns without a second
  // thread.
  int s = PfSckAccept(l);
  ASSERT_GE(s, 0);

  // 2076 fits the receive buffer exactly and 2077 is one byte too long. The 7 after it shows that
  // the overlong message is dropped whole and the next receive starts at a fresh boundary.
  const size_t kSizes[] = {1, 2076, 100, 2077, 7};
  for (size_t n : kSizes) {
    std::string m(n, char('a' + n % 26));
    // All five messages are sent before the first is received, so they wait in the queue together,
    // where a byte stream would run them into each other.
    EXPECT_EQ(int(n), PfPipeSend(c, m.data(), m.size()));
  }
  char buf[2076];
  for (size_t n : kSizes) {
    SCOPED_TRACE(n);
    int got = PfPipeRecv(s, buf, sizeof buf);
    if (n > sizeof buf) {
      EXPECT_EQ(-kSysErrSckBuffer, got) << "too long for the buffer";
      // There is no second receive for the overlong message, since the failing call has already
      // consumed it.
      continue;
    }
    ASSERT_EQ(int(n), got);
    EXPECT_EQ(std::string(n, char('a' + n % 26)), std::string(buf, n));
  }
  EXPECT_EQ(4, PfPipeSend(s, "back", 4));
  EXPECT_EQ(4, PfPipeRecv(c, buf, sizeof buf));
  PfSckClose(c);
  EXPECT_EQ(0, PfPipeRecv(s, buf, sizeof buf)) << "the peer closed";
  PfSckClose(s);
  PfSckClose(l);
  PfPipeRemove(kName, ident);
  EXPECT_NE(0, ::lstat(SockPath().c_str(), &st));
  EXPECT_EQ(-kWinErrFileNotFound, PfPipeConnect(kName, &c)) << "nobody listens";
}

TEST_F(PfPipe, AStaleSocketIsReplacedAnythingElseIsLeftAlone) {
  TestChild server = TestStartChild([&] {
    tSysSocket l;
    uint64_t id;
    if (PfPipeListen(kName, 5, &l, &id) != 0) return 1;
    TestChildReady();
    TestChildWaitGo(60000);
    return 0;
  });
  ASSERT_TRUE(server.WaitReady());
  // A killed server runs no cleanup, so its socket file stays behind.
  server.Kill();
  tSysSocket c = kSysNoSocket;
  EXPECT_NE(0, PfPipeConnect(kName, &c)) << "the dead server's file is still there, dead";

  tSysSocket l = kSysNoSocket;
  uint64_t ident = 0;
  ASSERT_EQ(0, PfPipeListen(kName, 5, &l, &ident));
  ASSERT_EQ(0, PfPipeConnect(kName, &c));
  PfSckClose(c);
  PfSckClose(l);
  PfPipeRemove(kName, ident);

  // An ordinary file now sits at the socket's path. The listener may replace a dead socket but
  // must refuse this, and the size of 4 shows that the contents survived.
  int fd = ::open(SockPath().c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(4, ::write(fd, "keep", 4));
  ::close(fd);
  EXPECT_EQ(-kWinErrAlreadyExists, PfPipeListen(kName, 5, &l, &ident));
  struct stat st {};
  ASSERT_EQ(0, ::lstat(SockPath().c_str(), &st));
  EXPECT_EQ(4, st.st_size) << "not removed";
}

TEST_F(PfPipe, AShutdownWakesABlockedAccept) {
  tSysSocket l = kSysNoSocket;
  uint64_t ident = 0;
  ASSERT_EQ(0, PfPipeListen(kName, 5, &l, &ident));
  int got = 0;
  // The thread writes got and the test reads it only after join, so no lock is needed.
  std::thread t([&] { got = PfSckAccept(l); });
  ::usleep(20000);   // let it block; the test holds either way
  PfSckShutdown(l);
  t.join();
  EXPECT_EQ(-1, got);
  PfSckClose(l);
  PfPipeRemove(kName, ident);
}

TEST_F(PfPipe, RemoveSparesANewerServersFile) {
  tSysSocket a = kSysNoSocket, b = kSysNoSocket;
  uint64_t ia = 0, ib = 0;
  ASSERT_EQ(0, PfPipeListen(kName, 5, &a, &ia));
  // The socket is closed but PfPipeRemove is not called, so the file stays for the second listener
  // to replace.
  PfSckClose(a);
  ASSERT_EQ(0, PfPipeListen(kName, 5, &b, &ib)) << "replaces the closed one's file";
  EXPECT_NE(ia, ib);
  // The old identity no longer matches the file at this path, so this removal must do nothing.
  PfPipeRemove(kName, ia);
  tSysSocket c = kSysNoSocket;
  ASSERT_EQ(0, PfPipeConnect(kName, &c)) << "the newer file is still there";
  PfSckClose(c);
  PfSckClose(b);
  // With the matching identity the same call does delete the file.
  PfPipeRemove(kName, ib);
  struct stat st {};
  EXPECT_NE(0, ::lstat(SockPath().c_str(), &st));
}
