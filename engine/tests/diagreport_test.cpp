// The ".dgn" report's lines from a run record: every line 72 characters
// and CR LF, each text at its column, the state column's variants, the
// extra counters, the counters and the status texts.
#include "engine/diagnosis.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "srvcore/instance.h"

namespace {

// Splits the text at a fixed stride of 74, 72 characters plus CR LF, rather than searching for
// line ends, so one line of the wrong length shifts all those behind it and shows up as a failure.
std::vector<std::string> Lines(const std::vector<char>& text) {
  std::vector<std::string> out;
  const std::string t(text.begin(), text.end());
  for (size_t at = 0; at < t.size(); at += 74) {
    EXPECT_LE(at + 74, t.size());
    EXPECT_EQ("\r\n", t.substr(at + 72, 2));
    std::string l = t.substr(at, 72);
    // Drops the padding so that expected lines can be written without it. On a line of blanks only
    // the search gives npos, and npos + 1 wraps to 0, so the whole line is erased to "".
    l.erase(l.find_last_not_of(' ') + 1);
    out.push_back(l);
  }
  return out;
}

// The value comes before the key and the structure file here, so that entries without these two
// can leave them out as 0.
DgnEntry E(uint8_t kind, uint8_t flags, uint8_t code, uint16_t tree, uint32_t value,
           uint8_t key = 0, uint16_t sfile = 0) {
  DgnEntry e{};
  e.kind = kind;
  e.flags = flags;
  e.code = code;
  e.key = key;
  e.tree = tree;
  e.structFile = sfile;
  e.value = value;
  return e;
}

// Line l with t placed at 1-based column col.
std::string At(size_t col, const std::string& t, std::string l = "") {
  // Pads with blanks only when l is too short. At(62, "ok", At(60, ":")) puts the colon at index
  // 59, then grows the line from 60 to 63 characters and fills indexes 61 and 62.
  if (l.size() < col - 1 + t.size()) l.resize(col - 1 + t.size(), ' ');
  l.replace(col - 1, t.size(), t);
  return l;
}

TEST(DgnReport, EveryKindAtItsColumns) {
  SrvInstance a{};
  std::strcpy(a.basePath, "/data/area");
  DgnResult r;
  r.flags = kDgnRecover;
  r.result = 2;
  r.start = 0;
  DgnWork w;
  // The order here is the order of the report's blocks. The counter value -40 wraps as uint32_t
  // and must print as 40; the status entry's 3723 seconds are 1 * 3600 + 2 * 60 + 3, shown as
  // 1:02:03.
  w.entries = {
      E(kDgnKindTree, kDgnFlRepaired, 9, 24, 12),
      E(kDgnKindTree, kDgnFlDefective, 0, 65012, 3),
      E(kDgnKindTree, 0, 0, 77, 5),   // no structure: no name
      E(kDgnKindNone, 0, 0, 0, 0),
      E(kDgnKindFreeSpace, kDgnFlDefective, 17, 0, 0),
      E(kDgnKindCounter, kDgnFlCollisions, 0, 26, uint32_t(-40)),
      E(kDgnKindCounter, 0x20, 0, 99, 7),
      E(kDgnKindTreeAssign, 0, 1, 0, 0),
      E(kDgnKindFile, kDgnFlExtra | kDgnFlCorrected, 0, 60, 100, 0, 60),
      E(kDgnKindKey, kDgnFlDeviating | kDgnFlExtra, 0, 61, 99, 1, 60),
      E(kDgnKindStatus, 0, 0, 0, 3723),
  };
  // Counts of 0 get no line: 2 and 5 appear below the file entry, 1 below the key entry, both of
  // which carry kDgnFlExtra.
  w.extra = {2, 0, 5, 0, 1, 0};
  r.work = &w;
  const std::vector<std::string> l = Lines(DgnReportText(&a, &r));
  // The second line is compared with itself, which only keeps the positions aligned.
  const std::vector<std::string> want = {
      "Diagnosis & Recover: /data/area",
      l.size() > 1 ? l[1] : "",   // the mail date, its own test
      "",
      At(62, "Repaired", At(60, ":", At(47, "[        12]", At(24, "Text documents", "Tree structure     24")))),
      At(62, "(9)"),
      At(62, "Defective", At(60, ":", At(47, "[         3]", At(24, "Binary objects", "Tree structure  65012")))),
      At(62, "ok", At(60, ":", At(47, "[         5]", "Tree structure     77"))),
      "",
      At(62, "Defective", At(60, ":", "Free space management")),
      At(62, "(17)"),
      "",
      At(62, "Collisions", At(60, ":", At(47, "[        40]", At(10, "Users", "PRIMES")))),
      At(62, "Defective", At(60, ":", At(47, "[         7]", "PRIMES"))),
      "",
      At(62, "Collisions", At(60, ":", "Tree assignment")),
      "",
      At(62, "Corrected", At(60, ":", At(47, "[       100]", "File   60"))),
      At(35, "         2", At(5, "incomplete records")),
      At(35, "         5", At(5, "deleted recordfragments")),
      At(62, "Deviating", At(60, ":", At(47, "[        99]", At(3, "Key   1")))),
      At(35, "         1", At(5, "deleted keys")),
      "",
      At(22, "REPAIRED", At(20, ":", "Database status")),
      At(22, "1:02:03", At(20, ":", "Duration")),
  };
  EXPECT_EQ(want, l);
  // Result 2 is covered above; 10 and 16 share one text.
  for (int result : {0, 1, 3, 10, 16}) {
    r.result = result;
    const char* text = result == 0 ? "OK" : result == 1 ? "ERRORS" : result == 3 ? "CORRECTED" : "FAILED";
    const std::vector<std::string> m = Lines(DgnReportText(&a, &r));
    // The duration comes last, so the status is the line before it.
    EXPECT_EQ(At(22, text, At(20, ":", "Database status")), m[m.size() - 2]) << result;
  }
  r.flags = 0;
  EXPECT_EQ("Diagnosis: /data/area", Lines(DgnReportText(&a, &r))[0]);
  r.work = nullptr;   // w is the test's own
}

}  // namespace
