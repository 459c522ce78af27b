// btree_bench.cpp - the B-tree on a real open area, in process: one million
// entries of 8-byte keys and 100-byte bodies inserted in ascending and in
// random order (each thousand in a transaction level of their own), reads
// by key on a warm cache, and a full scan by read next. Reports the leaf
// fill factor (used bytes of all leaves / leaves x 2025) after each build.
// LMDB runs the same four on the same keys and sizes in the same run (in a
// temporary directory, without syncs, as the area runs without a log), and
// the end prints the tree's figures against LMDB's and the targets.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/benchopen.h"
#include "engine/areafile.h"
#include "engine/btree.h"
#include "engine/engarea.h"
#include "engine/freespace.h"
#include "engine/segcache.h"
#include "engine/seglock.h"
#include "engine/segtrans.h"
#include "foundation/thread.h"
#include "srvcore/abort.h"
#include "srvcore/instance.h"
#include "srvcore/session.h"
#include "testing/areabuild/areabuild.h"
#include "testing/tempdir.h"

namespace {

constexpr uint32_t kEntries = 1000000;
constexpr uint32_t kBody = 100;   // key and data
constexpr uint32_t kKey = 8;
constexpr uint32_t kBatch = 1000;
constexpr uint16_t kTree = 65500;

// One open area with one session, for the whole program.
class BenchArea {
 public:
  BenchArea() {
    SegFreeMgrInstall();
    SegLockInstall();
    base_ = dir_.File("area");
    std::string err;
    // 1 GB of cache: the trees of the benchmark stay in memory.
    const uint64_t before = ResidentKb();
    a_ = BenchOpenArea(base_, 1024, 1024 * 1024, &err);
    if (a_ == nullptr) Fail(err.c_str());
    openKb_ = ResidentKb() - before;
    s_ = new SrvSession{};
    if (SegSessionInit(a_, s_) != 0) Fail("session");
    a_->sessions[0].store(s_);
    a_->threadIds[0].store(SysThreadId());
  }
  ~BenchArea() {
    SegUnLock(s_, -1);
    a_->sessions[0].store(nullptr);
    SegSessionFree(s_);
    AreaClose(a_);
    AreaCloseFiles(a_);
    AreaFree(a_);
    SrvInstanceFree(a_);
    delete a_;
    delete s_;
  }

  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "btree_bench: %s\n", what);
    std::exit(1);
  }

  SrvSession* s() { return s_; }

  // A new empty tree (a committed root leaf).
  uint32_t NewTree() {
    SegBOT(s_);
    int32_t f = -1;
    uint32_t seg = SegNew(s_, &f);
    uint8_t img[kSegSize];
    TreeNodeInit(img, kSegSize, kTreeTypeRootLeaf, kTree);
    SegWriteCache(s_, f, img);
    SegEOT(s_, 0);
    return seg;
  }

  void Checkpoint() { SegUpdate(a_, kSegFlushCheckpoint, 1); }

  // What the open of the area with its 1 GB cache made resident.
  uint64_t OpenKb() const { return openKb_; }

  // The resident set of this process in KB (0 when unknown).
  static uint64_t ResidentKb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
  }

 private:
  uint64_t openKb_ = 0;
  TestTempDir dir_;
  std::string base_;
  SrvInstance* a_ = nullptr;
  SrvSession* s_ = nullptr;
};

BenchArea& Area() {
  static BenchArea area;
  return area;
}

uint8_t* Payload(SrvSession* s) { return s->con.buf + kSrvHeaderSize; }

void PutEntry(SrvSession* s, uint64_t key) {
  uint8_t* p = Payload(s);
  p[0] = kKey;
  TreePut16(p + 1, kBody);
  p[3] = p[4] = 0;
  for (int i = 0; i < 8; ++i) p[5 + i] = uint8_t(key >> (56 - 8 * i));   // big-endian: key order
  std::memset(p + 5 + kKey, 'd', kBody - kKey);
}

