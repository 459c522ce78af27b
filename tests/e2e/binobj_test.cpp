// Binary objects over TCP on the real server: the block command's cases,
// a client that disconnects in the middle of a create, and a model-based
// run of random sub-commands from 16 clients at once, and the optimisation
// of an area holding objects between the trees. After each close of
// the area an independent reader checks its file: the directory, every
// file's tree, the objects listed in 65012,
// every type-250 chain (links, ids, block numbers, the record CRC by
// zlib), no block outside a listed run, and no segment lost to the free
// count.
#include <zlib.h>

#include <algorithm>
#include <map>
#include <random>
#include <memory>
#include <set>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/road_fixture.h"

namespace {

using namespace testdb;

constexpr uint16_t kDir = 65012;

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void Put32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + size_t(i)] = char(uint8_t(v >> (8 * i)));
}
std::string Key32(uint32_t v) {
  std::string k(4, '\0');
  Put32(&k, 0, v);
  return k;
}

// A block record as a client writes it: the id at 4-7, the data, the
// CRC-32 of bytes 4-2019 at 0-3 (zlib).
std::string Record(uint32_t id, const std::string& text) {
  std::string r(kBlockSize, '\0');
  Put32(&r, 4, id);
  for (size_t i = 8; i < kBlockSize; ++i) r[i] = text[i % text.size()];
  Put32(&r, 0, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(r.data()) + 4, kBlockSize - 4)));
  return r;
}
// The record of another object with the same data (what a copy makes).
std::string Rebrand(const std::string& rec, uint32_t id) {
  std::string r = rec;
  Put32(&r, 4, id);
  Put32(&r, 0, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(r.data()) + 4, kBlockSize - 4)));
  return r;
}

// ---- the independent reader ----

struct DiskObject {
  uint32_t first = 0, count = 0;
  std::vector<std::string> records;
};
struct DiskArea {
  std::map<uint32_t, DiskObject> objects;
  std::vector<std::string> faults;
  uint32_t size = 0;
};

struct AreaImage {
  std::string bytes;
  uint32_t size = 0;
  const uint8_t* Seg(uint32_t n) const {
    if (n < 1 || size_t(n) * 2048 > bytes.size()) return nullptr;
    return reinterpret_cast<const uint8_t*>(bytes.data()) + size_t(n - 1) * 2048;
  }
};

// Every node of the tree at root, level by level; the leaves' entries.
void WalkTree(const AreaImage& img, uint32_t root, uint16_t tree, std::set<uint32_t>* nodes,
              std::vector<std::string>* leafEntries, DiskArea* out) {
  uint32_t level = root;
  for (int depth = 0; level != 0 && depth < 16; ++depth) {
    uint32_t next = 0;
    for (uint32_t seg = level, guard = 0; seg != 0 && guard < img.size; ++guard) {
      const uint8_t* p = img.Seg(seg);
      if (p == nullptr || Le16(p + 20) != tree || !nodes->insert(seg).second) {
        out->faults.push_back("tree " + std::to_string(tree) + ": bad node " + std::to_string(seg));
        return;
      }
      const uint16_t type = Le16(p + 18), used = Le16(p + 16);
      if (type == 2 || type == 3) {
        if (seg == level) next = Le32(p + 12);
      } else {
        for (uint32_t off = 0; off < used;) {
          const uint8_t* e = p + 22 + off;
          const uint32_t body = Le16(e + 1);
          leafEntries->emplace_back(reinterpret_cast<const char*>(e), body + 5);
          off += body + 5;
        }
      }
      // A root has no siblings: its words 4 and 8 hold the file's counters.
      seg = type == 0 || type == 3 ? 0 : Le32(p + 8);
    }
    level = next;
  }
}

