// The diagnosis run over TCP against the real server: its result, its
// entries (0xB5) and the ".dgn" report, refusals, damages written into the
// closed area's files, and the repair after a crash.
#include <algorithm>
#include <ctime>
#include <functional>
#include <regex>
#include <set>
#include <cstring>

#include "dataobjects/sysrec.h"
#include "tests/e2e/road_fixture.h"
#include "testing/structbuild/structbuild.h"

namespace {

constexpr uint8_t kCmdRun = 0xBD, kCmdResults = 0xB5, kCmdEnd = 0xB7, kCmdReserve = 0x66;
constexpr uint32_t kSystemRun = 0x20, kRecover = 0x01;

struct Entry {
  uint8_t kind, flags, code, key;
  uint16_t tree, structFile;
  uint32_t value;
  uint32_t extra[3] = {0, 0, 0};   // with flag 0x80
};

uint32_t Be32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
         uint32_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
}
uint16_t Be16(const std::string& s, size_t at) {
  return uint16_t(uint8_t(s[at]) << 8 | uint8_t(s[at + 1]));
}

class DiagnosisTest : public RoadTest {
 protected:
  TestDbReply Run(TestDbClient& c, uint32_t flags) {
    TestMsg m;
    m.command = kCmdRun;
    m.value = flags;
    return c.Request(m, 120000);
  }
  TestDbReply Simple(TestDbClient& c, uint8_t command) {
    TestMsg m;
    m.command = command;
    return c.Request(m);
  }
  // Every entry of the run, block by block.
  std::vector<Entry> Results(TestDbClient& c) {
    std::vector<Entry> out;
    for (int guard = 0; guard < 100; ++guard) {
      TestDbReply r = Simple(c, kCmdResults);
      EXPECT_TRUE(r.ok());
      EXPECT_GE(r.payload.size(), 8u);
      if (!r.ok() || r.payload.size() < 8) break;
      const uint32_t n = Be32(r.payload, 4);
      EXPECT_LE(r.payload.size(), 2010u);
      if (n == 0) break;
      size_t at = 8;
      for (uint32_t i = 0; i < n && at + 12 <= r.payload.size(); ++i, at += 12) {
        Entry e{uint8_t(r.payload[at]), uint8_t(r.payload[at + 1]), uint8_t(r.payload[at + 2]),
                uint8_t(r.payload[at + 3]), Be16(r.payload, at + 4), Be16(r.payload, at + 6),
                Be32(r.payload, at + 8)};
        EXPECT_NE(0, e.kind) << "kind 0 is never sent";
        if ((e.flags & 0x80) && at + 24 <= r.payload.size()) {
          at += 12;
          ++i;   // the extra counters count as a record of their own
          for (int k = 0; k < 3; ++k) e.extra[k] = Be32(r.payload, at + size_t(4 * k));
        }
        out.push_back(e);
      }
    }
    return out;
  }
  // File 50 with n entries.
  void Fill(TestDbClient& c, int n) {
    ASSERT_EQ(testdb::kOk, c.CreateFile(kRoadFile).status);
    for (int i = 0; i < n; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "key%05d", i);
      ASSERT_EQ(testdb::kOk, c.Insert(kRoadFile, key, std::string(100, char('a' + i % 26))).status);
    }
  }
  std::string Report() const { return ScmSlurp(File(".dgn")); }
  // The report with its date, duration and the area's path masked, each
  // mask as long as what it hides, so every text keeps its column.
  std::string Masked() const {
    std::string t = Report();
    auto mask = [&t](const std::regex& re, const std::string& with) {
      std::string out;
      auto from = t.cbegin();
      for (std::sregex_iterator it(t.begin(), t.end(), re), end; it != end; ++it) {
        out.append(from, (*it)[0].first);
        std::string m = with;
        m.resize(size_t((*it)[0].length()), ' ');
        out += m;
        from = (*it)[0].second;
      }
      out.append(from, t.cend());
      t = out;
    };
    mask(std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4})"), "<date>");
    mask(std::regex(R"(\d+:\d\d:\d\d)"), "<time>");
    const std::string base = base_;
    for (size_t at = t.find(base); at != std::string::npos; at = t.find(base, at))
      t.replace(at, base.size(), std::string(base.size(), '#'));
    return t;
  }
  // The closed area's image after file 50 got 400 entries: several leaves
  // under an inner root.
  std::string SoundArea() {
    StartServer();
    {
      TestDbClient& c = Client();
      Fill(c, 400);
    }
    StopServer();
    return ScmSlurp(File(".ca1"));
  }
  // The root of file in the directory (segment 2, a root leaf) of an area image.
  static uint32_t FindRoot(const std::string& area, uint16_t file);
};

// Segment n in area file 1 (segment 1 holds the header).
size_t SegOff(uint32_t n) { return size_t(n - 1) * kSegSize; }

uint32_t DiagnosisTest::FindRoot(const std::string& area, uint16_t file) {
  const size_t base = SegOff(2);
  size_t off = base + 22;
  while (off + 5 < base + kSegSize && uint8_t(area[off]) != 0) {
    const uint32_t klen = uint8_t(area[off]);
    const uint32_t body = uint8_t(area[off + 1]) | uint32_t(uint8_t(area[off + 2])) << 8;
    if (klen == 2 && Be16(area, off + 5) == file) {
      uint32_t root = 0;
      for (int i = 3; i >= 0; --i) root = root << 8 | uint8_t(area[off + 7 + size_t(i)]);
      return root;
    }
    off += body + 5;
  }
  return 0;
}