// Inserts keys in batches of one transaction level each.
void Build(uint32_t root, const std::vector<uint64_t>& keys) {
  SrvSession* s = Area().s();
  for (size_t i = 0; i < keys.size(); i += kBatch) {
    SegBOT(s);
    for (size_t j = i; j < std::min(keys.size(), i + kBatch); ++j) {
      PutEntry(s, keys[j]);
      if (TreeStore(s, kTree, root, kTreeModeInsert) != kTreeOk) BenchArea::Fail("insert");
      SegUnLock(s, -1);
    }
    SegEOT(s, 0);
  }
}

// Used bytes of all leaves / (leaves x 2025), by the leaf chain.
double FillFactor(uint32_t root) {
  SrvSession* s = Area().s();
  auto read = [s](uint32_t seg, uint8_t* out) {
    int32_t f = SegReadCache(s, seg);
    std::memcpy(out, SegFrame(s->eng->area, f), kSegSize);
    SegUnLock(s, -1);
  };
  uint8_t img[kSegSize];
  read(root, img);
  while (!TreeNodeIsLeaf(img)) read(TreeNodeFirstChild(img), img);
  uint64_t used = 0, leaves = 0;
  for (;;) {
    used += TreeNodeUsed(img);
    ++leaves;
    uint32_t right = TreeNodeRight(img);
    if (!right) break;
    read(right, img);
  }
  return double(used) / (double(leaves) * kTreeMaxUsed);
}

std::vector<uint64_t> Sequential() {
  std::vector<uint64_t> k(kEntries);
  for (uint32_t i = 0; i < kEntries; ++i) k[i] = i;
  return k;
}

std::vector<uint64_t> Random(uint64_t seed) {
  std::vector<uint64_t> k(kEntries);
  std::mt19937_64 rng(seed);
  for (uint64_t& x : k) x = rng();
  std::sort(k.begin(), k.end());
  k.erase(std::unique(k.begin(), k.end()), k.end());
  std::shuffle(k.begin(), k.end(), rng);
  return k;
}

uint32_t gRandomRoot = 0;
std::vector<uint64_t> gRandomKeys;

void BM_InsertSequential(benchmark::State& state) {
  std::vector<uint64_t> keys = Sequential();
  Area();   // the open is no part of the inserts
  uint32_t root = 0;
  for (auto _ : state) {
    root = Area().NewTree();
    Build(root, keys);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kEntries);
  state.counters["leaf_fill"] = FillFactor(root);
  Area().Checkpoint();
}

void BM_InsertRandom(benchmark::State& state) {
  gRandomKeys = Random(42);
  Area();
  for (auto _ : state) {
    gRandomRoot = Area().NewTree();
    Build(gRandomRoot, gRandomKeys);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(gRandomKeys.size()));
  state.counters["leaf_fill"] = FillFactor(gRandomRoot);
  Area().Checkpoint();
}

