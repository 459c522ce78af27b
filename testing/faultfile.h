// faultfile.h - the fault-injecting file layer for crash tests.
// Installs the switch of platform/pf_file.cpp (pf_fault.h) in the calling
// process, so that any code that does file I/O through the platform layer
// runs unchanged under a fault plan: the n-th counted call fails, is cut
// short, or ends the process (before the call, or after a torn part of a
// write). At such an end the plan can drop every write that was not made
// durable (the power-loss case); otherwise what was written stays (the
// process-crash case, the kernel keeps its page cache).
//
// Model of durability: the bytes of a file are durable after a sync of it
// (PfFileFlush) or when written through a write-through handle; names
// (creating and removing files) are taken as durable at once. Files are
// known by device and inode; a removed file is forgotten. A crash may drop
// all changes that are not durable, or (keepSomeSeed) any subset of them.
//
// Meant for a child process (testing/child.h): the crash is _exit with
// kTestFaultCrashExit, so the parent tells a fired crash from a workload
// that ended by itself. Every call here is thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Exit code of a process that a plan ended.
inline constexpr int kTestFaultCrashExit = 86;

enum class TestFaultAction : uint8_t {
  kNone,    // count and trace only
  kFail,    // the call fails with plan.error; nothing is done
  kShort,   // writes: only keepBytes reach the file and the call returns that count
  kCrash,   // the process ends before the call
  kTear,    // writes: keepBytes reach the file, then the process ends
};

// Which calls are counted towards n.
enum class TestFaultCount : uint8_t {
  kWrites,    // writes and setting a file's end
  kSyncs,     // file syncs and directory syncs
  kDeletes,   // removing a name
  kAll,       // every call the switch sees
};

struct TestFaultPlan {
  TestFaultAction action = TestFaultAction::kNone;
  TestFaultCount counts = TestFaultCount::kAll;
  int n = 0;                  // the n-th counted call (from 1) fires; 0 never
  uint32_t keepBytes = 0;     // kShort, kTear (a write shorter than that is cut to n - 1)
  int error = -112;           // kFail: minus a Windows error (112 disk full)
  bool dropUnsynced = false;  // at a crash, undo what did not reach durability
  // With dropUnsynced: 0 drops every change that is not durable; else each
  // such change (a write or a new end) survives or not by a coin of this
  // seed, in the order made, as a disk that reorders its writes may leave.
  uint32_t keepSomeSeed = 0;
  // Syncs of counted files succeed without reaching the disk: the plan's
  // model decides what a crash keeps, so sweeps of many runs spare it.
  bool absorbSyncs = false;
  std::string dir;            // only files under this directory count; "" every file
  std::string tracePath;      // when set, one line per counted call is appended there
};

// Installs the switch with plan; counters start at 0. Replaces a plan
// that was running (its durability records are dropped).
void TestFaultStart(const TestFaultPlan& plan);
// Removes the switch; the records are dropped.
void TestFaultStop();

struct TestFaultCounts {
  int writes = 0;
  int syncs = 0;
  int deletes = 0;
  int counted = 0;     // calls counted towards n so far
  bool fired = false;  // a kFail or kShort fired (a crash never returns)
};
TestFaultCounts TestFaultGetCounts();

// Ends the process now as the plan's crash would (dropping what is not
// durable when the plan says so). For crashes at points of a test's own.
[[noreturn]] void TestFaultCrashNow();

// One line of the trace, as the parent reads it back.
struct TestFaultTraceOp {
  int seq = 0;        // index among counted calls, from 1
  char kind = '?';    // 'W' write, 'E' set end, 'S' sync, 'D' directory sync, 'X' remove
  std::string name;   // file name without its directory
  uint64_t off = 0;   // W: offset, E: the new end
  uint32_t n = 0;     // W: bytes
  std::string head;   // W: the first (up to) 4 bytes of data
};
// Reads the trace a plan wrote to path (missing file: empty).
std::vector<TestFaultTraceOp> TestFaultReadTrace(const std::string& path);
