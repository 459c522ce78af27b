// Records and record locks over TCP on the real server: a data structure
// from the structure builder, records of every field type inserted, read,
// updated and deleted in one or more parts, unique keys, scrambled files,
// refused parts; after every step the data tree and each key tree hold
// exactly what a model of the records gives (no stale key). Then the lock
// types between two and three clients, the detach that frees every lock,
// and sixteen clients inserting, updating and deleting at once with
// duplicates and rollbacks.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/decimal.h"
#include "tests/e2e/road_fixture.h"
#include "testing/structbuild/structbuild.h"

namespace {

using namespace testdb;

constexpr uint16_t kStructFile30 = 30;
constexpr uint16_t kAll = 60;      // every field type; data tree 60, keys 61-65
constexpr uint16_t kSecret = 70;   // scrambled, ids in insertion order; key 71
constexpr uint16_t kTrees[] = {60, 61, 62, 63, 64, 65, 70, 71};

StructBuildSpec Spec() {
  StructBuildSpec s;
  s.serial = 1700000000;
  StructBuildFile a;
  a.number = kAll;
  a.recordTree = kAll;
  a.name = "ALL";
  a.subrecs.push_back({"MAIN",
                       {{"T", 1, 20}, {"D", 2, 3}, {"B", 3, 1}, {"W", 4, 2}, {"M", 5, 12},
                        {"L", 6, 0}, {"I", 7, 4}, {"J", 8, 8}, {"F", 9, 8}, {"C", 10, 1},
                        {"H", 11, 4}}});
  a.subrecs.push_back({"EXTRA", {{"E", 6, 0}}});
  a.keys.push_back({"K_I", 61, 1, {{1, 7}}});                          // unique
  a.keys.push_back({"K_T", 62, 0, {{1, 1, 0, 0x02}, {1, 2}}});         // level 1, date
  a.keys.push_back({"K_M", 63, 0, {{1, 5, 0, 0x40}, {1, 4}}});         // descending decimal
  a.keys.push_back({"K_MIX", 64, 0, {{1, 8}, {1, 9}, {1, 3}, {1, 10}, {1, 11}}});
  a.keys.push_back({"K_L", 65, 0, {{1, 6}}});                          // long text: no bytes
  StructBuildFile b;
  b.number = kSecret;
  b.recordTree = kSecret;
  b.options = 0x11;
  b.name = "SECRET";
  b.subrecs.push_back({"S", {{"N", 7, 4}, {"X", 1, 40}}});
  b.keys.push_back({"K_X", 71, 0, {{1, 2, 0, 0x08}, {1, 1}}});         // level 4
  s.files = {a, b};
  return s;
}

std::string Le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += char(v >> (8 * i));
  return s;
}
std::string Be(uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s += char(v >> (8 * i));
  return s;
}
std::string Invert(std::string s) {
  for (char& c : s) c = char(~uint8_t(c));
  return s;
}
std::string Id(int32_t id) { return Le(uint32_t(id), 4); }

std::string DecForm(const std::string& text, bool key) {
  cDecimal d;
  EXPECT_EQ(1, d.FromText(text.c_str(), kDecTextPlain)) << text;
  uint8_t buf[kDecPackMax];
  const int n = d.Pack(buf, key);
  return std::string(reinterpret_cast<char*>(buf), size_t(n));
}

// A record of file 60.
struct Rec {
  std::string t;
  std::string d = std::string("\x7A\x05\x11", 3);
  uint8_t b = 0;
  uint16_t w = 0;
  std::string m = "0";
  std::string l;
  int32_t i = 0;
  int64_t j = 0;
  double f = 0;
  uint8_t c = 0;
  std::string h = std::string("\x0C\x1E\x00\x05", 4);
  std::string e;   // the second subrecord, when not empty
};

std::string Data(const Rec& r) {
  std::string d = Le(1, 2) + Le(11, 2);
  d += char(r.t.size()) + r.t + r.d + char(r.b) + Le(r.w, 2) + DecForm(r.m, false);
  d += Le(r.l.size(), 2) + r.l + Le(uint32_t(r.i), 4) + Le(uint64_t(r.j), 8);
  uint64_t fb;
  std::memcpy(&fb, &r.f, 8);
  d += Le(fb, 8) + char(r.c) + r.h;
  if (!r.e.empty()) d += Le(2, 2) + Le(1, 2) + Le(r.e.size(), 2) + r.e;
  return d;
}