// Reads of every key of the random tree in another random order; the tree
// was just built, so the cache is warm.
void BM_ReadWarm(benchmark::State& state) {
  SrvSession* s = Area().s();
  std::vector<uint64_t> order = gRandomKeys;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
  for (auto _ : state) {
    for (uint64_t k : order) {
      PutEntry(s, k);
      cSegGateSpan span(s->eng->area);   // the read and its release pass the gate once
      if (TreeFind(s, kTree, gRandomRoot, kTreeLockNone) != kTreeOk) BenchArea::Fail("read");
      SegUnLock(s, -1);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(order.size()));
}

// From the first entry by read next to the end.
void BM_FullScan(benchmark::State& state) {
  SrvSession* s = Area().s();
  uint64_t n = 0;
  for (auto _ : state) {
    n = 0;
    PutEntry(s, 0);
    int st = TreeFind(s, kTree, gRandomRoot, kTreeLockNone);
    SegUnLock(s, -1);
    while (st == kTreeOk || st == kTreeNotFound) {
      ++n;
      cSegGateSpan span(s->eng->area);   // each step and its release pass the gate once
      st = TreeFindNext(s, kTree, gRandomRoot, kTreeLockNone, 1);
      SegUnLock(s, -1);
    }
    if (n != gRandomKeys.size()) BenchArea::Fail("scan");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

// ---- the same on LMDB ----

class Lmdb {
 public:
  Lmdb() {
    path_ = dir_.File("lmdb");
    if (::mkdir(path_.c_str(), 0700) != 0) BenchArea::Fail("lmdb dir");
    Check(mdb_env_create(&env_), "env");
    Check(mdb_env_set_mapsize(env_, size_t(8) << 30), "map size");
    Check(mdb_env_set_maxdbs(env_, 4), "max dbs");
    Check(mdb_env_open(env_, path_.c_str(), MDB_NOSYNC | MDB_NOMETASYNC, 0600), "open");
  }
  ~Lmdb() { mdb_env_close(env_); }

  static void Check(int rc, const char* what) {
    if (rc != 0) {
      std::fprintf(stderr, "btree_bench: lmdb %s: %s\n", what, mdb_strerror(rc));
      std::exit(1);
    }
  }
  // A new empty database of the environment.
  MDB_dbi NewDb(const char* name) {
    MDB_txn* txn = nullptr;
    Check(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
    MDB_dbi dbi;
    Check(mdb_dbi_open(txn, name, MDB_CREATE, &dbi), "dbi");
    Check(mdb_txn_commit(txn), "commit");
    return dbi;
  }
  MDB_env* env() { return env_; }

 private:
  TestTempDir dir_;
  std::string path_;
  MDB_env* env_ = nullptr;
};

Lmdb& Peer() {
  static Lmdb peer;
  return peer;
}

struct KeyBytes {
  uint8_t b[kKey];
  explicit KeyBytes(uint64_t key) {
    for (uint32_t i = 0; i < kKey; ++i) b[i] = uint8_t(key >> (56 - 8 * i));
  }
};

// Puts keys in transactions of kBatch each, the data as the tree's body.
void LmdbBuild(MDB_dbi dbi, const std::vector<uint64_t>& keys) {
  static const std::string data(kBody - kKey, 'd');
  for (size_t i = 0; i < keys.size(); i += kBatch) {
    MDB_txn* txn = nullptr;
    Lmdb::Check(mdb_txn_begin(Peer().env(), nullptr, 0, &txn), "begin");
    for (size_t j = i; j < std::min(keys.size(), i + kBatch); ++j) {
      KeyBytes k(keys[j]);
      MDB_val kv{kKey, k.b}, dv{data.size(), const_cast<char*>(data.data())};
      Lmdb::Check(mdb_put(txn, dbi, &kv, &dv, MDB_NOOVERWRITE), "put");
    }
    Lmdb::Check(mdb_txn_commit(txn), "commit");
  }
}

MDB_dbi gLmdbRandom = 0;

void BM_LmdbInsertSequential(benchmark::State& state) {
  std::vector<uint64_t> keys = Sequential();
  Peer();   // the environment's open is no part of the puts
  int run = 0;
  for (auto _ : state) LmdbBuild(Peer().NewDb(("seq" + std::to_string(run++)).c_str()), keys);
  state.SetItemsProcessed(int64_t(state.iterations()) * kEntries);
}

void BM_LmdbInsertRandom(benchmark::State& state) {
  if (gRandomKeys.empty()) gRandomKeys = Random(42);
  Peer();
  int run = 0;
  for (auto _ : state) {
    gLmdbRandom = Peer().NewDb(("random" + std::to_string(run++)).c_str());
    LmdbBuild(gLmdbRandom, gRandomKeys);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(gRandomKeys.size()));
}

// One read-only transaction for the whole pass, as a reader would hold.
void BM_LmdbReadWarm(benchmark::State& state) {
  std::vector<uint64_t> order = gRandomKeys;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
  for (auto _ : state) {
    MDB_txn* txn = nullptr;
    Lmdb::Check(mdb_txn_begin(Peer().env(), nullptr, MDB_RDONLY, &txn), "begin");
    for (uint64_t key : order) {
      KeyBytes k(key);
      MDB_val kv{kKey, k.b}, dv;
      Lmdb::Check(mdb_get(txn, gLmdbRandom, &kv, &dv), "get");
      benchmark::DoNotOptimize(dv.mv_data);
    }
    mdb_txn_abort(txn);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(order.size()));
}

void BM_LmdbFullScan(benchmark::State& state) {
  uint64_t n = 0;
  for (auto _ : state) {
    n = 0;
    MDB_txn* txn = nullptr;
    Lmdb::Check(mdb_txn_begin(Peer().env(), nullptr, MDB_RDONLY, &txn), "begin");
    MDB_cursor* cur = nullptr;
    Lmdb::Check(mdb_cursor_open(txn, gLmdbRandom, &cur), "cursor");
    MDB_val kv, dv;
    for (int rc = mdb_cursor_get(cur, &kv, &dv, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &kv, &dv, MDB_NEXT)) {
      benchmark::DoNotOptimize(dv.mv_data);
      ++n;
    }
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
    if (n != gRandomKeys.size()) BenchArea::Fail("lmdb scan");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

}  // namespace

BENCHMARK(BM_InsertSequential)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertRandom)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWarm)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullScan)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LmdbInsertSequential)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LmdbInsertRandom)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LmdbReadWarm)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LmdbFullScan)->Iterations(1)->Unit(benchmark::kMillisecond);

