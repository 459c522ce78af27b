// btree_bench.cpp - the B-tree on a real open area, in process: one million
// entries of 8-byte keys and 100-byte bodies inserted in ascending and in
// random order (each thousand in a transaction level of their own), reads
// by key on a warm cache, and a full scan by read next. Each build's label
// gives its leaf fill factor (used bytes of all leaves / leaves x 2025).
// LMDB runs the same four on the same keys and sizes in the same run (in a
// temporary directory, without syncs, as the area runs without a log).
//
// The machine is shared, so a single run measures the neighbours as much
// as the code. Each phase therefore runs several times, the tree and LMDB
// taking turns (tree, LMDB, tree, LMDB, ...) so that a slow stretch hits
// both alike. The number of turns is --benchmark_repetitions=N (default
// 3); this program takes that flag itself, as the library would repeat one
// side N times in a row. Every insert run starts from empty: a fresh area
// (1 GB cache) or a fresh LMDB environment, the previous run's closed and
// deleted first, so each run does the same work and memory stays bounded.
// The reads and the scan run on the last random build of each side.
// The end prints, per side and phase, the best run against LMDB's best and
// the targets, with the worst run in brackets to show the noise.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "testing/child.h"
#include "testing/tempdir.h"

namespace {

constexpr uint32_t kEntries = 1000000;
constexpr uint32_t kBody = 100;   // key and data
constexpr uint32_t kKey = 8;
constexpr uint32_t kBatch = 1000;
constexpr uint16_t kTree = 65500;
constexpr int kDefaultRepetitions = 3;

// What the first open of an area with its 1 GB cache made resident.
uint64_t gOpenKb = 0;

// One open area with one session, in a directory of its own.
class BenchArea {
 public:
  BenchArea() {
    static const bool installed = (SegFreeMgrInstall(), SegLockInstall(), true);
    (void)installed;
    base_ = dir_.File("area");
    std::string err;
    // 1 GB of cache: the tree of the benchmark stays in memory.
    const uint64_t before = TestResidentKb();
    a_ = BenchOpenArea(base_, 1024, 1024 * 1024, &err);
    if (a_ == nullptr) Fail(err.c_str());
    if (gOpenKb == 0) gOpenKb = TestResidentKb() - before;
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
  BenchArea(const BenchArea&) = delete;
  BenchArea& operator=(const BenchArea&) = delete;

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

 private:
  TestTempDir dir_;
  std::string base_;
  SrvInstance* a_ = nullptr;
  SrvSession* s_ = nullptr;
};

// The area of the tree's latest build, and the root of its random tree
// (0 when the area holds none).
std::unique_ptr<BenchArea> gArea;
uint32_t gRandomRoot = 0;

BenchArea& Area() { return *gArea; }

// Closes the previous area before the next opens, so only one cache at a
// time takes memory.
void FreshArea() {
  gArea.reset();
  gRandomRoot = 0;
  gArea = std::make_unique<BenchArea>();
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

void SetFillLabel(benchmark::State& state, uint32_t root) {
  char label[32];
  std::snprintf(label, sizeof label, "leaf fill %.6f", FillFactor(root));
  state.SetLabel(label);
}

const std::vector<uint64_t>& SequentialKeys() {
  static const std::vector<uint64_t> keys = [] {
    std::vector<uint64_t> k(kEntries);
    for (uint32_t i = 0; i < kEntries; ++i) k[i] = i;
    return k;
  }();
  return keys;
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

const std::vector<uint64_t>& RandomKeys() {
  static const std::vector<uint64_t> keys = Random(42);
  return keys;
}

// The random keys in another random order, for the reads of both sides.
const std::vector<uint64_t>& ReadOrder() {
  static const std::vector<uint64_t> order = [] {
    std::vector<uint64_t> o = RandomKeys();
    std::shuffle(o.begin(), o.end(), std::mt19937_64(7));
    return o;
  }();
  return order;
}

// Builds the random tree in a fresh area; its checkpoint leaves the cache
// clean for the reads and the scan.
void BuildRandomTree(benchmark::State* state) {
  FreshArea();
  const uint32_t root = Area().NewTree();
  if (state) {
    for (auto _ : *state) Build(root, RandomKeys());
  } else {
    Build(root, RandomKeys());
  }
  gRandomRoot = root;
  Area().Checkpoint();
}

// The tree the reads and the scan run on: the last random build, or one
// built here (untimed) when a filter left out the random inserts.
uint32_t RandomRoot() {
  if (gRandomRoot == 0) BuildRandomTree(nullptr);
  return gRandomRoot;
}

void BM_InsertSequential(benchmark::State& state) {
  const std::vector<uint64_t>& keys = SequentialKeys();
  FreshArea();   // the open is no part of the inserts
  const uint32_t root = Area().NewTree();
  for (auto _ : state) Build(root, keys);
  state.SetItemsProcessed(int64_t(state.iterations()) * kEntries);
  SetFillLabel(state, root);
}

void BM_InsertRandom(benchmark::State& state) {
  RandomKeys();
  BuildRandomTree(&state);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(RandomKeys().size()));
  SetFillLabel(state, gRandomRoot);
}

// Reads of every key of the random tree in another random order; the tree
// was built before, so the cache is warm.
void BM_ReadWarm(benchmark::State& state) {
  const uint32_t root = RandomRoot();
  SrvSession* s = Area().s();
  const std::vector<uint64_t>& order = ReadOrder();
  for (auto _ : state) {
    for (uint64_t k : order) {
      PutEntry(s, k);
      cSegGateSpan span(s->eng->area);   // the read and its release pass the gate once
      if (TreeFind(s, kTree, root, kTreeLockNone) != kTreeOk) BenchArea::Fail("read");
      SegUnLock(s, -1);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(order.size()));
}

// From the first entry by read next to the end.
void BM_FullScan(benchmark::State& state) {
  const uint32_t root = RandomRoot();
  SrvSession* s = Area().s();
  uint64_t n = 0;
  for (auto _ : state) {
    n = 0;
    PutEntry(s, 0);
    int st = TreeFind(s, kTree, root, kTreeLockNone);
    SegUnLock(s, -1);
    while (st == kTreeOk || st == kTreeNotFound) {
      ++n;
      cSegGateSpan span(s->eng->area);   // each step and its release pass the gate once
      st = TreeFindNext(s, kTree, root, kTreeLockNone, 1);
      SegUnLock(s, -1);
    }
    if (n != RandomKeys().size()) BenchArea::Fail("scan");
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
  Lmdb(const Lmdb&) = delete;
  Lmdb& operator=(const Lmdb&) = delete;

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

// The environment of LMDB's latest build, and whether it holds the random
// database.
std::unique_ptr<Lmdb> gPeer;
MDB_dbi gLmdbRandom = 0;
bool gLmdbHasRandom = false;

Lmdb& Peer() { return *gPeer; }

// The previous environment is closed and its files deleted first.
void FreshPeer() {
  gPeer.reset();
  gLmdbHasRandom = false;
  gPeer = std::make_unique<Lmdb>();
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

void BuildRandomDb(benchmark::State* state) {
  FreshPeer();
  const MDB_dbi dbi = Peer().NewDb("random");
  if (state) {
    for (auto _ : *state) LmdbBuild(dbi, RandomKeys());
  } else {
    LmdbBuild(dbi, RandomKeys());
  }
  gLmdbRandom = dbi;
  gLmdbHasRandom = true;
}

// As RandomRoot, for LMDB.
MDB_dbi RandomDb() {
  if (!gLmdbHasRandom) BuildRandomDb(nullptr);
  return gLmdbRandom;
}

void BM_LmdbInsertSequential(benchmark::State& state) {
  const std::vector<uint64_t>& keys = SequentialKeys();
  FreshPeer();   // the environment's open is no part of the puts
  const MDB_dbi dbi = Peer().NewDb("seq");
  for (auto _ : state) LmdbBuild(dbi, keys);
  state.SetItemsProcessed(int64_t(state.iterations()) * kEntries);
}

void BM_LmdbInsertRandom(benchmark::State& state) {
  RandomKeys();
  BuildRandomDb(&state);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(RandomKeys().size()));
}

// One read-only transaction for the whole pass, as a reader would hold.
void BM_LmdbReadWarm(benchmark::State& state) {
  const MDB_dbi dbi = RandomDb();
  const std::vector<uint64_t>& order = ReadOrder();
  for (auto _ : state) {
    MDB_txn* txn = nullptr;
    Lmdb::Check(mdb_txn_begin(Peer().env(), nullptr, MDB_RDONLY, &txn), "begin");
    for (uint64_t key : order) {
      KeyBytes k(key);
      MDB_val kv{kKey, k.b}, dv;
      Lmdb::Check(mdb_get(txn, dbi, &kv, &dv), "get");
      benchmark::DoNotOptimize(dv.mv_data);
    }
    mdb_txn_abort(txn);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(order.size()));
}

void BM_LmdbFullScan(benchmark::State& state) {
  const MDB_dbi dbi = RandomDb();
  uint64_t n = 0;
  for (auto _ : state) {
    n = 0;
    MDB_txn* txn = nullptr;
    Lmdb::Check(mdb_txn_begin(Peer().env(), nullptr, MDB_RDONLY, &txn), "begin");
    MDB_cursor* cur = nullptr;
    Lmdb::Check(mdb_cursor_open(txn, dbi, &cur), "cursor");
    MDB_val kv, dv;
    for (int rc = mdb_cursor_get(cur, &kv, &dv, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &kv, &dv, MDB_NEXT)) {
      benchmark::DoNotOptimize(dv.mv_data);
      ++n;
    }
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
    if (n != RandomKeys().size()) BenchArea::Fail("lmdb scan");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

// The phases in their order; within a phase the two sides take turns.
struct Phase {
  const char* tree;
  void (*treeFn)(benchmark::State&);
  const char* lmdb;
  void (*lmdbFn)(benchmark::State&);
};
constexpr Phase kPhases[] = {
    {"BM_InsertSequential", BM_InsertSequential,
     "BM_LmdbInsertSequential", BM_LmdbInsertSequential},
    {"BM_InsertRandom", BM_InsertRandom, "BM_LmdbInsertRandom", BM_LmdbInsertRandom},
    {"BM_ReadWarm", BM_ReadWarm, "BM_LmdbReadWarm", BM_LmdbReadWarm},
    {"BM_FullScan", BM_FullScan, "BM_LmdbFullScan", BM_LmdbFullScan},
};

// One run each; Repetitions(1) keeps the library from repeating it in a
// row, whatever its own flag or environment says.
void RegisterTurns(int repetitions) {
  auto one = [](const char* name, void (*fn)(benchmark::State&), int rep) {
    const std::string full = std::string(name) + "/turn:" + std::to_string(rep);
    benchmark::RegisterBenchmark(full.c_str(), fn)
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kMillisecond);
  };
  for (const Phase& p : kPhases)
    for (int rep = 1; rep <= repetitions; ++rep) {
      one(p.tree, p.treeFn, rep);
      one(p.lmdb, p.lmdbFn, rep);
    }
}

// Takes --benchmark_repetitions=N out of the arguments (N >= 1); the
// default without it, -1 for a bad value.
int TakeRepetitions(int* argc, char** argv) {
  static const char kFlag[] = "--benchmark_repetitions=";
  int repetitions = kDefaultRepetitions;
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp(argv[i], kFlag, sizeof kFlag - 1) != 0) {
      argv[out++] = argv[i];
      continue;
    }
    char* end = nullptr;
    const long n = std::strtol(argv[i] + sizeof kFlag - 1, &end, 10);
    if (end == argv[i] + sizeof kFlag - 1 || *end != '\0' || n < 1 || n > 1000) return -1;
    repetitions = int(n);
  }
  *argc = out;
  argv[out] = nullptr;
  return repetitions;
}

// Keeps each side's runs of each phase and prints the tree's best against
// LMDB's best and the targets: point reads at least 0.9 of LMDB's,
// sequential inserts 1.2M/s, a scan at most 0.18 us per entry, random
// inserts not below 137k/s. Without LMDB's runs (a filter) the fixed
// figures measured for it on this machine stand in.
class TargetReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, as the default reporter.
  explicit TargetReporter(int repetitions)
      : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular), repetitions_(repetitions) {}

  struct Rates {
    double best = 0, worst = 0;   // items per second
    int runs = 0;
  };
  std::map<std::string, Rates> rates;   // by benchmark, without "/turn:..."

  void ReportRuns(const std::vector<Run>& report) override {
    for (const Run& r : report) {
      auto it = r.counters.find("items_per_second");
      if (r.error_occurred || r.run_type != Run::RT_Iteration || it == r.counters.end()) continue;
      const std::string name = r.benchmark_name();
      Rates& x = rates[name.substr(0, name.find('/'))];
      const double v = it->second;
      x.best = x.runs == 0 ? v : std::max(x.best, v);
      x.worst = x.runs == 0 ? v : std::min(x.worst, v);
      ++x.runs;
    }
    ConsoleReporter::ReportRuns(report);
  }

  void PrintTargets() const {
    auto at = [&](const char* k) {
      auto it = rates.find(k);
      return it == rates.end() ? Rates{} : it->second;
    };
    // value(rate) turns a rate into the figure shown; for the scan the best
    // rate is the fewest us per entry.
    auto line = [](const char* what, Rates v, Rates peer, double fallback, double (*value)(double),
                   const char* target, bool ok) {
      char vWorst[24], pWorst[24];
      std::snprintf(vWorst, sizeof vWorst, "(%.3f)", value(v.worst));
      if (peer.runs > 0)
        std::snprintf(pWorst, sizeof pWorst, "(%.3f)", value(peer.worst));
      else
        std::snprintf(pWorst, sizeof pWorst, "(earlier)");
      const double mine = value(v.best), theirs = value(peer.runs > 0 ? peer.best : fallback);
      std::printf("  %-28s %10.3f %-11s LMDB %10.3f %-11s ratio %5.2f   target %-12s %s\n", what,
                  mine, vWorst, theirs, pWorst, theirs > 0 ? mine / theirs : 0.0, target,
                  ok ? "met" : "NOT met");
    };
    auto kilo = [](double r) { return r / 1000; };
    auto mega = [](double r) { return r / 1e6; };
    auto usPer = [](double r) { return r > 0 ? 1e6 / r : 0.0; };
    bool earlier = false;   // a phase of the tree shown without LMDB's runs
    for (const Phase& p : kPhases)
      earlier = earlier || (at(p.tree).runs > 0 && at(p.lmdb).runs == 0);
    std::printf("\nThe tree against LMDB at %u entries, best of %d repetition%s each"
                " (worst in brackets)%s:\n",
                kEntries, repetitions_, repetitions_ == 1 ? "" : "s",
                earlier ? " (LMDB not run: its figures measured earlier)" : "");
    const Rates lmdbRead = at("BM_LmdbReadWarm");
    const double lmdbReadBest = lmdbRead.runs > 0 ? lmdbRead.best : 619000;
    if (Rates v = at("BM_ReadWarm"); v.runs > 0)
      line("point reads (k/s)", v, lmdbRead, 619000, kilo, ">= 0.9 LMDB",
           v.best >= 0.9 * lmdbReadBest);
    if (Rates v = at("BM_InsertSequential"); v.runs > 0)
      line("sequential inserts (M/s)", v, at("BM_LmdbInsertSequential"), 2450000, mega, ">= 1.2",
           v.best >= 1.2e6);
    if (Rates v = at("BM_FullScan"); v.runs > 0)
      line("scan (us per entry)", v, at("BM_LmdbFullScan"), 1e6 / 0.145, usPer, "<= 0.18",
           usPer(v.best) <= 0.18);
    if (Rates v = at("BM_InsertRandom"); v.runs > 0)
      line("random inserts (k/s)", v, at("BM_LmdbInsertRandom"), 137000, kilo, ">= 137",
           v.best >= 137000);
    if (at("BM_InsertSequential").runs > 0 || at("BM_InsertRandom").runs > 0)
      std::printf("  resident after the open (1 GB cache): %.1f MB\n", double(gOpenKb) / 1024);
  }

 private:
  int repetitions_;
};

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = TakeRepetitions(&argc, argv);
  if (repetitions < 1) {
    std::fprintf(stderr, "btree_bench: --benchmark_repetitions wants a number from 1 to 1000\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterTurns(repetitions);
  TargetReporter reporter(repetitions);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTargets();
  // Before the statics they use go.
  gArea.reset();
  gPeer.reset();
  benchmark::Shutdown();
  return 0;
}
