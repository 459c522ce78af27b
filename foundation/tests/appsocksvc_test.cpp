// appsocksvc_test.cpp - the connection server with real clients: services
// that end on their own, services stopped by Shutdown, refusals, and the
// count of destroyed services (each exactly once).
#include "foundation/appsocksvc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

bool WaitFor(const std::function<bool()>& cond, int ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Every live service, so a second destruction or a leak shows.
struct Registry {
  std::mutex mu;
  std::set<const void*> live;
  std::atomic<int> created{0}, destroyed{0}, doubles{0};
  void Add(const void* p) {
    std::lock_guard<std::mutex> g(mu);
    live.insert(p);
    ++created;
  }
  void Drop(const void* p) {
    std::lock_guard<std::mutex> g(mu);
    if (live.erase(p) != 1) ++doubles;
    ++destroyed;
  }
  size_t Live() {
    std::lock_guard<std::mutex> g(mu);
    return live.size();
  }
};

// Echoes lines of bytes until the peer leaves or the socket is closed.
class EchoService : public cSysAppSckSvc {
 public:
  explicit EchoService(Registry& r) : reg_(r) { reg_.Add(this); }
  ~EchoService() override { reg_.Drop(this); }

 protected:
  void Serve() override {
    cSckStd* s = Socket();
    s->SetWaitTimeout(0);   // block until data or the close
    char buf[256];
    for (;;) {
      int n = s->Receive(buf, sizeof buf);
      if (n < 0) return;
      if (s->Send(buf, uint32_t(n)) < 0) return;
    }
  }

 private:
  Registry& reg_;
};

class EchoManager : public cSysAppSckSvcMgr {
 public:
  ~EchoManager() override { Shutdown(); }   // the most derived destructor shuts down
  Registry reg;
  std::atomic<bool> refuse{false};
  std::atomic<int> destroyCalls{0};

 protected:
  cSysAppSckSvc* CreateService() override {
    if (refuse.load()) return nullptr;
    return new EchoService(reg);
  }
  void DestroyService(cSysAppSckSvc* svc) override {
    ++destroyCalls;
    cSysAppSckSvcMgr::DestroyService(svc);
  }
};

std::unique_ptr<cSckStd> Client(uint16_t port) {
  cSckConnect c(kSckKindWait, 5000);
  if (c.Connect("127.0.0.1", port) != 0) return nullptr;
  auto s = std::make_unique<cSckStd>(c);
  s->SetWaitTimeout(10000);
  return s;
}

bool Echoes(cSckStd& s, const std::string& msg) {
  if (s.Send(msg.data(), uint32_t(msg.size())) != 0) return false;
  std::string back(msg.size(), '\0');
  return s.ReceiveAll(back.data(), uint32_t(back.size())) == 0 && back == msg;
}

}  // namespace

TEST(SysAppSckSvc, TwoHundredClientsThenShutdown) {
  EchoManager m;
  ASSERT_EQ(0, m.Listen(0, "127.0.0.1"));
  ASSERT_NE(0, m.Port());
  constexpr int kThreads = 4, kPerThread = 50, kClients = kThreads * kPerThread;
  std::vector<std::unique_ptr<cSckStd>> clients[kThreads];
  std::atomic<int> echoed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto c = Client(m.Port());
        if (!c) continue;
        if (Echoes(*c, "client " + std::to_string(t) + "/" + std::to_string(i))) ++echoed;
        clients[t].push_back(std::move(c));
      }
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(kClients, echoed.load());
  EXPECT_EQ(kClients, m.ServiceCount());

  // A quarter of the clients leave: their services end on their own, take
  // themselves off the list and are destroyed by their own threads.
  for (auto& c : clients[0]) c.reset();
  ASSERT_TRUE(WaitFor([&] { return m.ServiceCount() == kClients - kPerThread; }));
  ASSERT_TRUE(WaitFor([&] { return m.reg.destroyed.load() == kPerThread; }));

  m.Shutdown();   // the rest are stopped while they wait in their receive
  EXPECT_EQ(0, m.ServiceCount());
  EXPECT_EQ(kClients, m.reg.created.load());
  EXPECT_EQ(kClients, m.reg.destroyed.load());
  EXPECT_EQ(kClients, m.destroyCalls.load());
  EXPECT_EQ(0, m.reg.doubles.load());
  EXPECT_EQ(0u, m.reg.Live());
  EXPECT_EQ(0, m.Port());
  // The stopped services closed their connections.
  char b;
  EXPECT_EQ(-kSysErrSckReceive, clients[1][0]->Receive(&b, 1));
  m.Shutdown();   // a second one finds nothing to do
  EXPECT_EQ(kClients, m.destroyCalls.load());
}

