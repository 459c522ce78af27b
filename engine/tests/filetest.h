// filetest.h - file-table tests on a real area: the engine's parts
// installed (free space, segment locks, transaction log, file table), the
// file commands run as the dispatcher runs them, and readers of the
// directory, the bitmap and the root counters straight from the area file.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "engine/areafile.h"
#include "engine/btree.h"
#include "engine/enghooks.h"
#include "engine/filetab.h"
#include "engine/freespace.h"
#include "engine/seglock.h"
#include "engine/segtrans.h"
#include "engine/tests/engtest.h"
#include "engine/txlog.h"

namespace filetest {

// The result of one command.
struct Res {
  SrvErrCode abort = 0;   // the aborting code, 0 when it ran through
  uint16_t status = 0;
  int32_t value = 0, value2 = 0;
  uint16_t word = 0;
};

struct Args {
  uint16_t file = 0;
  uint8_t a = 0, b = 0;
  int32_t value = 0, value2 = 0;
  uint16_t key = 0;
};

// Runs command cmd of s as the dispatcher does: request fields set, the
// handler, an abort caught at the request frame.
inline Res Cmd(SrvSession* s, uint8_t cmd, const Args& x = Args()) {
  s->command = cmd;
  s->file = x.file;
  s->paramA = x.a;
  s->paramB = x.b;
  s->value = x.value;
  s->value2 = x.value2;
  s->key = x.key;
  s->status = 0;
  s->word = 0;
  Res r;
  r.abort = TestRequest([&] {
    switch (cmd) {
      case 0x96: SegCmdBegin(s); break;
      case 0x97: SegCmdCommit(s); break;
      case 0x98: SegCmdRollback(s, x.a); break;
      default: FileCommand(s); break;
    }
  });
  r.status = s->status;
  r.value = s->value;
  r.value2 = s->value2;
  r.word = s->word;
  return r;
}

inline Args File(uint16_t f, uint8_t a = 0, int32_t value = 0) {
  Args x;
  x.file = f;
  x.a = a;
  x.value = value;
  return x;
}

// Installs the engine's parts for the test's areas and removes them after.
class Parts {
 public:
  Parts() { EngInstallParts(); }
  ~Parts() {
    EngSetTxLogHooks(nullptr);
    EngSetSegLockHooks(nullptr);
    EngSetFreeSpaceHooks(nullptr);
    EngSetFileTableHooks(nullptr);
    TreeSetFileRootHook(nullptr);
    FileSetDataStructHook(nullptr);
  }
};

// ---- the area file itself ----

inline uint32_t Get32(const std::string& seg, size_t off) {
  const auto* p = reinterpret_cast<const uint8_t*>(seg.data()) + off;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t Get16(const std::string& seg, size_t off) {
  const auto* p = reinterpret_cast<const uint8_t*>(seg.data()) + off;
  return uint16_t(p[0] | p[1] << 8);
}

struct DirEntry {
  uint32_t root;
  uint8_t mode, flag;
};

// The directory as the area file holds it: down the first children from
// segment 2, then along the leaves; every 13-byte entry.
inline std::map<uint16_t, DirEntry> DiskDirectory(const std::string& file) {
  std::map<uint16_t, DirEntry> out;
  uint32_t seg = kFileDirectoryRoot;
  for (int guard = 0; seg != 0 && guard < 100000; ++guard) {
    const std::string img = TestSegment(file, seg);
    if (img.empty()) break;
    const uint16_t type = Get16(img, 18);
    if (type == kSegTypeInner || type == kSegTypeInnerRoot) {
      seg = Get32(img, 12);
      continue;
    }
    const uint32_t used = Get16(img, 16);
    for (uint32_t off = 0; off < used;) {
      const auto* e = reinterpret_cast<const uint8_t*>(img.data()) + kSegHeaderSize + off;
      const uint32_t body = uint32_t(e[1] | e[2] << 8);
      EXPECT_EQ(2, e[0]);
      EXPECT_EQ(8u, body);
      out[uint16_t(e[5] << 8 | e[6])] = DirEntry{uint32_t(e[7] | e[8] << 8 | e[9] << 16 | uint32_t(e[10]) << 24), e[11], e[12]};
      off += body + 5;
    }
    seg = Get32(img, 8);
  }
  return out;
}

// Number n is offered by the bitmap of the area file.
inline bool DiskFree(const std::string& file, uint32_t n) {
  const std::string img = TestSegment(file, kFileNumberBitmap);
  const uint8_t b = uint8_t(img[kSegHeaderSize + n / 8]);
  return (b & (0x80u >> (n % 8))) != 0;
}

// A root's stored counters: offset 4 the negated count, 8 the running number.
inline int32_t DiskNegCount(const std::string& file, uint32_t root) {
  return int32_t(Get32(TestSegment(file, root), 4));
}
inline int32_t DiskRunNo(const std::string& file, uint32_t root) {
  return int32_t(Get32(TestSegment(file, root), 8));
}

}  // namespace filetest