TEST_F(DiagnosisTest, SoundAreaGivesOkEntriesAndAGoldenReport) {
  StartServer();
  TestDbClient& c = Client();
  Fill(c, 300);
  // Before any run: 40 bytes of zeros after the header.
  TestDbReply none = Simple(c, kCmdResults);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(std::string(8, '\0'), none.payload);

  TestDbReply r = Run(c, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(0u, r.value);
  // Progress replies before the result: never going back, the last 1000.
  ASSERT_FALSE(r.progress.empty());
  EXPECT_EQ(1000u, r.progress.back());
  EXPECT_TRUE(std::is_sorted(r.progress.begin(), r.progress.end()));
  std::vector<Entry> es = Results(c);
  ASSERT_FALSE(es.empty());
  EXPECT_EQ(7, es.back().kind) << "the database status comes last";
  EXPECT_GE(es.back().value, 1u) << "duration";
  bool sawFile = false;
  for (const Entry& e : es) {
    if (e.kind == 3) {
      EXPECT_EQ(0, e.flags) << "tree " << e.tree;
    }
    if (e.kind == 3 && e.tree == kRoadFile) {
      sawFile = true;
      EXPECT_EQ(300u, e.value);
    }
  }
  EXPECT_TRUE(sawFile);
  // A second run while this one is active: 10; after 0xB7 a system run
  // (report, ended at once).
  EXPECT_EQ(10u, Run(c, 0).value);
  EXPECT_EQ(0, Simple(c, kCmdEnd).status);
  EXPECT_EQ(0u, Run(c, kSystemRun).value);
  EXPECT_EQ(std::string(8, '\0'), Simple(c, kCmdResults).payload) << "a system run is ended";

  const std::string report = Report();
  ASSERT_FALSE(report.empty());
  for (size_t at = 0; at < report.size(); at += 74) {
    ASSERT_LE(at + 74, report.size());
    EXPECT_EQ("\r\n", report.substr(at + 72, 2)) << "line at " << at;
  }
  std::string golden;
  auto line = [&](const std::string& t) {
    std::string l = t;
    l.resize(72, ' ');
    golden += l + "\r\n";
  };
  auto at = [](std::string l, size_t col, const std::string& t) {
    if (l.size() < col - 1 + t.size()) l.resize(col - 1 + t.size(), ' ');
    l.replace(col - 1, t.size(), t);
    return l;
  };
  line("Diagnosis: " + std::string(base_.size(), '#'));
  line("<date>");
  line("");
  auto tree = [&](int n, const std::string& name, int records) {
    char num[8], rec[16];
    std::snprintf(num, sizeof num, "%5d", n);
    std::snprintf(rec, sizeof rec, "[%10d]", records);
    line(at(at(at(at(at("Tree structure", 17, num), 24, name), 47, rec), 60, ":"), 62, "ok"));
  };
  tree(0, "Tree directory", 1);
  tree(kRoadFile, "", 300);
  line("");
  line(at(at("Free space management", 60, ":"), 62, "ok"));
  line("");
  line("");
  line(at(at("Binary large objects", 60, ":"), 62, "ok"));
  line("");
  line("");
  line(at(at("Database status", 20, ":"), 22, "OK"));
  line(at(at("Duration", 20, ":"), 22, "<time>"));
  std::string masked = Masked();
  // The duration masks to "<time>" and keeps its column.
  EXPECT_EQ(golden, masked);
  EXPECT_EQ(std::string::npos, ErrLog().find("Internal")) << ErrLog();
}

TEST_F(DiagnosisTest, RepairingRunNeedsTheReservation) {
  StartServer();
  TestDbClient& c = Client();
  Fill(c, 10);
  EXPECT_EQ(12u, Run(c, kRecover).value);
  EXPECT_EQ(12u, Run(c, 0x04).value);
  EXPECT_EQ(std::string(8, '\0'), Simple(c, kCmdResults).payload) << "refused runs leave none";
  EXPECT_EQ(0u, Run(c, 0x10).value) << "a deep check needs no reservation";
  EXPECT_EQ(0, Simple(c, kCmdEnd).status);
  TestMsg reserve;
  reserve.command = kCmdReserve;
  reserve.a = 1;
  ASSERT_EQ(0, c.Request(reserve).status);
  EXPECT_EQ(0u, Run(c, kRecover).value);
}

// Damages written into the closed area: each is reported with its code in
// the entries and the report.
TEST_F(DiagnosisTest, DamagesAreReportedWithTheirCodes) {
  const std::string file = File(".ca1");
  const std::string sound = SoundArea();
  const uint32_t root = FindRoot(sound, kRoadFile);
  ASSERT_GE(root, 4u);
  ASSERT_EQ(3, uint8_t(sound[SegOff(root) + 18])) << "an inner root";
  const uint32_t leaf = uint32_t(uint8_t(sound[SegOff(root) + 12])) |
                        uint32_t(uint8_t(sound[SegOff(root) + 13])) << 8 |
                        uint32_t(uint8_t(sound[SegOff(root) + 14])) << 16 |
                        uint32_t(uint8_t(sound[SegOff(root) + 15])) << 24;   // its first child
  const uint16_t used = uint16_t(uint8_t(sound[SegOff(leaf) + 16]) | uint8_t(sound[SegOff(leaf) + 17]) << 8);
  // A free segment of the stored map (type 255) behind the data.
  uint32_t freeSeg = 0;
  for (uint32_t n = 4; SegOff(n + 1) <= sound.size() && freeSeg == 0; ++n)
    if (uint8_t(sound[SegOff(n) + 18]) == 255) freeSeg = n;
  ASSERT_NE(0u, freeSeg);
  struct Case {
    const char* what;
    uint32_t seg;
    uint32_t offset;
    std::string bytes;
    int code;
    uint8_t kind = 3;   // the entry that reports it: a tree (3), free space (2)
  };
  const Case kCases[] = {
      {"used length 2026", leaf, 16, std::string("\xEA\x07", 2), 5},
      {"a byte behind the used data", leaf, uint32_t(22 + used), std::string("\x01", 1), 6},
      {"right link outside the area", leaf, 8, std::string("\xFF\xFF\xFF\x00", 4), 3},
      {"left link outside the area", leaf, 4, std::string("\xFF\xFF\xFF\x00", 4), 4},
      {"another tree's leaf", leaf, 20, std::string("\x33\x00", 2), 1},
      {"a leaf where an inner node belongs", leaf, 18, std::string("\x02\x00", 2), 7},
      {"used length beyond the entries", leaf, 16,
       std::string(1, char((used + 5) & 0xFF)) + char((used + 5) >> 8), 9},
      {"used length short of the entries", leaf, 16,
       std::string(1, char((used - 5) & 0xFF)) + char((used - 5) >> 8), 6},
      {"key length 251", leaf, 22, std::string("\xFB", 1), 32},
      {"root outside a tree node", root, 18, std::string("\x01\x00", 2), 23},
      {"a cycle: the first child is the root", root, 12,
       std::string(1, char(root)) + char(root >> 8) + std::string(2, '\0'), 0},
      {"a used segment that the stored map has free", freeSeg, 18, std::string("\x01\x00", 2), 16,
       2},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    std::string bad = sound;
    bad.replace(SegOff(k.seg) + k.offset, k.bytes.size(), k.bytes);
    std::ofstream(file, std::ios::binary) << bad;
    StartServer();
    TestDbClient& c = Client();
    TestDbReply r = Run(c, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(1u, r.value) << "errors found";
    bool found = false;
    for (const Entry& e : Results(c)) {
      if (e.kind != k.kind || (k.kind == 3 && e.tree != kRoadFile)) continue;
      found = true;
      EXPECT_EQ(1, e.flags);
      if (k.code != 0) {
        EXPECT_EQ(k.code, e.code);
      } else {
        EXPECT_NE(0, e.code);
      }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(0, Simple(c, kCmdEnd).status);
    std::remove(File(".dgn").c_str());
    EXPECT_EQ(1u, Run(c, kSystemRun).value);
    const std::string rep = Report();
    EXPECT_NE(std::string::npos, rep.find("Defective")) << rep;
    if (k.code != 0) {
      EXPECT_NE(std::string::npos, rep.find("(" + std::to_string(k.code) + ")")) << rep;
    }
    EXPECT_NE(std::string::npos, rep.find("ERRORS")) << rep;
    StopServer();
    std::ofstream(file, std::ios::binary) << sound;
  }
}

// ---- an independent reader of area images ----

uint16_t Le16(const std::string& s, size_t at) {
  return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8);
}
uint32_t Le32(const std::string& s, size_t at) {
  return uint32_t(Le16(s, at)) | uint32_t(Le16(s, at + 2)) << 16;
}
void PutLe16(std::string& s, size_t at, uint32_t v) {
  s[at] = char(v);
  s[at + 1] = char(v >> 8);
}
void PutLe32(std::string& s, size_t at, uint32_t v) {
  PutLe16(s, at, v);
  PutLe16(s, at + 2, v >> 16);
}
uint32_t Segments(const std::string& area) { return uint32_t(area.size() / kSegSize); }

// The entries of the leaves (type 0 or 1) of tree in an area image, each
// leaf up to its first entry that an insert would refuse or that leaves
// its used bytes: what a repair must keep.
std::map<std::string, std::string> SoundEntries(const std::string& area, uint16_t tree) {
  std::map<std::string, std::string> out;
  for (uint32_t n = 2; n <= Segments(area); ++n) {
    const size_t b = SegOff(n);
    if (Le16(area, b + 18) > 1 || Le16(area, b + 20) != tree) continue;
    const uint32_t used = std::min<uint32_t>(Le16(area, b + 16), 2026);
    for (uint32_t off = 0; off + 5 <= used;) {
      const uint32_t k = uint8_t(area[b + 22 + off]);
      const uint32_t body = Le16(area, b + 22 + off + 1);
      if (k == 0 || k > 250 || body < k || body > 2020 || off + 5 + body > used) break;
      out.emplace(area.substr(b + 22 + off + 5, k), area.substr(b + 22 + off + 5 + k, body - k));
      off += 5 + body;
    }
  }
  return out;
}

// Offsets (in the image) of the entries of a leaf or inner node.
std::vector<size_t> NodeEntries(const std::string& area, uint32_t seg) {
  std::vector<size_t> out;
  const size_t b = SegOff(seg);
  const bool inner = Le16(area, b + 18) >= 2;
  const uint32_t used = Le16(area, b + 16);
  for (uint32_t off = 0; off < used && uint8_t(area[b + 22 + off]) != 0;) {
    out.push_back(b + 22 + off);
    off += inner ? uint8_t(area[b + 22 + off]) + 5u : Le16(area, b + 22 + off + 1) + 5u;
  }
  return out;
}

// The header of an image with fields changed, sealed with its CRC again.
void EditHeader(std::string& area, const std::function<void(SrvAreaHeader&)>& fn) {
  SrvAreaHeader h;
  AreaHeaderUnseal(reinterpret_cast<const uint8_t*>(area.data()), &h);
  fn(h);
  uint8_t out[kAreaHeaderSize];
  AreaHeaderSeal(&h, out);
  area.replace(0, kAreaHeaderSize, reinterpret_cast<const char*>(out), kAreaHeaderSize);
}

// Damages written into the closed area, each repaired by a recover run
// over TCP: the run returns 2, the report shows "Repaired" with the former
// code, every entry the reader above calls sound reads back, the area
// passes the tree check and a second run finds nothing.
TEST_F(DiagnosisTest, RecoverRepairsEveryDamage) {
  const std::string file = File(".ca1");
  const std::string sound = SoundArea();
  const uint32_t root = FindRoot(sound, kRoadFile);
  ASSERT_GE(root, 4u);
  ASSERT_EQ(3, Le16(sound, SegOff(root) + 18)) << "an inner root";
  const std::vector<size_t> seps = NodeEntries(sound, root);
  ASSERT_GE(seps.size(), 3u);
  const uint32_t leaf = Le32(sound, SegOff(root) + 12);   // the first child
  const uint32_t leaf2 = Le32(sound, seps[0] + 1);
  const uint32_t leaf3 = Le32(sound, seps[1] + 1);
  const std::vector<size_t> es = NodeEntries(sound, leaf);
  ASSERT_GE(es.size(), 3u);
  const uint16_t used = Le16(sound, SegOff(leaf) + 16);
  uint32_t freeSeg = 0;
  for (uint32_t n = 4; n <= Segments(sound) && freeSeg == 0; ++n)
    if (Le16(sound, SegOff(n) + 18) == 255) freeSeg = n;
  ASSERT_NE(0u, freeSeg);
  SrvAreaHeader hdr;
  AreaHeaderUnseal(reinterpret_cast<const uint8_t*>(sound.data()), &hdr);
  const uint32_t table = hdr.freeStart;
  ASSERT_EQ(254, Le16(sound, SegOff(table) + 18));
  // The directory entry of the file (segment 2): its root field.
  size_t dirRoot = 0;
  for (size_t e : NodeEntries(sound, 2))
    if (uint8_t(sound[e]) == 2 && Be16(sound, e + 5) == kRoadFile) dirRoot = e + 7;
  ASSERT_NE(0u, dirRoot);
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    int code;
    // A stored table that the open cannot load is rebuilt at once and
    // stored again by the scan's window; the repair after a crash meets
    // it. (The other table damages: the engine's scan tests.)
    bool crash = false;
    uint32_t flags = 0;  // more run flags (the deep check)
  };
  const size_t lb = SegOff(leaf);
  const std::vector<Case> kCases = {
      {"another tree's leaf", [&](std::string& a) { PutLe16(a, lb + 20, 0x33); }, 1},
      {"a leaf of another type among its siblings", [&](std::string& a) { PutLe16(a, SegOff(leaf2) + 18, 0); }, 2},
      {"right link outside the area", [&](std::string& a) { PutLe32(a, lb + 8, 0xFFFFFF); }, 3},
      {"a cyclic sibling link", [&](std::string& a) { PutLe32(a, SegOff(leaf3) + 8, leaf); }, 3},
      {"left link outside the area", [&](std::string& a) { PutLe32(a, lb + 4, 0xFFFFFF); }, 4},
      {"used length 2026", [&](std::string& a) { PutLe16(a, lb + 16, 2026); }, 5},
      {"a byte behind the used data", [&](std::string& a) { a[lb + 22 + used] = 1; }, 6},
      {"a leaf where an inner node belongs", [&](std::string& a) { PutLe16(a, lb + 18, 2); }, 7},
      {"entries end beyond 2025 bytes",
       [&](std::string& a) {
         const size_t last = es.back();
         PutLe16(a, last + 1, uint32_t(lb + 22 + 2021 - last - 5));
         a[lb + 22 + 2021] = 10;
       },
       8},
      {"used length beyond the entries", [&](std::string& a) { PutLe16(a, lb + 16, used + 5u); }, 9},
      {"root outside the area", [&](std::string& a) { PutLe32(a, dirRoot, 0xFFFFFF); }, 22},
      {"root not a root node", [&](std::string& a) { PutLe16(a, SegOff(root) + 18, 1); }, 23},
      {"a key outside its parent's bounds",
       [&](std::string& a) { a[SegOff(leaf2) + 22 + 5] = 'a'; }, 24, false, 0x10},
      {"key length 251", [&](std::string& a) { a[es[1]] = char(251); }, 32},
      {"an inner entry's child outside the area", [&](std::string& a) { PutLe32(a, seps[1] + 1, 0xFFFFFF); }, 33},
      {"a data length of 2021", [&](std::string& a) { PutLe16(a, es[1] + 1, 2021); }, 34},
      {"a data length below the key's", [&](std::string& a) { PutLe16(a, es[1] + 1, 3); }, 35},
      {"inner keys not ascending",
       [&](std::string& a) { a[seps[1] + 5] = '\0'; }, 36},
      {"leaf keys not ascending",
       [&](std::string& a) { a.replace(es[1] + 5, uint8_t(a[es[1]]), a.substr(es[0] + 5, uint8_t(a[es[1]]))); },
       37},
      {"no table start", [&](std::string& a) { PutLe16(a, SegOff(table) + 18, 255); }, 11, true},
      {"a used segment free in the stored map", [&](std::string& a) { PutLe16(a, SegOff(freeSeg) + 18, 1); }, 16},
      {"a free segment used in the stored map", [&](std::string& a) { PutLe16(a, SegOff(leaf3) + 18, 255); }, 17},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    std::string bad = sound;
    k.damage(bad);
    ASSERT_NE(sound, bad);
    if (k.crash) EditHeader(bad, [](SrvAreaHeader& h) { h.charset = uint8_t(h.charset + kAreaOpenOffset); });
    const std::map<std::string, std::string> keep = SoundEntries(bad, kRoadFile);
    std::ofstream(file, std::ios::binary) << bad;
    std::remove(File(".dgn").c_str());
    StartServer();
    TestDbClient& c = Client();
    TestMsg reserve;
    reserve.command = kCmdReserve;
    reserve.a = 1;
    ASSERT_EQ(0, c.Request(reserve).status);
    if (!k.crash) {
      EXPECT_EQ(2u, Run(c, kSystemRun | kRecover | k.flags).value) << Report();
    }
    const std::string rep = Report();
    EXPECT_NE(std::string::npos, rep.find("Repaired")) << rep;
    EXPECT_NE(std::string::npos, rep.find("(" + std::to_string(k.code) + ")")) << rep;
    EXPECT_NE(std::string::npos, rep.find("REPAIRED")) << rep;
    EXPECT_EQ(std::string::npos, rep.find("Defective")) << rep;
    for (const auto& [key, data] : keep) {
      TestDbReply got = c.Read(kRoadFile, key);
      ASSERT_EQ(testdb::kOk, got.status) << key;
      EXPECT_EQ(data, got.payload.substr(5 + key.size())) << key;
    }
    EXPECT_EQ(0u, Run(c, kRecover | 0x10).value) << "a second run finds nothing";
    for (const Entry& e : Results(c)) EXPECT_EQ(0, e.flags & 0x01) << int(e.kind) << " " << e.tree;
    EXPECT_EQ(0, Simple(c, kCmdEnd).status);
    StopServer();
    RoadAreaCheck check = RoadCheckArea(base_);
    EXPECT_TRUE(check.ok);
    std::map<std::string, std::string> back(check.files[kRoadFile].begin(), check.files[kRoadFile].end());
    for (const auto& [key, data] : keep) EXPECT_EQ(1u, back.count(key)) << key;
    EXPECT_EQ(std::string::npos, ErrLog().find("Internal")) << ErrLog();
  }
  std::ofstream(file, std::ios::binary) << sound;
}

// kill -9 during inserts: the open after it runs the repair diagnosis,
// which writes the report; 'c' answers 0; the free map is made anew, so
// new inserts take free segments instead of growing the file.
TEST_F(DiagnosisTest, RepairAfterACrash) {
  StartServer();
  {
    TestDbClient& c = Client();
    Fill(c, 50);
    // Deleted entries give their segments back at the next checkpoint.
    for (int i = 0; i < 50; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "key%05d", i);
      ASSERT_EQ(testdb::kOk, c.Delete(kRoadFile, key).status);
    }
  }
  StopServer();   // a clean close stores the map with the freed segments
  StartServer();
  ASSERT_TRUE(up_) << ScmSlurp(srv_ + "/t52_serv.err") << ErrLog();
  {
    TestDbClient& c = Client();
    for (int i = 0; i < 20; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "new%05d", i);
      ASSERT_EQ(testdb::kOk, c.Insert(kRoadFile, key, std::string(1500, 'x')).status);
    }
  }
  KillServer();
  const auto sizeBefore = std::filesystem::file_size(File(".ca1"));
  std::remove(File(".dgn").c_str());
  StartServer();
  ASSERT_TRUE(up_) << ScmSlurp(srv_ + "/t52_serv.err") << ErrLog();
  TestDbClient& c = Client();   // 'c' must answer 0
  const std::string rep = Report();
  EXPECT_NE(std::string::npos, rep.find("Diagnosis & Recover: ")) << rep;
  EXPECT_NE(std::string::npos, rep.find("Database status")) << rep;
  // The map of counts only is made anew: by the repair when it found the
  // stored table stale, else by the rebuild.
  ASSERT_TRUE(WaitFor([&] {
    return rep.find("REPAIRED") != std::string::npos ||
           ErrLog().find("rebuild finished") != std::string::npos;
  }, 30000)) << ErrLog();
  for (int i = 0; i < 40; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "after%05d", i);
    ASSERT_EQ(testdb::kOk, c.Insert(kRoadFile, key, std::string(1500, 'y')).status);
  }
  StopServer();
  EXPECT_EQ(sizeBefore, std::filesystem::file_size(File(".ca1"))) << "free segments were reused";
  RoadAreaCheck k = RoadCheckArea(base_);
  EXPECT_TRUE(k.ok);
}