namespace {

// Keeps each run's rate and prints the tree's figures against LMDB's of the
// same run and the targets: point reads at least 0.9 of LMDB's, sequential
// inserts 1.2M/s, a scan at most 0.18 us per entry, random inserts not
// below 137k/s. Without LMDB's run (a filter) the fixed figures measured
// for it on this machine stand in.
class TargetReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, as the default reporter.
  TargetReporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}
  std::map<std::string, double> rate;

  void ReportRuns(const std::vector<Run>& report) override {
    for (const Run& r : report) {
      auto it = r.counters.find("items_per_second");
      if (!r.error_occurred && it != r.counters.end()) {
        const std::string name = r.benchmark_name();
        rate[name.substr(0, name.find('/'))] = it->second;
      }
    }
    ConsoleReporter::ReportRuns(report);
  }

  void PrintTargets() const {
    auto at = [&](const char* k) {
      auto it = rate.find(k);
      return it == rate.end() ? 0.0 : it->second;
    };
    auto line = [](const char* what, double v, double peer, const char* target, bool ok) {
      std::printf("  %-28s %10.3f   LMDB %10.3f   ratio %5.2f   target %-12s %s\n", what, v, peer,
                  peer > 0 ? v / peer : 0.0, target, ok ? "met" : "NOT met");
    };
    std::printf("\nThe tree against LMDB at %u entries%s:\n", kEntries,
                at("BM_LmdbReadWarm") > 0 ? "" : " (LMDB not run: its figures measured earlier)");
    const double lmdbRead = at("BM_LmdbReadWarm") > 0 ? at("BM_LmdbReadWarm") : 619000;
    const double lmdbSeq = at("BM_LmdbInsertSequential") > 0 ? at("BM_LmdbInsertSequential") : 2450000;
    const double lmdbScan = at("BM_LmdbFullScan") > 0 ? at("BM_LmdbFullScan") : 1e6 / 0.145;
    const double lmdbRandom = at("BM_LmdbInsertRandom") > 0 ? at("BM_LmdbInsertRandom") : 137000;
    if (double v = at("BM_ReadWarm"))
      line("point reads (k/s)", v / 1000, lmdbRead / 1000, ">= 0.9 LMDB", v >= 0.9 * lmdbRead);
    if (double v = at("BM_InsertSequential"))
      line("sequential inserts (M/s)", v / 1e6, lmdbSeq / 1e6, ">= 1.2", v >= 1.2e6);
    if (double v = at("BM_FullScan"))
      line("scan (us per entry)", 1e6 / v, 1e6 / lmdbScan, "<= 0.18", 1e6 / v <= 0.18);
    if (double v = at("BM_InsertRandom"))
      line("random inserts (k/s)", v / 1000, lmdbRandom / 1000, ">= 137", v >= 137000);
    if (at("BM_InsertSequential") || at("BM_InsertRandom"))
      std::printf("  resident after the open (1 GB cache): %.1f MB\n", double(Area().OpenKb()) / 1024);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TargetReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTargets();
  benchmark::Shutdown();
  return 0;
}
