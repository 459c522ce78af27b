// faultfile.h - the fault-injecting file layer of the tests: fails or cuts
// the Nth write, or fails the Nth flush, of the files whose names end in a
// given text, through the fault switch of platform/pf_file.h. Every caller
// of the file layer is testable unchanged.
// One object may be armed at a time; it disarms when destroyed. Counting is
// thread-safe, so writers on other threads are seen too.
#pragma once

#include <cstdint>
#include <string>

class TestFileFaults {
 public:
  // Counts the writes and flushes of files whose path ends in suffix (every
  // file when empty).
  explicit TestFileFaults(std::string suffix = "");
  ~TestFileFaults();
  TestFileFaults(const TestFileFaults&) = delete;
  TestFileFaults& operator=(const TestFileFaults&) = delete;

  // The nth counted write from now on (1 = the next one) fails with minus
  // winErr, or writes only keep bytes. With every set, that write and all
  // later ones fail.
  void FailWrite(int n, int winErr, bool every = false);
  void CutWrite(int n, uint32_t keep);
  // The nth counted flush from now on fails with minus winErr.
  void FailFlush(int n, int winErr);
  // Lets everything through again (the counters keep running).
  void Clear();

  int writes() const;    // counted writes so far
  int flushes() const;   // counted flushes so far
  bool fired() const;    // a planned fault happened
};