DiskArea ReadArea(const std::string& ca1) {
  DiskArea out;
  AreaImage img;
  img.bytes = ScmSlurp(ca1);
  if (img.bytes.size() < 3 * 2048) {
    out.faults.push_back("no area");
    return out;
  }
  const auto* h = reinterpret_cast<const uint8_t*>(img.bytes.data());
  img.size = Be32(h);
  out.size = img.size;
  const uint32_t storedFree = Be32(h + 4);
  std::set<uint32_t> nodes;
  std::vector<std::string> dir, bin;
  WalkTree(img, 2, 0, &nodes, &dir, &out);
  // Every file's tree: its segments belong to it; the leaves of 65012
  // list the objects.
  for (const std::string& e : dir) {
    const auto* p = reinterpret_cast<const uint8_t*>(e.data());
    const uint16_t file = uint16_t(p[5] << 8 | p[6]);
    std::vector<std::string> leaves;
    if (Le32(p + 7) != 0) WalkTree(img, Le32(p + 7), file, &nodes, file == kDir ? &bin : &leaves, &out);
  }
  std::map<uint32_t, uint32_t> owner;   // block segment -> id
  for (const std::string& e : bin) {
    const auto* p = reinterpret_cast<const uint8_t*>(e.data());
    if (e.size() != 17 || p[0] != 4) {
      out.faults.push_back("directory entry of " + std::to_string(e.size()) + " bytes");
      continue;
    }
    const uint32_t id = Le32(p + 5);
    DiskObject o;
    o.first = Le32(p + 9);
    o.count = Le32(p + 13);
    const std::string what = "object " + std::to_string(id) + ": ";
    for (uint32_t n = 0; n < o.count; ++n) {
      const uint32_t seg = o.first + n;
      const uint8_t* s = img.Seg(seg);
      if (s == nullptr || !owner.emplace(seg, id).second || nodes.count(seg)) {
        out.faults.push_back(what + "segment " + std::to_string(seg) + " missing or shared");
        break;
      }
      const uint8_t* rec = s + 22;
      const bool ok = Le16(s + 18) == 250 && Le16(s + 16) == kBlockSize && Le16(s + 20) == 0 &&
                      Le32(s + 4) == n && Le32(s + 8) == id &&
                      Le32(s + 12) == (n + 1 < o.count ? seg + 1 : 0) && Le32(rec + 4) == id &&
                      Le32(rec) == uint32_t(crc32(0, rec + 4, kBlockSize - 4));
      if (!ok) out.faults.push_back(what + "block " + std::to_string(n) + " damaged");
      o.records.emplace_back(reinterpret_cast<const char*>(rec), kBlockSize);
    }
    out.objects[id] = std::move(o);
  }
  // Every other segment is free; the stored free count counts them all,
  // so a run that was allocated and never given back shows as a gap.
  uint32_t free = 0;
  for (uint32_t seg = 4; seg <= img.size; ++seg) {
    const uint8_t* s = img.Seg(seg);
    if (s == nullptr) break;
    const uint16_t type = Le16(s + 18);
    if (type == 254 || type == 255) {
      ++free;
    } else if (!nodes.count(seg) && !owner.count(seg)) {
      out.faults.push_back("segment " + std::to_string(seg) + " of type " + std::to_string(type) +
                           " belongs to nothing");
    }
  }
  if (free != storedFree)
    out.faults.push_back("free segments " + std::to_string(free) + ", stored free count " +
                         std::to_string(storedFree));
  return out;
}

// n records of their own text (id 0: a create rebrands them).
std::vector<std::string> Records(uint32_t n, const std::string& tag) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < n; ++i) out.push_back(Record(0, tag + "#" + std::to_string(i) + ";"));
  return out;
}

// A record read back whole: its CRC holds and it names its object.
bool Whole(const std::string& rec, uint32_t id) {
  const auto* p = reinterpret_cast<const uint8_t*>(rec.data());
  return rec.size() == kBlockSize && Le32(p + 4) == id &&
         Le32(p) == uint32_t(crc32(0, p + 4, kBlockSize - 4));
}

// One client of the model-based run: its objects as committed (id ->
// records), exact because only it changes them.
struct Worker {
  int index = 0;
  uint32_t seed = 0;
  int ops = 0;
  std::map<uint32_t, std::vector<std::string>> model;
  const std::vector<uint32_t>* others = nullptr;   // everybody's ids of earlier rounds
  std::vector<std::string> failures;
  int unwound = 0;   // requests ended as deadlock victims (no effect)

  void Expect(bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  }
};

// ---- the fixture ----

