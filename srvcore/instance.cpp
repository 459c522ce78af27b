// instance.cpp - setting up and freeing the parts of an open area's record
// that exist so far.
#include "srvcore/instance.h"

#include <cstring>

#include "foundation/file.h"
#include "foundation/syserr.h"
#include "foundation/thread.h"

int SrvInstanceInit(SrvInstance* a, const char* basePath) {
  size_t n = basePath ? std::strlen(basePath) : 0;
  if (n >= sizeof a->basePath) return -kSysErrGeneric;
  std::memcpy(a->basePath, basePath ? basePath : "", n + 1);
  a->errLogMutex = SysMutexCreate();
  a->userLogMutex = SysMutexCreate();
  if (a->errLogMutex == kSysNullHandle || a->userLogMutex == kSysNullHandle) {
    SrvInstanceFree(a);
    return -kSysErrNoMemory;
  }
  return 0;
}

void SrvInstanceFree(SrvInstance* a) {
  SysFileClose(a->errLogMutex);
  SysFileClose(a->userLogMutex);
  a->errLogMutex = kSysNullHandle;
  a->userLogMutex = kSysNullHandle;
}
