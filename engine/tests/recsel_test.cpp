// Condition lists without a session: field positions by width, each test
// and combination, the taken field, and the limits of a list.
#include "engine/recsel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Fields count from 1. Tests 0 to 6 are >=, >, <, <=, contains, wildcard and =. Combinations 1 to
// 3 are and, or, xor; 7 opens a group, and 8 and 9 close it with or and xor.
struct Cond {
  uint32_t field, test, comb;
  std::string value;
};

// Owns the list and frees it in the destructor, so a copy would free it twice. The tests use it as
// a temporary that lives until the end of the expression.
struct List {
  RecSelList* l;
  List(const std::vector<uint8_t>& widths, const std::vector<Cond>& conds, int excludeTerm = 0)
      : l(RecSelListMake(50, 0, widths.data(), uint32_t(widths.size()))) {
    for (const Cond& c : conds)
      EXPECT_EQ(0u, RecSelListAdd(l, c.field, c.test, c.comb,
                                  reinterpret_cast<const uint8_t*>(c.value.data()),
                                  uint32_t(c.value.size()), excludeTerm));
  }
  ~List() { RecSelListFree(l); }
  bool Eval(const std::string& key, uint32_t take = 0, std::string* out = nullptr) const {
    uint8_t buf[256];
    // The length starts at 0, so a key that fails, or a call that takes no field, yields an empty
    // out.
    uint32_t n = 0;
    const int r = RecSelEval(l, reinterpret_cast<const uint8_t*>(key.data()), uint32_t(key.size()),
                             take, buf, &n);
    if (out) *out = std::string(reinterpret_cast<char*>(buf), n);
    return r != 0;
  }
};

// Built by count, since a literal "\0" would convert to an empty string.
const std::string kNul(1, '\0'), kFF(1, char(0xFF));

