// pf_handle.cpp - the common base of every platform handle.
#include "platform/pf_handle.h"

#include "platform/pf_winerr.h"

int PfObject::Wait(int64_t) { return -kWinErrInvalidHandle; }

void PfClose(tSysHandle h) { delete h; }
