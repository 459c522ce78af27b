// benchserver.h - the real server in the bench's process (SrvStart on
// transports of its own: a free loopback port, named objects in its
// directory) with one area, one file filled by a TCP client, and an
// internal session bound to the bench thread, as a job's would be.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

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

struct BenchServer {
  TestTempDir dir;
  TestDbClient client;   // fills the file, then stays attached
  SrvSession* session = nullptr;
  bool ok = false;

  // fill returns false when the file could not be filled.
  BenchServer(uint16_t file, const std::function<bool(TestDbClient&)>& fill) {
    SrvSetServerDir(dir.path().c_str());
    TestServerOwnPorts(dir.path());
    std::string err;
    AreaBuildSpec spec;
    spec.segments = 4096;
    if (AreaBuildFile(Base().c_str(), spec, &err) != 0) return;
    std::ofstream(dir.File("t52_serv.ars"), std::ios::binary)
        << "[AreaTable]\r\n[Area]\r\n<Name='bench'>\r\n<CA1='" << Base()
        << "'>\r\n<Cache=16384>\r\n<CloseDelay=43200>\r\n";
    if (SrvStart() != 0) return;
    started_ = true;
    SrvAreaEntry* e = gSrvAreaTable.entries[0];
    if (client.Connect(TestProtoClient::kTcp, dir.path(), SrvConTcpPort()) != 0 ||
        client.OpenArea(e->id).status != 0 || client.Attach().status != 0 ||
        client.CreateFile(file).status != 0 || !fill(client))
      return;
    ok = SrvSesOpenInternal(e->area, &session) == 0;
  }
  ~BenchServer() {
    if (session) SrvSesCloseInternal(session);
    client.Logout();
    if (started_) SrvStop();
  }
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  std::string Base() const { return dir.File("bench"); }

 private:
  bool started_ = false;
};
