// engtest.h - a small fixture for the engine's tests: an area record with
// its engine part, sessions registered in its slots (so that an aborting
// error finds its session), a request frame that catches the abort, a
// commit built from the cache's copy primitives, readers of the area
// files that go around the engine, and the watch of a concurrency test.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/areafile.h"
#include "engine/engarea.h"
#include "engine/segcache.h"
#include "foundation/thread.h"
#include "srvcore/abort.h"
#include "srvcore/instance.h"
#include "srvcore/session.h"
#include "testing/areabuild/areabuild.h"
#include "testing/tempdir.h"

// Reads a whole file (empty when missing).
inline std::string TestReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline bool TestFileExists(const std::string& path) { return std::ifstream(path).good(); }

// Segment n of an area file image (2048 bytes, or fewer at the end).
inline std::string TestSegment(const std::string& file, uint32_t n) {
  if (file.size() < size_t(n) * kSegSize) return std::string();
  return file.substr(size_t(n - 1) * kSegSize, kSegSize);
}

// Runs fn as one request: an aborting error unwinds to here; its code is
// returned (0 when fn ended normally).
inline SrvErrCode TestRequest(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const cSrvAbort& e) {
    return e.code ? e.code : 1;
  }
  return 0;
}

// An area record, its engine part and sessions.
class TestArea {
 public:
  TestArea() = default;
  ~TestArea() { Destroy(); }
  TestArea(const TestArea&) = delete;
  TestArea& operator=(const TestArea&) = delete;

  TestTempDir dir;
  SrvInstance* a = nullptr;
  AreaSettings cfg;
  std::vector<std::unique_ptr<SrvSession>> sessions;

  std::string Base() const { return dir.File("area"); }
  std::string File1() const { return Base() + ".ca1"; }

  // Writes a new area (areabuild) at Base().
  void Build(const AreaBuildSpec& spec = AreaBuildSpec()) {
    std::string err;
    ASSERT_EQ(0, AreaBuildFile(Base().c_str(), spec, &err)) << err;
  }

  // Makes the record for the settings (CA1 = Base() unless set).
  void Init() {
    if (!cfg.ca[0][0]) std::strcpy(cfg.ca[0], Base().c_str());
    a = new SrvInstance{};
    ASSERT_EQ(0, SrvInstanceInit(a, cfg.ca[0]));
    ASSERT_EQ(0, AreaInit(a, cfg));
  }

  // Init, area file 1 and AreaOpen: the open result.
  int Open(uint32_t access = AreaAccessNormal()) {
    if (!a) Init();
    if (int rc = AreaOpenFirstFile(a, access)) return 1000 + rc;
    return AreaOpen(a, access);
  }

  // A session in slot, run by the calling thread.
  SrvSession* Session(int slot) {
    auto s = std::make_unique<SrvSession>();
    s->slot = uint16_t(slot);
    s->userId = uint16_t(slot + 1);
    EXPECT_EQ(0, SegSessionInit(a, s.get()));
    a->sessions[slot].store(s.get());
    sessions.push_back(std::move(s));
    Bind(sessions.back().get());
    return sessions.back().get();
  }
  // The calling thread runs s's requests from now on (and no other
  // session's: the error log finds a thread's session by its id).
  void Bind(SrvSession* s) {
    const uint32_t me = SysThreadId();
    for (int i = 0; i < kSrvUserSlots; ++i)
      if (a->threadIds[i].load() == me) a->threadIds[i].store(0);
    a->threadIds[s->slot].store(me);
  }

  // Final checkpoint and close, then the record goes.
  void Close(bool flush = true) {
    if (!a) return;
    if (flush && a->eng && a->eng->isOpen) SegUpdate(a, kSegFlushClose, 1);
    AreaClose(a);
    AreaCloseFiles(a);
  }
  void Destroy() {
    if (!a) return;
    Close(false);
    for (auto& s : sessions) {
      a->sessions[s->slot].store(nullptr);
      SegSessionFree(s.get());
    }
    sessions.clear();
    AreaFree(a);
    SrvInstanceFree(a);
    delete a;
    a = nullptr;
  }

