// schemadict_bench - loading a data structure of 200 files and 5000 fields
// into the schema dictionary on an internal session of the real server in
// this process: every part by request (no cache), and from a current
// ".dst" (only the header read by request).
//   build/default/bench/schemadict_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "dataobjects/schemadict.h"
#include "server/config.h"
#include "server/connection.h"
#include "server/service.h"
#include "server/sessions.h"
#include "server/tests/testserver.h"
#include "srvcore/areaentry.h"
#include "srvcore/session.h"
#include "testing/areabuild/areabuild.h"
#include "testing/dbclient.h"
#include "testing/structbuild/structbuild.h"
#include "testing/tempdir.h"

namespace {

constexpr int kFiles = 200, kFieldsPerFile = 25;

StructBuildSpec BigSpec() {
  StructBuildSpec s;
  s.serial = 1700000000;
  for (int f = 0; f < kFiles; ++f) {
    StructBuildFile file;
    file.number = uint16_t(100 + f);
    file.recordTree = file.number;
    file.name = "FILE" + std::to_string(f);
    StructBuildSubrec sub{"SUB" + std::to_string(f), {}};
    for (int j = 0; j < kFieldsPerFile; ++j)
      sub.fields.push_back({"F" + std::to_string(f) + "_" + std::to_string(j), uint8_t(1 + j % 11), 8});
    file.subrecs.push_back(sub);
    file.keys.push_back({"K" + std::to_string(f), 0, 0, {{1, 1}}});
    s.files.push_back(file);
  }
  return s;
}

struct BenchServer {
  TestTempDir dir;
  TestDbClient client;
  SrvSession* session = nullptr;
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
        client.CreateFile(30).status != 0)
      return;
    for (const StructBuildEntry& x : StructBuildEntries(BigSpec()))
      if (client.Insert(30, x.key, x.data).status != 0) return;
    ok = SrvSesOpenInternal(e->area, &session) == 0;
  }
  ~BenchServer() {
    if (session) SrvSesCloseInternal(session);
    client.Logout();
    SrvStop();
  }
  std::string Base() { return dir.File("bench"); }
};

BenchServer& Server() {
  static BenchServer server;
  return server;
}

void BM_LoadByRequest(benchmark::State& state) {
  BenchServer& b = Server();
  if (!b.ok) return state.SkipWithError("no server");
  for (auto _ : state) {
    DstDict* d = DstLoad(b.session, 0, nullptr);
    if (d == nullptr) return state.SkipWithError("load failed");
    DstFree(d);
  }
}
BENCHMARK(BM_LoadByRequest)->Unit(benchmark::kMillisecond);

void BM_LoadFromCache(benchmark::State& state) {
  BenchServer& b = Server();
  if (!b.ok) return state.SkipWithError("no server");
  DstFree(DstLoad(b.session, 0, b.Base().c_str()));   // writes the cache
  for (auto _ : state) {
    DstDict* d = DstLoad(b.session, 0, b.Base().c_str());
    if (d == nullptr || !DstFromCache(d)) return state.SkipWithError("cache not taken");
    DstFree(d);
  }
}
BENCHMARK(BM_LoadFromCache)->Unit(benchmark::kMillisecond);

}  // namespace
