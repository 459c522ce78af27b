// reqif_bench - read by key through the in-process request interface
// (ReqKeyRead on an internal session of the bench thread) against the same
// read by a TCP client over loopback, on the real server in this process
// (SrvStart, transports of the bench's own: a free loopback port, named
// objects in its directory) with one area of 10000 preloaded entries.
// The in-process read is expected to be more than ten times faster.
//   build/default/bench/reqif_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dataobjects/reqif.h"
#include "server/config.h"
#include "server/connection.h"
#include "server/service.h"
#include "server/sessions.h"
#include "server/tests/testserver.h"
#include "srvcore/areaentry.h"
#include "srvcore/session.h"
#include "testing/areabuild/areabuild.h"
#include "testing/dbclient.h"
#include "testing/tempdir.h"

namespace {

constexpr uint16_t kFile = 50;
constexpr int kEntries = 10000;

std::string Key(int i) {
  char k[16];
  std::snprintf(k, sizeof k, "key%06d", i);
  return k;
}

struct BenchServer {
  TestTempDir dir;
  TestDbClient client;   // preloads, then reads over TCP
  SrvSession* session = nullptr;
  std::vector<std::string> keys;
  bool ok = false;

  BenchServer() {
    SrvSetServerDir(dir.path().c_str());
    TestServerOwnPorts(dir.path());
    std::string err;
    AreaBuildSpec spec;
    spec.segments = 4096;
    if (AreaBuildFile(dir.File("bench").c_str(), spec, &err) != 0) return;
    std::ofstream(dir.File("t52_serv.ars"), std::ios::binary)
        << "[AreaTable]\r\n[Area]\r\n<Name='bench'>\r\n<CA1='" << dir.File("bench")
        << "'>\r\n<Cache=16384>\r\n<CloseDelay=43200>\r\n";
    if (SrvStart() != 0) return;
    SrvAreaEntry* e = gSrvAreaTable.entries[0];
    if (client.Connect(TestProtoClient::kTcp, dir.path(), SrvConTcpPort()) != 0 ||
        client.OpenArea(e->id).status != 0 || client.Attach().status != 0 ||
        client.CreateFile(kFile).status != 0)
      return;
    for (int i = 0; i < kEntries; ++i) {
      keys.push_back(Key(i));
      if (client.Insert(kFile, keys.back(), std::string(80, 'd')).status != 0) return;
    }
    // An internal session bound to the bench thread, as a job's would be.
    ok = SrvSesOpenInternal(e->area, &session) == 0;
  }
  ~BenchServer() {
    if (session) SrvSesCloseInternal(session);
    client.Logout();
    SrvStop();
  }
};

BenchServer& Server() {
  static BenchServer server;
  return server;
}

void BM_ReadInProcess(benchmark::State& state) {
  BenchServer& b = Server();
  if (!b.ok) return state.SkipWithError("no server");
  size_t i = 0;
  for (auto _ : state) {
    const std::string e = TestKey(b.keys[i++ % b.keys.size()]);
    std::memcpy(ReqData(b.session), e.data(), e.size());
    if (ReqKeyRead(b.session, kFile, 4) != 0) return state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ReadInProcess);

void BM_ReadTcp(benchmark::State& state) {
  BenchServer& b = Server();
  if (!b.ok) return state.SkipWithError("no server");
  size_t i = 0;
  for (auto _ : state) {
    if (b.client.Read(kFile, b.keys[i++ % b.keys.size()]).status != 0)
      return state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ReadTcp);

}  // namespace