TEST(RecSelEval, TestsAndCombinationsOverFieldsOfEachWidth) {
  // Fields: a text ending in 0, a descending text ending in 0xFF, 2 bytes.
  const std::vector<uint8_t> w{0, 255, 2};
  // Field 1 runs to its 0 byte (7 bytes), field 2 to its 0xFF (3 bytes), and field 3 is the last 2
  // bytes.
  const std::string key = "Miller" + kNul + "\x10\x20" + kFF + "\x01\x02";
  struct Case {
    const char* what;
    std::vector<Cond> conds;
    bool want;
  };
  // The running result starts as true, which is why an empty list passes and "group xor" fails: 7
  // remembers that true, the group itself is true, and true xor true is false. In the first group
  // case 7 remembers false from "X" and starts afresh with true; 8 joins its own test by and, then
  // gives false or true. Comparisons include the end byte, so "Miller" without it is shorter than
  // the field and not equal.
  const Case cases[] = {
      {"no condition", {}, true},
      {"text >= with its end byte", {{1, 0, 1, "Miller" + kNul}}, true},
      {"text = with its end byte", {{1, 6, 1, "Miller" + kNul}}, true},
      {"text = without it is shorter", {{1, 6, 1, "Miller"}}, false},
      {"text > prefix", {{1, 1, 1, "Mil"}}, true},
      {"text < next name", {{1, 2, 1, "Mills"}}, true},
      {"text <= itself", {{1, 3, 1, "Miller" + kNul}}, true},
      {"contains", {{1, 4, 1, "lle"}}, true},
      {"contains not the end byte", {{1, 4, 1, "r" + kNul}}, true},
      {"contains fails", {{1, 4, 1, "xyz"}}, false},
      {"wildcard", {{1, 5, 1, "M?ll*"}}, true},
      {"wildcard whole", {{1, 5, 1, "Mil?"}}, false},
      {"descending field", {{2, 6, 1, "\x10\x20" + kFF}}, true},
      {"fixed field", {{3, 6, 1, "\x01\x02"}}, true},
      {"fixed field below", {{3, 2, 1, "\x01\x03"}}, true},
      {"or rescues", {{1, 6, 1, "X"}, {3, 6, 2, "\x01\x02"}}, true},
      {"the edge: first below M or second = X", {{1, 0, 1, "N"}, {3, 6, 2, "\x01\x02"}}, true},
      {"and fails", {{1, 0, 1, "A"}, {3, 6, 1, "\x09\x09"}}, false},
      {"xor", {{1, 0, 1, "A"}, {3, 6, 3, "\x01\x02"}}, false},
      {"group or: (false) or (true and true)",
       {{1, 6, 1, "X"}, {1, 0, 7, "A"}, {3, 6, 8, "\x01\x02"}}, true},
      {"group or: remembered false", {{1, 6, 1, "X"}, {1, 0, 7, "Z"}, {3, 6, 8, "\x01\x02"}}, false},
      {"group xor", {{1, 0, 7, "A"}, {3, 6, 9, "\x01\x02"}}, false},
      {"unknown test keeps the running result", {{1, 6, 1, "X"}, {1, 77, 2, "?"}}, false},
      {"unknown combination ignores", {{1, 6, 44, "X"}}, true},
      {"a fixed field is never empty", {{3, 6, 1, ""}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.want, List(w, c.conds).Eval(key));
  }
  // The key ends after field 2. The same condition fails in the table above, where field 3 has its
  // two bytes.
  EXPECT_TRUE(List(w, {{3, 6, 1, ""}}).Eval("Miller" + kNul + "\x10" + kFF))
      << "a missing field is an empty one";
}

TEST(RecSelEval, TakenFieldAndTheTerminatorOfListA) {
  const std::vector<uint8_t> w{0, 4};
  const std::string seven("\x00\x00\x00\x07", 4);
  // The four bytes after the last field belong to no width and must not disturb the evaluation.
  const std::string key = "Ann" + kNul + seven + "IDID";
  std::string out;
  EXPECT_TRUE(List(w, {}).Eval(key, 1, &out));
  // A taken text field comes with its end byte.
  EXPECT_EQ("Ann" + kNul, out);
  EXPECT_TRUE(List(w, {}).Eval(key, 2, &out));
  EXPECT_EQ(seven, out);
  // out still holds the value taken before, so the empty result shows that it was overwritten.
  EXPECT_FALSE(List(w, {{1, 6, 1, "Bob" + kNul}}).Eval(key, 1, &out));
  EXPECT_EQ("", out) << "nothing taken from a key that fails";
  // List A keeps a text value without its end byte.
  EXPECT_TRUE(List(w, {{1, 5, 1, "Ann" + kNul}}, 1).Eval(key));
  // With the last argument 1 the value is cut to "Ann", one byte shorter than the field, so =
  // fails although the wildcard test passes. With 0 the end byte stays and = holds.
  EXPECT_FALSE(List(w, {{1, 6, 1, "Ann" + kNul}}, 1).Eval(key));
  EXPECT_TRUE(List(w, {{1, 6, 1, "Ann" + kNul}}, 0).Eval(key));
}

TEST(RecSelList, LimitsOfAList) {
  const uint8_t w[33] = {};
  EXPECT_EQ(nullptr, RecSelListMake(50, 0, w, 33));
  RecSelList* l = RecSelListMake(50, 0, w, 2);
  ASSERT_NE(nullptr, l);
  const uint8_t v[1] = {'A'};
  EXPECT_EQ(kRecSelErrBadData, RecSelListAdd(l, 0, 0, 1, v, 1, 0)) << "field 0";
  EXPECT_EQ(kRecSelErrBadData, RecSelListAdd(l, 3, 0, 1, v, 1, 0)) << "field 3 of 2";
  // The two refused calls above used up no room: all 100 conditions still fit.
  for (int k = 0; k < 100; ++k) ASSERT_EQ(0u, RecSelListAdd(l, 1, 0, 1, v, 1, 0)) << k;
  EXPECT_EQ(kRecSelErrTooMany, RecSelListAdd(l, 1, 0, 1, v, 1, 0)) << "the 101st";
  // The refused 101st leaves the count as it was.
  EXPECT_EQ(100, l->condCount);
  RecSelListFree(l);
  // With no list the evaluation passes at once, and as no field is taken the output pointers may
  // be null.
  EXPECT_EQ(1, RecSelEval(nullptr, v, 1, 0, nullptr, nullptr)) << "no list passes";
}

}  // namespace
