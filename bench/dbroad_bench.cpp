// dbroad_bench - the database road of the real server over TCP: reads by
// key in a file of one million 100-byte entries and inserts of such entries
// with 1, 16 and 128 clients (and with 16 and 128 appending to the end of
// one file, where every insert contends for one leaf), records read by key and inserted with 1 and
// 16 clients (requests per second, p50 and p99 over every request of a
// run, the server's CPU and its waits for another transaction's lock per
// request; for inserts also the
// deadlock victims sent again and the inserts that got the interim reply
// "waiting", i.e. sat out a whole first wait step), the transport's echo
// on the same server as the yardstick, and the server's memory per
// attached connection (its RSS growth). At the end it prints the ratios
// the server is measured by.
// The server is t52_svc under t52_scmd, both in a directory of the bench's
// own, with one area; like the product it listens on TCP port 4722, so no
// other server may run on the machine (or run the bench in a network
// namespace of its own). Each benchmark thread is one client with its own
// connection, joined into the area and attached. Unless told otherwise, each
// benchmark runs three times, the runs of all benchmarks in random order, and
// the ratios take each one's median: a slow stretch of a shared machine then
// falls on all of them alike instead of on the one that ran at the time.
//   build/default/bench/dbroad_bench [--benchmark_filter=Read]
//     [--benchmark_repetitions=N] [--benchmark_enable_random_interleaving=false]
#include <benchmark/benchmark.h>

#include <sys/socket.h>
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
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/recbench.h"
#include "platform/scm/scm_client.h"
#include "testing/areabuild/areabuild.h"
#include "testing/child.h"
#include "testing/dbclient.h"
#include "testing/tcppeer.h"
#include "testing/tempdir.h"