std::string Upper(std::string s) {
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 32);
  return s;
}

// What a key tree holds for record id: key -> data.
using Tree = std::map<std::string, std::string>;
using Entries = std::vector<std::pair<std::string, std::string>>;
Entries List(const Tree& t) { return Entries(t.begin(), t.end()); }

void AddKeys(int32_t id, const Rec& r, std::map<uint16_t, Tree>* trees) {
  (*trees)[61][Be(uint32_t(r.i) ^ 0x80000000u, 4)] = Id(id);
  (*trees)[62][Upper(r.t) + '\0' + r.d + Id(id)] = "";
  (*trees)[63][Invert(DecForm(r.m, true)) + Be(r.w, 2) + Id(id)] = "";
  uint64_t fb;
  std::memcpy(&fb, &r.f, 8);
  fb = (fb >> 63) ? ~fb : fb ^ (1ull << 63);
  (*trees)[64][Be(uint64_t(r.j) ^ (1ull << 63), 8) + Be(fb, 8) + char(r.b) + char(r.c) + r.h + Id(id)] = "";
  (*trees)[65][Id(id)] = "";
}

// The parts of a record's data as the data tree holds them.
void AddParts(int32_t id, const std::string& data, bool scrambled, Tree* tree) {
  size_t at = 0;
  for (uint8_t part = 0;; ++part) {
    const size_t n = std::min(kRecordPartData, data.size() - at);
    const bool more = at + n < data.size();
    (*tree)[TestRecordKey(id, part)] = std::string(1, more ? '\1' : '\0') +
                                       (scrambled ? TestRecordScramble(data.substr(at, n), true) : data.substr(at, n));
    at += n;
    if (!more) break;
  }
}

class RecordTest : public RoadTest {
 protected:
  void SetUpArea(TestDbClient& c) {
    ASSERT_EQ(kOk, c.CreateFile(kStructFile30).status);
    for (uint16_t t : kTrees) ASSERT_EQ(kOk, c.CreateFile(t).status) << t;
    ASSERT_EQ(kOk, c.Begin().status);
    for (const StructBuildEntry& e : StructBuildEntries(Spec()))
      ASSERT_EQ(kOk, c.Insert(kStructFile30, e.key, e.data).status);
    ASSERT_EQ(kOk, c.Commit().status);
  }

  // The trees of file 60 as the model gives them.
  std::map<uint16_t, Tree> Expected() const {
    std::map<uint16_t, Tree> out;
    for (uint16_t t = 60; t <= 65; ++t) out[t];
    for (const auto& [id, r] : model_) {
      AddParts(id, Data(r), false, &out[60]);
      AddKeys(id, r, &out);
    }
    return out;
  }
  // Every tree of file 60 equals the model.
  void Check(TestDbClient& c, const char* where) {
    SCOPED_TRACE(where);
    const std::map<uint16_t, Tree> want = Expected();
    for (const auto& [tree, entries] : want) {
      const auto got = Scan(c, tree);
      EXPECT_EQ(List(entries), got) << "tree " << tree;
    }
  }
  int32_t Insert(TestDbClient& c, const Rec& r) {
    TestDbReply x = c.InsertRecord(kAll, Data(r));
    EXPECT_TRUE(x.ok());
    EXPECT_EQ(0, x.error) << ErrLog();
    EXPECT_EQ(kOk, x.status);
    const int32_t id = int32_t(x.value);
    if (x.ok() && x.status == kOk) model_[id] = r;
    return id;
  }

  std::map<int32_t, Rec> model_;
};

Rec Sample(int n) {
  Rec r;
  r.t = "name" + std::to_string(n);
  r.b = uint8_t(n * 7);
  r.w = uint16_t(1000 + n);
  r.m = n % 2 ? "-" + std::to_string(n) + ".25" : std::to_string(n * 3) + ".5";
  r.l = std::string(size_t(10 + n), char('a' + n % 26));
  r.i = n % 2 ? -n * 1000 : n * 1000;
  r.j = n % 3 ? -int64_t(n) << 40 : int64_t(n) << 33;
  r.f = n % 2 ? -1.5 * n : 2.25 * n;
  r.c = uint8_t(200 - n);
  return r;
}

