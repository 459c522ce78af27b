// main.cpp - t52_svc, the server as a service of the service manager.
// Exit codes: 0 the service ran and stopped (also after a failed start,
// which the manager has as 1066 with the server's code), 1 start-up
// initialisation failed, 3 the dispatcher could not start (the program was
// not started by the manager, for example from a console).
// No command-line options are read.
#include <cstdio>

#include "dataobjects/sysrec.h"
#include "engine/enghooks.h"
#include "platform/pf_service.h"
#include "server/service.h"
#include "server/startup.h"

int main() {
  if (!SrvStartupInit()) return 1;
  const SrvSysRecHooks sysRec{DstSysRecInit, DstSysRecFree};
  SrvSetSysRecHooks(&sysRec);
  const EngSysRecHooks layouts{DstSysRecPack, DstSysRecUnpack};
  EngSetSysRecHooks(&layouts);
  SrvPortsFromEnvironment();
  std::printf("\n  TALVERO 52 Server \n");
  std::printf("  Version %s - %s\n\n", kSrvVersion, kSrvPlatformText);
  std::printf("  Initializing... (Please wait)\n\n");
  std::fflush(stdout);

  const PfServiceTableEntry table[] = {{kSrvServiceName, SrvServiceMain}, {nullptr, nullptr}};
  if (PfServiceStartDispatcher(table) == 0) {
    SrvStartupExit();   // after the service's last log line
    return 0;
  }
  std::printf("  Start of service failed!\n\n");
  std::fflush(stdout);
  SrvStartupExit();
  return 3;
}