class BinObjTest : public RoadTest {
 protected:
  // 0x66: the area reserved for c alone, as repairing runs need it.
  void Reserve(TestDbClient& c) {
    TestMsg m;
    m.command = 0x66;
    m.a = 1;
    ASSERT_EQ(0, c.Request(m).status);
  }
  // 0xBD with the run flags: its reply (value = the result).
  TestDbReply Diagnose(TestDbClient& c, uint32_t flags) {
    TestMsg m;
    m.command = 0xBD;
    m.value = flags;
    return c.Request(m, 120000);
  }
  void EndRun(TestDbClient& c) {
    TestMsg m;
    m.command = 0xB7;
    EXPECT_EQ(0, c.Request(m).status);
  }
  // The first segment of object id as the directory lists it (0: none).
  uint32_t FirstOf(TestDbClient& c, uint32_t id, uint32_t* count = nullptr) {
    TestDbReply r = c.Read(kDir, Key32(id));
    if (!r.ok() || r.status != kOk || r.key != Key32(id) || r.data.size() != 8) return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(r.data.data());
    if (count) *count = Le32(p + 4);
    return Le32(p);
  }
  // Creates an object of the records and commits it: its id.
  uint32_t Store(TestDbClient& c, const std::vector<std::string>& recs) {
    TestDbReply r = c.BlockCreate(uint32_t(recs.size()));
    EXPECT_EQ(kBlockDone, r.value);
    const uint32_t id = r.value2;
    for (uint32_t n = 0; n < recs.size(); ++n)
      EXPECT_EQ(kBlockDone, c.BlockWrite(id, n, Rebrand(recs[n], id)).value) << n;
    EXPECT_EQ(kBlockDone, c.BlockCommit().value);
    return id;
  }
  // Reads object id whole: its records, or none after a refusal.
  std::vector<std::string> Load(TestDbClient& c, uint32_t id, uint32_t* result = nullptr) {
    std::vector<std::string> out;
    TestDbReply o = c.BlockOpen(id);
    if (result) *result = o.value;
    if (o.value != kBlockDone) return out;
    for (uint32_t n = 0; n < o.value2; ++n) {
      TestDbReply r = c.BlockRead(id, n);
      if (result) *result = r.value;
      if (r.value != kBlockDone) return {};
      EXPECT_EQ(32 + kBlockSize, r.length);
      out.push_back(r.payload);
    }
    EXPECT_EQ(kBlockDone, c.BlockCommit().value);
    return out;
  }
  // One worker of the model-based run on a connection of its own: random
  // sub-commands on its own objects, reads of everybody's, aborts, pauses
  // inside an open create (the others' changes of the directory wait
  // meanwhile) and cut connections.
  void RunWorker(Worker* w) {
    std::mt19937 rng(w->seed);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    std::unique_ptr<TestDbClient> conn;
    auto join = [&] {
      conn = std::make_unique<TestDbClient>();
      return conn->Connect(TestProtoClient::kTcp, tmp_.path(), kRoadPort) == 0 &&
             conn->OpenArea(areaId_).status == 0 && conn->Attach().status == 0;
    };
    if (!join()) return w->Expect(false, "join");
    int serial = 0;
    auto tag = [&] {
      return "c" + std::to_string(w->index) + "/" + std::to_string(w->seed) + "/" +
             std::to_string(serial++);
    };
    // A deadlock victim's request ends unwound and changes nothing.
    auto victim = [&](const TestDbReply& r) {
      if (r.ok() && r.error == kErrorUnwound && r.status == 32) return ++w->unwound, true;
      return false;
    };
    auto answer = [&](const TestDbReply& r, uint32_t want, const char* what) {
      w->Expect(r.ok() && r.error == 0 && r.value == want,
                std::string(what) + ": " + std::to_string(r.value) + " error " +
                    std::to_string(r.error) + " status " + std::to_string(r.status));
      return r.ok() && r.error == 0 && r.value == want;
    };
    // Writes recs as the blocks of id, then commits, aborts or cuts the
    // connection; the records kept when it committed.
    auto finish = [&](uint32_t id, std::vector<std::string> recs, uint32_t oldId) {
      for (uint32_t n = 0; n < recs.size(); ++n) {
        recs[n] = Rebrand(recs[n], id);
        if (pick(8) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(15));
        if (!answer(conn->BlockWrite(id, n, recs[n]), kBlockDone, "write")) return;
      }
      const size_t end = pick(10);
      if (end < 7) {
        if (answer(conn->BlockCommit(), kBlockDone, "commit")) w->model[id] = recs;
      } else if (end < 9) {
        answer(conn->BlockAbort(), kBlockDone, "abort");
      } else {
        conn->Close();   // the detach rolls back and gives the run back
        if (!join()) w->Expect(false, "join again");
      }
      (void)oldId;
    };
    for (int op = 0; op < w->ops && w->failures.empty() && conn; ++op) {
      TestDbClient& c = *conn;
      std::vector<uint32_t> mine;
      for (const auto& [id, recs] : w->model) mine.push_back(id);
      const size_t kind = pick(100);
      if (kind < 30 || mine.empty()) {
        const std::vector<std::string> recs = Records(uint32_t(1 + pick(5)), tag());
        TestDbReply r = c.BlockCreate(uint32_t(recs.size()));
        if (victim(r) || !answer(r, kBlockDone, "create")) continue;
        finish(r.value2, recs, 0);
      } else if (kind < 45) {
        const uint32_t id = mine[pick(mine.size())];
        const std::vector<std::string> recs = Records(uint32_t(1 + pick(5)), tag());
        TestDbReply r = c.BlockResize(id, uint32_t(recs.size()));
        if (victim(r) || !answer(r, kBlockDone, "resize")) continue;
        finish(id, recs, id);
      } else if (kind < 55) {
        const uint32_t id = mine[pick(mine.size())];
        TestDbReply r = c.BlockDelete(id);
        if (victim(r) || !answer(r, kBlockDone, "delete")) continue;
        w->model.erase(id);
      } else if (kind < 65) {
        const uint32_t src = mine[pick(mine.size())];
        uint32_t dst = pick(3) == 0 ? mine[pick(mine.size())] : 0;
        if (dst == src) dst = 0;
        TestDbReply r = c.BlockCopy(src, dst);
        if (victim(r) || !answer(r, kBlockDone, "copy")) continue;
        w->Expect(dst == 0 ? r.value2 != 0 && !w->model.count(r.value2) : r.value2 == dst,
                  "copy id");
        std::vector<std::string> recs;
        for (const std::string& rec : w->model[src]) recs.push_back(Rebrand(rec, r.value2));
        w->model[r.value2] = recs;
      } else if (kind < 85) {
        const uint32_t id = mine[pick(mine.size())];
        uint32_t result = 0;
        const std::vector<std::string> got = Load(c, id, &result);
        w->Expect(result == kBlockDone && got == w->model[id], "read back " + std::to_string(id));
      } else if (kind < 95 && !w->others->empty()) {
        // Somebody's object, which its owner may change meanwhile: what is
        // read at all is whole.
        const uint32_t id = (*w->others)[pick(w->others->size())];
        TestDbReply o = c.BlockOpen(id);
        if (o.value != kBlockDone) {
          w->Expect(o.value == kBlockNoEntry, "open of another's object");
          continue;
        }
        bool reading = true;
        for (uint32_t n = 0; n < o.value2 && reading; ++n) {
          TestDbReply r = c.BlockRead(id, n);
          reading = r.value == kBlockDone;
          w->Expect(reading ? Whole(r.payload, id) : r.value == kBlockBadSegment,
                    "read of another's object: " + std::to_string(r.value));
        }
        if (reading) answer(c.BlockCommit(), kBlockDone, "end of a read");
      } else {
        answer(c.BlockWrite(1, 0, Record(1, "x")), kBlockBadState, "write while idle");
        answer(c.BlockCommit(), kBlockBadState, "commit while idle");
      }
    }
    if (conn) conn->Logout();
  }

};