TEST_F(RecordTest, RecordsOfEveryTypeAreInsertedReadUpdatedAndDeletedWithTheirKeys) {
  StartServer();
  TestDbClient& a = Client();
  SetUpArea(a);
  std::vector<int32_t> ids;
  for (int n = 1; n <= 6; ++n) ids.push_back(Insert(a, Sample(n)));
  EXPECT_EQ(-1, ids[0]) << "the running number counts down from 0";
  EXPECT_EQ(-6, ids[5]);
  Check(a, "after the inserts");

  // Read by key of part 0 delivers the part as stored.
  TestDbReply r = a.Read(kAll, TestRecordKey(ids[2], 0));
  ASSERT_EQ(kOk, r.status);
  EXPECT_EQ(std::string(1, '\0') + Data(model_[ids[2]]), r.data);

  // An update needs the record's exclusive lock.
  Rec changed = model_[ids[2]];
  changed.t = "renamed";
  changed.i = 777;
  changed.m = "-0.001";
  r = a.UpdateRecord(kAll, ids[2], Data(changed));
  EXPECT_EQ(kRecNotOwn, r.status) << "not locked";
  Check(a, "after the refused update");
  ASSERT_EQ(kOk, a.LockRecord(kAll, ids[2], kLockExclusive).status);
  r = a.UpdateRecord(kAll, ids[2], Data(changed));
  ASSERT_EQ(kOk, r.status);
  model_[ids[2]] = changed;
  Check(a, "after the update");
  EXPECT_EQ(kRecNotOwn, a.UpdateRecord(kAll, ids[2], Data(changed)).status)
      << "option word 0 released the lock";
  ASSERT_EQ(kOk, a.LockRecord(kAll, ids[2], kLockExclusive).status);
  changed.j = 5;
  ASSERT_EQ(kOk, a.UpdateRecord(kAll, ids[2], Data(changed), 1, true).status);
  model_[ids[2]] = changed;
  ASSERT_EQ(kOk, a.UpdateRecord(kAll, ids[2], Data(changed), 1).status) << "the lock was kept";

  // Delete, direct and not.
  ASSERT_EQ(kOk, a.DeleteRecord(kAll, ids[0]).status);
  model_.erase(ids[0]);
  ASSERT_EQ(kOk, a.DeleteRecord(kAll, ids[3], true).status);
  model_.erase(ids[3]);
  Check(a, "after the deletes");
  const uint16_t gone = a.DeleteRecord(kAll, ids[0]).status;
  EXPECT_TRUE(gone == kNotFound || gone == kNoGreater) << gone;
  TestMsg count;
  count.command = 0x7E;   // the file's counters, sub-code 0: the record count
  count.file = kAll;
  EXPECT_EQ(uint32_t(model_.size()), a.Request(count).value);
}

TEST_F(RecordTest, ALongRecordTravelsInPartsAndAnUpdateDropsSurplusParts) {
  AllowLogCode(0x10330223);   // "Record fragment sequence error", provoked
  StartServer();
  TestDbClient& a = Client();
  SetUpArea(a);
  Rec big = Sample(3);
  big.l = std::string(2400, 'L');
  big.e = std::string(5000 - Data(big).size() - 6, 'E');
  ASSERT_EQ(5000u, Data(big).size());
  const int32_t id = Insert(a, big);
  Check(a, "a record of three parts");
  EXPECT_EQ(3u, Scan(a, kAll).size());

  // A fourth part with part number 2 again: the sequence error ends the
  // connection, and the detach rolls the record back.
  {
    TestDbClient& b = Client();
    const std::string data = Data(Sample(9)) + std::string(4100, 'x');
    TestDbReply r = b.RecordPart(kRecInsert, kAll, 0, 0, true, data.substr(0, kRecordPartData));
    ASSERT_EQ(kOk, r.status);
    const int32_t nid = int32_t(r.value);
    ASSERT_EQ(kOk, b.RecordPart(kRecInsert, kAll, nid, 1, true, data.substr(kRecordPartData, kRecordPartData)).status);
    ASSERT_EQ(kOk, b.RecordPart(kRecInsert, kAll, nid, 2, true, "abc").status);
    r = b.RecordPart(kRecInsert, kAll, nid, 2, false, "abc");
    EXPECT_EQ(kErrorAbort, r.error);
    EXPECT_NE(std::string::npos, ErrLog().find("Record fragment sequence error (file 60)"));
  }
  EXPECT_TRUE(WaitFor([&] { return Scan(a, kAll).size() == 3; })) << "the refused record's parts";
  Check(a, "after the sequence error");

  // A record given up after its first part: a new record replaces it, and
  // nothing of it is ever committed.
  {
    const std::string data = Data(Sample(11)) + std::string(2100, 'y');
    TestDbReply r = a.RecordPart(kRecInsert, kAll, 0, 0, true, data.substr(0, kRecordPartData));
    ASSERT_EQ(kOk, r.status);
    const int32_t other = Insert(a, Sample(12));
    EXPECT_NE(int32_t(r.value), other);
    ASSERT_EQ(kOk, a.Begin().status);
    ASSERT_EQ(kOk, a.Commit().status);
  }
  Check(a, "after a record given up");

  // Into one part: the surplus parts go.
  ASSERT_EQ(kOk, a.LockRecord(kAll, id, kLockExclusive).status);
  Rec small = Sample(4);
  ASSERT_EQ(kOk, a.UpdateRecord(kAll, id, Data(small)).status);
  model_[id] = small;
  Check(a, "after the update into one part");
  EXPECT_EQ(2u, Scan(a, kAll).size()) << "one part each";
}

