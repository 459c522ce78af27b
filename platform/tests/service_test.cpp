// The service side: the dispatcher, handler registration and status reports,
// with this test playing the manager on the other end of a socket pair.
#include "platform/pf_service.h"

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "platform/pf_winerr.h"
#include "platform/scm/scm_wire.h"

namespace {

// Runs the service API against a manager that the test itself plays over a socket pair. Pair
// publishes the service end's descriptor in the environment, DispatcherThread runs the dispatcher
// with kTable, Main registers Handler and reports its states, and the test thread talks to them
// through Send and Recv. A Pair has to exist before its DispatcherThread, because the dispatcher
// looks for the descriptor in the environment. gStopRequests links the two service threads:
// Handler raises it and Main polls it.
tPfServiceStatusHandle gH = nullptr;
std::atomic<long> gMainTid{0}, gHandlerTid{0};
std::atomic<int> gStopRequests{0};
std::atomic<uint32_t> gLastControl{0};

long Tid() { return long(::syscall(SYS_gettid)); }

PfServiceStatus St(uint32_t state, uint32_t accepted) {
  PfServiceStatus s;
  s.currentState = state;
  s.controlsAccepted = accepted;
  return s;
}

// Like the server's handler: a stop or shutdown reports STOP_PENDING and
// wakes ServiceMain, which then reports STOPPED.
void Handler(uint32_t c) {
  // Kept so the test can show that controls arrive on the thread that called
  // PfServiceStartDispatcher, not on Main's.
  gHandlerTid = Tid();
  gLastControl = c;
  if (c == kPfServiceControlStop || c == kPfServiceControlShutdown) {
    // Reported before the counter goes up. The other way round, Main could wake and send STOPPED
    // ahead of STOP_PENDING, and the manager would read them in the wrong order.
    PfServiceSetStatus(gH, St(kPfServiceStopPending, 0));
    ++gStopRequests;
  } else {
    PfServiceSetStatus(gH, St(kPfServiceRunning, kPfServiceAcceptStop));
  }
}

void Main(uint32_t, char** argv) {
  gMainTid = Tid();
  // Without a registered handler there is no handle to report with, so Main leaves silently and
  // the test's next Recv fails.
  if (PfServiceRegisterCtrlHandler(argv[0], Handler, &gH) != 0) return;
  PfServiceSetStatus(gH, St(kPfServiceStartPending, 0));
  PfServiceSetStatus(gH, St(kPfServiceRunning, kPfServiceAcceptStop | kPfServiceAcceptShutdown));
  while (gStopRequests == 0) usleep(1000);
  PfServiceSetStatus(gH, St(kPfServiceStopped, 0));
}

// The manager's end: reads one record, with a deadline.
bool Recv(int fd, PfScmCtlMsg* m, int ms = 10000) {
  // False on a timeout, on a record of another size, and on a closed peer, where poll reports the
  // socket ready and recv returns 0.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  return ::recv(fd, m, sizeof *m, 0) == ssize_t(sizeof *m);
}

void Send(int fd, uint32_t seq, uint32_t code) {
  PfScmCtlMsg m;
  m.kind = kPfScmCtlControl;
  m.seq = seq;
  m.code = code;
  // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would end the
  // test program. The ASSERT leaves this helper, not the calling test.
  ASSERT_EQ(ssize_t(sizeof m), ::send(fd, &m, sizeof m, MSG_NOSIGNAL));
}

struct Pair {
  int mgr = -1, svc = -1;
  Pair() {
    int sv[2];
    // SOCK_SEQPACKET keeps record boundaries, so one recv yields exactly one PfScmCtlMsg.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) == 0) {
      mgr = sv[0];
      svc = sv[1];
    }
    ::setenv(kPfScmCtlFdEnv, std::to_string(svc).c_str(), 1);
    // The tests share one process. A count left by an earlier test would let Main skip its wait
    // and report STOPPED at once.
    gStopRequests = 0;
    gLastControl = 0;
  }
  ~Pair() {
    ::unsetenv(kPfScmCtlFdEnv);
    // Closes the manager's end alone; the service end is left to the dispatcher. A test that
    // closes mgr itself sets it to -1 to prevent a second close.
    if (mgr >= 0) ::close(mgr);
  }
};

const PfServiceTableEntry kTable[] = {{"svc", Main}, {nullptr, nullptr}};

// Runs the dispatcher on a thread of its own; Join waits for it with a deadline.
struct DispatcherThread {
  std::atomic<bool> done{false};
  int rc = 1;
  long tid = 0;
  std::thread t;
  DispatcherThread() {
    t = std::thread([this] {
      tid = Tid();
      rc = PfServiceStartDispatcher(kTable);
      // Set last, so a reader that sees done also sees rc and tid.
      done = true;
    });
  }
  bool Join(int ms = 10000) {
    for (int i = 0; i < ms && !done; ++i) usleep(1000);
    if (!done) return false;
    t.join();
    return true;
  }
  ~DispatcherThread() {
    if (t.joinable()) t.detach();   // only after a failed Join; the process ends soon
  }
};

}  // namespace