TEST_F(BinObjTest, BlockCommandCases) {
  StartServer();
  TestDbClient& c = Client();
  // Without the directory's file nothing can be listed.
  EXPECT_EQ(kBlockNoEntry, c.BlockCreate(1).value);
  EXPECT_EQ(kBlockNoEntry, c.BlockOpen(1).value);
  ASSERT_EQ(kOk, c.CreateFile(kDir).status);

  // Create 3, write 0-2, commit: the entry (id, first, 3).
  const std::vector<std::string> three = Records(3, "three");
  TestDbReply cr = c.BlockCreate(3);
  ASSERT_EQ(kBlockDone, cr.value);
  const uint32_t id = cr.value2;
  EXPECT_NE(0u, id);
  EXPECT_EQ(kBlockBadBlock, c.BlockWrite(id, 1, Rebrand(three[1], id)).value) << "1 before 0";
  EXPECT_EQ(kBlockBadBlock, c.BlockWrite(id + 1, 0, Rebrand(three[0], id)).value) << "other id";
  for (uint32_t n = 0; n < 3; ++n)
    ASSERT_EQ(kBlockDone, c.BlockWrite(id, n, Rebrand(three[n], id)).value);
  EXPECT_EQ(kBlockBadBlock, c.BlockWrite(id, 3, Rebrand(three[0], id)).value) << "beyond";
  ASSERT_EQ(kBlockDone, c.BlockCommit().value);
  uint32_t count = 0;
  const uint32_t first = FirstOf(c, id, &count);
  EXPECT_NE(0u, first);
  EXPECT_EQ(3u, count);

  // Read past the count: 5504, and the read is over.
  ASSERT_EQ(kBlockDone, c.BlockOpen(id).value);
  for (uint32_t n = 0; n < 3; ++n) {
    TestDbReply r = c.BlockRead(id, n);
    ASSERT_EQ(kBlockDone, r.value);
    EXPECT_EQ(Rebrand(three[n], id), r.payload);
  }
  EXPECT_EQ(kBlockBadBlock, c.BlockRead(id, 3).value);
  EXPECT_EQ(kBlockBadState, c.BlockRead(id, 3).value) << "the read ended";
  ASSERT_EQ(kBlockDone, c.BlockOpen(id).value);
  EXPECT_EQ(kBlockBadBlock, c.BlockRead(id, 1).value) << "out of order";
  EXPECT_EQ(kBlockBadState, c.BlockCommit().value);

  // Copy to 0: a new object with the new id in every record.
  TestDbReply cp = c.BlockCopy(id, 0);
  ASSERT_EQ(kBlockDone, cp.value);
  const uint32_t copy = cp.value2;
  EXPECT_GT(copy, 0u);
  EXPECT_NE(id, copy);
  // Copy onto an existing object of more blocks: it keeps its first segment.
  const uint32_t five = Store(c, Records(5, "five"));
  const uint32_t fiveFirst = FirstOf(c, five);
  ASSERT_EQ(kBlockDone, c.BlockCopy(id, five).value);
  EXPECT_EQ(fiveFirst, FirstOf(c, five, &count));
  EXPECT_EQ(3u, count);
  std::vector<std::string> want;
  for (const std::string& r : three) want.push_back(Rebrand(r, five));
  EXPECT_EQ(want, Load(c, five));

  // Resize 3 to 2 keeps the first two segments; 2 to 5 takes a new run.
  ASSERT_EQ(kBlockDone, c.BlockResize(copy, 2).value);
  ASSERT_EQ(kBlockDone, c.BlockCommit().value);
  const uint32_t copyFirst = FirstOf(c, copy, &count);
  EXPECT_EQ(2u, count);
  EXPECT_EQ((std::vector<std::string>{Rebrand(three[0], copy), Rebrand(three[1], copy)}),
            Load(c, copy));
  TestDbReply rs = c.BlockResize(copy, 5);
  ASSERT_EQ(kBlockDone, rs.value);
  EXPECT_EQ(copy, rs.value2);
  const std::vector<std::string> grown = Records(5, "grown");
  for (uint32_t n = 0; n < 5; ++n)
    ASSERT_EQ(kBlockDone, c.BlockWrite(copy, n, Rebrand(grown[n], copy)).value);
  ASSERT_EQ(kBlockDone, c.BlockCommit().value);
  EXPECT_NE(copyFirst, FirstOf(c, copy, &count));
  EXPECT_EQ(5u, count);

  // Abort after a create: the run goes back, no entry is left.
  TestDbReply ab = c.BlockCreate(4);
  ASSERT_EQ(kBlockDone, ab.value);
  const uint32_t abFirst = FirstOf(c, ab.value2);
  EXPECT_NE(0u, abFirst) << "the session sees its own entry";
  ASSERT_EQ(kBlockDone, c.BlockAbort().value);
  EXPECT_EQ(0u, FirstOf(c, ab.value2));
  TestDbReply again = c.BlockCreate(4);
  ASSERT_EQ(kBlockDone, again.value);
  EXPECT_EQ(abFirst, FirstOf(c, again.value2)) << "the same run again";
  ASSERT_EQ(kBlockDone, c.BlockAbort().value);

  // Refusals: every sub-command in a state it does not run in, and bad
  // arguments.
  struct Case {
    const char* what;
    int state;   // 0 idle, 1 reading, 2 writing
    uint8_t sub;
    uint32_t id, value;
    uint32_t result;
  };
  const uint32_t big = 0xFFFFFFF0u;
  const Case kCases[] = {
      {"read while idle", 0, kBlockRead, id, 0, kBlockBadState},
      {"write while idle", 0, kBlockWrite, id, 0, kBlockBadState},
      {"abort while idle", 0, kBlockAbort, 0, 0, kBlockBadState},
      {"commit while idle", 0, kBlockCommit, 0, 0, kBlockBadState},
      {"open while reading", 1, kBlockOpen, id, 0, kBlockBadState},
      {"create while reading", 1, kBlockCreate, 0, 1, kBlockBadState},
      {"resize while reading", 1, kBlockResize, id, 1, kBlockBadState},
      {"delete while reading", 1, kBlockDelete, id, 0, kBlockBadState},
      {"copy while reading", 1, kBlockCopy, id, 0, kBlockBadState},
      {"write while reading", 1, kBlockWrite, id, 0, kBlockBadState},
      {"open while writing", 2, kBlockOpen, id, 0, kBlockBadState},
      {"create while writing", 2, kBlockCreate, 0, 1, kBlockBadState},
      {"resize while writing", 2, kBlockResize, id, 1, kBlockBadState},
      {"delete while writing", 2, kBlockDelete, id, 0, kBlockBadState},
      {"copy while writing", 2, kBlockCopy, id, 0, kBlockBadState},
      {"read while writing", 2, kBlockRead, id, 0, kBlockBadState},
      {"sub-command 9", 0, 9, 0, 0, kBlockBadCommand},
      {"sub-command 255 while writing", 2, 255, 0, 0, kBlockBadCommand},
      {"open id 0", 0, kBlockOpen, 0, 0, kBlockBadId},
      {"delete id 0", 0, kBlockDelete, 0, 0, kBlockBadId},
      {"copy from 0", 0, kBlockCopy, 0, 0, kBlockBadId},
      {"copy onto itself", 0, kBlockCopy, id, id, kBlockBadId},
      {"resize without entry", 0, kBlockResize, 0x7777, 2, kBlockBadId},
      {"create 0 blocks", 0, kBlockCreate, 0, 0, kBlockBadCount},
      {"resize to 0", 0, kBlockResize, id, 0, kBlockBadCount},
      {"resize id 0", 0, kBlockResize, 0, 2, kBlockBadCount},
      {"create past the segment limit", 0, kBlockCreate, 0, big, kBlockBadCount},
      {"resize past the segment limit", 0, kBlockResize, id, big, kBlockBadCount},
      {"open without entry", 0, kBlockOpen, 0x7777, 0, kBlockNoEntry},
      {"delete without entry", 0, kBlockDelete, 0x7777, 0, kBlockNoEntry},
      {"copy from a missing source", 0, kBlockCopy, 0x7777, 0, kBlockNoEntry},
      {"copy onto a missing destination", 0, kBlockCopy, id, 0x7777, kBlockNoEntry},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    if (k.state == 1) {
      ASSERT_EQ(kBlockDone, c.BlockOpen(id).value);
    } else if (k.state == 2) {
      ASSERT_EQ(kBlockDone, c.BlockCreate(1).value);
    }
    TestDbReply r = c.Block(k.sub, k.id, k.value);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(0, r.error);
    EXPECT_EQ(kOk, r.status);
    EXPECT_EQ(k.result, r.value);
    if (k.state != 0) {
      EXPECT_EQ(kBlockDone, c.BlockAbort().value) << "the state stayed";
    }
  }

  // Delete: gone, and gone for good.
  ASSERT_EQ(kBlockDone, c.BlockDelete(five).value);
  EXPECT_EQ(kBlockNoEntry, c.BlockOpen(five).value);
  EXPECT_EQ(0u, FirstOf(c, five));

  // A write block shorter than a block: the data-length error ends the
  // request and the connection; nothing is written.
  AllowLogCode(0x10330216);   // "Data block length overflow (%d)"
  TestDbClient& d = Client();
  TestDbReply w = d.BlockCreate(1);
  ASSERT_EQ(kBlockDone, w.value);
  TestDbReply shortWrite = d.BlockWrite(w.value2, 0, std::string(100, 'x'));
  ASSERT_TRUE(shortWrite.ok());
  EXPECT_EQ(kErrorAbort, shortWrite.error);
  EXPECT_TRUE(d.proto().WaitClosed(10000));
  EXPECT_TRUE(WaitFor([&] { return FirstOf(c, w.value2) == 0; })) << "rolled back";
  ASSERT_EQ(kBlockDone, c.BlockOpen(id).value);
  ASSERT_EQ(kBlockDone, c.BlockAbort().value);
  EXPECT_TRUE(c.Logout());
  StopServer();

  const DiskArea disk = ReadArea(File(".ca1"));
  EXPECT_TRUE(disk.faults.empty()) << disk.faults.front();
  ASSERT_EQ(2u, disk.objects.size());
  std::vector<std::string> idRecs, copyRecs;
  for (const std::string& r : three) idRecs.push_back(Rebrand(r, id));
  for (const std::string& r : grown) copyRecs.push_back(Rebrand(r, copy));
  EXPECT_EQ(first, disk.objects.at(id).first);
  EXPECT_EQ(idRecs, disk.objects.at(id).records);
  EXPECT_EQ(copyRecs, disk.objects.at(copy).records);
  EXPECT_NE(std::string::npos, ErrLog().find("Data block length overflow (100)")) << ErrLog();
}