TEST_F(RecordTest, AUniqueKeyRefusesADuplicateAndRollsItsDataBack) {
  StartServer();
  TestDbClient& a = Client();
  SetUpArea(a);
  const int32_t first = Insert(a, Sample(2));
  Rec dup = Sample(5);
  dup.i = Sample(2).i;
  dup.l = std::string(3000, 'z');   // two parts, both rolled back
  TestDbReply r = a.InsertRecord(kAll, Data(dup));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(0, r.error);
  EXPECT_EQ(kExists, r.status);
  EXPECT_EQ(1u, r.value) << "the number of the unique key";
  Check(a, "after the refused insert");

  // An update into a duplicate is refused the same way and leaves the record.
  const int32_t second = Insert(a, Sample(6));
  ASSERT_EQ(kOk, a.LockRecord(kAll, second, kLockExclusive).status);
  Rec clash = Sample(6);
  clash.i = Sample(2).i;
  clash.t = "other";
  r = a.UpdateRecord(kAll, second, Data(clash));
  EXPECT_EQ(kExists, r.status);
  EXPECT_EQ(1u, r.value);
  Check(a, "after the refused update");
  EXPECT_NE(first, second);
}

// A scrambled file stores what the client scrambled; its keys come from the
// unscrambled data, and its ids count up in big-endian order.
TEST_F(RecordTest, AScrambledFileKeysItsRecordsByTheirPlainData) {
  StartServer();
  TestDbClient& a = Client();
  SetUpArea(a);
  auto data = [](int32_t n, const std::string& x) {
    return Le(1, 2) + Le(2, 2) + Le(uint32_t(n), 4) + char(x.size()) + x;
  };
  TestDbReply r = a.InsertRecord(kSecret, data(5, "Ab-c d9"), kLockNone, false, true);
  ASSERT_EQ(kOk, r.status);
  EXPECT_EQ(Be(1, 4), Id(int32_t(r.value))) << "the first id, big-endian";
  const int32_t id1 = int32_t(r.value);
  r = a.InsertRecord(kSecret, data(-5, "zz"), kLockNone, false, true);
  ASSERT_EQ(kOk, r.status);
  const int32_t id2 = int32_t(r.value);
  EXPECT_EQ(Be(2, 4), Id(id2));
  Tree parts;
  AddParts(id1, data(5, "Ab-c d9"), true, &parts);
  AddParts(id2, data(-5, "zz"), true, &parts);
  EXPECT_EQ(List(parts), Scan(a, kSecret));
  EXPECT_EQ((Entries{
                {std::string("ABCD9\0", 6) + Be(5u ^ 0x80000000u, 4) + Id(id1), ""},
                {std::string("ZZ\0", 3) + Be(uint32_t(-5) ^ 0x80000000u, 4) + Id(id2), ""}}),
            Scan(a, 71));
  ASSERT_EQ(kOk, a.DeleteRecord(kSecret, id1).status);
  EXPECT_EQ(1u, Scan(a, 71).size());
}

