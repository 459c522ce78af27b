// diagcmd.cpp - the diagnosis commands and the server's services for the
// engine's diagnosis run.
#include "server/diagcmd.h"

#include "engine/diagnosis.h"
#include "server/alertmgr.h"
#include "server/arearun.h"
#include "server/connection.h"
#include "server/dispatch.h"
#include "server/sessions.h"
#include "srvcore/abort.h"
#include "srvcore/instance.h"
#include "srvcore/session.h"

namespace {

// An abort thrown inside DgnRun skips both assignments; the frame around SrvDispatch then shapes
// the reply.
void Run(SrvInstance* a, SrvSession* s, uint16_t) {
  s->value = DgnRun(a, s);
  s->status = 0;
}

void Results(SrvInstance* a, SrvSession* s, uint16_t) {
  DgnResultGet(a, s);
  s->status = 0;
}

void End(SrvInstance* a, SrvSession* s, uint16_t) {
  DgnEnd(a, s);
  s->status = 0;
}

void WindowBegin(SrvInstance* a) { SrvInstReadOnlyBegin(a, 1); }
void WindowEnd(SrvInstance* a) { SrvInstReadOnlyEnd(a, 1); }

// Internal sessions are skipped, having no client connection. The 1 makes SrvConSendProgress take
// the area's progress mutex, so this suits callers not holding it.
void SendProgress(SrvInstance* a, SrvSession* s) {
  if (s->con.kind != kSrvConInternal) SrvConSendProgress(a, s, 1);
}

// Any nonzero return gives null, even if s was written.
SrvSession* OpenSystem(SrvInstance* a) {
  SrvSession* s = nullptr;
  return SrvSesOpenSystem(a, &s) == 0 ? s : nullptr;
}

void Alert(const char* path, uint32_t code) { SrvAlertAdd(SrvAlertCurrent(), path, code); }

void AutoDiag(SrvInstance* a) { DgnRunAuto(a); }

constexpr uint32_t kProgressStack = 16 * 1024;

// The thread works on s itself, so s must outlive it.
int StartProgress(SrvSession* s) {
  return SrvThreadStart(SrvConProgressThread, kProgressStack, s, 0, nullptr);
}

// Passing StartProgress as a callback leaves the thread's start to RecKeyBuild. Unlike the
// handlers above, this one sets no status afterwards.
void KeyBuild(SrvInstance*, SrvSession* s, uint16_t) { RecKeyBuild(s, StartProgress); }

}  // namespace

void SrvDgnInstall() {
  SrvDispatchSetHandler(0xBD, Run);
  SrvDispatchSetHandler(0xB5, Results);
  SrvDispatchSetHandler(0xB7, End);
  SrvDispatchSetHandler(0xC5, KeyBuild);
  // Filled by position: the order must match DgnServerHooks, and swapping WindowBegin with
  // WindowEnd would still compile.
  const DgnServerHooks h{WindowBegin,  WindowEnd,  SrvInstProgressAdd, SrvInstProgressRemove,
                         SendProgress, OpenSystem, SrvSesCloseInternal, Alert};
  DgnSetServerHooks(&h);
  SrvAreaSetAutoDiagHook(AutoDiag);
  DgnInstall();
}