TEST(SysAppSckSvc, ServicesEndingWhileShutdownRuns) {
  // Clients leave at the moment Shutdown stops the services: every service
  // is still destroyed exactly once, by its thread or by Shutdown.
  for (int round = 0; round < 10; ++round) {
    EchoManager m;
    ASSERT_EQ(0, m.Listen(0, nullptr));
    std::vector<std::unique_ptr<cSckStd>> clients;
    for (int i = 0; i < 20; ++i) {
      auto c = Client(m.Port());
      ASSERT_TRUE(c);
      ASSERT_TRUE(Echoes(*c, "x"));
      clients.push_back(std::move(c));
    }
    std::thread leaver([&] {
      for (auto& c : clients) c->Close();
    });
    m.Shutdown();
    leaver.join();
    EXPECT_EQ(20, m.reg.destroyed.load());
    EXPECT_EQ(0, m.reg.doubles.load());
    EXPECT_EQ(0u, m.reg.Live());
  }
}

TEST(SysAppSckSvc, RefusedWhenNoServiceOrClosing) {
  EchoManager m;
  ASSERT_EQ(0, m.Listen(0, "127.0.0.1"));
  m.refuse = true;
  auto c = Client(m.Port());
  ASSERT_TRUE(c);
  char b;
  EXPECT_EQ(-kSysErrSckReceive, c->Receive(&b, 1));   // the listener closed it
  EXPECT_EQ(0, m.ServiceCount());
  m.refuse = false;

  m.Shutdown();
  // A connection handed over while the manager is closing is refused.
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  EXPECT_EQ(0, m.OnAccept(0, fds[0], 0, 0));
  EXPECT_EQ(0, m.reg.created.load());
  ::close(fds[0]);   // still ours: nobody took it
  ::close(fds[1]);
  // Listening again opens the door again.
  ASSERT_EQ(0, m.Listen(0, "127.0.0.1"));
  auto d = Client(m.Port());
  ASSERT_TRUE(d);
  EXPECT_TRUE(Echoes(*d, "again"));
}

TEST(SysAppSckSvc, ListenErrors) {
  EchoManager a, b;
  ASSERT_EQ(0, a.Listen(0, "127.0.0.1"));
  EXPECT_EQ(-kSysErrSckListen, a.Listen(0, "127.0.0.1"));       // listens already
  EXPECT_EQ(-kSysErrSckBind, b.Listen(a.Port(), "127.0.0.1"));  // port taken
  EXPECT_EQ(0, b.Port());
  EXPECT_EQ(-kSysErrSckBadHost, b.Listen(0, "not-dotted"));
  ASSERT_EQ(0, b.Listen(0, "127.0.0.1"));                       // the failures left nothing
  a.StopListen();
  EXPECT_EQ(0, a.Port());
}

TEST(SysAppSckSvc, StopFromInsideServe) {
  struct SelfStop : cSysAppSckSvc {
    std::atomic<int>* served;
    void Serve() override {
      ++*served;
      Stop();   // closes the socket, does not wait for itself
      char b;
      Socket()->Receive(&b, 1);   // returns at once: the socket is closed
    }
  };
  struct Mgr : cSysAppSckSvcMgr {
    ~Mgr() override { Shutdown(); }
    std::atomic<int> served{0};
    cSysAppSckSvc* CreateService() override {
      auto* s = new SelfStop;
      s->served = &served;
      return s;
    }
  } m;
  ASSERT_EQ(0, m.Listen(0, "127.0.0.1"));
  auto c = Client(m.Port());
  ASSERT_TRUE(c);
  char b;
  EXPECT_EQ(-kSysErrSckReceive, c->Receive(&b, 1));
  ASSERT_TRUE(WaitFor([&] { return m.ServiceCount() == 0; }));
  EXPECT_EQ(1, m.served.load());
}

TEST(SysAppSckSvcDeathTest, DestroyingBeforeShutdownIsCaught) {
  struct Forgetful : cSysAppSckSvcMgr {
    cSysAppSckSvc* CreateService() override { return nullptr; }
  };
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        auto* m = new Forgetful;
        m->Listen(0, "127.0.0.1");
        delete m;
      },
      "before its Shutdown");
}