  EngArea* eng() const { return a->eng; }
};

// Commit of the outermost level from the cache's primitives (the
// transaction part builds SegEOT on them): fixes released, every copy
// marked and published, the session's transaction state reset.
inline void TestCommit(SrvSession* s) {
  EngSession* es = s->eng;
  SrvInstance* a = es->area;
  SegUnLock(s, -1);
  cEngCacheGuard g(a->eng);
  SegCache& c = a->eng->cache;
  // Inner levels are handed down first: of several copies of a segment
  // only the newest (highest level) is published.
  for (int32_t e = es->privHead; e >= 0;) {
    int32_t next = c.entries[e].next;
    int32_t shared;
    int32_t top = SegLookup(a, c.entries[e].seg, int16_t(s->slot), &shared, nullptr);
    if (top != e) SegDropCopy(es, e);
    e = next < 0 ? -1 : next;
  }
  for (int32_t e = es->privHead; e >= 0; e = c.entries[e].next) c.entries[e].flags |= kSegCommitting;
  while (es->privHead >= 0) SegPublishCopy(es, es->privHead);
  es->level = 0;
  es->privCount = es->freedCount = 0;
  SegCheckDirty(a);
}

// Rollback of every level above level from the primitives.
inline void TestRollback(SrvSession* s, uint8_t level) {
  EngSession* es = s->eng;
  SrvInstance* a = es->area;
  SegUnLock(s, -1);
  cEngCacheGuard g(a->eng);
  SegCache& c = a->eng->cache;
  for (int32_t e = es->privHead; e >= 0;) {
    int32_t next = c.entries[e].next;
    if (c.entries[e].level > level) SegDropCopy(es, e);
    e = next < 0 ? -1 : next;
  }
  es->level = level;
}

// A segment image with a recognisable body: tree number tree, used bytes
// 100, the text mark repeated in the data part.
inline std::vector<uint8_t> TestImage(uint16_t tree, const std::string& mark) {
  std::vector<uint8_t> img(kSegSize, 0);
  SegHeader h{};
  h.type = kSegTypeLeaf;
  h.tree = tree;
  h.used = 100;
  SegHeaderPut(img.data(), h);
  for (size_t i = 0; i + mark.size() <= 100; i += mark.size())
    std::memcpy(img.data() + kSegHeaderSize + i, mark.data(), mark.size());
  return img;
}

// The watch of a concurrency test: failures noted from any thread (the
// first one's text kept), and from Start to Stop a thread that makes the
// test's check over and over and one that checkpoints the area.
class TestWatch {
 public:
  TestWatch() = default;
  TestWatch(const TestWatch&) = delete;
  TestWatch& operator=(const TestWatch&) = delete;
  ~TestWatch() { Stop(); }

  void Fail(const std::string& what) {
    if (failures_++ == 0) {
      std::lock_guard<std::mutex> l(mu_);
      first_ = what;
      std::fprintf(stderr, "first failure: %s\n", what.c_str());
    }
  }
  int failures() const { return failures_.load(); }
  std::string first() {
    std::lock_guard<std::mutex> l(mu_);
    return first_;
  }

  void Start(SrvInstance* a, std::function<void()> check) {
    checker_ = std::thread([this, check] {
      while (!done_) {
        check();
        SysSleep(1);
      }
    });
    flusher_ = std::thread([this, a] {
      while (!done_) {
        if (SegUpdate(a, kSegFlushCheckpoint, 1) != 0) Fail("a checkpoint failed");
        SysSleep(5);
      }
    });
  }
  void Stop() {
    done_ = true;
    if (checker_.joinable()) checker_.join();
    if (flusher_.joinable()) flusher_.join();
  }

 private:
  std::atomic<int> failures_{0};
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::string first_;
  std::thread checker_, flusher_;
};
