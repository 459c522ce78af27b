// dbroad_bench - the database road of the real server over TCP: reads by
// key and inserts of 100-byte entries with 1, 16 and 128 clients, records
// read by key and inserted with 1 and 16 clients (requests
// per second, p50 and p99 over every request of a run; for inserts also the
// deadlock victims sent again and the inserts that got the interim reply
// "waiting", i.e. sat out a whole first wait step), and the server's
// memory per attached connection (its RSS growth).
// The server is t52_svc under t52_scmd, both in a directory of the bench's
// own, with one area; like the product it listens on TCP port 4722, so no
// other server may run on the machine (or run the bench in a network
// namespace of its own). Each benchmark thread is one client with its own
// connection, joined into the area and attached.
//   build/default/bench/dbroad_bench [--benchmark_filter=Read]
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/recbench.h"
#include "platform/scm/scm_client.h"
#include "testing/areabuild/areabuild.h"
#include "testing/child.h"
#include "testing/dbclient.h"
#include "testing/tempdir.h"

namespace {

using namespace testdb;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = 4722;
constexpr const char* kService = "talvero52_server";
constexpr uint16_t kReadFile = 50;     // preloaded
constexpr uint16_t kInsertFile = 51;   // grows with every insert run
constexpr int kPreload = 20000;
// Records: file 60 (data tree 60) with a unique key 61 on its int32 field.
constexpr uint16_t kRecFile = kRecBenchFile, kRecKey = kRecBenchKey;
constexpr int kRecPreload = 20000;
constexpr int kMemoryConnections = 128;
constexpr double kMinTime = 2.0;   // seconds per run

std::string Key(const char* tag, uint32_t a, uint32_t b) {
  char k[32];
  std::snprintf(k, sizeof k, "%s%03u-%08u", tag, a, b);
  return k;
}
// The data that makes key + data 100 bytes.
std::string Data(const std::string& key) { return std::string(100 - key.size(), 'd'); }

bool WaitUntil(const std::function<bool()>& cond, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (Clock::now() >= end) return false;
    ::usleep(10000);
  }
  return true;
}

// The server, started during static initialisation (the only thread is the
// main one when the manager is forked).
struct BenchServer {
  TestTempDir dir;
  std::string srv, scm, error;
  TestChild manager;
  uint32_t pid = 0, areaId = 0;
  bool ok = false;
  TestDbClient holder;   // the preloading client, attached until the end

  BenchServer() {
    ok = Start();
    if (!ok) std::fprintf(stderr, "dbroad_bench: no server: %s\n", error.c_str());
  }
  ~BenchServer() {
    holder.Logout();
    if (pid) {
      tSysHandle m = kSysNullHandle, s = kSysNullHandle;
      PfServiceStatus st;
      if (PfScmOpenManager(scm, kPfScManagerConnect, &m) == 0 &&
          PfScmOpenService(m, kService, kPfServiceAllAccess, &s) == 0) {
        PfScmControlService(s, kPfServiceControlStop, &st);
        WaitUntil([&] { return PfScmQueryServiceStatus(s, &st) == 0 && st.currentState == kPfServiceStopped; },
                  60000);
      }
      if (s) PfScmCloseServiceHandle(s);
      if (m) PfScmCloseServiceHandle(m);
    }
    if (manager.pid() > 0) {
      ::kill(manager.pid(), SIGTERM);
      manager.Wait(30000);
    }
  }

  bool Fail(const std::string& why) {
    error = why;
    return false;
  }

