// record_bench.cpp - records and record locks in process on a real open
// area: record inserts (one part, one unique key, each its own level),
// reads by key (the key entry, then every part of the record, unpacked),
// and 100,000 exclusive locks on ascending keys of one file taken and
// released at once (the lock index must stay balanced).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/areafile.h"
#include "engine/btree.h"
#include "engine/engarea.h"
#include "engine/enghooks.h"
#include "engine/filetab.h"
#include "engine/reclock.h"
#include "engine/record.h"
#include "engine/segcache.h"
#include "engine/structdict.h"
#include "foundation/thread.h"
#include "srvcore/abort.h"
#include "srvcore/instance.h"
#include "srvcore/reqheader.h"
#include "srvcore/session.h"
#include "bench/benchopen.h"
#include "bench/recbench.h"
#include "testing/areabuild/areabuild.h"
#include "testing/tempdir.h"

namespace {

constexpr uint16_t kFile = kRecBenchFile, kKey = kRecBenchKey, kStructFile = 30;
constexpr uint32_t kLocks = 100000;

uint8_t* Payload(SrvSession* s) { return s->con.buf + kSrvHeaderSize; }

void PutEntry(SrvSession* s, const std::string& key, const std::string& data) {
  uint8_t* p = Payload(s);
  const size_t body = key.size() + data.size();
  p[0] = uint8_t(key.size());
  p[1] = uint8_t(body);
  p[2] = uint8_t(body >> 8);
  p[3] = p[4] = 0;
  std::memcpy(p + 5, key.data(), key.size());
  std::memcpy(p + 5 + key.size(), data.data(), data.size());
  s->reqLen = uint32_t(kSrvHeaderSize + 5 + body);
}

// One open area with the engine's parts, file 30 holding the structure of
// file 60, and one session; for the whole program.
class BenchArea {
 public:
  BenchArea() {
    EngInstallParts();
    base_ = dir_.File("area");
    std::string err;
    a_ = BenchOpenArea(base_, 4096, 512 * 1024, &err);
    if (a_ == nullptr) Fail(err.c_str());
    s_ = Session(1, 0);
    Run([&] {
      for (uint16_t f : {kStructFile, kFile, kKey}) {
        s_->command = 0x78;
        s_->file = f;
        s_->paramA = 0;
        FileCommand(s_);
      }
      for (const StructBuildEntry& e : StructBuildEntries(RecBenchSpec())) {
        PutEntry(s_, e.key, e.data);
        if (TreeUpdateTx(s_, kStructFile, 0, kTreeLockNone, kTreeModeEither) != kTreeOk) Fail("store");
        SegUnLock(s_, -1);
      }
    });
  }

  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "record_bench: %s\n", what);
    std::exit(1);
  }

  SrvSession* Session(uint16_t user, uint16_t slot) {
    auto* s = new SrvSession{};
    if (SegSessionInit(a_, s) != 0) Fail("session");
    s->userId = user;
    s->slot = slot;
    a_->sessions[slot].store(s);
    a_->threadIds[slot].store(SysThreadId());
    return s;
  }

  // fn as one request: an abort ends the bench.
  template <class F>
  void Run(F&& fn) {
    try {
      fn();
    } catch (const cSrvAbort&) {
      Fail("aborted");
    }
    SegUnLock(s_, -1);
  }

  SrvSession* s() { return s_; }

 private:
  TestTempDir dir_;
  std::string base_;
  SrvInstance* a_ = nullptr;
  SrvSession* s_ = nullptr;
};

BenchArea& Area() {
  static BenchArea area;
  return area;
}


uint32_t gInserted = 0;

void InsertOne(BenchArea& area, uint32_t i) {
  SrvSession* s = area.s();
  PutEntry(s, std::string(5, '\0'), std::string(1, '\0') + RecBenchData(i));
  s->command = 0x99;
  s->file = kFile;
  s->value = 0;
  s->paramA = s->paramB = 0;
  area.Run([&] { RecInsert(s, kRecLockNone, 0); });
  if (s->status != kTreeOk) BenchArea::Fail("insert");
  StructRelease(s);
}

void RecordInsertInProcess(benchmark::State& state) {
  BenchArea& area = Area();
  for (auto _ : state) InsertOne(area, gInserted++);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(RecordInsertInProcess)->MinTime(2.0);

void RecordReadInProcess(benchmark::State& state) {
  BenchArea& area = Area();
  while (gInserted < 20000) InsertOne(area, gInserted++);
  SrvSession* s = area.s();
  uint32_t x = 2463534242u;
  for (auto _ : state) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    area.Run([&] {
      StructHold(s, 0);
      PutEntry(s, RecBenchKey(x % gInserted), "");
      if (TreeFind(s, kKey, 0, kRecLockNone) != kTreeOk) BenchArea::Fail("key");
      uint8_t id[4];
      std::memcpy(id, Payload(s) + 5 + 4, 4);
      uint32_t parts = 0;
      uint16_t st = 0;
      const StructFileRec* f = StructFileByNumber(s->structure, kFile);
      if (RecReadParts(s, f, id, kRecLockNone, s->recBuf, &parts, &st) != 0 || st != kTreeOk)
        BenchArea::Fail("read");
    });
    StructRelease(s);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(RecordReadInProcess)->MinTime(2.0);

// 100,000 locks on ascending keys of the data tree, then the detach's release.
void LocksAscending(benchmark::State& state) {
  BenchArea& area = Area();
  SrvSession* s = area.s();
  for (auto _ : state) {
    for (uint32_t i = 0; i < kLocks; ++i) {
      const std::string k = RecBenchKey(i) + '\0';
      uint16_t holder = 0;
      if (RecLock(s, kFile, reinterpret_cast<const uint8_t*>(k.data()), 5, kRecLockExclusive,
                  &holder) != 0)
        BenchArea::Fail("lock");
    }
    RecLockReleaseAll(s);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kLocks);
}
BENCHMARK(LocksAscending)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
