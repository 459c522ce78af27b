// tempdir.h - a private temporary directory per test, removed afterwards.
#pragma once

#include <string>

class TestTempDir {
 public:
  TestTempDir();    // creates a new, empty directory under $TMPDIR or /tmp
  ~TestTempDir();   // removes it with everything in it
  TestTempDir(const TestTempDir&) = delete;
  TestTempDir& operator=(const TestTempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};