namespace {

using namespace testdb;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = 4722;
constexpr const char* kService = "talvero52_server";
constexpr uint16_t kReadFile = 50;     // preloaded
constexpr uint16_t kInsertFile = 51;   // grows with every insert run
constexpr uint16_t kHotFile = 52;      // every client appends at its end
constexpr int kPreload = 1000000;
constexpr int kPreloadList = 19;      // entries per insert-list request (1995 bytes)
constexpr int kPreloadCommit = 50;    // lists per transaction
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

// The CPU time of process pid in microseconds (user and system; 0 when
// unknown).
double CpuUsOf(uint32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  size_t p = all.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(all.substr(p + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i)
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  return ticks * 1e6 / double(::sysconf(_SC_CLK_TCK));
}

// The floor under the echo: a bare TCP echo in a child process, one thread
// per connection blocked in a receive and answering with one send, as the
// server's connection threads do, and nothing else. What it costs per round
// trip is the kernel's loopback TCP with a sleep and a wake-up on each
// side, which no server of this design gets below on this machine. Forked
// during static initialisation, before any thread exists.
struct FloorEcho {
  TestChild child;
  uint16_t port = 0;
  FloorEcho() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    child = TestStartChild([&] {
      ::close(fds[0]);
      TestTcpPeer peer([](int fd) {
        char b[2080];
        for (;;) {
          ssize_t r = ::recv(fd, b, sizeof b, 0);
          if (r <= 0 || ::send(fd, b, size_t(r), MSG_NOSIGNAL) != r) return;
        }
      });
      const uint16_t p = peer.port();
      if (::write(fds[1], &p, sizeof p) != ssize_t(sizeof p)) return 1;
      ::close(fds[1]);
      for (;;) ::pause();   // killed with the bench
    });
    ::close(fds[1]);
    if (::read(fds[0], &port, sizeof port) != ssize_t(sizeof port)) port = 0;
    ::close(fds[0]);
  }
};
FloorEcho gFloor;

// The server, started during static initialisation (the only thread is the
// main one when the manager is forked).
struct BenchServer {
  TestTempDir dir;
  std::string srv, scm, error;
  TestChild manager;
  uint32_t pid = 0, areaId = 0;
  bool ok = false;
  TestDbClient holder;   // the preloading client, attached until the end
  std::mutex holderMu;   // holder's requests after the preload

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
    spec.segments = 196608;   // 384 MB: the preload and the insert runs never wait for growth
    if (AreaBuildFile((srv + "/bench").c_str(), spec, &err) != 0) return Fail(err);
    // A cache of 512 MB holds the whole area and admits 600 sessions.
    std::ofstream(srv + "/t52_serv.ars", std::ios::binary)
        << "[AreaTable]\r\n[Area]\r\n<Name='bench'>\r\n<CA1='" << srv << "/bench'>\r\n"
        << "<Cache=524288>\r\n<CloseDelay=43200>\r\n";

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
    if (c.CreateFile(kReadFile).status != kOk || c.CreateFile(kInsertFile).status != kOk ||
        c.CreateFile(kHotFile).status != kOk)
      return Fail("create the files");
    // Insert lists (0x86) of kPreloadList entries, kPreloadCommit in a transaction.
    const int perCommit = kPreloadList * kPreloadCommit;
    for (int i = 0; i < kPreload; i += perCommit) {
      if (c.Begin().status != kOk) return Fail("begin");
      for (int j = i; j < std::min(kPreload, i + perCommit); j += kPreloadList) {
        TestMsg m;
        m.command = 0x86;
        m.file = kReadFile;
        int n = std::min(kPreloadList, kPreload - j);
        for (int e = 0; e < n; ++e) {
          const std::string k = Key("r", 0, uint32_t(j + e));
          m.payload += TestEntry(k, Data(k));
        }
        m.key = uint16_t(m.payload.size());
        TestDbReply r = c.Request(m);
        if (!r.ok() || r.status != kOk || r.value != uint32_t(n)) return Fail("preload insert list");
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

  // The server's CPU time in microseconds (user and system; 0 when unknown).
  double CpuUs() const { return CpuUsOf(pid); }

  // The area's count of lock waits (server info 0x6E), asked on the
  // holder's connection; 0 when it does not answer.
  uint64_t LockWaits() {
    std::lock_guard<std::mutex> g(holderMu);
    TestDbReply r = holder.ServerInfo();
    return r.ok() && r.status == kOk ? TestReplyU64(r, 68) : 0;
  }

  // The server's resident set in KB (0 when unknown).
  uint64_t RssKb() const { return TestResidentKb(pid_t(pid)); }
};
BenchServer gServer;

// Latencies of every thread of one run, merged by the last thread to end,
// and the server's CPU over the run (from the first request of thread 0).
struct Latencies {
  explicit Latencies(bool ofFloor = false) : floor(ofFloor) {}
  const bool floor;   // of the bare echo, not of the server
  std::mutex mu;
  std::vector<double> us;
  int done = 0;
  double cpuStart = 0;
  uint64_t waitsStart = 0;

  double Cpu() const { return floor ? CpuUsOf(uint32_t(gFloor.child.pid())) : gServer.CpuUs(); }
  uint64_t Waits() const { return floor ? 0 : gServer.LockWaits(); }
  void Start(benchmark::State& state) {
    if (state.thread_index() != 0) return;
    cpuStart = Cpu();
    waitsStart = Waits();
  }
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
      state.counters["srv_cpu_us_per_req"] = (Cpu() - cpuStart) / double(us.size());
      // Waits for another transaction's lock, per request of the run.
      state.counters["lock_waits_per_req"] = double(Waits() - waitsStart) / double(us.size());
    }
    us.clear();
    done = 0;
  }
};

Latencies gReadLat, gInsertLat, gEchoLat, gFloorLat(true);

void Reads(benchmark::State& state) {
  TestDbClient c;
  if (!gServer.ok || !gServer.Join(&c)) {
    state.SkipWithError("no server or no join");
    return;
  }
  uint32_t x = 2463534242u + uint32_t(state.thread_index()) * 7919u;
  std::vector<double> us;
  us.reserve(1 << 16);
  bool first = true;
  for (auto _ : state) {
    if (first) gReadLat.Start(state), first = false;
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

// Inserts of 100-byte entries into file, each committed alone, the key of
// the n-th from key(n).
void InsertLoop(benchmark::State& state, uint16_t file, const std::function<std::string(uint32_t)>& key) {
  TestDbClient c;
  if (!gServer.ok || !gServer.Join(&c)) {
    state.SkipWithError("no server or no join");
    return;
  }
  uint32_t n = 0;
  int64_t victims = 0;
  int64_t waited = 0;   // inserts told "waiting": they sat out a whole first wait step
  std::vector<double> us;
  us.reserve(1 << 16);
  bool first = true;
  for (auto _ : state) {
    if (first) gInsertLat.Start(state), first = false;
    const std::string k = key(n++);
    const auto t0 = Clock::now();
    TestDbReply r;
    // A deadlock victim's insert ends without effect: the client sends it again.
    for (int tries = 0; tries < 10; ++tries) {
      r = c.Insert(file, k, Data(k));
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

std::atomic<uint32_t> gInsertRun{0};

void Inserts(benchmark::State& state) {
  // Keys of this thread in this run: never inserted before.
  const uint32_t run = gInsertRun.fetch_add(1), thread = uint32_t(state.thread_index());
  InsertLoop(state, kInsertFile, [&](uint32_t n) { return Key("i", thread, run * 1000000u + n); });
}

// Every client appends to the end of one file (the keys of all come from
// one counter): each insert writes the rightmost leaf that the insert
// before it may still hold, one segment that all writers contend for.
std::atomic<uint32_t> gHotKey{0};

void HotInserts(benchmark::State& state) {
  InsertLoop(state, kHotFile, [](uint32_t) { return Key("h", 0, gHotKey.fetch_add(1)); });
}

// The transport alone on the same server: the manager's echo 'P' of 32
// bytes, no area. The yardstick of the reads.
void EchoOn(benchmark::State& state, uint16_t port, Latencies& lat) {
  TestProtoClient c;
  if (port == 0 || c.Connect(TestProtoClient::kTcp, gServer.dir.path(), port) != 0) {
    state.SkipWithError("no server or no connect");
    return;
  }
  TestMsg echo;
  echo.command = 'P';
  echo.value = 32;
  const std::string wire = TestMsgWire(echo, false);
  std::string reply;
  if (!c.SendWire(wire) || c.Receive(&reply, 60000) != 1) {   // not timed: the first
    state.SkipWithError("first round trip failed");
    return;
  }
  std::vector<double> us;
  us.reserve(1 << 16);
  bool first = true;
  for (auto _ : state) {
    if (first) lat.Start(state), first = false;
    const auto t0 = Clock::now();
    if (!c.SendWire(wire) || c.Receive(&reply) != 1) {
      state.SkipWithError("round trip failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  lat.Add(state, us);
  c.Close();
}

void Echo(benchmark::State& state) { EchoOn(state, gServer.ok ? kPort : 0, gEchoLat); }

// The same echo against the bare one: the floor of the transport.
void EchoFloor(benchmark::State& state) { EchoOn(state, gFloor.port, gFloorLat); }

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

// PostgreSQL's pgbench -S with prepared statements (16 clients, 16
// threads, scale 10: one million accounts) on a private cluster in a
// temporary directory, reached by its Unix socket only and stopped at the
// end; the cluster runs as the postgres user when the bench runs as root.
// Its rate is the other yardstick of the reads.
constexpr const char* kPgbench = R"sh(
set -e
bin=$(pg_config --bindir 2>/dev/null || ls -d /usr/lib/postgresql/*/bin | tail -n 1)
dir=$(mktemp -d /tmp/t52pg.XXXXXX)
chmod 755 "$dir"
as=""
if [ "$(id -u)" -eq 0 ]; then chown postgres "$dir"; as="runuser -u postgres --"; fi
stop() {
  $as "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap stop EXIT
$as "$bin/initdb" -D "$dir/data" -A trust -U bench >/dev/null
$as "$bin/pg_ctl" -D "$dir/data" -w -l "$dir/log"   -o "-c listen_addresses='' -k $dir -c max_connections=64 -c fsync=off" start >/dev/null
$as "$bin/pgbench" -h "$dir" -U bench -i -s 10 -q postgres >/dev/null 2>&1
$as "$bin/pgbench" -h "$dir" -U bench -S -M prepared -c 16 -j 16 -T 5 postgres 2>/dev/null
)sh";

void PgbenchSelect(benchmark::State& state) {
  for (auto _ : state) {
    TestTempDir d;
    const std::string script = d.File("pgbench.sh");
    std::ofstream(script) << kPgbench;
    FILE* p = ::popen(("sh " + script + " 2>&1").c_str(), "r");
    if (!p) {
      state.SkipWithError("pgbench: no shell");
      return;
    }
    double tps = 0;
    char line[512];
    while (std::fgets(line, sizeof line, p))
      if (std::strncmp(line, "tps = ", 6) == 0 && tps == 0) tps = std::atof(line + 6);
    ::pclose(p);
    if (tps <= 0) {
      state.SkipWithError("pgbench gave no rate (PostgreSQL missing? scripts/deps.sh installs it)");
      return;
    }
    state.counters["tps"] = tps;
  }
}

BENCHMARK(Echo)->Threads(1)->Threads(16)->Threads(128)->UseRealTime()->MinTime(kMinTime);
BENCHMARK(EchoFloor)->Threads(1)->Threads(16)->Threads(128)->UseRealTime()->MinTime(kMinTime);
BENCHMARK(Reads)->Threads(1)->Threads(16)->Threads(128)->UseRealTime()->MinTime(kMinTime);
BENCHMARK(Inserts)->Threads(1)->Threads(16)->Threads(128)->UseRealTime()->MinTime(kMinTime);
BENCHMARK(HotInserts)->Threads(16)->Threads(128)->UseRealTime()->MinTime(kMinTime);
BENCHMARK(RecordReads)->Threads(1)->Threads(16)->UseRealTime()->MinTime(kMinTime);
BENCHMARK(RecordInserts)->Threads(1)->Threads(16)->UseRealTime()->MinTime(kMinTime);
BENCHMARK(MemoryPerConnection)->Iterations(1)->UseRealTime();
BENCHMARK(PgbenchSelect)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps what the ratios need from every run it reports.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, as the default reporter.
  RatioReporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}
  struct Figures {
    double rate = 0, p99 = 0, cpu = 0;
  };
  std::map<std::string, Figures> runs;   // "Reads/16" and so on

  void ReportRuns(const std::vector<Run>& report) override {
    for (const Run& r : report) {
      if (r.error_occurred) continue;
      // With repetitions the median stands for the runs (it comes after them).
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      const std::string name = r.run_name.str();
      const std::string base = name.substr(0, name.find('/'));
      const std::string key = base + "/" + std::to_string(r.threads);
      auto get = [&](const char* c) {
        auto it = r.counters.find(c);
        return it == r.counters.end() ? 0.0 : double(it->second);
      };
      const double rate = base == "PgbenchSelect" ? get("tps") : get("items_per_second");
      runs[key] = Figures{rate, get("p99_us"), get("srv_cpu_us_per_req")};
    }
    ConsoleReporter::ReportRuns(report);
  }

  void PrintRatios() const {
    auto at = [&](const char* k) {
      auto it = runs.find(k);
      return it == runs.end() ? Figures{} : it->second;
    };
    auto line = [](const char* what, double v, const char* target, bool ok) {
      std::printf("  %-44s %10.2f   target %-10s %s\n", what, v, target, ok ? "met" : "NOT met");
    };
    const Figures e16 = at("Echo/16"), r16 = at("Reads/16"), r128 = at("Reads/128");
    const Figures f16 = at("EchoFloor/16");
    const Figures pg = at("PgbenchSelect/1");
    const Figures i16 = at("Inserts/16"), i128 = at("Inserts/128");
    std::printf("\nRatios of this run:\n");
    if (e16.rate > 0 && r16.rate > 0)
      line("reads 16 clients / echo 16 clients", r16.rate / e16.rate, ">= 0.55", r16.rate >= 0.55 * e16.rate);
    if (pg.rate > 0 && r16.rate > 0)
      line("reads 16 clients / pgbench -S prepared 16", r16.rate / pg.rate, ">= 1", r16.rate >= pg.rate);
    if (r16.rate > 0 && r128.rate > 0)
      line("reads 128 clients / reads 16 clients", r128.rate / r16.rate, ">= 1", r128.rate >= r16.rate);
    if (r16.rate > 0) line("server CPU per read, 16 clients (us)", r16.cpu, "<= 10", r16.cpu <= 10);
    if (f16.rate > 0)
      std::printf("  %-44s %10.2f   (the kernel's share of every request)\n",
                  "bare echo's CPU per round trip, 16 (us)", f16.cpu);
    if (f16.rate > 0 && e16.rate > 0)
      std::printf("  %-44s %10.2f\n", "server echo CPU - bare echo CPU, 16 (us)", e16.cpu - f16.cpu);
    if (i16.rate > 0) line("inserts 16 clients (k/s)", i16.rate / 1000, ">= 100", i16.rate >= 100000);
    if (i128.rate > 0) {
      line("inserts 128 clients (k/s)", i128.rate / 1000, ">= 60", i128.rate >= 60000);
      line("inserts 128 clients p99 (ms)", i128.p99 / 1000, "<= 50", i128.p99 <= 50000);
    }
    if (i16.rate > 0 && i128.rate > 0)
      line("inserts 128 clients / 16 clients", i128.rate / i16.rate, ">= 1", i128.rate >= i16.rate);
  }
};

// The flags the bench runs with when the command line does not set them.
std::vector<char*> WithDefaults(int argc, char** argv) {
  static char kReps[] = "--benchmark_repetitions=3";
  static char kInterleave[] = "--benchmark_enable_random_interleaving=true";
  static char kAggregates[] = "--benchmark_display_aggregates_only=true";
  auto given = [&](const char* flag) {
    for (int i = 1; i < argc; ++i)
      if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
    return false;
  };
  std::vector<char*> args(argv, argv + argc);
  if (!given("--benchmark_repetitions")) args.push_back(kReps);
  if (!given("--benchmark_enable_random_interleaving")) args.push_back(kInterleave);
  if (!given("--benchmark_display_aggregates_only") && !given("--benchmark_report_aggregates_only"))
    args.push_back(kAggregates);
  args.push_back(nullptr);
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = WithDefaults(argc, argv);
  argc = int(args.size()) - 1;
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