// The daily automatic diagnosis runs in "<system>" when its minute comes,
// beside an attached client, and writes its report.
TEST_F(DiagnosisTest, DailyRunWritesTheReport) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The run's minute leaves the server at least 45 s to start in, also on
  // a loaded machine: this minute when it has just begun, else the next.
  const int minute = (local.tm_hour * 60 + local.tm_min + (local.tm_sec > 15 ? 1 : 0)) % 1440;
  WriteConfig("<AutoDiag=1>\r\n<AutoDiagStart=" + std::to_string(minute * 60) + ">\r\n");
  StartServer();
  TestDbClient& c = Client();
  Fill(c, 20);
  ASSERT_TRUE(WaitFor([&] { return Report().find("Database status") != std::string::npos; }, 150000))
      << ErrLog();
  const std::string rep = Report();
  EXPECT_EQ(0u, rep.find("Diagnosis: ")) << rep;
  EXPECT_NE(std::string::npos, rep.find(": OK")) << rep;
  // The client goes on as before.
  EXPECT_EQ(testdb::kOk, c.Insert(kRoadFile, "after", "x").status);
  EXPECT_EQ(0u, Run(c, 0).value) << "the automatic run has ended";
}

}  // namespace

namespace {

constexpr uint8_t kCmdCounter = 0x7E;
constexpr uint32_t kKeyAnalysis = 0x02;

std::string Le32s(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += char(v >> (8 * i));
  return s;
}

// A system record of layout packed for an insert over TCP: key and data.
std::pair<std::string, std::string> Packed(int layout, std::vector<uint8_t>& rec) {
  std::vector<uint8_t> e(kDstEntrySize, 0);
  EXPECT_EQ(1, DstSysRecPack(layout, rec.data(), e.data(), 1));
  const uint32_t k = e[0], body = uint32_t(e[1] | e[2] << 8);
  const char* p = reinterpret_cast<const char*>(e.data()) + 5;
  return {std::string(p, k), std::string(p + k, body - k)};
}

void Put(std::vector<uint8_t>& rec, size_t at, const std::string& bytes) {
  std::copy(bytes.begin(), bytes.end(), rec.begin() + std::ptrdiff_t(at));
}

class DiagnosisChecksTest : public DiagnosisTest {
 protected:
  void SetUp() override {
    DiagnosisTest::SetUp();
    ASSERT_EQ(0, DstSysRecInit());
  }
  TestDbReply Counter(TestDbClient& c, uint16_t file, uint8_t sub, int32_t value = 0) {
    TestMsg m;
    m.command = kCmdCounter;
    m.file = file;
    m.a = sub;
    m.value = uint32_t(value);
    return c.Request(m);
  }
  void Reserve(TestDbClient& c) {
    TestMsg m;
    m.command = kCmdReserve;
    m.a = 1;
    ASSERT_EQ(0, c.Request(m).status);
  }
  void InsertPacked(TestDbClient& c, uint16_t file, int layout, std::vector<uint8_t>& rec) {
    auto [key, data] = Packed(layout, rec);
    ASSERT_EQ(testdb::kOk, c.Insert(file, key, data).status) << file;
  }
  // A text record (layout 10) of file 24 with its name and number.
  void Text(TestDbClient& c, const std::string& name, int32_t number) {
    std::vector<uint8_t> rec(1024, 0);
    Put(rec, 24, name);
    Put(rec, 144, Le32s(uint32_t(number)));
    InsertPacked(c, 24, 10, rec);
  }
  // (type, number) of every record of file 39 (layout 39).
  std::multiset<std::pair<int, int32_t>> Listed(TestDbClient& c) {
    std::multiset<std::pair<int, int32_t>> out;
    for (const auto& [key, data] : Scan(c, 39)) {
      std::vector<uint8_t> e(kDstEntrySize, 0), rec(1024, 0);
      e[0] = uint8_t(key.size());
      const uint32_t body = uint32_t(key.size() + data.size());
      e[1] = uint8_t(body);
      e[2] = uint8_t(body >> 8);
      std::copy(key.begin(), key.end(), e.begin() + 5);
      std::copy(data.begin(), data.end(), e.begin() + 5 + std::ptrdiff_t(key.size()));
      EXPECT_EQ(1, DstSysRecUnpack(39, rec.data(), e.data()));
      uint16_t type;
      int32_t number;
      std::memcpy(&type, rec.data() + 4, 2);
      std::memcpy(&number, rec.data() + 60, 4);
      out.emplace(type, number);
    }
    return out;
  }
  static const Entry* Find(const std::vector<Entry>& es, uint8_t kind, uint16_t tree) {
    for (const Entry& e : es)
      if (e.kind == kind && e.tree == tree) return &e;
    return nullptr;
  }
};

// Numbered system objects with a duplicate number, a selection naming a
// result entry that does not exist, and running numbers that would hand
// out numbers in use: the check lists them in file 39, flags the counter
// entries, and sets the running numbers to the lowest number in use.
TEST_F(DiagnosisChecksTest, CounterCheckFindsDuplicatesAndMissingNumbers) {
  StartServer();
  TestDbClient& c = Client();
  for (uint16_t f : {14, 15, 16, 24}) ASSERT_EQ(testdb::kOk, c.CreateFile(f).status) << f;
  Text(c, "ALPHA", -1);
  Text(c, "BETA", -2);
  Text(c, "GAMMA", -2);
  ASSERT_EQ(testdb::kOk, c.Insert(14, "F1" + Le32s(uint32_t(-5)), "x").status);
  ASSERT_EQ(testdb::kOk, c.Insert(14, "F2" + Le32s(uint32_t(-9)), "x").status);
  std::vector<uint8_t> sel(1024, 0);
  Put(sel, 4, "SEL");
  Put(sel, 76, Le32s(uint32_t(-3)));
  Put(sel, 714, std::string("\2\0", 2));
  Put(sel, 716, Le32s(7));
  Put(sel, 732, Le32s(8));
  InsertPacked(c, 15, 24, sel);
  ASSERT_EQ(testdb::kOk, c.Insert(16, Le32s(8) + std::string(2, '\0'), "r").status);
  ASSERT_EQ(0, Counter(c, 24, 5, -2).status);
  Reserve(c);
  // Flag 0x40 skips the check: nothing listed, nothing set.
  EXPECT_EQ(0u, Run(c, kRecover | 0x40).value);
  EXPECT_EQ(0, Simple(c, kCmdEnd).status);
  EXPECT_EQ(0, int32_t(Counter(c, 14, 6).value));
  EXPECT_EQ(0, c.FileExists(39).value);

  EXPECT_EQ(1u, Run(c, kRecover).value) << "collisions and a missing reference are errors";
  const std::vector<Entry> es = Results(c);
  const Entry* texts = Find(es, 4, 24);
  const Entry* formats = Find(es, 4, 14);
  const Entry* sels = Find(es, 4, 15);
  ASSERT_TRUE(texts && formats && sels);
  EXPECT_EQ(0x04, texts->flags);
  EXPECT_EQ(uint32_t(-2), texts->value);
  EXPECT_EQ(0x02, formats->flags) << "a running number above a number in use";
  EXPECT_EQ(uint32_t(-9), formats->value);
  EXPECT_EQ(0x20, sels->flags);
  EXPECT_EQ(uint32_t(-3), sels->value);
  EXPECT_EQ(nullptr, Find(es, 4, 26)) << "no users file: no entry";
  EXPECT_EQ(0, Simple(c, kCmdEnd).status);
  EXPECT_EQ(int32_t(-9), int32_t(Counter(c, 14, 6).value));
  EXPECT_EQ(int32_t(-3), int32_t(Counter(c, 16, 6).value));
  EXPECT_EQ(int32_t(-2), int32_t(Counter(c, 24, 6).value));
  const std::multiset<std::pair<int, int32_t>> want{{1, -2}, {2, 7}};
  EXPECT_EQ(want, Listed(c));

  // A second run lists the same, not twice; once mended, the area is clean.
  EXPECT_EQ(1u, Run(c, kRecover).value);
  EXPECT_EQ(0, Simple(c, kCmdEnd).status);
  EXPECT_EQ(want, Listed(c));
  for (const auto& [key, data] : Scan(c, 24)) {
    if (data.find("GAMMA") != std::string::npos) {
      ASSERT_EQ(testdb::kOk, c.Delete(24, key).status);
    }
  }
  ASSERT_EQ(testdb::kOk, c.Insert(16, Le32s(7) + std::string(2, '\0'), "r").status);
  EXPECT_EQ(0u, Run(c, kRecover | kSystemRun).value) << Report();
  EXPECT_NE(std::string::npos, Report().find("PRIMES   Text documents")) << Report();
  EXPECT_TRUE(Listed(c).empty());
  EXPECT_EQ(std::string::npos, ErrLog().find("Internal")) << ErrLog();
}

constexpr uint16_t kItems = 60, kItemKey = 61;

StructBuildSpec ItemSpec() {
  StructBuildSpec s;
  s.serial = 1700000002;
  StructBuildFile f;
  f.number = kItems;
  f.recordTree = kItems;
  f.name = "ITEMS";
  f.subrecs.push_back({"MAIN", {{"T", 1, 20}, {"I", 7, 4}}});
  f.keys.push_back({"K_T", kItemKey, 0, {{1, 1}}});
  s.files = {f};
  return s;
}

// Files 30 (the structure of ItemSpec), kItems and kItemKey, with n
// records of kItems ("item 1000", ...) and their key entries.
void ItemFiles(TestDbClient& c, int n) {
  ASSERT_EQ(testdb::kOk, c.CreateFile(30).status);
  ASSERT_EQ(testdb::kOk, c.CreateFile(kItems).status);
  ASSERT_EQ(testdb::kOk, c.CreateFile(kItemKey).status);
  ASSERT_EQ(testdb::kOk, c.Begin().status);
  for (const StructBuildEntry& e : StructBuildEntries(ItemSpec()))
    ASSERT_EQ(testdb::kOk, c.Insert(30, e.key, e.data).status);
  ASSERT_EQ(testdb::kOk, c.Commit().status);
  for (int i = 0; i < n; ++i) {
    const std::string t = "item " + std::to_string(1000 + i);
    const std::string data = std::string("\1\0\2\0", 4) + char(t.size()) + t + Le32s(uint32_t(i));
    ASSERT_EQ(testdb::kOk, c.InsertRecord(kItems, data).status) << i;
  }
}

// Key entries deleted and added behind the records' back: the analysis
// finds both ways, puts back what was missing, removes what names no
// record or another value, and reports it "Corrected".
TEST_F(DiagnosisChecksTest, KeyAnalysisMendsKeysBothWays) {
  StartServer();
  TestDbClient& c = Client();
  constexpr int kRecords = 40;
  ItemFiles(c, kRecords);
  const auto keys = Scan(c, kItemKey);
  ASSERT_EQ(size_t(kRecords), keys.size());
  for (size_t i : {3u, 17u, 30u}) ASSERT_EQ(testdb::kOk, c.Delete(kItemKey, keys[i].first).status);
  // An entry naming no record, and one naming a record under another value.
  std::string ghost = keys[5].first;
  ghost.replace(ghost.size() - 4, 4, std::string("\x7f\x7f\x7f\x7f", 4));
  ASSERT_EQ(testdb::kOk, c.Insert(kItemKey, ghost, keys[5].second).status);
  std::string wrong = keys[6].first;
  wrong[0] = 'Z';
  ASSERT_EQ(testdb::kOk, c.Insert(kItemKey, wrong, keys[6].second).status);
  Reserve(c);

  EXPECT_EQ(3u, Run(c, kKeyAnalysis).value) << "only corrections";
  const std::vector<Entry> es = Results(c);
  const Entry* file = Find(es, 5, kItems);
  const Entry* key = Find(es, 6, kItemKey);
  ASSERT_TRUE(file && key);
  EXPECT_EQ(uint32_t(kRecords), file->value);
  EXPECT_EQ(0x80, file->flags);
  EXPECT_EQ(0u, file->extra[0] + file->extra[1] + file->extra[2]);
  EXPECT_EQ(uint32_t(kRecords), key->value);
  EXPECT_EQ(0x90, key->flags);
  EXPECT_EQ(3u, key->extra[0]) << "inserted keys";
  EXPECT_EQ(2u, key->extra[1]) << "deleted keys";
  EXPECT_EQ(0u, key->extra[2]) << "value collisions";
  EXPECT_EQ(0, Simple(c, kCmdEnd).status);
  EXPECT_EQ(keys, Scan(c, kItemKey)) << "every key entry, nothing else";

  EXPECT_EQ(0u, Run(c, kKeyAnalysis | kSystemRun).value) << Report();
  const std::string rep = Report();
  EXPECT_NE(std::string::npos, rep.find("Key   1")) << rep;
  EXPECT_NE(std::string::npos, rep.find(": OK")) << rep;
  EXPECT_EQ(std::string::npos, ErrLog().find("Internal")) << ErrLog();
}

// The optimisation (0x04) moves the user files in the structure's order,
// each file with its keys, then the files the structure does not name;
// files below 40 come before them all. A structure that names a tree
// outside the file table ends the run with 14 and changes nothing.
TEST_F(DiagnosisChecksTest, OptimiseTakesTheStructuresOrder) {
  StartServer();
  TestDbClient& c = Client();
  Fill(c, 300);   // file 50, which no structure names, made first
  ItemFiles(c, 40);
  std::map<uint16_t, std::vector<std::pair<std::string, std::string>>> held;
  for (uint16_t f : {uint16_t(30), kRoadFile, kItems, kItemKey}) held[f] = Scan(c, f);
  Reserve(c);
  EXPECT_EQ(0u, Run(c, 0x04).value);
  EXPECT_EQ(0, Simple(c, kCmdEnd).status);
  for (const auto& [f, entries] : held) EXPECT_EQ(entries, Scan(c, f)) << f;

  // A key on tree 900, beyond the file table: 14, the area as it was.
  StructBuildSpec far = ItemSpec();
  far.files[0].keys[0].tree = 900;
  ASSERT_EQ(testdb::kOk, c.Begin().status);
  for (const auto& [key, data] : held[30]) ASSERT_EQ(testdb::kOk, c.Delete(30, key).status);
  for (const StructBuildEntry& e : StructBuildEntries(far))
    ASSERT_EQ(testdb::kOk, c.Insert(30, e.key, e.data).status);
  ASSERT_EQ(testdb::kOk, c.Commit().status);
  held[30] = Scan(c, 30);
  c.ReloadStructure();
  StopServer();
  const std::string area = ScmSlurp(File(".ca1"));
  const uint32_t r30 = FindRoot(area, 30), r50 = FindRoot(area, kRoadFile),
                 r60 = FindRoot(area, kItems), r61 = FindRoot(area, kItemKey);
  EXPECT_LT(r30, r60);
  EXPECT_LT(r60, r61);
  EXPECT_LT(r61, r50) << "a file the structure does not name comes last";

  StartServer();
  TestDbClient& d = Client();
  Reserve(d);
  EXPECT_EQ(14u, Run(d, 0x04).value);
  for (const auto& [f, entries] : held) EXPECT_EQ(entries, Scan(d, f)) << f;
  StopServer();
  EXPECT_EQ(area.size(), ScmSlurp(File(".ca1")).size());
  EXPECT_TRUE(RoadCheckArea(base_).ok);
  EXPECT_EQ(std::string::npos, ErrLog().find("Internal")) << ErrLog();
}

}  // namespace