// With "t52.lct" beside the server its rules expand the key texts: Q
// becomes KW, the built-in pairs no longer apply; a file of another size is
// no table.
TEST_F(RecordTest, KeyTextsFollowTheCharacterTableBesideTheServer) {
  for (int size : {640, 639}) {
    SCOPED_TRACE(size);
    std::string lct(size_t(size), '\0');
    lct['Q'] = 1;
    lct[256] = 2, lct[257] = 'K', lct[258] = 'W';
    std::ofstream(srv_ + "/t52.lct", std::ios::binary) << lct;
    StartServer();
    TestDbClient& a = Client();
    if (size == 640) SetUpArea(a);
    const std::string x = size == 640 ? "Quo\x93" : "Qua\x93";
    const std::string data = Le(1, 2) + Le(2, 2) + Le(uint32_t(size), 4) + char(x.size()) + x;
    TestDbReply r = a.InsertRecord(kSecret, data, kLockNone, false, true);
    ASSERT_EQ(kOk, r.status);
    bool found = false;
    const std::string want = size == 640 ? std::string("KWUO\0", 5) : std::string("QUAAE\0", 6);
    for (const auto& [key, d] : Scan(a, 71)) found = found || key.rfind(want, 0) == 0;
    EXPECT_TRUE(found) << "a key beginning with " << want;
    StopServer();
  }
}

// Each refused record: an aborting error with its code, nothing written.
TEST_F(RecordTest, MalformedRecordsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    uint16_t file;
    std::string data;
    uint32_t code;
  };
  const std::string main = Le(1, 2) + Le(11, 2);
  const Rec ok = Sample(1);
  std::string tooLongText = Data(ok);
  tooLongText[4] = char(19);   // T holds at most 20 - 2 bytes
  std::string cut = Data(ok);
  cut.resize(cut.size() - 2);   // H ends past the data
  std::string decimalPast = main + char(0) + std::string(3, '\0') + char(0) + Le(0, 2) + char(9);
  const Case cases[] = {
      {"unknown file", 61, Data(ok), 0x10330222},
      {"text above its size", kAll, tooLongText, 0x10330237},
      {"data ending inside a field", kAll, cut, 0x10330233},
      {"decimal past the end", kAll, decimalPast, 0x10330233},
      {"subrecord 3", kAll, Le(3, 2) + Le(1, 2) + "x", 0x10330235},
      {"too many fields", kAll, Le(2, 2) + Le(2, 2) + Le(0, 2), 0x10330236},
      {"long text above 4096", kAll, Le(2, 2) + Le(1, 2) + Le(4097, 2) + std::string(4097, 'q'),
       0x10330237},
  };
  for (const Case& c : cases) AllowLogCode(c.code);
  StartServer();
  TestDbClient& a = Client();
  SetUpArea(a);
  Insert(a, ok);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDbClient& b = Client();
    TestDbReply r = b.InsertRecord(c.file, c.data);
    EXPECT_EQ(kErrorAbort, r.error);
    Check(a, c.what);
  }
  // A part whose body announces more than was sent.
  AllowLogCode(0x10330233);
  TestDbClient& b = Client();
  TestMsg m;
  m.command = kRecInsert;
  m.file = kAll;
  m.payload = TestEntry(TestRecordKey(0, 0), std::string(1, '\0') + Data(ok));
  m.payload[1] = char(m.payload[1] + 40);
  EXPECT_EQ(kErrorAbort, b.Request(m).error);
  Check(a, "a part longer than received");
  // A part above what one tree entry holds (2014 data bytes).
  AllowLogCode(0x10330216);
  TestDbClient& c = Client();
  std::string over = Data(ok);
  over.resize(kRecordPartData + 1, 'o');
  EXPECT_EQ(kErrorAbort, c.RecordPart(kRecInsert, kAll, 0, 0, false, over).error);
  EXPECT_NE(std::string::npos, ErrLog().find("Data block length overflow (2021)"));
  Check(a, "a part too long for a tree");
}

// ---- record locks ----

struct LockCase {
  int held;        // a's lock on the key before: -1 none, else its type
  uint16_t type;   // b's request
  uint16_t status; // what b gets
};