// A client that disconnects in the middle of a create leaves no used
// segment: once its session is gone, a new create gets the same run.
TEST_F(BinObjTest, DisconnectMidCreateGivesTheRunBack) {
  StartServer();
  TestDbClient& c = Client();
  ASSERT_EQ(kOk, c.CreateFile(kDir).status);
  const uint32_t kept = Store(c, Records(2, "kept"));
  TestDbClient& gone = Client();
  TestDbReply cr = gone.BlockCreate(3);
  ASSERT_EQ(kBlockDone, cr.value);
  ASSERT_EQ(kBlockDone, gone.BlockWrite(cr.value2, 0, Record(cr.value2, "half")).value);
  const uint32_t run = FirstOf(gone, cr.value2);
  ASSERT_NE(0u, run);
  gone.Close();
  EXPECT_TRUE(WaitFor([&] {
    TestDbReply again = c.BlockCreate(3);
    const uint32_t got = again.value == kBlockDone ? FirstOf(c, again.value2) : 0;
    c.BlockAbort();
    return got == run;
  })) << "the run of the create that was cut off";
  EXPECT_TRUE(c.Logout());
  StopServer();
  const DiskArea disk = ReadArea(File(".ca1"));
  EXPECT_TRUE(disk.faults.empty()) << disk.faults.front();
  EXPECT_EQ(1u, disk.objects.size());
  EXPECT_EQ(1u, disk.objects.count(kept));
}