  bool Start() {
    srv = dir.File("srv");
    scm = dir.File("scm");
    std::filesystem::create_directory(srv);
    std::filesystem::create_directory(scm);
    ::setenv("T52_NAMED_DIR", dir.path().c_str(), 1);   // passed on to the service
    const std::string exe = srv + "/t52_svc";
    std::filesystem::copy_file(T52_SVC_PATH, exe);   // the server directory is the program's
    ::chmod(exe.c_str(), 0755);
    std::string err;
    AreaBuildSpec spec;
    spec.segments = 32768;   // 64 MB: the insert runs never wait for growth
    if (AreaBuildFile((srv + "/bench").c_str(), spec, &err) != 0) return Fail(err);
    // A cache of 64 MB holds the whole area and admits 600 sessions.
    std::ofstream(srv + "/t52_serv.ars", std::ios::binary)
        << "[AreaTable]\r\n[Area]\r\n<Name='bench'>\r\n<CA1='" << srv << "/bench'>\r\n"
        << "<Cache=65536>\r\n<CloseDelay=43200>\r\n";

    const std::string scmDir = scm, log = dir.File("scmd.log");
    manager = TestStartChild([scmDir, log] {
      std::freopen(log.c_str(), "a", stderr);
      ::execl(T52_SCMD_PATH, T52_SCMD_PATH, "--dir", scmDir.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    tSysHandle m = kSysNullHandle, s = kSysNullHandle;
    if (!WaitUntil([&] { return PfScmOpenManager(scm, kPfScManagerAllAccess, &m) == 0; }, 10000))
      return Fail("the service manager does not answer");
    PfScmServiceConfig cfg;
    cfg.name = kService;
    cfg.path = exe;
    int rc = PfScmCreateService(m, cfg, kPfServiceAllAccess, &s);
    PfScmCloseServiceHandle(m);
    if (rc != 0) return Fail("create service: " + std::to_string(rc));
    PfServiceStatus st;
    rc = PfScmStartService(s);
    bool running = rc == 0 && WaitUntil([&] {
      return PfScmQueryServiceStatus(s, &st, &pid) == 0 && st.currentState == kPfServiceRunning;
    }, 20000);
    PfScmCloseServiceHandle(s);
    if (!running) return Fail("the server does not run (" + std::to_string(rc) + ")");

    TestProtoClient c;
    TestMsg u, r;
    u.command = 'U';
    if (c.Connect(TestProtoClient::kTcp, dir.path(), kPort) != 0 || c.Call(u, &r) != 1 || r.status != 0)
      return Fail("the manager's 'U'");
    areaId = r.value;
    return Preload();
  }

  // Opens, joins and attaches a client. The clients of a run join all at
  // once, as a crowd of users arriving would: the server's accept queue
  // holds as many connects as its connection table.
  bool Join(TestDbClient* c) {
    if (c->Connect(TestProtoClient::kTcp, dir.path(), kPort) != 0) return Note("connect", 0, 0);
    TestDbReply o = c->OpenArea(areaId);
    if (!o.ok() || o.status != 0) return Note("open and join", o.rc, o.status);
    TestDbReply a = c->Attach();
    if (!a.ok() || a.status != 0) return Note("attach", a.rc, a.status);
    return true;
  }
  static bool Note(const char* step, int rc, int status) {
    std::fprintf(stderr, "dbroad_bench: %s failed (rc %d, status %d)\n", step, rc, status);
    return false;
  }

  // The read file with kPreload entries, committed in steps; the insert file empty.
  // It stays attached for the whole bench, so the area never becomes idle
  // between runs (an idle area closes by itself).
  bool Preload() {
    TestDbClient& c = holder;
    if (!Join(&c)) return Fail("join");
    if (c.CreateFile(kReadFile).status != kOk || c.CreateFile(kInsertFile).status != kOk)
      return Fail("create the files");
    for (int i = 0; i < kPreload; i += 500) {
      if (c.Begin().status != kOk) return Fail("begin");
      for (int j = i; j < i + 500; ++j) {
        const std::string k = Key("r", 0, uint32_t(j));
        if (c.Insert(kReadFile, k, Data(k)).status != kOk) return Fail("preload insert");
      }
      if (c.Commit().status != kOk) return Fail("commit");
    }
    return PreloadRecords(c);
  }

  // File 30 with the structure of file 60, and kRecPreload records of it.
  bool PreloadRecords(TestDbClient& c) {
    const StructBuildSpec spec = RecBenchSpec();
    for (uint16_t file : {uint16_t(30), kRecFile, kRecKey})
      if (c.CreateFile(file).status != kOk) return Fail("create the record files");
    for (const StructBuildEntry& e : StructBuildEntries(spec))
      if (c.Insert(30, e.key, e.data).status != kOk) return Fail("store the structure");
    for (int i = 0; i < kRecPreload; i += 500) {
      if (c.Begin().status != kOk) return Fail("begin");
      for (int j = i; j < i + 500; ++j)
        if (c.InsertRecord(kRecFile, RecBenchData(uint32_t(j))).status != kOk) return Fail("preload record");
      if (c.Commit().status != kOk) return Fail("commit");
    }
    return true;
  }

  // The server's resident set in KB (0 when unknown).
  uint64_t RssKb() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
  }
};
BenchServer gServer;

// Latencies of every thread of one run, merged by the last thread to end.
struct Latencies {
  std::mutex mu;
  std::vector<double> us;
  int done = 0;

  void Add(benchmark::State& state, std::vector<double>& mine) {
    std::lock_guard<std::mutex> g(mu);
    us.insert(us.end(), mine.begin(), mine.end());
    if (++done < state.threads()) return;
    if (!us.empty()) {
      std::sort(us.begin(), us.end());
      auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
      // Only this thread sets them, so the sum over threads is the value.
      state.counters["p50_us"] = at(0.50);
      state.counters["p99_us"] = at(0.99);
    }
    us.clear();
    done = 0;
  }
};

Latencies gReadLat, gInsertLat;

void Reads(benchmark::State& state) {
  TestDbClient c;
  if (!gServer.ok || !gServer.Join(&c)) {
    state.SkipWithError("no server or no join");
    return;
  }
  uint32_t x = 2463534242u + uint32_t(state.thread_index()) * 7919u;
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;   // xorshift: keys in random order
    const std::string k = Key("r", 0, x % kPreload);
    const auto t0 = Clock::now();
    TestDbReply r = c.Read(kReadFile, k);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r.ok() || r.status != kOk) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  gReadLat.Add(state, us);
  c.Logout();
}

std::atomic<uint32_t> gInsertRun{0};

void Inserts(benchmark::State& state) {
  TestDbClient c;
  if (!gServer.ok || !gServer.Join(&c)) {
    state.SkipWithError("no server or no join");
    return;
  }
  // Keys of this thread in this run: never inserted before.
  const uint32_t run = gInsertRun.fetch_add(1);
  uint32_t n = 0;
  int64_t victims = 0;
  int64_t waited = 0;   // inserts told "waiting": they sat out a whole first wait step
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const std::string k = Key("i", uint32_t(state.thread_index()), run * 1000000u + n++);
    const auto t0 = Clock::now();
    TestDbReply r;
    // A deadlock victim's insert ends without effect: the client sends it again.
    for (int tries = 0; tries < 10; ++tries) {
      r = c.Insert(kInsertFile, k, Data(k));
      if (r.waiting > 0) ++waited;
      if (!r.ok() || r.error != kErrorUnwound) break;
      ++victims;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r.ok() || r.error != 0 || r.status != kOk) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["deadlock_retries"] = double(victims);
  state.counters["interim_waits"] = double(waited);
  gInsertLat.Add(state, us);
  c.Logout();
}

// A record by its key: the key entry of key 61 (its data is the record
// id), then part 0 of the record from the data tree.
void RecordReads(benchmark::State& state) {
  TestDbClient c;
  if (!gServer.ok || !gServer.Join(&c)) {
    state.SkipWithError("no server or no join");
    return;
  }
  uint32_t x = 2463534242u + uint32_t(state.thread_index()) * 7919u;
  for (auto _ : state) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    TestDbReply k = c.Read(kRecKey, RecBenchKey(x % kRecPreload));
    if (!k.ok() || k.status != kOk || k.data.size() != 4) {
      state.SkipWithError("key read failed");
      break;
    }
    int32_t id = 0;
    std::memcpy(&id, k.data.data(), 4);
    TestDbReply r = c.Read(kRecFile, TestRecordKey(id, 0));
    if (!r.ok() || r.status != kOk) {
      state.SkipWithError("record read failed");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  c.Logout();
}

std::atomic<uint32_t> gRecordRun{0};

// Record inserts (one part, one key), each in its own transaction level.
void RecordInserts(benchmark::State& state) {
  TestDbClient c;
  if (!gServer.ok || !gServer.Join(&c)) {
    state.SkipWithError("no server or no join");
    return;
  }
  const uint32_t base = 1000000u + (gRecordRun.fetch_add(1) << 20);
  uint32_t n = 0;
  int64_t victims = 0;
  for (auto _ : state) {
    TestDbReply r;
    for (int tries = 0; tries < 10; ++tries) {
      r = c.InsertRecord(kRecFile, RecBenchData(base + (uint32_t(state.thread_index()) << 16) + n));
      if (!r.ok() || r.error != kErrorUnwound) break;
      ++victims;
    }
    ++n;
    if (!r.ok() || r.error != 0 || r.status != kOk) {
      state.SkipWithError("record insert failed");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["deadlock_retries"] = double(victims);
  c.Logout();
}

// The server's RSS growth per connection joined and attached, over
// kMemoryConnections connections held open at once.
void MemoryPerConnection(benchmark::State& state) {
  if (!gServer.ok) {
    state.SkipWithError("no server");
    return;
  }
  for (auto _ : state) {
    std::vector<std::unique_ptr<TestDbClient>> cs;
    for (int i = 0; i < kMemoryConnections; ++i) cs.push_back(std::make_unique<TestDbClient>());
    const uint64_t before = gServer.RssKb();
    // All join at once; one request each, so every connection did the road once.
    std::atomic<int> failed{0};
    std::vector<std::thread> joins;
    for (int i = 0; i < kMemoryConnections; ++i)
      joins.emplace_back([&, i] {
        TestDbClient& c = *cs[size_t(i)];
        if (!gServer.Join(&c) || c.Read(kReadFile, Key("r", 0, uint32_t(i))).status != kOk) failed.fetch_add(1);
      });
    for (std::thread& t : joins) t.join();
    if (failed.load() != 0) {
      state.SkipWithError("join or read failed");
      return;
    }
    const uint64_t after = gServer.RssKb();
    state.counters["rss_before_kb"] = double(before);
    state.counters["rss_after_kb"] = double(after);
    state.counters["kb_per_connection"] =
        after > before ? double(after - before) / kMemoryConnections : 0.0;
    for (auto& c : cs) c->Logout();
  }
}

BENCHMARK(Reads)->Threads(1)->Threads(16)->Threads(128)->UseRealTime()->MinTime(kMinTime);
BENCHMARK(Inserts)->Threads(1)->Threads(16)->Threads(128)->UseRealTime()->MinTime(kMinTime);
BENCHMARK(RecordReads)->Threads(1)->Threads(16)->UseRealTime()->MinTime(kMinTime);
BENCHMARK(RecordInserts)->Threads(1)->Threads(16)->UseRealTime()->MinTime(kMinTime);
BENCHMARK(MemoryPerConnection)->Iterations(1)->UseRealTime();

}  // namespace
