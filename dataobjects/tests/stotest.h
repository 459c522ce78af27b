// stotest.h - stored objects on a job session of the running server: an
// in-process connection, its request block and a handle, and the entries
// of a file as a TCP client reads them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dataobjects/reqnet.h"
#include "dataobjects/stobin.h"
#include "dataobjects/stocon.h"
#include "dataobjects/stodir.h"
#include "dataobjects/tests/reqtest.h"

namespace stotest {

// What a job needs to work on one element file.
struct Store {
  Store(SrvSession* s, uint16_t elmFile, uint16_t contentFile) : con(0, s) {
    ReqNetInit(&req, &con);
    init = StoHandleInit(&h, &req, elmFile, contentFile);
    root.req = &req;
    root.handle = &h;
  }
  ~Store() { StoHandleDone(&h); }
  // The directory of path (must exist).
  void Dir(const char* path, cDbaStoDir* d) { EXPECT_EQ(0, StoPathResolve(&h, d, path)) << path; }
  cDbaStoConCClient con;
  DbaReqBlock req = {};
  DbaStoHandle h;
  cDbaStoDir root;
  int init = -1;
};

// A text (name, text) in the directory dir of the root; st on 65009.
inline void PutText(Store& st, const char* dir, const char* name, const char* text) {
  cDbaStoDir d(dir);
  ASSERT_EQ(0, StoDirCreateDir(&st.root, &d, 0));
  cDbaStoStr t(0, name);
  ASSERT_EQ(0, t.SetText(text));
  ASSERT_EQ(0, StoDirCreateText(&d, &t, 0));
}

// Every entry (key, data) of file, read by a TCP client.
inline std::map<std::string, std::string> Entries(TestDbClient& c, uint16_t file) {
  std::map<std::string, std::string> out;
  TestDbReply r = c.Read(file, std::string(1, '\0'));
  while (r.status == testdb::kOk || r.status == testdb::kNotFound) {
    out[r.key] = r.data;
    r = c.Next(file, r.key);
  }
  return out;
}

inline uint32_t Be32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
         uint32_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
}
inline uint32_t Le32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 |
         uint32_t(uint8_t(s[at + 2])) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
}

}  // namespace stotest
