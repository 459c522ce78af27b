// readahead.h - sequential reader that reads the next buffer in a thread of
// its own while the caller consumes the current one.
// The caller's thread and the reader thread share the object: the mutex
// guards the buffer fields and the state, and the "go" and "done" events
// hand the read-ahead buffer back and forth, so each buffer is touched by
// one thread at a time. Only one caller thread may use a reader.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/pf_handle.h"

// States of SysFileReadAhead::state.
inline constexpr int kSysReadAheadRunning = 0;
inline constexpr int kSysReadAheadStop = 1;      // close asked the thread to end
inline constexpr int kSysReadAheadStopped = 2;   // the thread is gone
inline constexpr int kSysReadAheadError = 3;     // a read failed or came back short

struct SysFileReadAhead {
  tSysHandle file;
  uint64_t fileSize;    // size at open
  uint64_t pos;         // logical read position
  uint64_t bufSize;
  std::atomic<int> state;   // guarded by mu; the thread's last act is storing 2
  int result;           // result of the last read (minus an error when state is 3)
  uint8_t* cur;         // current buffer, its valid length and file offset
  uint64_t curLen;
  uint64_t curOff;
  uint8_t* ra;          // read-ahead buffer, its file offset and length
  uint64_t raOff;
  uint64_t raLen;       // 0 = nothing requested
  bool pending;         // "go" was set and its "done" not yet taken
  tSysHandle go;        // auto-reset: the caller asks for a read
  tSysHandle done;      // auto-reset: the thread finished one
  tSysHandle mu;
};

// A reader with two buffers of bufSize bytes (at least 1) over file, which
// is positioned at 0, and its thread. Null when memory, events or the thread
// cannot be had.
SysFileReadAhead* SysFileReadAheadOpen(tSysHandle file, uint32_t bufSize);

// Up to n bytes into buf -> the count delivered (0 at the end), or the read
// error of the thread (negative; a read that came back short, as when the
// file was cut since the open, is -38). After an error every call returns it.
int SysFileReadAheadRead(SysFileReadAhead* r, void* buf, uint32_t n);

// Stops the thread (it always answers, also after a failed or short read),
// then closes the file when closeFile is nonzero and frees everything.
void SysFileReadAheadClose(SysFileReadAhead* r, int closeFile);
