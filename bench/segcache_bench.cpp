// segcache_bench.cpp - the segment cache: fix and unfix on a warm cache
// (1 and 8 threads), the fixes of a tree read's descent (one root all
// threads share, a few inner segments, a leaf; 1, 8 and 16 threads), and a checkpoint of 50,000 dirty segments against
// writing the same bytes sequentially with plain pwrite (the ratio is the
// counter "ratio"). Areas live in $TMPDIR (or /tmp).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/areafile.h"
#include "engine/engarea.h"
#include "engine/segcache.h"
#include "foundation/thread.h"
#include "srvcore/instance.h"
#include "srvcore/session.h"
#include "testing/areabuild/areabuild.h"

namespace {

std::string TempBase(const char* name) {
  const char* t = std::getenv("TMPDIR");
  return std::string(t && *t ? t : "/tmp") + "/t52bench_" + std::to_string(getpid()) + "_" + name;
}

// An open area with sessions in slots 0..n-1.
struct BenchArea {
  SrvInstance* a = nullptr;
  std::vector<std::unique_ptr<SrvSession>> sessions;
  std::string base;

  BenchArea(const char* name, uint32_t segments, uint32_t cacheKb, int nSessions) {
    base = TempBase(name);
    ::unlink((base + ".ca1").c_str());
    AreaBuildSpec spec;
    spec.segments = segments;
    std::string err;
    if (AreaBuildFile(base.c_str(), spec, &err) != 0) std::abort();
    AreaSettings cfg;
    std::strcpy(cfg.ca[0], base.c_str());
    cfg.cacheKb = cacheKb;
    cfg.transactionLog = 0;
    a = new SrvInstance{};
    if (SrvInstanceInit(a, cfg.ca[0]) || AreaInit(a, cfg) || AreaOpenFirstFile(a, AreaAccessNormal()) ||
        AreaOpen(a, AreaAccessNormal()))
      std::abort();
    for (int i = 0; i < nSessions; ++i) {
      auto s = std::make_unique<SrvSession>();
      s->slot = uint16_t(i);
      s->userId = uint16_t(i + 1);
      SegSessionInit(a, s.get());
      a->sessions[i].store(s.get());
      sessions.push_back(std::move(s));
    }
  }
  ~BenchArea() {
    SegUpdate(a, kSegFlushClose, 1);
    AreaClose(a);
    AreaCloseFiles(a);
    for (auto& s : sessions) SegSessionFree(s.get());
    AreaFree(a);
    SrvInstanceFree(a);
    delete a;
    ::unlink((base + ".ca1").c_str());
  }
  SrvSession* Bind(int slot) {
    a->threadIds[slot].store(SysThreadId());
    return sessions[size_t(slot)].get();
  }
};

// Publishes every private copy of s (the commit's cache steps).
void Commit(SrvSession* s) {
  EngSession* es = s->eng;
  SegUnLock(s, -1);
  cEngCacheGuard g(es->area->eng);
  while (es->privHead >= 0) SegPublishCopy(es, es->privHead);
  es->level = 0;
}

constexpr uint32_t kHot = 100;   // segments the fix loop cycles through

BenchArea& Warm() {
  static BenchArea area("warm", 600, 4096, 16);
  static bool warmed = [] {
    SrvSession* s = area.Bind(0);
    for (uint32_t seg = 2; seg < 2 + kHot; ++seg) {
      SegReadCache(s, seg);
      SegUnLock(s, -1);
    }
    return true;
  }();
  (void)warmed;
  return area;
}

void BM_FixUnfixWarm(benchmark::State& state) {
  BenchArea& area = Warm();
  SrvSession* s = area.Bind(int(state.thread_index()));
  uint32_t seg = 2 + uint32_t(state.thread_index()) * 7 % kHot;
  for (auto _ : state) {
    int32_t f = SegReadCache(s, seg);
    benchmark::DoNotOptimize(f);
    SegUnLock(s, -1);
    if (++seg == 2 + kHot) seg = 2;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_FixUnfixWarm)->Threads(1)->Threads(8)->UseRealTime();

// As a point read fixes a tree: the root, one of 4 inner segments, one of
// the rest, then one release of all three.
void BM_FixDescentWarm(benchmark::State& state) {
  BenchArea& area = Warm();
  SrvSession* s = area.Bind(int(state.thread_index()));
  uint32_t leaf = 7 + uint32_t(state.thread_index()) * 13 % (kHot - 5);
  for (auto _ : state) {
    benchmark::DoNotOptimize(SegReadCache(s, 2));
    benchmark::DoNotOptimize(SegReadCache(s, 3 + leaf % 4));
    benchmark::DoNotOptimize(SegReadCache(s, leaf));
    SegUnLock(s, -1);
    if (++leaf == 2 + kHot) leaf = 7;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_FixDescentWarm)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

constexpr uint32_t kDirty = 50000;

void BM_Checkpoint50k(benchmark::State& state) {
  // 51,200 frames hold every dirty image: the flush is measured, not swapping.
  BenchArea area("ckpt", kDirty + 100, 102400, 1);
  SrvSession* s = area.Bind(0);
  std::vector<uint8_t> img(kSegSize, 0);
  const std::string plain = TempBase("plain");
  double ckptSec = 0, pwriteSec = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s->eng->level = 1;
    for (uint32_t seg = 10; seg < 10 + kDirty; ++seg) {
      img[kSegHeaderSize] = uint8_t(seg);
      SegWriteCache(s, SegReadCache(s, seg), img.data());
      SegUnLock(s, -1);
      if (seg % 60 == 0) Commit(s), s->eng->level = 1;
    }
    Commit(s);
    state.ResumeTiming();
    const uint64_t before = area.a->eng->segWrites;
    auto t0 = std::chrono::steady_clock::now();
    if (SegUpdate(area.a, kSegFlushCheckpoint, 1) != 0) state.SkipWithError("checkpoint failed");
    auto t1 = std::chrono::steady_clock::now();
    if (area.a->eng->segWrites - before != kDirty) state.SkipWithError("not every image was written");
    state.PauseTiming();
    int fd = ::open(plain.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    {
      // Written once before, as the area file's blocks are.
      std::vector<uint8_t> zeros(1 << 20, 0);
      for (off_t o = 0; o < off_t(kDirty) * kSegSize; o += off_t(zeros.size()))
        if (::pwrite(fd, zeros.data(), zeros.size(), o) < 0) std::abort();
      ::fdatasync(fd);
    }
    auto p0 = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < kDirty; ++i)
      if (::pwrite(fd, img.data(), kSegSize, off_t(i) * kSegSize) != ssize_t(kSegSize)) std::abort();
    ::fdatasync(fd);
    auto p1 = std::chrono::steady_clock::now();
    ::close(fd);
    ::unlink(plain.c_str());
    ckptSec += std::chrono::duration<double>(t1 - t0).count();
    pwriteSec += std::chrono::duration<double>(p1 - p0).count();
    state.ResumeTiming();
  }
  const double n = double(state.iterations());
  state.counters["ckpt_ms"] = ckptSec / n * 1000;
  state.counters["pwrite_ms"] = pwriteSec / n * 1000;
  state.counters["ratio"] = pwriteSec > 0 ? ckptSec / pwriteSec : 0;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDirty) * kSegSize);
}
BENCHMARK(BM_Checkpoint50k)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
