// readahead.cpp - the read-ahead reader and its thread.
// Protocol: the caller fills raOff/raLen under the mutex, sets "go", and
// later waits for "done" exactly once per "go" (pending tracks that). The
// thread only moves the state from running to error; a stop request is
// never overwritten, so close's wait always ends. The thread's last access
// to the object is the store of the stopped state, after which close may
// free it.
#include "foundation/readahead.h"

#include <cstring>
#include <new>

#include "foundation/file.h"
#include "foundation/thread.h"
#include "platform/pf_winerr.h"

namespace {

constexpr uint32_t kStackBytes = 8 * 1024;
constexpr uint32_t kClosePollMs = 100;

uint32_t ReaderThread(void* arg) {
  SysFileReadAhead* r = static_cast<SysFileReadAhead*>(arg);
  SysThreadSetName("T52 ReadAhead");
  for (;;) {
    SysWait(r->go);
    SysMutexLock(r->mu);
    if (r->state.load() == kSysReadAheadStop) {
      SysMutexUnlock(r->mu);
      break;
    }
    uint8_t* buf = r->ra;
    uint64_t off = r->raOff;
    uint32_t len = uint32_t(r->raLen);
    SysMutexUnlock(r->mu);
    int got = SysFileReadAt64(r->file, buf, len, off);
    SysMutexLock(r->mu);
    r->result = got;
    if (got != int(len) && r->state.load() == kSysReadAheadRunning) {
      if (got >= 0) r->result = -kWinErrHandleEof;   // short: the file shrank
      r->state.store(kSysReadAheadError);
    }
    SysMutexUnlock(r->mu);
    SysEventSet(r->done);
  }
  r->state.store(kSysReadAheadStopped);   // last touch of r
  return 0;
}

void Free(SysFileReadAhead* r) {
  SysFileClose(r->go);
  SysFileClose(r->done);
  SysFileClose(r->mu);
  delete[] r->cur;
  delete[] r->ra;
  delete r;
}

// Asks the thread for up to bufSize bytes at off; false when off is at or
// past the end (nothing is asked then).
bool Request(SysFileReadAhead* r, uint64_t off) {
  uint64_t len = off < r->fileSize ? r->fileSize - off : 0;
  if (len > r->bufSize) len = r->bufSize;
  SysMutexLock(r->mu);
  r->raOff = off;
  r->raLen = len;
  SysMutexUnlock(r->mu);
  if (len == 0) return false;
  r->pending = true;
  SysEventSet(r->go);
  return true;
}

}  // namespace

SysFileReadAhead* SysFileReadAheadOpen(tSysHandle file, uint32_t bufSize) {
  if (bufSize == 0) bufSize = 1;
  uint64_t size = SysFileSize64(file);
  if (size == UINT64_MAX) return nullptr;
  SysFileReadAhead* r = new (std::nothrow) SysFileReadAhead();
  if (!r) return nullptr;
  r->cur = new (std::nothrow) uint8_t[bufSize];
  r->ra = new (std::nothrow) uint8_t[bufSize];
  r->go = SysEventCreate(0, 0);
  r->done = SysEventCreate(0, 0);
  r->mu = SysMutexCreate();
  r->file = file;
  r->fileSize = size;
  r->bufSize = bufSize;
  r->state.store(kSysReadAheadRunning);
  if (!r->cur || !r->ra || !r->go || !r->done || !r->mu) {
    Free(r);
    return nullptr;
  }
  SysFileSeek64(file, 0);
  if (!SysThreadStart(ReaderThread, kStackBytes, r, 0, nullptr)) {
    Free(r);
    return nullptr;
  }
  return r;
}

int SysFileReadAheadRead(SysFileReadAhead* r, void* buf, uint32_t n) {
  uint8_t* out = static_cast<uint8_t*>(buf);
  uint32_t done = 0;
  while (done < n) {
    if (r->state.load() == kSysReadAheadError && !r->pending) return r->result;
    // 1. Inside the current buffer: copy.
    if (r->pos >= r->curOff && r->pos < r->curOff + r->curLen) {
      uint64_t k = r->curOff + r->curLen - r->pos;
      if (k > n - done) k = n - done;
      memcpy(out + done, r->cur + (r->pos - r->curOff), size_t(k));
      r->pos += k;
      done += uint32_t(k);
      continue;
    }
    // 2. Inside the requested read-ahead: take it over.
    if (r->raLen > 0 && r->pos >= r->raOff && r->pos < r->raOff + r->raLen) {
      if (r->pending) {
        SysWait(r->done);
        r->pending = false;
      }
      SysMutexLock(r->mu);
      if (r->state.load() == kSysReadAheadError) {
        int err = r->result;
        SysMutexUnlock(r->mu);
        return err;
      }
      uint8_t* t = r->cur;
      r->cur = r->ra;
      r->ra = t;
      r->curOff = r->raOff;
      r->curLen = r->raLen;
      r->raLen = 0;
      SysMutexUnlock(r->mu);
      if (r->curLen == r->bufSize) Request(r, r->curOff + r->bufSize);
      continue;
    }
    // 3. Elsewhere (as at the start): drop what is outstanding, ask anew.
    if (r->pending) {
      SysWait(r->done);
      r->pending = false;
    }
    if (!Request(r, r->pos)) break;   // the end
  }
  return int(done);
}

void SysFileReadAheadClose(SysFileReadAhead* r, int closeFile) {
  if (!r) return;
  SysMutexLock(r->mu);
  r->state.store(kSysReadAheadStop);
  SysMutexUnlock(r->mu);
  SysEventSet(r->go);
  // The thread answers within a read: look often at first, then every 100 ms.
  for (uint32_t waited = 0; r->state.load() != kSysReadAheadStopped;) {
    uint32_t step = waited < kClosePollMs ? 1 : kClosePollMs;
    SysSleep(step);
    waited += step;
  }
  if (closeFile) SysFileClose(r->file);
  Free(r);
}