TEST_F(RecordTest, LockTypesBetweenTwoClients) {
  StartServer();
  TestDbClient& a = Client();
  TestDbClient& b = Client();
  SetUpArea(a);
  const int32_t id = Insert(a, Sample(1));
  const LockCase cases[] = {
      {-1, 0, kOk}, {-1, 1, kOk}, {-1, 2, kOk}, {-1, 3, kRecNotOwn}, {-1, 4, kOk},
      {-1, 5, kOk}, {-1, 6, kOk}, {-1, 7, kOk}, {-1, 8, kRecNotOwn},
      {1, 0, kRecLocked}, {1, 1, kRecLocked}, {1, 2, kOk}, {1, 3, kRecLocked}, {1, 4, kOk},
      {1, 5, kRecLocked}, {1, 6, kRecLocked}, {1, 7, kRecLocked}, {1, 8, kRecLocked},
      {6, 0, kOk}, {6, 1, kRecLocked}, {6, 2, kRecLocked}, {6, 3, kRecLocked}, {6, 4, kOk},
      {6, 5, kRecLocked}, {6, 6, kOk}, {6, 7, kRecLocked}, {6, 8, kRecLocked},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + " then " + std::to_string(c.type));
    if (c.held >= 0) {
      ASSERT_EQ(kOk, a.LockRecord(kAll, id, uint16_t(c.held)).status);
    }
    TestDbReply r = b.LockRecord(kAll, id, c.type);
    EXPECT_EQ(c.status, r.status);
    if (c.status == kRecLocked) {
      EXPECT_EQ(a.user(), r.word) << "the holder";
    }
    if (c.held == 1 && c.type == 2) {
      TestDbReply t = a.LockRecord(kAll, id, kLockTest);
      EXPECT_EQ(kRecLocked, t.status) << "taken over";
      EXPECT_EQ(b.user(), t.word);
      EXPECT_EQ(kOk, b.LockRecord(kAll, id, kLockTest).status);
    }
    b.LockRecord(kAll, id, kLockRelease);
    a.LockRecord(kAll, id, kLockRelease);
    ASSERT_EQ(kOk, b.LockRecord(kAll, id, kLockSole).status) << "nothing left";
    ASSERT_EQ(kOk, b.LockRecord(kAll, id, kLockRelease).status);
  }
  // The session's own locks.
  ASSERT_EQ(kOk, a.LockRecord(kAll, id, kLockExclusive).status);
  TestDbReply r = a.LockRecord(kAll, id, kLockSole);
  EXPECT_EQ(kRecLocked, r.status) << "type 7 against its own lock";
  EXPECT_EQ(a.user(), r.word);
  EXPECT_EQ(kOk, a.LockRecord(kAll, id, kLockTest).status);
  EXPECT_EQ(kOk, a.LockRecord(kAll, id, kLockTestOthers).status);
  ASSERT_EQ(kOk, a.LockRecord(kAll, id, kLockShared).status) << "exclusive becomes shared";
  EXPECT_EQ(kRecNotOwn, a.LockRecord(kAll, id, kLockTest).status);
  EXPECT_EQ(kOk, a.LockRecord(kAll, id, kLockTestAny).status);
  EXPECT_EQ(kOk, b.LockRecord(kAll, id, kLockShared).status) << "shared by two";
}

TEST_F(RecordTest, SharedLocksOfThreeClientsAndTheUpgrade) {
  StartServer();
  TestDbClient& a = Client();
  TestDbClient& b = Client();
  TestDbClient& c = Client();
  SetUpArea(a);
  const int32_t id = Insert(a, Sample(1));
  ASSERT_EQ(kOk, a.LockRecord(kAll, id, kLockShared).status);
  ASSERT_EQ(kOk, b.LockRecord(kAll, id, kLockShared).status);
  TestDbReply r = c.LockRecord(kAll, id, kLockExclusive);
  EXPECT_EQ(kRecLocked, r.status);
  EXPECT_TRUE(r.word == a.user() || r.word == b.user()) << r.word;

  // a's upgrade fails while b shares the key; a keeps its shared lock.
  r = a.LockRecord(kAll, id, kLockExclusive);
  EXPECT_EQ(kRecLocked, r.status);
  EXPECT_EQ(b.user(), r.word);
  EXPECT_EQ(kOk, a.LockRecord(kAll, id, kLockTestAny).status) << "still shared";
  EXPECT_EQ(kRecLocked, c.LockRecord(kAll, id, kLockExclusive).status);

  ASSERT_EQ(kOk, b.LockRecord(kAll, id, kLockRelease).status);
  ASSERT_EQ(kOk, a.LockRecord(kAll, id, kLockExclusive).status) << "alone: upgraded";
  EXPECT_EQ(kOk, a.LockRecord(kAll, id, kLockTest).status);
  r = c.LockRecord(kAll, id, kLockShared);
  EXPECT_EQ(kRecLocked, r.status);
  EXPECT_EQ(a.user(), r.word);
}

