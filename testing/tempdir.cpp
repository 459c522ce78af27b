// tempdir.cpp - private temporary directories for tests.
#include "testing/tempdir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

// Creates a uniquely named directory with mkdtemp, keeps its path for File and deletes the whole
// tree on destruction.
TestTempDir::TestTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/t52test.XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TestTempDir::~TestTempDir() {
  // Collects removal errors, so the destructor does not throw on them.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TestTempDir::File(const std::string& name) const { return path_ + "/" + name; }
