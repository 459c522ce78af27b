// logguard.cpp - reads the logs back through the error-log writer's own
// message table (SrvLogLineCodes), so a line is judged by its code and not
// by a guess at its text.
#include "testing/logguard.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <fstream>
#include <iterator>

#include "srvcore/errcode.h"
#include "srvcore/errlog.h"

namespace {

// Binary mode keeps the CR of each line end for SplitLines to take off. A file that cannot be
// opened reads as empty text, which gives no lines.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Splits at LF and drops one CR before it: a, CR LF, CR LF, b gives "a", "" and "b". The last line
// needs no line end, and a final LF adds no empty line after it.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    at = nl + 1;
  }
  return out;
}

constexpr const char* kSanitizerMarks[] = {
    "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
    "runtime error:",   // UndefinedBehaviorSanitizer
};

}  // namespace

std::vector<std::string> TestLogUnexpected(const std::string& logText,
                                           const std::set<uint32_t>& allowed) {
  std::vector<std::string> out;
  for (const std::string& line : SplitLines(logText)) {
    uint32_t codes[8];
    const int n = SrvLogLineCodes(line.c_str(), codes, 8);
    bool bad = false, ok = false;
    for (int i = 0; i < n; ++i) {
      if (SrvErrCategory(codes[i]) == kSrvCatInternal || SrvErrIsAbort(codes[i])) bad = true;
      // One allowed code excuses the whole line, even when another code in it made it bad.
      if (allowed.count(codes[i])) ok = true;
    }
    if (bad && !ok) out.push_back(line);
  }
  return out;
}

std::vector<std::string> TestLogUnexpectedIn(const std::string& dir,
                                             const std::set<uint32_t>& allowed,
                                             const std::vector<std::string>& stderrFiles) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::vector<std::string> logs;
  std::error_code ec;
  // The error_code forms do not throw; a missing dir or a failed step ends the walk.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().extension() == ".err") logs.push_back(it->path().string());
  }
  // Directory order is unspecified; sorting gives the findings a stable order.
  std::sort(logs.begin(), logs.end());
  for (const std::string& log : logs)
    for (const std::string& line : TestLogUnexpected(Slurp(log), allowed)) out.push_back(log + ": " + line);
  for (const std::string& file : stderrFiles) {
    const std::vector<std::string> lines = SplitLines(Slurp(file));
    for (size_t i = 0; i < lines.size(); ++i) {
      bool mark = false;
      for (const char* m : kSanitizerMarks) mark = mark || lines[i].find(m) != std::string::npos;
      if (!mark) continue;
      // The report whole, up to its summary, so the failure says where.
      std::string report = file + ": " + lines[i];
      size_t j = i + 1;
      for (; j < lines.size() && j < i + 120 && lines[j - 1].find("SUMMARY:") == std::string::npos; ++j)
        report += "\n" + lines[j];
      out.push_back(report);
      // The loop's ++i goes on at line j, so further marks inside this report start no second
      // finding.
      i = j - 1;
    }
  }
  return out;
}

void TestExpectCleanLogs(const std::string& dir, const std::set<uint32_t>& allowed,
                         const std::vector<std::string>& stderrFiles) {
  // ADD_FAILURE is not fatal, so the loop goes on to report the remaining findings.
  for (const std::string& f : TestLogUnexpectedIn(dir, allowed, stderrFiles))
    ADD_FAILURE() << "unexpected log line: " << f;
}
