// faultfile.h - the fault-injecting file layer of the tests: fails or cuts
// the Nth write, fails the Nth flush or removal, or ends the process at the
// Nth write, flush or any call, of the files whose names end in a given
// text (and, when set, lie under a directory), through the fault switch of
// platform/pf_file.h. Every caller of the file layer is testable unchanged.
//
// Crashes. A planned crash ends the process with _exit(kTestFaultCrashExit)
// before the call (or, for a torn write, after part of it), so it belongs
// in a child process (testing/child.h) and the parent tells a fired crash
// from a run that ended by itself. By default what was written stays, as
// after a process crash (the kernel keeps its page cache). With
// DropUnsynced the crash first puts every file back to its last durable
// content, as after a power loss: bytes are durable after a flush of the
// file (PfFileFlush) or when written through a write-through handle; names
// (creating and removing files) count as durable at once.
//
// One object may be armed at a time; it disarms when destroyed. Counting is
// thread-safe, so writers on other threads are seen too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Exit code of a process that a plan ended.
inline constexpr int kTestFaultCrashExit = 86;

class TestFileFaults {
 public:
  // Counts the calls on files whose path ends in suffix (every file when
  // empty).
  explicit TestFileFaults(std::string suffix = "");
  ~TestFileFaults();
  TestFileFaults(const TestFileFaults&) = delete;
  TestFileFaults& operator=(const TestFileFaults&) = delete;

  // Counts only files under dir as well ("" lifts the limit).
  void OnlyUnder(std::string dir);

  // The nth counted write from now on (1 = the next one) fails with minus
  // winErr, or writes only keep bytes. With every set, that write and all
  // later ones fail.
  void FailWrite(int n, int winErr, bool every = false);
  void CutWrite(int n, uint32_t keep);
  // The nth counted flush from now on fails with minus winErr.
  void FailFlush(int n, int winErr);
  // The nth counted removal of a name from now on fails with minus winErr.
  void FailDelete(int n, int winErr);

  // The process ends at the nth counted write from now on: before it, or
  // with torn > 0 after its first torn bytes reached the file.
  void CrashAtWrite(int n, uint32_t torn = 0);
  // ... before the nth counted flush (PfFileFlush, PfFileAllocate).
  void CrashAtFlush(int n);
  // ... before the nth counted call of any kind: writes, flushes, setting
  // an end, directory syncs, removals (the points a crash sweep walks).
  void CrashAtCall(int n);
  // A crash first drops what is not durable (see above).
  void DropUnsynced(bool on);
  // Appends one line per counted call to path before the call runs (read
  // it back with TestFaultReadTrace); "" stops the trace.
  void TraceTo(std::string path);
  // Ends the process now as a planned crash would.
  [[noreturn]] void CrashNow();

  // Lets everything through again (the counters keep running).
  void Clear();

  int writes() const;    // counted writes so far
  int flushes() const;   // counted flushes so far
  int calls() const;     // counted calls of every kind so far
  bool fired() const;    // a planned failure or cut happened
};

// One line of the trace, as the parent reads it back.
struct TestFaultTraceOp {
  int call = 0;       // index among the counted calls, from 1
  char kind = '?';    // 'W' write, 'F' flush, 'E' set end, 'D' directory sync, 'X' removal
  std::string name;   // file name without its directory
  uint64_t off = 0;   // W: offset, E: the new end, F: allocation start
  uint32_t n = 0;     // W: bytes
  std::string head;   // W: the first (up to) 4 bytes of data
};
// Reads the trace written to path (missing file: empty).
std::vector<TestFaultTraceOp> TestFaultReadTrace(const std::string& path);