TEST_F(RecordTest, TheDetachFreesEveryLock) {
  StartServer();
  TestDbClient& a = Client();
  TestDbClient& b = Client();
  SetUpArea(a);
  std::vector<int32_t> ids;
  for (int n = 1; n <= 3; ++n) ids.push_back(Insert(a, Sample(n)));
  ASSERT_EQ(kOk, a.Insert(kSecret, "other", "file").status);
  TestDbClient& holder = Client();
  for (int32_t id : ids) ASSERT_EQ(kOk, holder.LockRecord(kAll, id, kLockExclusive).status);
  ASSERT_EQ(kOk, holder.Read(kSecret, "other", kLockShared).status) << "another file";
  for (int32_t id : ids) EXPECT_EQ(kRecLocked, b.LockRecord(kAll, id, kLockExclusive).status);
  EXPECT_EQ(kRecLocked, b.Read(kSecret, "other", kLockExclusive).status);
  ASSERT_TRUE(holder.Logout());
  EXPECT_TRUE(WaitFor([&] { return b.LockRecord(kAll, ids[1], kLockExclusive).status == kOk; }));
  for (int32_t id : ids) EXPECT_EQ(kOk, b.LockRecord(kAll, id, kLockExclusive).status);
  EXPECT_EQ(kOk, b.Read(kSecret, "other", kLockExclusive).status);
}

// Sixteen clients insert, update and delete records of one file at once,
// inside transactions that some roll back, with values of the unique key
// that collide. Afterwards every record is whole and each key tree holds
// exactly its records' keys.
TEST_F(RecordTest, SixteenClientsChangeRecordsAtOnce) {
  StartServer();
  TestDbClient& a = Client();
  SetUpArea(a);
  constexpr int kClients = 16, kRounds = 12;
  std::vector<TestDbClient*> cs;
  for (int i = 0; i < kClients; ++i) cs.push_back(&Client());
  std::vector<std::map<int32_t, Rec>> kept(kClients);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      TestDbClient& c = *cs[size_t(t)];
      for (int round = 0; round < kRounds; ++round) {
        const bool rollback = round % 4 == 3;
        if (c.Begin().status != kOk) ++failures;
        std::map<int32_t, Rec> mine;
        // A deadlock victim's transaction is gone: the round ends with it.
        bool victim = false;
        auto lost = [&](const TestDbReply& x) {
          if (x.error == kErrorUnwound) victim = true;
          else if (x.error != 0 || !x.ok()) ++failures;
          return x.error != 0 || !x.ok();
        };
        for (int k = 0; k < 2 && !victim; ++k) {
          Rec r = Sample(t * 100 + round * 2 + k);
          r.i = (t * 7 + round * 3 + k) % 40;   // collides across clients
          TestDbReply x = c.InsertRecord(kAll, Data(r));
          if (lost(x)) break;
          if (x.status == kOk) mine[int32_t(x.value)] = r;
          else if (x.status != kExists) ++failures;
        }
        if (!victim && !mine.empty() && round % 2 == 0) {
          // Update the first, and in some rounds delete it again.
          auto it = mine.begin();
          TestDbReply x = c.LockRecord(kAll, it->first, kLockExclusive);
          if (!lost(x) && x.status != kOk) ++failures;
          if (!victim) {
            Rec r = it->second;
            r.t = "upd" + std::to_string(t);
            x = c.UpdateRecord(kAll, it->first, Data(r));
            if (!lost(x)) {
              if (x.status == kOk) it->second = r;
              else if (x.status != kExists) ++failures;
            }
          }
          if (!victim && round % 3 == 0) {
            x = c.DeleteRecord(kAll, it->first);
            if (!lost(x)) {
              if (x.status == kOk) mine.erase(it);
              else ++failures;
            }
          }
        }
        if (victim) continue;
        if (rollback) {
          if (c.Rollback().status != kOk) ++failures;
        } else {
          if (c.Commit().status != kOk) ++failures;
          kept[size_t(t)].insert(mine.begin(), mine.end());
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
  for (const auto& m : kept) model_.insert(m.begin(), m.end());
  std::set<int32_t> unique;
  for (const auto& [id, r] : model_) EXPECT_TRUE(unique.insert(r.i).second) << "key 1 twice: " << r.i;
  Check(a, "after sixteen clients");
}

}  // namespace
