// logtest.h - what the tests of the log writers share: reading a log file
// back as lines and telling the time stamp from the rest.
#pragma once

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "srvcore/instance.h"

namespace logtest {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lines of a file, each without its CR LF; a last piece without CR LF
// is returned as it stands, so a broken line shows.
inline std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::string all = ReadAll(path);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find("\r\n", pos);
    if (end == std::string::npos) {
      out.push_back(all.substr(pos));
      break;
    }
    out.push_back(all.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

// A line's text after its "dd.mm.yyyy  hh.mm.ss  " stamp; "<no stamp>" when
// the stamp is missing or not a plausible local date and time.
inline std::string AfterStamp(const std::string& line) {
  static const std::regex kStamp(
      R"(^(0[1-9]|[12][0-9]|3[01])\.(0[1-9]|1[0-2])\.(20[2-9][0-9])  ([01][0-9]|2[0-3])\.[0-5][0-9]\.[0-5][0-9]  )");
  std::smatch m;
  if (!std::regex_search(line, m, kStamp)) return "<no stamp>";
  return line.substr(m.length(0));
}

// An open-area record for tests, with its log mutexes.
struct TestArea {
  SrvInstance a{};
  explicit TestArea(const std::string& base) { SrvInstanceInit(&a, base.c_str()); }
  ~TestArea() { SrvInstanceFree(&a); }
  SrvInstance* operator->() { return &a; }
  SrvInstance* get() { return &a; }
};

}  // namespace logtest
