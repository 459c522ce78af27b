// Record reading with condition lists over TCP on the real server: a file
// of 3000 records with three keys (a text and a number, a descending text
// and a number, a unique number), read, skipped and counted through lists
// B and C and compared with the same filters evaluated on the key trees as
// the client scans them; result sets built from list A and combined,
// compared with set operations; dangling ids; and the refusals of
// malformed lists and of roots that are no result set.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/road_fixture.h"
#include "testing/structbuild/structbuild.h"

namespace {

using namespace testdb;

constexpr uint16_t kStructFile30 = 30;
constexpr uint16_t kPeople = 80;   // data tree 80
constexpr uint16_t kByName = 81;   // N (text), I
constexpr uint16_t kByCode = 82;   // C (descending text), I
constexpr uint16_t kById = 83;     // I, unique: the id in the data
constexpr int kRecords = 3000;

const std::vector<uint8_t> kNameWidths{0, 4, 4}, kCodeWidths{255, 4, 4}, kIdWidths{4};

constexpr uint32_t kMsgNotActive = 0x10330241, kMsgBadData = 0x10330242, kMsgTooMany = 0x10330243,
                   kMsgNoRecord = 0x10420311, kMsgBadRoot = 0x10420323;

StructBuildSpec Spec() {
  StructBuildSpec s;
  s.serial = 1700000000;
  StructBuildFile f;
  f.number = kPeople;
  f.recordTree = kPeople;
  f.name = "PEOPLE";
  f.subrecs.push_back({"P", {{"N", 1, 20}, {"I", 7, 4}, {"C", 1, 10}}});
  f.keys.push_back({"K_NI", kByName, 0, {{1, 1}, {1, 2}}});
  f.keys.push_back({"K_CI", kByCode, 0, {{1, 3, 0, 0x40}, {1, 2}}});
  f.keys.push_back({"K_I", kById, 1, {{1, 2}}});
  s.files = {f};
  return s;
}

std::string Le(uint64_t v, int n) { return RoadLe(v, n); }
std::string Be(uint64_t v, int n) { return RoadBe(v, n); }
std::string Invert(std::string s) { return RoadInvert(std::move(s)); }
// A record id as stored, and back.
std::string IdBytes(int32_t id) { return Le(uint32_t(id), 4); }
int32_t IdValue(const std::string& b) {
  return int32_t(uint32_t(uint8_t(b[0])) | uint32_t(uint8_t(b[1])) << 8 |
                 uint32_t(uint8_t(b[2])) << 16 | uint32_t(uint8_t(b[3])) << 24);
}
// A number as its key field encodes it.
std::string IntKey(int32_t v) { return Be(uint32_t(v) ^ 0x80000000u, 4); }

const char* const kCodes[] = {"red", "green", "blue", "cyan", "amber", "black",
                              "white", "grey", "gold", "rose", "teal", "plum"};

struct Person {
  std::string n, c;
  int32_t i = 0;
};
Person Make(int k) {
  Person p;
  p.n = std::string(1, char('A' + (k * 7) % 26)) + char('a' + (k * 3) % 26) + "x" +
        std::to_string(k % 97);
  p.c = kCodes[(k * 5) % 12];
  p.i = k * 13 - 20000;
  return p;
}
std::string Data(const Person& p) {
  return Le(1, 2) + Le(3, 2) + char(p.n.size()) + p.n + Le(uint32_t(p.i), 4) + char(p.c.size()) + p.c;
}

// ---- the model of a condition list ----

struct Cond {
  uint16_t field;   // from 1
  uint8_t test, comb;
  std::string value;
};

bool Wild(const std::string& t, size_t ti, const std::string& p, size_t pi) {
  if (pi == p.size()) return ti == t.size();
  if (p[pi] == '*') {
    for (size_t k = ti; k <= t.size(); ++k)
      if (Wild(t, k, p, pi + 1)) return true;
    return false;
  }
  if (ti == t.size()) return false;
  return (p[pi] == '?' || p[pi] == t[ti]) && Wild(t, ti + 1, p, pi + 1);
}

// The fields of a key: a width-0 field up to and with its 0 byte, a
// width-255 one up to and with its 0xFF byte, the others their width.
std::vector<std::string> Fields(const std::vector<uint8_t>& widths, const std::string& key) {
  std::vector<std::string> out;
  size_t at = 0;
  for (uint8_t w : widths) {
    if (at >= key.size()) break;
    size_t end;
    if (w == 0 || w == 255) {
      const size_t z = key.find(char(w == 0 ? 0 : 0xFF), at);
      end = z == std::string::npos ? key.size() : z + 1;
    } else {
      end = std::min(key.size(), at + w);
    }
    out.push_back(key.substr(at, end - at));
    at = end;
  }
  return out;
}

std::string Text(const std::string& s, uint8_t w) {
  if (!s.empty() && ((w == 0 && s.back() == '\0') || (w == 255 && s.back() == char(0xFF))))
    return s.substr(0, s.size() - 1);
  return s;
}

bool Passes(const std::vector<uint8_t>& widths, const std::vector<Cond>& conds,
            const std::string& key) {
  const std::vector<std::string> f = Fields(widths, key);
  bool r = true, remembered = false, c = true;
  for (const Cond& k : conds) {
    const std::string v = k.field <= f.size() ? f[k.field - 1] : "";
    const uint8_t w = widths[k.field - 1];
    const int cmp = v.compare(k.value);
    switch (k.test) {
      case 0: c = cmp >= 0; break;
      case 1: c = cmp > 0; break;
      case 2: c = cmp < 0; break;
      case 3: c = cmp <= 0; break;
      case 4: c = Text(v, w).find(Text(k.value, w)) != std::string::npos; break;
      case 5: c = Wild(Text(v, w), 0, Text(k.value, w), 0); break;
      case 6: c = cmp == 0; break;
      default: break;
    }
    switch (k.comb) {
      case 1: r = r && c; break;
      case 2: r = r || c; break;
      case 3: r = r != c; break;
      case 7: remembered = c; break;
      case 8: r = r || (remembered && c); break;
      case 9: r = r != (remembered && c); break;
      default: break;
    }
  }
  return r;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// A request as the fields give it.
TestMsg Raw(uint8_t command, uint16_t file, uint16_t key, uint8_t a, const std::string& payload) {
  TestMsg m;
  m.command = command;
  m.file = file;
  m.key = key;
  m.a = a;
  m.payload = payload;
  return m;
}

class RecSelTest : public RoadTest {
 protected:
  void SetUpPeople(TestDbClient& c) {
    ASSERT_EQ(kOk, c.CreateFile(kStructFile30).status);
    for (uint16_t t : {kPeople, kByName, kByCode, kById}) ASSERT_EQ(kOk, c.CreateFile(t).status);
    ASSERT_EQ(kOk, c.Begin().status);
    for (const StructBuildEntry& e : StructBuildEntries(Spec()))
      ASSERT_EQ(kOk, c.Insert(kStructFile30, e.key, e.data).status);
    ASSERT_EQ(kOk, c.Commit().status);
    for (int k = 0; k < kRecords; ++k) {
      const Person p = Make(k);
      TestDbReply r = c.InsertRecord(kPeople, Data(p));
      ASSERT_EQ(kOk, r.status) << k << ErrLog();
      people_[int32_t(r.value)] = p;
    }
    for (uint16_t t : {kByName, kByCode, kById}) trees_[t] = Scan(c, t);
    ASSERT_EQ(size_t(kRecords), trees_[kByName].size());
    ASSERT_EQ(size_t(kRecords), trees_[kById].size());
  }

  // The entries of the result set at root, as read by root.
  std::set<std::string> ScanSet(TestDbClient& c, uint32_t root) {
    std::set<std::string> out;
    TestMsg m;
    m.command = 0x8C;
    m.file = kTempTree;
    m.value2 = root;
    m.payload = TestKey(std::string(1, '\0'));
    TestDbReply r = c.Request(m);
    while (r.ok() && (r.status == kOk || r.status == kNotFound)) {
      out.insert(r.key);
      m.command = 0x8D;
      m.value = 1;
      m.payload = TestKey(r.key);
      r = c.Request(m);
    }
    return out;
  }
  void SetPut(TestDbClient& c, uint32_t root, const std::string& key) {
    TestMsg m;
    m.command = 0x8E;
    m.file = kTempTree;
    m.value2 = root;
    m.payload = TestEntry(key, "");
    ASSERT_EQ(kOk, c.Request(m).status);
  }
  uint32_t NewSet(TestDbClient& c) {
    TestDbReply r = c.NewResultSet();
    EXPECT_EQ(kOk, r.status);
    EXPECT_NE(0u, r.value2);
    return r.value2;
  }
  // The root segment of a file, from the directory.
  uint32_t FileRoot(TestDbClient& c, uint16_t file) {
    TestDbReply r = c.Read(0, Be(file, 2));
    EXPECT_EQ(kOk, r.status);
    return r.data.size() >= 4 ? uint32_t(uint8_t(r.data[0])) | uint32_t(uint8_t(r.data[1])) << 8 |
                                    uint32_t(uint8_t(r.data[2])) << 16 |
                                    uint32_t(uint8_t(r.data[3])) << 24
                              : 0;
  }
  // The record id an entry of tree ends with.
  static std::string IdOf(const std::pair<std::string, std::string>& e) {
    const std::string all = e.first + e.second;
    return all.substr(all.size() - 4);
  }
  // Makes the list (B, or C with id) and its conditions.
  void MakeList(TestDbClient& c, bool chainC, int32_t id, uint16_t tree,
                const std::vector<uint8_t>& widths, const std::vector<Cond>& conds) {
    ASSERT_EQ(kOk, c.SelCreate(chainC ? kSelCreateC : kSelCreateB, tree, widths, id).status);
    for (const Cond& k : conds)
      ASSERT_EQ(kOk, c.SelAdd(chainC ? kSelAddC : kSelAddB, k.field, k.test, k.comb, k.value, id)
                         .status);
  }
  // The error log counts msg one more time than before.
  void ExpectLogged(const char* msg, size_t before) {
    EXPECT_TRUE(WaitFor([&] { return RoadCount(ErrLog(), msg) > before; })) << msg;
  }

  std::map<int32_t, Person> people_;
  std::map<uint16_t, Entries> trees_;
};

// The filter table: each filter walked forward and backward, stepped by
// plus and minus n, skipped and counted, against the model.
TEST_F(RecSelTest, FiltersReadSkipAndCountAsTheModelSays) {
  StartServer();
  TestDbClient& a = Client();
  SetUpPeople(a);
  const std::string nul(1, '\0');
  struct Case {
    const char* what;
    uint16_t tree;
    std::vector<uint8_t> widths;
    std::vector<Cond> conds;
    bool spread = false;   // passes keys evenly over the tree: a count's estimate is near
  };
  const std::vector<Case> cases = {
      {"no condition", kByName, kNameWidths, {}, true},
      {"name >= M", kByName, kNameWidths, {{1, 0, 1, "M"}}},
      {"name > Mkx", kByName, kNameWidths, {{1, 1, 1, "Mkx"}}},
      {"name < D", kByName, kNameWidths, {{1, 2, 1, "D"}}},
      {"name <= Cax", kByName, kNameWidths, {{1, 3, 1, "Cax"}}},
      {"name contains x4", kByName, kNameWidths, {{1, 4, 1, "x4"}}, true},
      {"name matches ?b*1", kByName, kNameWidths, {{1, 5, 1, "?b*1"}}},
      {"name = Aax0", kByName, kNameWidths, {{1, 6, 1, "Aax0" + nul}}},
      {"first below M or second = number (the edge)", kByName, kNameWidths,
       {{1, 0, 1, "M"}, {2, 6, 2, IntKey(Make(5).i)}}},
      {"xor of two ranges", kByName, kNameWidths, {{1, 0, 1, "H"}, {2, 2, 3, IntKey(0)}}},
      {"group: name < E and I > 0, or'ed", kByName, kNameWidths,
       {{1, 6, 1, "none" + nul}, {1, 2, 7, "E"}, {2, 1, 8, IntKey(0)}}},
      {"group xor", kByName, kNameWidths, {{1, 0, 7, "K"}, {2, 3, 9, IntKey(5000)}}},
      {"unknown test and combination", kByName, kNameWidths,
       {{1, 2, 1, "P"}, {1, 44, 1, "x"}, {2, 0, 44, IntKey(0)}}},
      {"descending code = blue", kByCode, kCodeWidths, {{1, 6, 1, Invert(std::string("blue") + nul)}}},
      {"descending code matches and number", kByCode, kCodeWidths,
       {{1, 4, 1, Invert("e")}, {2, 0, 1, IntKey(10000)}}},
      {"unique number in a range", kById, kIdWidths,
       {{1, 0, 1, IntKey(-5000)}, {1, 3, 1, IntKey(3000)}}},
  };
  int32_t id = 100;
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    SCOPED_TRACE(c.what);
    const bool chainC = ci % 2 == 1;
    ++id;
    MakeList(a, chainC, id, c.tree, c.widths, c.conds);
    const Entries& all = trees_[c.tree];
    Entries pass;
    for (const auto& e : all)
      if (Passes(c.widths, c.conds, e.first)) pass.push_back(e);
    // Through chain C the list names the tree; through list B the key field.
    const uint16_t keyTree = chainC ? 0 : c.tree;
    const uint8_t list = chainC ? kRdListC : 0;
    const uint32_t v2 = chainC ? uint32_t(id) : 0;
    auto read = [&](const std::string& key, int32_t steps, uint8_t flags) {
      return a.SelRead(kPeople, keyTree, key, steps, uint8_t(flags | list), 0, v2);
    };
    // Forward from the lowest key, step by step, 40 entries.
    TestDbReply r = read("", 0, kRdLowest);
    for (size_t k = 0; k < std::min<size_t>(40, pass.size()); ++k) {
      ASSERT_EQ(pass[k].first, r.key) << "forward " << k;
      EXPECT_EQ(1u, r.value);
      r = read(r.key, 1, 0);
    }
    if (pass.empty()) {
      EXPECT_EQ(0u, r.payload.size()) << "nothing passes: an empty reply";
    }
    // Backward from the highest key.
    r = read("", 0, kRdHighest);
    for (size_t k = 0; k < std::min<size_t>(40, pass.size()); ++k) {
      ASSERT_EQ(pass[pass.size() - 1 - k].first, r.key) << "backward " << k;
      r = read(r.key, -1, 0);
    }
    if (pass.empty()) continue;
    // Steps of plus and minus n from keys in the middle of the tree.
    for (size_t from : {size_t(0), all.size() / 3, all.size() / 2, all.size() - 1}) {
      const std::string& key = all[from].first;
      for (int32_t steps : {7, -5, 250, -250}) {
        SCOPED_TRACE(std::to_string(from) + " by " + std::to_string(steps));
        std::vector<size_t> ahead;   // indexes into pass in the direction
        for (size_t k = 0; k < pass.size(); ++k) {
          if (steps > 0 ? pass[k].first > key : pass[k].first < key) ahead.push_back(k);
        }
        if (steps < 0) std::reverse(ahead.begin(), ahead.end());
        const size_t n = size_t(std::abs(steps));
        r = read(key, steps, 0);
        if (ahead.empty()) {
          EXPECT_EQ(0u, r.payload.size());
          EXPECT_EQ(kEnd, r.status);
          EXPECT_EQ(0u, r.value);
        } else if (ahead.size() < n) {
          EXPECT_EQ(kLaterEnd, r.status);
          EXPECT_EQ(pass[ahead.back()].first, r.key);
        } else {
          EXPECT_EQ(kOk, r.status);
          EXPECT_EQ(pass[ahead[n - 1]].first, r.key);
        }
        // The skip with a wanted count agrees, and names the same key.
        const uint8_t skipList = chainC ? kSkListC : kSkListB;
        TestDbReply sk = a.SelSkip(kPeople, c.tree, key, "",
                                   uint8_t(kSkWanted | skipList | (steps < 0 ? kSkBackward : 0)),
                                   int32_t(n), v2);
        EXPECT_EQ(std::min(n, ahead.size()), sk.value);
        if (!ahead.empty()) {
          EXPECT_EQ(pass[ahead[std::min(n, ahead.size()) - 1]].first, sk.key);
        }
        EXPECT_EQ(sk.key, a.SelKey().key) << "the saved key entry";
      }
    }
    // Skip to a target: the passing keys after the start up to it.
    const std::string& s0 = all[all.size() / 4].first;
    const std::string& t0 = all[all.size() / 4 + 300].first;
    size_t between = 0;
    for (const auto& e : pass) between += e.first > s0 && e.first <= t0;
    TestDbReply sk = a.SelSkip(kPeople, c.tree, s0, t0, chainC ? kSkListC : kSkListB, 0, v2);
    EXPECT_EQ(between, sk.value);
    EXPECT_EQ(kOk, sk.status);
    // Counts: exact over up to 200 keys, near beyond.
    for (auto [from, span] : {std::pair<size_t, size_t>{10, 150}, {500, 199}, {0, all.size() - 1}}) {
      SCOPED_TRACE("count " + std::to_string(from) + "+" + std::to_string(span));
      const std::string& lo = all[from].first;
      const std::string& hi = all[from + span].first;
      size_t want = 0;
      for (const auto& e : pass) want += e.first >= lo && e.first <= hi;
      TestDbReply cn = a.SelSkip(kPeople, c.tree, lo, hi,
                                 uint8_t(kSkCount | (chainC ? kSkListC : kSkListB)), 0, v2,
                                 uint32_t(all.size()));
      if (span + 1 <= 200) {
        EXPECT_EQ(want, cn.value);
      } else if (c.spread) {
        EXPECT_NEAR(double(want), double(cn.value), 0.1 * double(all.size()) + 5);
      }
    }
  }
}

// Reads with prefixes, records and locks: the prefix tests (0x04, 0x08,
// 0x10), the record part the key names, the empty first step.
TEST_F(RecSelTest, PrefixesRecordsAndTheEnds) {
  StartServer();
  TestDbClient& a = Client();
  SetUpPeople(a);
  const Entries& names = trees_[kByName];
  // The first name beginning with "Mu"; the names before it begin with "L".
  size_t mu = 0;
  while (names[mu].first.rfind("Mu", 0) != 0) ++mu;
  ASSERT_EQ(0u, names[mu - 1].first.rfind("L", 0));
  // Read by key with a prefix that matches.
  TestDbReply r = a.SelRead(kPeople, kByName, "Mu", 0, kRdPrefix, 0, 0, true, "Mu");
  EXPECT_EQ(names[mu].first, r.key);
  EXPECT_EQ(1u, r.value);
  EXPECT_EQ(kNotFound, r.status);
  // A prefix that nothing has: no match; with 0x10 the entry before.
  r = a.SelRead(kPeople, kByName, "Mt", 0, kRdPrefix, 0, 0, true, "Mt");
  EXPECT_EQ(0u, r.value);
  EXPECT_EQ(names[mu].first, r.key);
  r = a.SelRead(kPeople, kByName, "Mt", 0, kRdPrefix | kRdPrefixBack, 0, 0, true, "L");
  EXPECT_EQ(names[mu - 1].first, r.key);
  EXPECT_EQ(1u, r.value);
  // The record through the key: part 0 of the id the key ends with.
  r = a.SelRead(kPeople, kByName, "Mu", 0, kRdRecord | kRdRecordIfPrefix | kRdPrefix, 0, 0, true,
                "Mu");
  const std::string id = IdOf(names[mu]);
  EXPECT_EQ(id + '\0', r.key);
  EXPECT_EQ(kOk, r.status) << "a match clears the status";
  ASSERT_EQ(1u, people_.count(IdValue(id)));
  EXPECT_EQ(std::string(1, '\0') + Data(people_[IdValue(id)]), r.data);
  EXPECT_EQ(names[mu].first, a.SelKey().key) << "0xA4 gives the key that led to it";
  // No match with 0x04: no record read.
  r = a.SelRead(kPeople, kByName, "Mt", 0, kRdRecord | kRdRecordIfPrefix | kRdPrefix, 0, 0, true,
                "Mt");
  EXPECT_EQ(names[mu].first, r.key);
  EXPECT_EQ(kNoRecordRead, r.status & kNoRecordRead);
  // Without a list the prefix skipping stops nowhere: steps of plus n.
  r = a.SelRead(kPeople, kByName, names[mu].first, 3, 0);
  EXPECT_EQ(names[mu + 3].first, r.key);
  // The unique key keeps the id in its data: the record is found as well.
  r = a.SelRead(kPeople, kById, "", 0, kRdLowest | kRdRecord);
  EXPECT_EQ(IdOf(trees_[kById].front()) + '\0', r.key);
  EXPECT_EQ(kOk, r.status);
  // The data tree itself: steps land on part 0 of each record.
  r = a.SelRead(kPeople, 0, "", 0, kRdHighest);
  EXPECT_EQ(5u, r.key.size());
  EXPECT_EQ('\0', r.key[4]);
  TestDbReply prev = a.SelRead(kPeople, 0, r.key, -2, 0);
  EXPECT_LT(prev.key, r.key);
  // Step -1 from the lowest key: an empty reply with 0x8300.
  r = a.SelRead(kPeople, kByName, names.front().first, -1, 0, 0, 0, false, "", kLockNone, kSelRead);
  EXPECT_EQ(0u, r.payload.size());
  EXPECT_EQ(0u, r.value);
  EXPECT_EQ(kEnd, r.status);
  // A record lock through the read: another client sees it.
  r = a.SelRead(kPeople, kByName, names[10].first, 0, kRdRecord, 0, 0, false, "", kLockExclusive);
  ASSERT_EQ(kOk, r.status);
  TestDbClient& b = Client();
  TestDbReply locked =
      b.SelRead(kPeople, kByName, names[10].first, 0, kRdRecord, 0, 0, false, "", kLockExclusive);
  EXPECT_EQ(kRecLocked, locked.status);
  EXPECT_EQ(a.user(), locked.word);
  EXPECT_EQ(r.key, locked.key) << "the part is still delivered";
  // Ratio: about the middle of the tree.
  TestMsg m;
  m.command = kSelReadMore;
  m.file = kPeople;
  m.key = kByName;
  m.b = kRdByRatio;
  m.payload = std::string(5, '\0') + Be(1500, 4) + Be(3000, 4);
  r = a.Request(m);
  ASSERT_EQ(kOk, r.status);
  const auto at = std::find_if(names.begin(), names.end(), [&](auto& e) { return e.first == r.key; });
  ASSERT_NE(names.end(), at);
  EXPECT_NEAR(1500.0, double(at - names.begin()), 300.0);
}

// Result sets built from list A and combined, against set operations on
// the model; mode 3 toggles, mode 1 keeps the ids of another set, a key
// field as the result key; a dangling id is skipped and removed.
TEST_F(RecSelTest, BuildAndCombineAgreeWithSetOperations) {
  StartServer();
  TestDbClient& a = Client();
  SetUpPeople(a);
  const Entries& names = trees_[kByName];
  // The ids whose key passes conds.
  auto ids = [&](const std::vector<Cond>& conds, size_t from = 0, size_t to = SIZE_MAX) {
    std::set<std::string> out;
    for (size_t k = from; k < names.size() && k <= to; ++k)
      if (Passes(kNameWidths, conds, names[k].first)) out.insert(IdOf(names[k]));
    return out;
  };
  auto build = [&](uint32_t root, const std::vector<Cond>& conds, uint8_t mode, uint32_t count,
                   uint16_t keyField = 0, uint32_t filterSet = 0, bool ranged = false,
                   const std::string& from = "", const std::string& to = "") {
    EXPECT_EQ(kOk, a.SelCreate(kSelCreateA, kByName, kNameWidths).status);
    for (const Cond& k : conds)
      EXPECT_EQ(kOk, a.SelAdd(kSelAddA, k.field, k.test, k.comb, k.value).status);
    TestDbReply r = a.SelBuild(root, mode, count, keyField, filterSet, ranged, from, to, true);
    EXPECT_EQ(kOk, r.status);
    EXPECT_EQ(0, r.error);
    return r;
  };
  const std::vector<Cond> positive{{2, 0, 1, IntKey(0)}};            // I >= 0
  const std::vector<Cond> early{{1, 2, 1, "H"}};                     // name < H
  const std::vector<Cond> tens{{2, 2, 1, IntKey(-10000)}, {2, 1, 2, IntKey(15000)}};
  const std::set<std::string> p = ids(positive), e = ids(early), t = ids(tens);

  const uint32_t s1 = NewSet(a), s2 = NewSet(a), s3 = NewSet(a), s4 = NewSet(a);
  TestDbReply r = build(s1, positive, 0, 7);
  EXPECT_EQ(7 + p.size(), r.value) << "the starting count counts on";
  EXPECT_EQ(p, ScanSet(a, s1));
  {
    // List A goes with the build.
    AllowLogCode(kMsgNotActive);
    TestDbClient& x = Client();
    ASSERT_EQ(kOk, x.SelCreate(kSelCreateA, kByName, kNameWidths).status);
    EXPECT_EQ(kOk, x.SelBuild(NewSet(x), 0, 0).status);
    EXPECT_EQ(kErrorAbort, x.SelAdd(kSelAddA, 1, 0, 1, "A").error);
  }

  // Mode 3 toggles: the ids in both go, the others come.
  r = build(s1, early, 3, uint32_t(p.size()));
  std::set<std::string> sym;
  std::set_symmetric_difference(p.begin(), p.end(), e.begin(), e.end(), std::inserter(sym, sym.end()));
  EXPECT_EQ(sym.size(), r.value);
  EXPECT_EQ(sym, ScanSet(a, s1));

  // Mode 1: only ids that the filter set holds.
  r = build(s2, tens, 1, 0, 0, s1);
  std::set<std::string> both;
  std::set_intersection(t.begin(), t.end(), sym.begin(), sym.end(), std::inserter(both, both.end()));
  EXPECT_EQ(both.size(), r.value);
  EXPECT_EQ(both, ScanSet(a, s2));

  // A key field as the result key, over a key range.
  r = build(s3, early, 0, 0, 255 + 1, 0, true, names[100].first, names[900].first);
  std::set<std::string> firsts;
  for (size_t k = 100; k <= 900; ++k)
    if (Passes(kNameWidths, early, names[k].first))
      firsts.insert(Fields(kNameWidths, names[k].first)[0]);
  EXPECT_EQ(firsts.size(), r.value);
  EXPECT_EQ(firsts, ScanSet(a, s3));

  // Combine: union into the second, then intersection and difference.
  r = build(s4, tens, 0, 0);
  ASSERT_EQ(t, ScanSet(a, s4));
  std::set<std::string> uni;
  std::set_union(sym.begin(), sym.end(), t.begin(), t.end(), std::inserter(uni, uni.end()));
  r = a.SelCombine(s1, s4, 1, uint32_t(sym.size()), uint32_t(t.size()), true);
  EXPECT_EQ(uni.size(), r.value);
  EXPECT_EQ(4u, r.payload.size()) << "reply length 36";
  EXPECT_EQ(Be(uni.size(), 4), r.payload);
  EXPECT_EQ(uni, ScanSet(a, s4));
  EXPECT_EQ(sym, ScanSet(a, s1)) << "the first set is unchanged";

  const uint32_t s5 = NewSet(a), s6 = NewSet(a);
  build(s5, tens, 0, 0);
  build(s6, tens, 0, 0);
  r = a.SelCombine(s1, s5, 2, uint32_t(sym.size()), uint32_t(t.size()));
  EXPECT_EQ(both.size(), r.value);
  EXPECT_EQ(both, ScanSet(a, s5));
  std::set<std::string> diff;
  std::set_difference(t.begin(), t.end(), sym.begin(), sym.end(), std::inserter(diff, diff.end()));
  r = a.SelCombine(s1, s6, 9, uint32_t(sym.size()), uint32_t(t.size()));
  EXPECT_EQ(diff.size(), r.value);
  EXPECT_EQ(diff, ScanSet(a, s6));

  // An empty set combines with nothing: value 0, nothing changed.
  const uint32_t empty = NewSet(a);
  r = a.SelCombine(empty, s6, 1, 0, uint32_t(diff.size()));
  EXPECT_EQ(0u, r.value);
  EXPECT_EQ(diff, ScanSet(a, s6));

  // A dangling id in a result set: the read skips it and removes it.
  const std::string dangling = IdBytes(0);   // no record has id 0
  SetPut(a, s6, dangling);
  ASSERT_EQ(1u, ScanSet(a, s6).count(dangling));
  const std::string lowest = *ScanSet(a, s6).begin();
  ASSERT_EQ(dangling, lowest);
  r = a.SelRead(kPeople, 0, "", 0, kRdSet | kRdLowest | kRdRecord, 0, s6);
  ASSERT_EQ(kOk, r.status);
  std::set<std::string> rest = diff;
  EXPECT_EQ(*rest.begin() + '\0', r.key) << "the first id with a record";
  EXPECT_EQ(diff, ScanSet(a, s6)) << "the dangling id is gone";
  // A result-set lookup in the key tree: an id is no key of the name tree.
  r = a.SelRead(kPeople, kByName, "", 0, kRdSet | kRdLowest, kRdSetLookup, s6);
  ASSERT_FALSE(r.payload.empty());
  EXPECT_EQ(std::string(std::min<size_t>(16, r.payload.size()), '\0'), r.payload.substr(0, 16));
  // Chain C over a result set.
  ASSERT_EQ(kOk, a.SelCreate(kSelCreateC, kSetList, {4}, 5, s6).status);
  ASSERT_EQ(kOk, a.SelAdd(kSelAddC, 1, 1, 1, *std::next(rest.begin(), 3), 5).status);
  r = a.SelRead(kPeople, 0, "", 0, kRdListC | kRdLowest, 0, 5);
  EXPECT_EQ(*std::next(rest.begin(), 4), r.key);
}

// Malformed lists and roots that are no result set are refused, the data
// and the sets unchanged; after a detach the old list ids are unknown.
TEST_F(RecSelTest, MalformedListsAndForeignRootsAreRefused) {
  for (uint32_t code : {kMsgNotActive, kMsgBadData, kMsgTooMany, kMsgNoRecord, kMsgBadRoot})
    AllowLogCode(code);
  StartServer();
  TestDbClient& a = Client();
  SetUpPeople(a);
  const uint32_t fileRoot = FileRoot(a, kByName);
  ASSERT_NE(0u, fileRoot);
  const uint32_t set = NewSet(a);
  SetPut(a, set, IdOf(trees_[kByName][5]));

  // Each refusal ends its client's connection with an aborting error.
  struct Case {
    const char* what;
    std::function<TestDbReply(TestDbClient&)> send;
    const char* msg;
  };
  const std::vector<uint8_t> widths33(33, 4);
  const std::vector<Case> cases = {
      {"33 widths", [&](TestDbClient& c) { return c.SelCreate(kSelCreateB, kByName, widths33); },
       "Invalid filter data received"},
      {"widths past the payload",
       [&](TestDbClient& c) { return c.Request(Raw(kSelCreateA, kByName, 0, 0, std::string("\0\3\0\4", 4))); },
       "Invalid filter data received"},
      {"field 0",
       [&](TestDbClient& c) {
         c.SelCreate(kSelCreateB, kByName, kNameWidths);
         return c.SelAdd(kSelAddB, 0, 0, 1, "A");
       },
       "Invalid filter data received"},
      {"field 4 of 3",
       [&](TestDbClient& c) {
         c.SelCreate(kSelCreateB, kByName, kNameWidths);
         return c.SelAdd(kSelAddB, 4, 0, 1, "A");
       },
       "Invalid filter data received"},
      {"a value past the payload",
       [&](TestDbClient& c) {
         c.SelCreate(kSelCreateB, kByName, kNameWidths);
         return c.Request(Raw(kSelAddB, 1, 0, 0, TestKey("ABCDEFGH").substr(0, 8)));
       },
       "Invalid filter data received"},
      {"no list B", [&](TestDbClient& c) { return c.SelAdd(kSelAddB, 1, 0, 1, "A"); },
       "Pre-selection not active"},
      {"an unknown list id", [&](TestDbClient& c) { return c.SelAdd(kSelAddC, 1, 0, 1, "A", 77); },
       "Invalid filter data received"},
      {"the 101st condition",
       [&](TestDbClient& c) {
         c.SelCreate(kSelCreateB, kByName, kNameWidths);
         for (int k = 0; k < 100; ++k)
           if (c.SelAdd(kSelAddB, 1, 0, 1, "A").status != kOk) return TestDbReply{};
         return c.SelAdd(kSelAddB, 1, 0, 1, "A");
       },
       "Too many filter items specified"},
      {"chain C over a user file's root",
       [&](TestDbClient& c) { return c.SelCreate(kSelCreateC, kSetList, {4}, 3, fileRoot); },
       "Invalid filter data received"},
      {"chain C over segment 2",
       [&](TestDbClient& c) { return c.SelCreate(kSelCreateC, kSetList, {4}, 3, 2); },
       "Invalid filter data received"},
      {"the 257th list of chain C",
       [&](TestDbClient& c) {
         for (int k = 1; k <= 256; ++k)
           if (c.SelCreate(kSelCreateC, kByName, kNameWidths, k).status != kOk) return TestDbReply{};
         return c.SelCreate(kSelCreateC, kByName, kNameWidths, 257);
       },
       "Invalid filter data received"},
      {"a prefix past the payload",
       [&](TestDbClient& c) {
         return c.Request(Raw(kSelReadMore, kPeople, kByName, kRdPrefix, TestKey("Mk") + "\x09Mk"));
       },
       "Invalid filter data received"},
      {"a skip target past the payload",
       [&](TestDbClient& c) {
         return c.Request(Raw(kSelSkip, kPeople, kByName, 0, TestKey("Mk") + "\x20Mk"));
       },
       "Invalid filter data received"},
      {"a read over a user file's root",
       [&](TestDbClient& c) {
         return c.SelRead(kPeople, 0, "", 0, kRdSet | kRdLowest, 0, fileRoot);
       },
       "Invalid tree root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = RoadCount(ErrLog(), c.msg);
    TestDbClient& x = Client();
    const TestDbReply r = c.send(x);
    EXPECT_EQ(kErrorAbort, r.error);
    ExpectLogged(c.msg, before);
  }
  // The 100th condition was accepted (the case above reached the 101st);
  // a build or combine over foreign roots does nothing and answers 0.
  for (uint32_t bad : {fileRoot, 2u, 0u, 0x7FFFFFFFu}) {
    SCOPED_TRACE(bad);
    ASSERT_EQ(kOk, a.SelCreate(kSelCreateA, kByName, kNameWidths).status);
    TestDbReply r = a.SelBuild(bad, 0, 0);
    EXPECT_EQ(kOk, r.status);
    EXPECT_EQ(0u, r.value);
    r = a.SelBuild(set, 1, 0, 0, bad);
    EXPECT_EQ(0u, r.value);
    r = a.SelCombine(set, bad, 1, 1, 0);
    EXPECT_EQ(0u, r.value);
    r = a.SelCombine(bad, set, 2, 0, 1);
    EXPECT_EQ(0u, r.value);
  }
  EXPECT_EQ(trees_[kByName], Scan(a, kByName)) << "the key tree is unchanged";
  EXPECT_EQ(std::set<std::string>{IdOf(trees_[kByName][5])}, ScanSet(a, set));

  // A key without its record, outside a result set, is an error.
  TestDbReply ins = a.Insert(kByName, std::string("AAA\0", 4) + IntKey(1) + IdBytes(0x0BADBEEF), "");
  ASSERT_EQ(kOk, ins.status);
  {
    const size_t before = RoadCount(ErrLog(), "Key without record");
    TestDbClient& x = Client();
    EXPECT_EQ(kErrorAbort, x.SelRead(kPeople, kByName, "", 0, kRdLowest | kRdRecord).error);
    ExpectLogged("Key without record", before);
  }

  // List ids belong to their session: after its detach they are unknown.
  {
    TestDbClient& x = Client();
    ASSERT_EQ(kOk, x.SelCreate(kSelCreateC, kByName, kNameWidths, 9).status);
    ASSERT_EQ(kOk, x.SelRead(kPeople, 0, "", 0, kRdListC | kRdLowest, 0, 9).status);
    EXPECT_TRUE(x.Logout());
  }
  const size_t before = RoadCount(ErrLog(), "Invalid filter data received");
  TestDbClient& y = Client();
  EXPECT_EQ(kErrorAbort, y.SelRead(kPeople, 0, "", 0, kRdListC | kRdLowest, 0, 9).error);
  ExpectLogged("Invalid filter data received", before);
}

// Sixteen clients read through their own lists while others change the
// records; every read delivers a key that passes its client's filter.
TEST_F(RecSelTest, SixteenClientsFilterWhileRecordsChange) {
  StartServer();
  TestDbClient& a = Client();
  SetUpPeople(a);
  std::vector<TestDbClient*> cs;
  for (int k = 0; k < 16; ++k) cs.push_back(&Client());
  std::vector<std::string> failures(16);
  std::vector<std::thread> threads;
  for (int k = 0; k < 16; ++k) {
    threads.emplace_back([&, k] {
      TestDbClient& c = *cs[size_t(k)];
      const std::string letter(1, char('A' + k));
      const std::vector<Cond> conds{{1, 0, 1, letter}, {1, 2, 1, std::string(1, char('A' + k + 6))}};
      if (c.SelCreate(kSelCreateC, kByName, kNameWidths, k + 1).status != kOk ||
          c.SelAdd(kSelAddC, 1, 0, 1, conds[0].value, k + 1).status != kOk ||
          c.SelAdd(kSelAddC, 1, 2, 1, conds[1].value, k + 1).status != kOk) {
        failures[size_t(k)] = "list";
        return;
      }
      if (k % 4 == 0) {
        // A writer: updates records it locks, and rolls some back.
        for (int n = 0; n < 40; ++n) {
          const int32_t id = -(1 + (k * 40 + n) % kRecords);
          c.Begin();
          if (c.LockRecord(kPeople, id, kLockExclusive).status != kOk) {
            c.Rollback(true);
            continue;
          }
          Person p = Make(k * 1000 + n);
          p.i = 100000 + k * 1000 + n;
          c.UpdateRecord(kPeople, id, Data(p));
          if (n % 3 == 0) c.Rollback(true);
          else c.Commit();
        }
        return;
      }
      TestDbReply r = c.SelRead(kPeople, 0, "", 0, kRdListC | kRdLowest | kRdRecord, 0, uint32_t(k + 1));
      int reads = 0;
      for (int n = 0; n < 60 && r.ok() && (r.status & 0xFF00) != kEnd && !r.payload.empty(); ++n) {
        ++reads;
        const std::string key = c.SelKey().key;
        if (!Passes(kNameWidths, conds, key)) failures[size_t(k)] = "a key outside the filter";
        if (r.error != 0) failures[size_t(k)] = "error";
        r = c.SelRead(kPeople, 0, key, 1, kRdListC | kRdRecord, 0, uint32_t(k + 1));
      }
      if (!r.ok() || r.error != 0) failures[size_t(k)] = "reply";
      if (reads < 10) failures[size_t(k)] = "too few reads";
    });
  }
  for (auto& t : threads) t.join();
  for (int k = 0; k < 16; ++k) EXPECT_EQ("", failures[size_t(k)]) << k;
}

}  // namespace