TEST(PfService, DispatcherWithoutManagerFailsWith1063) {
  ::unsetenv(kPfScmCtlFdEnv);
  EXPECT_EQ(-kWinErrFailedServiceControllerConnect, PfServiceStartDispatcher(kTable));
  struct Case { const char* env; };
  int pipeFds[2];
  ASSERT_EQ(0, ::pipe(pipeFds));
  const std::string notSocket = std::to_string(pipeFds[0]);
  // Text, a negative number, a descriptor number that is not open, and an open descriptor that is
  // a pipe: each has to end in the same error. notSocket must outlive the table, which holds its
  // c_str pointer.
  const Case kCases[] = {{""}, {"abc"}, {"-1"}, {"999999"}, {notSocket.c_str()}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.env);
    ::setenv(kPfScmCtlFdEnv, c.env, 1);
    EXPECT_EQ(-kWinErrFailedServiceControllerConnect, PfServiceStartDispatcher(kTable));
  }
  ::unsetenv(kPfScmCtlFdEnv);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  // The variable is unset here too, so this result shows that the table is checked before the
  // connection.
  EXPECT_EQ(-kWinErrInvalidParameter, PfServiceStartDispatcher(nullptr));
}

TEST(PfService, CallsOutsideADispatcherFail) {
  tPfServiceStatusHandle h = nullptr;
  EXPECT_EQ(-kWinErrFailedServiceControllerConnect, PfServiceRegisterCtrlHandler("svc", Handler, &h));
  EXPECT_EQ(-kWinErrInvalidParameter, PfServiceRegisterCtrlHandler("svc", nullptr, &h));
  EXPECT_EQ(-kWinErrInvalidHandle, PfServiceSetStatus(nullptr, St(kPfServiceRunning, 0)));
}

TEST(PfService, ControlsRunOnTheDispatcherThreadAndReportsReachTheManager) {
  Pair p;
  ASSERT_GE(p.mgr, 0);
  DispatcherThread dispatcher;
  PfScmCtlMsg m;
  ASSERT_TRUE(Recv(p.mgr, &m));
  EXPECT_EQ(kPfScmCtlHello, m.kind);
  EXPECT_EQ(uint32_t(::getpid()), m.pid);
  ASSERT_TRUE(Recv(p.mgr, &m));
  EXPECT_EQ(kPfScmCtlStatus, m.kind);
  EXPECT_EQ(kPfServiceStartPending, m.status.currentState);
  ASSERT_TRUE(Recv(p.mgr, &m));
  EXPECT_EQ(kPfServiceRunning, m.status.currentState);
  EXPECT_EQ(kPfServiceAcceptStop | kPfServiceAcceptShutdown, m.status.controlsAccepted);

  Send(p.mgr, 7, kPfServiceControlInterrogate);
  ASSERT_TRUE(Recv(p.mgr, &m));   // the handler's re-report comes before its answer
  EXPECT_EQ(kPfScmCtlStatus, m.kind);
  ASSERT_TRUE(Recv(p.mgr, &m));
  EXPECT_EQ(kPfScmCtlControlDone, m.kind);
  // The answer repeats the sequence number of the control, which lets a manager match answers to
  // requests.
  EXPECT_EQ(7u, m.seq);
  EXPECT_EQ(0u, m.result);

  Send(p.mgr, 8, kPfServiceControlStop);
  ASSERT_TRUE(Recv(p.mgr, &m));
  EXPECT_EQ(kPfServiceStopPending, m.status.currentState);
  ASSERT_TRUE(Recv(p.mgr, &m));
  EXPECT_EQ(kPfScmCtlControlDone, m.kind);
  EXPECT_EQ(8u, m.seq);
  ASSERT_TRUE(Recv(p.mgr, &m));
  EXPECT_EQ(kPfServiceStopped, m.status.currentState);
  ASSERT_TRUE(dispatcher.Join());
  EXPECT_EQ(0, dispatcher.rc);
  EXPECT_EQ(dispatcher.tid, gHandlerTid.load());
  EXPECT_NE(dispatcher.tid, gMainTid.load());
  EXPECT_EQ(nullptr, std::getenv(kPfScmCtlFdEnv));   // not passed on to our children
  // The dispatcher has returned: its handle is gone and its socket closed.
  EXPECT_EQ(-kWinErrInvalidHandle, PfServiceSetStatus(gH, St(kPfServiceRunning, 0)));
  // The closed peer makes recv return 0, so this normally fails at once without using up the
  // second.
  EXPECT_FALSE(Recv(p.mgr, &m, 1000));
}

TEST(PfService, ManagerGoneDeliversShutdownToTheHandler) {
  Pair p;
  ASSERT_GE(p.mgr, 0);
  DispatcherThread dispatcher;
  PfScmCtlMsg m;
  // Reading up to RUNNING ensures the handler is registered before the manager's end closes.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Recv(p.mgr, &m));   // hello, START_PENDING, RUNNING
  ::close(p.mgr);
  p.mgr = -1;
  ASSERT_TRUE(dispatcher.Join());   // ServiceMain saw the stop request and reported STOPPED
  EXPECT_EQ(0, dispatcher.rc);
  EXPECT_EQ(kPfServiceControlShutdown, gLastControl.load());
  EXPECT_EQ(1, gStopRequests.load());
}
