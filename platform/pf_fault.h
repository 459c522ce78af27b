// pf_fault.h - the test switch inside file I/O.
// Owns: the one hook that sees every file call that changes data or makes
// it durable, before the call does anything. Products never install it;
// crash tests do (testing/faultfile.h), so every caller is testable
// unchanged: the hook may let the call go on, fail it, cut a write short,
// or end the process there.
//
// Calls that reach the hook: writes (PfFileWrite, PfFileWriteAt), setting
// the end (PfFileSetEnd, and the emptying of a file by a truncating open),
// PfFileFlush, PfFileSyncDir, and removing a name (PfFileDelete, and the
// removal by a delete-on-close handle, which cannot be refused). The hook
// runs on the caller's thread, holding no lock of the file layer.
#pragma once

#include <cstdint>

struct PfFileFaultOp {
  enum Kind : uint8_t {
    kWrite,     // n bytes of data at off
    kSetEnd,    // the file's end becomes off
    kSync,      // fdatasync of the file
    kSyncDir,   // fsync of the directory that holds path
    kDelete,    // path is removed
  };
  Kind kind;
  int fd;             // the file's descriptor, -1 when the call has none; the hook may read it
  const char* path;   // kSyncDir and kDelete, else null
  const void* data;   // kWrite only
  uint32_t n;         // kWrite only
  uint64_t off;       // kWrite: offset; kSetEnd: the new end
};

// The hook's verdict: 0 lets the call go on; for kWrite a value 1 to n-1
// writes only that many bytes and returns that count (a short write); for
// kSync and kSyncDir a positive value reports success without the system
// call (a test that models durability itself spares the disk); a negative
// value fails the call with it (minus a Windows error), nothing done. The
// hook may also end the process instead of returning.
using tPfFileFaultHook = int (*)(const PfFileFaultOp& op);

// Installs fn (null switches the hook off). For tests: call it while no
// other thread does file I/O.
void PfFileSetFaultHook(tPfFileFaultHook fn);