// The root of file in the directory (a root leaf in segment 2) of an image.
uint32_t DirRoot(const std::string& img, uint16_t file) {
  const auto* p = reinterpret_cast<const uint8_t*>(img.data()) + 2048;
  for (uint32_t off = 0; off < Le16(p + 16);) {
    const uint8_t* e = p + 22 + off;
    if (e[0] == 2 && uint16_t(e[5] << 8 | e[6]) == file) return Le32(e + 7);
    off += Le16(e + 1) + 5u;
  }
  return 0;
}

// The diagnosis of binary objects over TCP: an object whose chain was
// overwritten (51, its entry removed), one whose directory entry was lost
// (50, entered again), one with a bad CRC in its middle block (52, removed);
// the recover run repairs each, a second run finds nothing, and every
// sound object reads back.
TEST_F(BinObjTest, DiagnosisFindsAndRepairsBrokenObjects) {
  StartServer();
  std::map<uint32_t, std::vector<std::string>> objects;
  std::vector<uint32_t> ids;
  {
    TestDbClient& c = Client();
    ASSERT_EQ(kOk, c.CreateFile(kDir).status);
    for (int i = 0; i < 4; ++i) {
      // Records as stored binaries write them: the block number at 8-11.
      std::vector<std::string> recs = Records(3, "object" + std::to_string(i));
      for (uint32_t n = 0; n < recs.size(); ++n) Put32(&recs[n], 8, n);
      const uint32_t id = Store(c, recs);
      for (std::string& r : recs) r = Rebrand(r, id);
      objects[id] = recs;
      ids.push_back(id);
    }
  }
  StopServer();
  const std::string file = File(".ca1");
  const std::string sound = ScmSlurp(file);
  const uint32_t dirRoot = DirRoot(sound, kDir);
  ASSERT_NE(0u, dirRoot);
  ASSERT_EQ(0, Le16(reinterpret_cast<const uint8_t*>(sound.data()) + size_t(dirRoot - 1) * 2048 + 18));
  // The first segment of object id, from the directory's root leaf.
  auto first = [&](const std::string& img, uint32_t id) -> size_t {
    const auto* p = reinterpret_cast<const uint8_t*>(img.data()) + size_t(dirRoot - 1) * 2048;
    for (uint32_t off = 0; off < Le16(p + 16); off += 17)
      if (Le32(p + 22 + off + 5) == id) return Le32(p + 22 + off + 9);
    return 0;
  };
  struct Case {
    const char* what;
    uint32_t victim;
    uint32_t code;
    std::function<void(std::string&)> damage;
    bool readsBack;   // the victim is whole again after the repair
  };
  const std::vector<Case> kCases = {
      {"a chain overwritten by free segments", ids[0], 51,
       [&](std::string& a) {
         const size_t f = first(a, ids[0]);
         for (size_t n = 0; n < 3; ++n) {
           std::string seg(2048, '\0');
           seg[18] = char(255);
           a.replace((f + n - 1) * 2048, 2048, seg);
         }
       },
       false},
      {"a directory entry lost", ids[1], 50,
       [&](std::string& a) {
         const size_t b = size_t(dirRoot - 1) * 2048;
         const auto* p = reinterpret_cast<const uint8_t*>(a.data()) + b;
         const uint16_t used = Le16(p + 16);
         for (uint32_t off = 0; off < used; off += 17) {
           if (Le32(p + 22 + off + 5) != ids[1]) continue;
           a.erase(b + 22 + off, 17);
           a.insert(b + 22 + used - 17, std::string(17, '\0'));
           a[b + 16] = char((used - 17) & 0xFF);
           a[b + 17] = char((used - 17) >> 8);
           break;
         }
       },
       true},
      {"a bad CRC in the middle block", ids[2], 52,
       [&](std::string& a) { a[(first(a, ids[2]) + 1 - 1) * 2048 + 22 + 100] ^= 0x5A; }, false},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    std::string bad = sound;
    k.damage(bad);
    ASSERT_NE(sound, bad);
    std::ofstream(file, std::ios::binary) << bad;
    StartServer();
    TestDbClient& c = Client();
    Reserve(c);
    EXPECT_EQ(1u, Diagnose(c, 0).value) << "errors found";
    // The binary-objects entry (kind 8) carries the check's result.
    uint32_t code = 0;
    for (int guard = 0; guard < 20; ++guard) {
      TestMsg m;
      m.command = 0xB5;
      TestDbReply r = c.Request(m);
      if (!r.ok() || r.payload.size() < 8 || Be32(reinterpret_cast<const uint8_t*>(r.payload.data()) + 4) == 0) break;
      for (size_t at = 8; at + 12 <= r.payload.size(); at += 12)
        if (r.payload[at] == 8) code = uint8_t(r.payload[at + 2]);
    }
    EXPECT_EQ(k.code, code);
    EndRun(c);
    EXPECT_EQ(2u, Diagnose(c, 0x21).value) << "repaired";
    EXPECT_EQ(0u, Diagnose(c, 0x20).value) << "a second run finds nothing";
    for (const auto& [id, recs] : objects) {
      uint32_t result = 0;
      const std::vector<std::string> got = Load(c, id, &result);
      if (id != k.victim || k.readsBack) {
        EXPECT_EQ(recs, got) << id;
      } else {
        EXPECT_EQ(kBlockNoEntry, result) << "a broken object is gone";
      }
    }
    StopServer();
    const DiskArea disk = ReadArea(file);
    EXPECT_TRUE(disk.faults.empty()) << disk.faults.front();
    EXPECT_EQ(k.readsBack ? 4u : 3u, disk.objects.size());
    EXPECT_EQ(std::string::npos, ErrLog().find("Internal")) << ErrLog();
  }
  std::ofstream(file, std::ios::binary) << sound;
}

