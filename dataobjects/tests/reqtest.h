// reqtest.h - the real server in this process (SrvStart with transports of
// the test's own, one area "area"), TCP clients of it, and server jobs
// started over TCP by 0xB3 whose run hook runs the code under test on the
// job's own session.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dataobjects/reqif.h"
#include "foundation/thread.h"
#include "server/config.h"
#include "server/connection.h"
#include "server/dispatch.h"
#include "server/service.h"
#include "server/sessions.h"
#include "server/tests/testserver.h"
#include "server/arearun.h"
#include "srvcore/areaentry.h"
#include "srvcore/instance.h"
#include "srvcore/session.h"
#include "testing/areabuild/areabuild.h"
#include "testing/dbclient.h"
#include "testing/logguard.h"
#include "testing/tempdir.h"

namespace reqtest {

inline constexpr uint16_t kFile = 50;    // user files of the tests
inline constexpr uint16_t kEmptyFile = 51;
inline constexpr const char* kJobText = "test";

// Puts a leaf entry (key, data) at the data part of s's buffer.
inline void PutEntry(SrvSession* s, const std::string& key, const std::string& data = "") {
  const std::string e = TestEntry(key, data);
  std::memcpy(ReqData(s), e.data(), e.size());
}
// The entry at the data part of s's buffer, as the wire carries it.
inline std::string DataEntry(SrvSession* s) {
  const uint8_t* d = ReqData(s);
  return std::string(reinterpret_cast<const char*>(d), 5u + (d[1] | d[2] << 8));
}

// 0x84 (insert) of (key, data) into file through ReqExecute, as a wrapper
// builds it: the header cleared, the file, the entry.
inline int InsertIn(SrvSession* s, uint16_t file, const std::string& key, const std::string& data,
                    uint32_t lenMode = kReqLenEntry) {
  std::memset(s->con.buf, 0, kSrvHeaderSize);
  SrvHdr(s->con.buf)->file = file;
  PutEntry(s, key, data);
  return ReqExecute(s, 0x84, lenMode, 1, 0);
}

// Plugs fn in for code for the scope and puts back the handler it
// replaced, so a later request of the same process finds the real one.
struct Plugged {
  Plugged(uint8_t c, tSrvReqHandler fn) : code(c), was(SrvDispatchGetHandler(c)) {
    set = SrvDispatchSetHandler(c, fn);
  }
  ~Plugged() { SrvDispatchSetHandler(code, was); }
  uint8_t code;
  tSrvReqHandler was;
  int set;
};

// The code a job runs, one job at a time per test (a job started from a
// job gets the hook's sub-job path instead).
using JobFn = std::function<void(SrvSession*)>;

class ReqServer : public ::testing::Test {
 protected:
  void SetUp() override {
    SrvSetServerDir(dir_.path().c_str());
    TestServerOwnPorts(dir_.path());
    std::string err;
    AreaBuildSpec spec;
    spec.segments = 1024;
    ASSERT_EQ(0, AreaBuildFile(dir_.File("area").c_str(), spec, &err)) << err;
    std::ofstream(dir_.File("t52_serv.ars"), std::ios::binary)
        << "[AreaTable]\r\n[Area]\r\n<Name='area'>\r\n<CA1='" << dir_.File("area")
        << "'>\r\n<Cache=8192>\r\n<CloseDelay=43200>\r\n<ProcedureLimit=64>\r\n";
    ASSERT_EQ(0u, SrvStart());
    started_ = true;
    entry_ = gSrvAreaTable.entries[0];
    Self() = this;
    SrvJobSetRunHook(Hook);
  }
  void TearDown() override {
    clients_.clear();
    if (started_) SrvStop();
    SrvJobSetRunHook(nullptr);
    Self() = nullptr;
    TestExpectCleanLogs(dir_.path(), allowedLog_);
  }

  // A TCP client that opened the area and attached.
  TestDbClient& Client() {
    clients_.push_back(std::make_unique<TestDbClient>());
    TestDbClient& c = *clients_.back();
    EXPECT_EQ(0, c.Connect(TestProtoClient::kTcp, dir_.path(), SrvConTcpPort()));
    EXPECT_EQ(0, c.OpenArea(entry_->id).status);
    EXPECT_EQ(0, c.Attach().status);
    return c;
  }

  // Starts a job by 0xB3 from c that runs fn on its session; with wait,
  // waits until fn is left (returned or unwound) and the job detached.
  // The job's user number.
  uint32_t Job(TestDbClient& c, JobFn fn, bool wait = true) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      fn_ = std::move(fn);
      left_ = false;
    }
    TestMsg m;
    m.command = 0xB3;
    m.payload = JobBlock(kJobText);
    TestDbReply r = c.Request(m);
    EXPECT_EQ(0, r.status);
    EXPECT_NE(0u, r.value) << "the job started";
    if (wait && r.value != 0) {
      EXPECT_TRUE(WaitLeft(60000)) << "the job ended";
      EXPECT_TRUE(WaitGone(r.value)) << "the job detached";
    }
    return r.value;
  }
  bool WaitLeft(int ms) {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return left_; });
  }
  // Until no session of the open area has the user number user.
  bool WaitGone(uint32_t user, int ms = 20000) {
    auto gone = [&] {
      SrvInstance* a = entry_->area;
      if (a == nullptr) return true;
      cSysMutexGuard u(a->run->muUsers);
      for (int i = 0; i < kSrvUserSlots; ++i) {
        SrvSession* o = a->sessions[i].load();
        if (o != nullptr && o->userId == user) return false;
      }
      return true;
    };
    for (int i = 0; i < ms / 5; ++i) {
      if (gone()) return true;
      SysSleep(5);
    }
    return gone();
  }
  bool WaitAttached(uint32_t n, int ms = 20000) {
    for (int i = 0; i < ms / 5; ++i) {
      if (entry_->attached.load() == n) return true;
      SysSleep(5);
    }
    return entry_->attached.load() == n;
  }

  // A 0xB3 block: the u16 length field (little-endian) and the call text.
  static std::string JobBlock(const std::string& text) {
    std::string b(2, '\0');
    b += text;
    b += '\0';
    b[0] = char(b.size() & 0xFF);
    b[1] = char(b.size() >> 8);
    return b;
  }

  // Sub-jobs (a call text other than kJobText) record their block length.
  std::atomic<uint32_t> subJobLen_{0};
  std::atomic<int> subJobs_{0};

  TestTempDir dir_;
  std::set<uint32_t> allowedLog_;
  SrvAreaEntry* entry_ = nullptr;
  std::vector<std::unique_ptr<TestDbClient>> clients_;
  bool started_ = false;   // SrvStop is due at the end

 private:
  static ReqServer*& Self() {
    static ReqServer* self = nullptr;
    return self;
  }
  static void Hook(SrvSession* s, const char* text, const uint8_t*, uint32_t len) {
    ReqServer* t = Self();
    if (t == nullptr) return;
    if (std::strcmp(text, kJobText) != 0) {
      t->subJobLen_ = len;
      ++t->subJobs_;
      return;
    }
    JobFn fn;
    {
      std::lock_guard<std::mutex> hold(t->mu_);
      fn = t->fn_;
    }
    // Set also when fn unwinds (an abort, the session's end).
    struct Left {
      ReqServer* t;
      ~Left() {
        std::lock_guard<std::mutex> hold(t->mu_);
        t->left_ = true;
        t->cv_.notify_all();
      }
    } left{t};
    if (fn) fn(s);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  JobFn fn_;
  bool left_ = false;
};

}  // namespace reqtest
