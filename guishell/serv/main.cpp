// main.cpp - t52_serv, the server with a start window.
// Exit status: 0 after a normal end (also the end of the session: SIGTERM,
// SIGINT, SIGHUP, a lost display), 1 when the start-up initialisation
// failed, else the low byte of the failed start's code (0x210113: 19).
#include "dataobjects/sysrec.h"
#include "engine/enghooks.h"
#include "guishell/shell.h"
#include "server/service.h"

int main() {
  const SrvSysRecHooks sysRec{DstSysRecInit, DstSysRecFree};
  SrvSetSysRecHooks(&sysRec);
  const EngSysRecHooks layouts{DstSysRecPack, DstSysRecUnpack};
  EngSetSysRecHooks(&layouts);
  return SrvWinMain(nullptr, nullptr, nullptr, kPfSwShowNormal);
}
