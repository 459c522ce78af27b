// sestest.h - an open area in this process for the session and dispatcher
// tests: a new area (the area builder) opened by the engine, with the
// run-time record the sessions use (users and statistics mutexes, running
// count) and an entry of its own, but no area thread; client session
// records as a connection would hand them over, and requests run through
// SrvDbaRequest under a thread's top frame.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/areafile.h"
#include "engine/btree.h"
#include "engine/tests/treetest.h"
#include "engine/engarea.h"
#include "engine/enghooks.h"
#include "engine/segcache.h"
#include "engine/segtrans.h"
#include "engine/treenode.h"
#include "foundation/file.h"
#include "foundation/thread.h"
#include "server/arearun.h"
#include "srvcore/abort.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "srvcore/session.h"
#include "server/dispatch.h"
#include "server/sessions.h"
#include "testing/areabuild/areabuild.h"
#include "testing/logguard.h"
#include "testing/protoclient.h"
#include "testing/tempdir.h"

inline std::string SesSlurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Runs fn under a top frame, as a connection or job thread does: true when
// fn returned, false when an unwind ended it.
template <class F>
bool SesTop(F fn) {
  struct Box {
    F* f;
    bool done;
  } box{&fn, false};
  SrvThreadTop(
      [](void* p) -> uint32_t {
        auto* b = static_cast<Box*>(p);
        (*b->f)();
        b->done = true;
        return 0;
      },
      &box);
  return box.done;
}

// Waits until s waits for another session's transaction (it has given its
// fixes up and is queued): true, or false after about ten seconds.
inline bool SesWaitsForLock(SrvInstance* a, const SrvSession* s) {
  for (int i = 0; i < 2000; ++i) {
    {
      cEngCacheGuard c(a->eng);
      if (s->eng != nullptr && s->eng->waitsFor >= 0) return true;
    }
    SysSleep(5);
  }
  return false;
}

class SesArea {
 public:
  explicit SesArea(uint32_t cacheKb = 4096, uint32_t segments = 128) {
    SrvSetServerDir(dir.path().c_str());
    EngInstallParts();
    SrvDispatchInstall();
    AreaBuildSpec spec;
    spec.segments = segments;
    std::string err;
    EXPECT_EQ(0, AreaBuildFile(Base().c_str(), spec, &err)) << err;
    cfg.cacheKb = cacheKb;
    cfg.transactionLog = 0;
    std::strcpy(cfg.ca[0], Base().c_str());
    entry.cache = cacheKb;
    entry.procedureLimit = 16;
    Open();
  }
  ~SesArea() {
    for (SrvSession* s : clients_) {
      SesTop([&] { SrvSesDetach(s, 1); });
      delete s;
    }
    Close();
    TestExpectCleanLogs(dir.path(), allowedLog);
  }
  SesArea(const SesArea&) = delete;
  SesArea& operator=(const SesArea&) = delete;

  std::string Base() const { return dir.File("area"); }
  std::string ErrLog() const { return SesSlurp(Base() + ".err"); }
  std::string UserLog() const { return SesSlurp(Base() + ".log"); }

  void Open() {
    a = new SrvInstance{};
    ASSERT_EQ(0, SrvInstanceInit(a, cfg.ca[0]));
    ASSERT_EQ(0, AreaInit(a, cfg));
    run = new SrvAreaRun{};
    run->entry = &entry;
    for (tSysHandle* mu : {&run->muState, &run->muReadOnly, &run->muBackup, &run->muStat,
                           &run->muRing, &run->muUsers, &a->progressMutex})
      *mu = SysMutexCreate();
    a->run = run;
    a->entry = &entry;
    ASSERT_EQ(0, AreaOpenFirstFile(a, AreaAccessNormal()));
    ASSERT_EQ(0, AreaOpen(a, AreaAccessNormal()));
  }
  // The closing checkpoint and the close; the record goes.
  void Close() {
    if (a == nullptr) return;
    SegUpdate(a, kSegFlushClose, 1);
    AreaClose(a);
    AreaCloseFiles(a);
    AreaFree(a);
    for (tSysHandle mu : {run->muState, run->muReadOnly, run->muBackup, run->muStat, run->muRing,
                          run->muUsers, a->progressMutex})
      SysFileClose(mu);
    SrvInstanceFree(a);
    delete a;
    delete run;
    a = nullptr;
    run = nullptr;
  }