// 16 clients run random sub-commands against their models; after each
// close of the area its file holds exactly the union of the models.
TEST_F(BinObjTest, SixteenClientsAgainstTheirModels) {
  constexpr int kClients = 16, kRounds = 3, kOps = 40;
  StartServer();
  ASSERT_EQ(kOk, Client().CreateFile(kDir).status);
  std::vector<Worker> workers(kClients);
  std::vector<uint32_t> published;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) StartServer();
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      Worker& w = workers[size_t(i)];
      w.index = i;
      w.seed = uint32_t(1000 * round + i + 1);
      w.ops = kOps;
      w.others = &published;
      threads.emplace_back([this, &w] { RunWorker(&w); });
    }
    for (std::thread& t : threads) t.join();
    std::map<uint32_t, std::vector<std::string>> all;
    for (Worker& w : workers) {
      for (const std::string& f : w.failures) ADD_FAILURE() << "client " << w.index << ": " << f;
      w.failures.clear();
      for (const auto& [id, recs] : w.model) EXPECT_TRUE(all.emplace(id, recs).second) << id;
    }
    StopServer();
    const DiskArea disk = ReadArea(File(".ca1"));
    for (const std::string& f : disk.faults) ADD_FAILURE() << f;
    EXPECT_EQ(all.size(), disk.objects.size());
    for (const auto& [id, recs] : all) {
      auto it = disk.objects.find(id);
      ASSERT_NE(disk.objects.end(), it) << "object " << id;
      EXPECT_EQ(recs, it->second.records) << "object " << id;
    }
    published.clear();
    for (const auto& [id, recs] : all) published.push_back(id);
  }
}