namespace {

constexpr uint32_t kCleanupRun = 0x04 | 0x08, kSkipStructure = 0x40;
constexpr uint16_t kOffKey = 62, kPlain = 64, kUnusedSmall = 70, kUnusedBig = 71, kOwnFile = 20,
                   kSysFile = 65005;
constexpr int kItemRecords = 150;

// The items file with its active key and a key without fields, and a file
// of plain entries.
StructBuildSpec CleanupSpec() {
  StructBuildSpec s = ItemSpec();
  s.files[0].keys.push_back({"K_OFF", kOffKey, 0, {}});
  StructBuildFile p;
  p.number = kPlain;
  p.recordTree = kPlain;
  p.name = "PLAIN";
  p.subrecs.push_back({"MAIN", {{"T", 1, 20}}});
  s.files.push_back(p);
  return s;
}

std::string PlainKey(int i) {
  char k[16];
  std::snprintf(k, sizeof k, "p%05d", i);
  return k;
}

class DiagnosisCleanupTest : public DiagnosisChecksTest {
 protected:
  void Structure(TestDbClient& c, const StructBuildSpec& spec) {
    ASSERT_EQ(testdb::kOk, c.CreateFile(30).status);
    ASSERT_EQ(testdb::kOk, c.Begin().status);
    for (const StructBuildEntry& e : StructBuildEntries(spec))
      ASSERT_EQ(testdb::kOk, c.Insert(30, e.key, e.data).status);
    ASSERT_EQ(testdb::kOk, c.Commit().status);
  }
  // 3n/2 entries of 100 bytes stored in order, every third deleted again:
  // leaves two thirds full under an inner root.
  void Thinned(TestDbClient& c, uint16_t file, int n) {
    for (int i = 0; i < n * 3 / 2; ++i)
      ASSERT_EQ(testdb::kOk, c.Insert(file, PlainKey(i), std::string(100, char('a' + i % 26))).status);
    for (int i = 2; i < n * 3 / 2; i += 3) ASSERT_EQ(testdb::kOk, c.Delete(file, PlainKey(i)).status);
  }
  // The area a cleanup works on: the structure; 150 records with their
  // key; stale entries in the inactive key's tree; a structure file, a
  // system file and an unused file each of thinned leaves; a small unused
  // file; one of the database's own files. Running numbers on the own
  // file and the system file.
  void Populate(TestDbClient& c) {
    Structure(c, CleanupSpec());
    for (uint16_t f : {kItems, kItemKey, kOffKey, kPlain, kUnusedSmall, kUnusedBig, kOwnFile, kSysFile})
      ASSERT_EQ(testdb::kOk, c.CreateFile(f).status) << f;
    for (int i = 0; i < kItemRecords; ++i) {
      const std::string t = "item " + std::to_string(1000 + i);
      const std::string data = std::string("\1\0\2\0", 4) + char(t.size()) + t + Le32s(uint32_t(i));
      ASSERT_EQ(testdb::kOk, c.InsertRecord(kItems, data).status) << i;
    }
    for (int i = 0; i < 20; ++i) ASSERT_EQ(testdb::kOk, c.Insert(kOffKey, PlainKey(i), "stale").status);
    Thinned(c, kPlain, 400);
    Thinned(c, kSysFile, 300);
    Thinned(c, kUnusedBig, 300);
    for (int i = 0; i < 30; ++i) ASSERT_EQ(testdb::kOk, c.Insert(kUnusedSmall, PlainKey(i), "u").status);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(testdb::kOk, c.Insert(kOwnFile, PlainKey(i), "own").status);
    ASSERT_EQ(0, Counter(c, kOwnFile, 5, -33).status);
    ASSERT_EQ(0, Counter(c, kSysFile, 5, -77).status);
  }
  std::map<uint16_t, std::vector<std::pair<std::string, std::string>>> Contents(
      TestDbClient& c, const std::vector<uint16_t>& files) {
    std::map<uint16_t, std::vector<std::pair<std::string, std::string>>> out;
    for (uint16_t f : files) out[f] = Scan(c, f);
    return out;
  }
  // The area populated, closed, and checked: its trees' leaves.
  RoadAreaCheck Prepared() {
    StartServer();
    {
      TestDbClient& c = Client();
      Populate(c);
    }
    StopServer();
    RoadAreaCheck before = RoadCheckArea(base_);
    EXPECT_TRUE(before.ok);
    StartServer();
    return before;
  }
  void ExpectNoDefects(TestDbClient& c) {
    for (const Entry& e : Results(c)) EXPECT_EQ(0, e.flags & 0x01) << int(e.kind) << " " << e.tree;
    EXPECT_EQ(0, Simple(c, kCmdEnd).status);
  }
};

// Over TCP: the cleanup deletes the user files no structure entry uses and
// nothing else, empties the inactive key's tree, rebuilds every tree of
// more than one level with full leaves (entries, counts and running
// numbers as they were), and leaves an area that a rescan and the tree
// check find sound.
TEST_F(DiagnosisCleanupTest, CleanupDeletesUnusedFilesAndRebuildsTrees) {
  const RoadAreaCheck before = Prepared();
  for (uint16_t f : {kPlain, kSysFile, kUnusedBig}) ASSERT_GE(before.leaves.at(f), 10u) << f;
  TestDbClient& c = Client();
  const std::vector<uint16_t> kKept = {kItems, kItemKey, kPlain, kOwnFile, kSysFile};
  const auto kept = Contents(c, kKept);
  Reserve(c);
  EXPECT_EQ(0u, Run(c, kCleanupRun).value) << ErrLog();
  ExpectNoDefects(c);
  EXPECT_EQ(0, c.FileExists(kUnusedSmall).value);
  EXPECT_EQ(0, c.FileExists(kUnusedBig).value);
  EXPECT_EQ(1, c.FileExists(kOffKey).value);
  EXPECT_TRUE(Scan(c, kOffKey).empty()) << "the inactive key's tree is emptied";
  EXPECT_EQ(kept, Contents(c, kKept));
  EXPECT_EQ(kItemRecords, int32_t(Counter(c, kItems, 0).value)) << "records counted again";
  EXPECT_EQ(400, int32_t(Counter(c, kPlain, 0).value));
  EXPECT_EQ(-33, int32_t(Counter(c, kOwnFile, 6).value)) << "running numbers kept";
  EXPECT_EQ(-77, int32_t(Counter(c, kSysFile, 6).value));
  // A new record takes an id no record holds.
  ASSERT_EQ(testdb::kOk, c.InsertRecord(kItems, std::string("\1\0\2\0", 4) + "\3new" + Le32s(7)).status);
  EXPECT_EQ(size_t(kItemRecords + 1), Scan(c, kItemKey).size());
  EXPECT_EQ(0u, Run(c, 0x10).value) << "a rescan is clean";
  ExpectNoDefects(c);
  StopServer();
  const RoadAreaCheck after = RoadCheckArea(base_);
  EXPECT_TRUE(after.ok);
  EXPECT_EQ(0u, after.files.count(kUnusedSmall) + after.files.count(kUnusedBig));
  for (uint16_t f : {kPlain, kSysFile}) EXPECT_LT(after.leaves.at(f) * 10, before.leaves.at(f) * 8) << f;
  for (uint16_t f : {uint16_t(30), kItems, kItemKey, kOffKey, kOwnFile, kSysFile})
    EXPECT_EQ(1u, after.files.count(f)) << f;
  EXPECT_EQ(std::string::npos, ErrLog().find("Internal")) << ErrLog();
}

// With 0x40 no structure is used: nothing is deleted or cleared, the
// trees are still rebuilt.
TEST_F(DiagnosisCleanupTest, WithoutTheStructureNothingIsDeleted) {
  const RoadAreaCheck before = Prepared();
  TestDbClient& c = Client();
  const std::vector<uint16_t> kAll = {kItems, kItemKey, kOffKey, kPlain, kUnusedSmall,
                                                    kUnusedBig, kOwnFile, kSysFile};
  const auto all = Contents(c, kAll);
  Reserve(c);
  EXPECT_EQ(0u, Run(c, kCleanupRun | kSkipStructure).value) << ErrLog();
  ExpectNoDefects(c);
  EXPECT_EQ(all, Contents(c, kAll));
  StopServer();
  const RoadAreaCheck after = RoadCheckArea(base_);
  EXPECT_TRUE(after.ok);
  for (uint16_t f : {kPlain, kSysFile, kUnusedBig})
    EXPECT_LT(after.leaves.at(f) * 10, before.leaves.at(f) * 8) << f;
  EXPECT_EQ(std::string::npos, ErrLog().find("Internal")) << ErrLog();
}

// No structure: 13; a structure that names a tree beyond the file table:
// 14. Either ends the run and changes nothing.
TEST_F(DiagnosisCleanupTest, RefusedWithoutAUsableStructure) {
  StartServer();
  TestDbClient& c = Client();
  for (uint16_t f : {kUnusedSmall, kOffKey}) {
    ASSERT_EQ(testdb::kOk, c.CreateFile(f).status);
    ASSERT_EQ(testdb::kOk, c.Insert(f, "k", "v").status);
  }
  Reserve(c);
  EXPECT_EQ(13u, Run(c, kCleanupRun).value);
  EXPECT_EQ(std::string(8, '\0'), Simple(c, kCmdResults).payload) << "the run is ended";
  EXPECT_EQ(1u, Scan(c, kUnusedSmall).size());
  StructBuildSpec beyond = CleanupSpec();
  beyond.files[0].keys.push_back({"K_FAR", 3000, 0, {{1, 1}}});
  Structure(c, beyond);
  EXPECT_EQ(14u, Run(c, kCleanupRun).value);
  EXPECT_EQ(std::string(8, '\0'), Simple(c, kCmdResults).payload);
  EXPECT_EQ(1u, Scan(c, kUnusedSmall).size());
  EXPECT_EQ(1u, Scan(c, kOffKey).size());
  EXPECT_EQ(0u, Run(c, kCleanupRun | kSkipStructure).value) << "without the structure it runs";
  EXPECT_EQ(0, Simple(c, kCmdEnd).status);
  EXPECT_EQ(1u, Scan(c, kUnusedSmall).size());
  EXPECT_EQ(std::string::npos, ErrLog().find("Internal")) << ErrLog();
}

}  // namespace
