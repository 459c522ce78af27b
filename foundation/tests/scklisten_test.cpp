// scklisten_test.cpp - cSckListen with real clients on 127.0.0.1.
#include "foundation/scklisten.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testing/tcppeer.h"

namespace {

// Keeps every accepted socket as a cSckStd, after answering "ok".
class KeepSink : public cSckEvent {
 public:
  // Returning 1 tells the listener that the sink has taken over the socket. The cSckStd made here
  // then holds it for as long as the sink lives.
  int OnAccept(int kind, tSysSocket s, uintptr_t u1, uintptr_t u2) override {
    auto st = std::make_unique<cSckStd>(kind, s);
    st->Send("ok", 2);
    // The answer goes out before the lock is taken, so a client can read "ok" while its connection
    // is not yet counted. Tests must therefore wait for Count to catch up.
    std::lock_guard<std::mutex> g(mu);
    kinds.push_back(kind);
    users.emplace_back(u1, u2);
    kept.push_back(std::move(st));
    return 1;
  }
  // Takes the lock because the listener may be adding an entry while a test polls.
  size_t Count() {
    std::lock_guard<std::mutex> g(mu);
    return kept.size();
  }
  std::mutex mu;
  std::vector<std::unique_ptr<cSckStd>> kept;
  std::vector<int> kinds;
  std::vector<std::pair<uintptr_t, uintptr_t>> users;
};

// Returns 0 without touching the socket, which leaves closing it to the listener. The counter is
// atomic because the test reads it while the listener may still be running.
class RefuseSink : public cSckEvent {
 public:
  int OnAccept(int, tSysSocket, uintptr_t, uintptr_t) override {
    ++offered;
    return 0;
  }
  std::atomic<int> offered{0};
};

// Checks the condition before the deadline, so a condition that already holds succeeds even with a
// wait of 0. It then polls every 2 ms on a clock that changes of the system time do not affect.
bool WaitFor(const std::function<bool()>& cond, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

TEST(SckListen, AcceptsManyClientsThenCloses) {
  KeepSink sink;
  cSckListen l(kSckKindNoDelay, 11, 22);
  // Port 0 lets the system choose a free port, which Port() reports afterwards.
  ASSERT_EQ(0, l.Listen("127.0.0.1", 0, &sink));
  ASSERT_TRUE(l.Running());
  ASSERT_NE(0, l.Port());
  // At most as many clients connecting at once as the backlog holds.
  constexpr int kThreads = 4, kPerThread = 50;
  std::vector<std::thread> clients;
  // Each thread fills only its own vector, so no lock is needed. Keeping the sockets here leaves
  // the connections open for the checks after Close.
  std::vector<std::unique_ptr<cSckStd>> mine[kThreads];
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        cSckConnect c(kSckKindWait, 5000);
        // A failed connect is just skipped; it shows up later as a total below 4 * 50 = 200.
        if (c.Connect("127.0.0.1", l.Port()) != 0) continue;
        // The connection moves on into an object that outlives c, which is destroyed at the end of
        // each round.
        auto s = std::make_unique<cSckStd>(c);
        s->SetWaitTimeout(10000);
        char buf[2];
        if (s->ReceiveAll(buf, 2) == 0 && buf[0] == 'o' && buf[1] == 'k') ++ok;
        mine[t].push_back(std::move(s));
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(kThreads * kPerThread, ok.load());
  EXPECT_TRUE(WaitFor([&] { return sink.Count() == size_t(kThreads * kPerThread); }));
  // The lists are read without the lock once all 200 entries are in. Kind and user values are
  // stored under the same lock as the socket and before it, so a full count means these lists are
  // full too.
  for (int k : sink.kinds) EXPECT_EQ(kSckKindNoDelay, k);
  for (auto& u : sink.users) EXPECT_EQ(std::make_pair(uintptr_t(11), uintptr_t(22)), u);

  l.Close();
  EXPECT_FALSE(l.Running());
  cSckConnect late(0, 0);
  EXPECT_EQ(-kSysErrSckConnect, late.Connect("127.0.0.1", l.Port()));
  // Accepted connections live on after the listener closed.
  uint16_t myPort = 0;
  ASSERT_EQ(0, mine[0][0]->GetLocalAddr(nullptr, 0, &myPort));
  cSckStd* server = nullptr;
  // Finds the server end of the first client's connection: its peer port equals the client's local
  // port.
  for (auto& k : sink.kept) {
    uint16_t peerPort = 0;
    if (k->GetPeerAddr(nullptr, 0, &peerPort) == 0 && peerPort == myPort) server = k.get();
  }
  ASSERT_NE(nullptr, server);
  ASSERT_EQ(0, server->Send("x", 1));
  char c;
  ASSERT_EQ(1, mine[0][0]->Receive(&c, 1));
  EXPECT_EQ('x', c);
}

TEST(SckListen, RefusedSocketIsClosed) {
  RefuseSink sink;
  cSckListen l(0, 0, 0);
  ASSERT_EQ(0, l.Listen(nullptr, 0, &sink));
  cSckConnect c(0, 0);
  // Connecting succeeds although the sink will refuse, because the system completes the connection
  // before the listener offers it. The refusal becomes visible only at the receive below.
  ASSERT_EQ(0, c.Connect("127.0.0.1", l.Port()));
  cSckStd s(c);
  s.SetWaitTimeout(10000);
  char b;
  EXPECT_EQ(-kSysErrSckReceive, s.Receive(&b, 1));   // the listener closed it
  // No waiting is needed: the sink counts before it returns 0, and the socket is closed only after
  // that.
  EXPECT_EQ(1, sink.offered.load());
}

TEST(SckListen, ListenErrors) {
  KeepSink sink;
  cSckListen first(0, 0, 0);
  ASSERT_EQ(0, first.Listen("127.0.0.1", 0, &sink));
  struct Case { const char* what; const char* addr; uint16_t port; int rc; };
  // The "port in use" case depends on the first listener still running while the table is worked
  // through.
  const Case kCases[] = {
      {"not dotted text", "localhost", 0, -kSysErrSckBadHost},
      {"garbage", "1.2.3.4.5", 0, -kSysErrSckBadHost},
      {"port in use", "127.0.0.1", first.Port(), -kSysErrSckBind},
      {"address not ours", "192.0.2.1", 0, -kSysErrSckBind},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    cSckListen l(0, 0, 0);
    EXPECT_EQ(c.rc, l.Listen(c.addr, c.port, &sink));
    EXPECT_FALSE(l.Running());
  }
  EXPECT_EQ(-kSysErrSckListen, first.Listen("127.0.0.1", 0, &sink));   // runs already
  cSckListen none(0, 0, 0);
  EXPECT_EQ(-kSysErrSckListen, none.Listen("127.0.0.1", 0, nullptr));
  none.Close();   // never listened: returns at once
}

TEST(SckListen, CloseRightAfterListenNeverHangs) {
  KeepSink sink;
  // Whether Close meets a listener that is still starting up depends on timing, hence the many
  // rounds.
  for (int i = 0; i < 60; ++i) {
    cSckListen l(0, 0, 0);
    ASSERT_EQ(0, l.Listen("127.0.0.1", 0, &sink));
    l.Close();
    ASSERT_FALSE(l.Running());
    cSckListen again(0, 0, 0);   // and restarting on the same object works
    ASSERT_EQ(0, again.Listen("127.0.0.1", 0, &sink));
  }   // the destructor closes too
}

TEST(SckListen, CloseFromTheSink) {
  struct Sink : cSckEvent {
    cSckListen* l = nullptr;
    std::atomic<int> calls{0};
    int OnAccept(int, tSysSocket, uintptr_t, uintptr_t) override {
      ++calls;
      l->Close();   // must not wait for itself
      return 0;
    }
  } sink;
  // Declared after the sink and so destroyed before it, which keeps the sink valid for as long as
  // the listener can call it.
  cSckListen l(0, 0, 0);
  // Must be set before Listen, since a callback may come as soon as the port is open.
  sink.l = &l;
  ASSERT_EQ(0, l.Listen("127.0.0.1", 0, &sink));
  cSckConnect c(0, 0);
  ASSERT_EQ(0, c.Connect("127.0.0.1", l.Port()));
  // Close runs inside the callback, not in this thread, so its effect has to be polled for. The
  // call was counted before Close, so the count is already final here.
  EXPECT_TRUE(WaitFor([&] { return !l.Running(); }));
  EXPECT_EQ(1, sink.calls.load());
}
