// abort.cpp - the top frame of server threads.
// The depth counter tells SrvThreadEndUnwind whether a catch exists on this
// thread; throwing without one would terminate the process.
#include "srvcore/abort.h"

#include <new>

namespace {

thread_local int tTopDepth = 0;

struct TopDepth {
  TopDepth() { ++tTopDepth; }
  ~TopDepth() { --tTopDepth; }
};

struct StartRec {
  tSysThreadProc proc;
  void* arg;
};

uint32_t Trampoline(void* p) {
  StartRec rec = *static_cast<StartRec*>(p);
  delete static_cast<StartRec*>(p);
  return SrvThreadTop(rec.proc, rec.arg);
}

}  // namespace

uint32_t SrvThreadTop(tSysThreadProc proc, void* arg, SrvErrCode* unwound) {
  TopDepth depth;
  if (unwound) *unwound = 0;
  try {
    return proc(arg);
  } catch (const cSrvThreadEnd& e) {
    if (unwound) *unwound = e.code;
  } catch (const cSrvAbort& e) {
    if (unwound) *unwound = e.code;
  }
  return 0;
}

int SrvThreadHasTop() { return tTopDepth > 0 ? 1 : 0; }

void SrvThreadEndUnwind(SrvErrCode code) {
  if (tTopDepth > 0) throw cSrvThreadEnd{code};
  SysThreadExit();
}

int SrvThreadStart(tSysThreadProc proc, uint32_t stackBytes, void* arg, int highest,
                   uint32_t* outId) {
  StartRec* rec = new (std::nothrow) StartRec{proc, arg};
  if (rec == nullptr) return 0;
  if (SysThreadStart(Trampoline, stackBytes, rec, highest, outId) != 0) return 1;
  delete rec;
  return 0;
}