// An area filled over TCP with three user files (trees of several levels)
// and binary objects in between, half of it deleted, then optimised (0x04
// with the counter check): the file is smaller, its size a multiple of 64
// at least 64 above the last used segment; every entry and object reads
// back over TCP and nothing deleted comes back; a rescan is clean; the
// independent reader and the area check pass; the area opens again.
TEST_F(BinObjTest, OptimisingAHalfDeletedAreaCompactsIt) {
  const std::vector<uint16_t> files = {50, 51, 52};
  auto data = [](uint16_t f, int i) {
    const size_t len = f == 50 ? 300 : f == 51 ? 120 : 1100;
    return std::string(len, char('a' + (i + f) % 26)) + std::to_string(i);
  };
  auto key = [](int i) {
    char k[16];
    std::snprintf(k, sizeof k, "k%05d", i);
    return std::string(k);
  };
  std::map<uint16_t, std::vector<std::pair<std::string, std::string>>> model;
  std::map<uint32_t, std::vector<std::string>> objects;
  std::vector<uint32_t> gone;
  StartServer();
  {
    TestDbClient& c = Client();
    ASSERT_EQ(kOk, c.CreateFile(kDir).status);
    for (uint16_t f : files) ASSERT_EQ(kOk, c.CreateFile(f).status);
    std::vector<uint32_t> ids;
    for (int i = 0; i < 600; ++i) {
      for (uint16_t f : files) {
        if (f != 52 || i < 200) {
          ASSERT_EQ(kOk, c.Insert(f, key(i), data(f, i)).status) << f << " " << i;
        }
      }
      if (i % 25 == 0) {
        // Records as stored binaries write them: the block number at 8-11.
        std::vector<std::string> recs = Records(uint32_t(2 + i % 4), "opt" + std::to_string(i));
        for (uint32_t n = 0; n < recs.size(); ++n) Put32(&recs[n], 8, n);
        const uint32_t id = Store(c, recs);
        for (std::string& r : recs) r = Rebrand(r, id);
        objects[id] = recs;
        ids.push_back(id);
      }
    }
    // Half of it goes: every second entry of 50, the first half of 51,
    // the middle of 52, every second object.
    for (int i = 0; i < 600; ++i) {
      for (uint16_t f : files) {
        const bool drop = f == 50 ? i % 2 == 1 : f == 51 ? i < 300 : i >= 50 && i < 150;
        if (f == 52 && i >= 200) continue;
        if (drop) {
          ASSERT_EQ(kOk, c.Delete(f, key(i)).status) << f << " " << i;
        } else {
          model[f].emplace_back(key(i), data(f, i));
        }
      }
    }
    for (size_t k = 0; k < ids.size(); k += 2) {
      ASSERT_EQ(kBlockDone, c.BlockDelete(ids[k]).value);
      objects.erase(ids[k]);
      gone.push_back(ids[k]);
    }
  }
  StopServer();
  const std::string file = File(".ca1");
  const DiskArea before = ReadArea(file);
  ASSERT_TRUE(before.faults.empty()) << before.faults.front();
  const auto sizeBefore = std::filesystem::file_size(file);

  StartServer();
  {
    TestDbClient& c = Client();
    Reserve(c);
    EXPECT_EQ(0u, Diagnose(c, 0x04).value);
    EndRun(c);
    for (uint16_t f : files) EXPECT_EQ(model[f], Scan(c, f)) << "file " << f;
    for (const auto& [id, recs] : objects) EXPECT_EQ(recs, Load(c, id)) << id;
    for (uint32_t id : gone) {
      uint32_t result = 0;
      EXPECT_TRUE(Load(c, id, &result).empty());
      EXPECT_EQ(kBlockNoEntry, result) << id;
    }
    EXPECT_EQ(0u, Diagnose(c, 0x10).value) << "a deep rescan finds nothing";
    EndRun(c);
  }
  StopServer();
  const DiskArea after = ReadArea(file);
  EXPECT_TRUE(after.faults.empty()) << after.faults.front();
  EXPECT_EQ(objects.size(), after.objects.size());
  const auto sizeAfter = std::filesystem::file_size(file);
  EXPECT_LT(sizeAfter, sizeBefore);
  EXPECT_EQ(size_t(after.size) * 2048, sizeAfter);
  EXPECT_EQ(0u, after.size % 64) << after.size;
  const std::string img = ScmSlurp(file);
  uint32_t lastUsed = 0;
  for (uint32_t n = 4; n <= after.size; ++n) {
    const uint16_t type = Le16(reinterpret_cast<const uint8_t*>(img.data()) + size_t(n - 1) * 2048 + 18);
    if (type != 254 && type != 255) lastUsed = n;
  }
  EXPECT_GE(after.size, lastUsed + 64) << lastUsed;
  RoadAreaCheck check = RoadCheckArea(base_);
  EXPECT_TRUE(check.ok);
  for (uint16_t f : files) EXPECT_EQ(model[f], check.files[f]) << "file " << f;
  EXPECT_GT(check.leaves[50], 1u) << "a tree of several levels";

  // The area opens again and takes new data into the space behind.
  StartServer();
  {
    TestDbClient& c = Client();
    EXPECT_EQ(model[51], Scan(c, 51));
    ASSERT_EQ(kOk, c.Insert(52, "new", "after the optimisation").status);
    std::vector<std::string> recs = Records(3, "later");
    for (uint32_t n = 0; n < recs.size(); ++n) Put32(&recs[n], 8, n);
    const uint32_t id = Store(c, recs);
    EXPECT_EQ(3u, Load(c, id).size());
    EXPECT_EQ(0u, Diagnose(c, 0x20).value) << ScmSlurp(File(".dgn"));
  }
  StopServer();
  const DiskArea again = ReadArea(file);
  EXPECT_TRUE(again.faults.empty()) << again.faults.front();
  EXPECT_EQ(std::string::npos, ErrLog().find("Internal")) << ErrLog();
}

}  // namespace