  // Polls until s, attached on another thread (which sets attached once its
  // attach returned, so s->eng is there), waits behind another session's
  // transaction: true, or false after about 10 seconds.
  bool WaitUntilWaiting(SrvSession* s, const std::atomic<bool>& attached) {
    for (int i = 0; i < 2000 && !attached.load(); ++i) SysSleep(5);
    return attached.load() && SesWaitsForLock(a, s);
  }

  // A connection's record moved into the area (no transport behind it).
  SrvSession* Client() {
    auto* s = new SrvSession{};
    s->con.msg = s->con.buf;
    s->con.connected.store(1);
    s->con.kind = kSrvConTcp;
    s->con.sock = kSysNoSocket;
    s->con.dbFlag = 1;
    s->con.area = a;
    s->con.index = -1;
    std::memcpy(s->userName, "?", 2);
    clients_.push_back(s);
    return s;
  }
  // Forgets a client record the test frees itself.
  void Forget(SrvSession* s) { std::erase(clients_, s); }

  // m through the database path of s on the calling thread: the hook's
  // result (-1: the thread was ended) and the reply in *reply.
  int Request(SrvSession* s, TestMsg m, TestMsg* reply = nullptr) {
    std::string wire = TestMsgWire(m, false);
    EXPECT_LE(wire.size(), kSrvMsgBufSize);
    if (wire.size() > kSrvMsgBufSize) return -1;
    std::memcpy(s->con.buf, wire.data(), wire.size());
    SrvHdr(s->con.buf)->length = uint32_t(wire.size());   // host order, as received
    int rc = -1;
    if (!SesTop([&] { rc = SrvDbaRequest(s); })) return -1;
    if (reply != nullptr && rc != 2) {
      SrvReqHeader* h = SrvHdr(s->con.buf);
      const uint32_t len = h->length;
      std::string back(reinterpret_cast<char*>(s->con.buf), len);
      const uint32_t be = SrvBe32(len);
      std::memcpy(back.data(), &be, 4);
      EXPECT_TRUE(TestMsgParse(back, reply));
    }
    return rc;
  }
  // Attach ('d') of s: the reply's status.
  uint16_t Attach(SrvSession* s, uint8_t a = 255, uint8_t b = 0, uint32_t client = 0) {
    TestMsg m, r;
    m.command = 'd';
    m.a = a;
    m.b = b;
    m.value = client;
    EXPECT_NE(-1, Request(s, m, &r));
    return r.status;
  }
  // A committed empty root leaf of tree number tree (a temporary tree the
  // tree commands accept by root), made on session s.
  uint32_t NewRoot(SrvSession* s, uint16_t tree) {
    uint32_t seg = 0;
    EXPECT_TRUE(SesTop([&] {
      seg = treetest::CommitEmptyRoot(s, tree);
      SegUnLock(s, -1);
    }));
    return seg;
  }

  TestTempDir dir;
  std::set<uint32_t> allowedLog;   // codes a test provokes on purpose
  AreaSettings cfg;
  SrvAreaEntry entry;
  SrvInstance* a = nullptr;
  SrvAreaRun* run = nullptr;

 private:
  std::vector<SrvSession*> clients_;
};

// A tree entry: u8 key length, u16 LE body length (key + data), two
// reserved bytes, key, data. A key alone: the head with body = key.
inline std::string SesEntry(const std::string& key, const std::string& data) {
  const size_t body = key.size() + data.size();
  std::string e;
  e += char(key.size());
  e += char(body & 0xFF);
  e += char(body >> 8);
  e += std::string(2, '\0');
  return e + key + data;
}
inline std::string SesKey(const std::string& key) { return SesEntry(key, ""); }
