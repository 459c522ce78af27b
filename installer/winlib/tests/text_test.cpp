// cString: copy on write, the shared empty buffer, formatting past any
// fixed scratch size, the OEM-to-ANSI conversion, compares and matching.
#include <gtest/gtest.h>

#include <string>

#include "installer/winlib/text.h"
#include "installer/winlib/values.h"

namespace {

// Checks the string class by its text and by its storage: buffer identity and share count show
// when copies share memory and when a change separates them. Long inputs and strings passed to
// themselves cover formatting, appending and conversion, while tables cover character conversion
// and wildcard matching. The last test covers the small value types for colours, rectangles and
// flags, together with the scaling division.
TEST(WinlibString, CopyThenChangeLeavesTheFirst) {
  cString a("Hallo");
  cString b(a);
  EXPECT_EQ(a.BufferId(), b.BufferId());
  EXPECT_EQ(2, a.ShareCount());
  b.Append(" Welt");
  EXPECT_STREQ("Hallo", a.Text());
  EXPECT_STREQ("Hallo Welt", b.Text());
  EXPECT_NE(a.BufferId(), b.BufferId());
  // Append moved b to a new buffer and gave up its share, so the count falls from 2 back to 1.
  EXPECT_EQ(1, a.ShareCount());
  cString c;
  c = a;
  c.Set("anders");
  EXPECT_STREQ("Hallo", a.Text());
  // Reserve on a shared buffer writes into a buffer of its own.
  cString d(a);
  char* p = d.Reserve(10);
  ASSERT_NE(nullptr, p);
  p[0] = 'X';
  // Needed after writing through the reserved pointer, as the string cannot notice such writes;
  // here the length stays 5.
  d.UpdateLength();
  EXPECT_STREQ("Hallo", a.Text());
  EXPECT_STREQ("Xallo", d.Text());
}

TEST(WinlibString, EmptyIsSharedAndNeverCounted) {
  cString e;
  const int32_t before = e.ShareCount();
  // A negative count marks the shared empty buffer. It has to stay the same however many strings
  // point there.
  EXPECT_LT(before, 0);
  {
    std::vector<cString> many(1000, e);
    for (auto& s : many) EXPECT_EQ(e.BufferId(), s.BufferId());
    EXPECT_EQ(before, e.ShareCount());
  }
  cString f("x");
  f.Clear();
  EXPECT_EQ(e.BufferId(), f.BufferId());
  EXPECT_EQ(before, e.ShareCount());
  EXPECT_STREQ("", f.Text());
}

TEST(WinlibString, FormatAndAppendAtFullLength) {
  const std::string path(5000, 'p');
  cString s;
  ASSERT_TRUE(s.Format("%s/%s-%d", path.c_str(), "t52_svc", 42));
  // The 11 characters are the slash, the seven of "t52_svc", the dash and "42".
  EXPECT_EQ(int32_t(path.size() + 11), s.Length());
  EXPECT_EQ(path + "/t52_svc-42", std::string(s.Text()));
  // An argument that is the string itself.
  ASSERT_TRUE(s.Format("%s|%s", s.Text(), "x"));
  EXPECT_EQ(path + "/t52_svc-42|x", std::string(s.Text()));
  cString t(path.c_str());
  // Source and target are one string, so its bytes must stay readable until the joined text is
  // built.
  t.Append(t);
  EXPECT_EQ(int32_t(2 * path.size()), t.Length());
}

TEST(WinlibString, FromOemTable) {
  struct Case {
    const char* oem;
    const char* ansi;
  };
  const Case kCases[] = {
      {"f\x81r", "f\xfcr"},          // ü
      {"\x03", "\x80"},              // the euro
      {"mu\xe1", "mu\xdf"},          // ß
      {"N\x84here", "N\xe4here"},    // ä
      {"plain", "plain"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.oem);
    cString out;
    ASSERT_TRUE(out.FromOem(cString(c.oem)));
    EXPECT_STREQ(c.ansi, out.Text());
  }
  cString big(std::string(6000, '\x81').c_str());
  cString out;
  ASSERT_TRUE(out.FromOem(big));
  EXPECT_EQ(std::string(6000, '\xfc'), std::string(out.Text()));
}

TEST(WinlibString, CompareAndMatch) {
  struct Case {
    const char* s;
    const char* p;
    bool exact, folded;
  };
  // A pattern has to cover the whole text: "a?" leaves the "c" of "abc" over, and "*c" finds a "c"
  // in "abcd" but not at its end.
  const Case kCases[] = {
      {"t52_svc", "t52_*", true, true},     {"T52_SVC", "t52_svc", false, true},
      {"abc", "a?c", true, true},           {"abc", "a?", false, false},
      {"", "*", true, true},                {"aXbXc", "a*b*c", true, true},
      {"abcd", "*c", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.s) + " ~ " + c.p);
    EXPECT_EQ(c.exact, cString(c.s).Match(cString(c.p)));
    EXPECT_EQ(c.folded, cString(c.s).MatchNoCase(cString(c.p)));
  }
  EXPECT_LT(cString("a").Compare("b"), 0);
  EXPECT_EQ(0, cString("Abc").CompareNoCase("aBC"));
  EXPECT_TRUE(cString("x") == "x");
  EXPECT_EQ(u"\u20ac\u00fc", cString("\x80\xfc").ToWide());
}

TEST(WinlibValues, ColorsRectsFlags) {
  EXPECT_EQ(0xFF00000Fu, cColor::System(15).Value());
  EXPECT_EQ(0xFFFFFFFFu, cColor::System(-1).Value());   // sign-extended
  EXPECT_EQ(15, cColor::System(15).SysIndex());
  EXPECT_EQ(PfGetSysColor(15), cColor::System(15).ColorRef());
  // 0xFF is the answer for a colour that is no system colour.
  EXPECT_EQ(0xFF, cColor::Rgb(1, 2, 3).SysIndex());
  EXPECT_EQ(0x030201u, cColor::Rgb(1, 2, 3).ColorRef());
  cRect r = cRect::FromSize(10, 20, 30, 40);
  EXPECT_EQ(30, r.Width());
  EXPECT_FALSE(r.IsEmpty());
  EXPECT_TRUE(cRect().IsEmpty());
  EXPECT_TRUE(r.PtIn(cPoint(10, 20)));
  // The rectangle spans 10..40 by 20..60 and leaves out its right edge, so x 40 is outside.
  EXPECT_FALSE(r.PtIn(cPoint(40, 20)));
  cRect i;
  EXPECT_TRUE(i.Intersect(r, cRect(0, 0, 15, 25)));
  EXPECT_TRUE(i.Equal(cRect(10, 20, 15, 25)));
  EXPECT_FALSE(i.Intersect(r, cRect(0, 0, 5, 5)));
  cFlags f(0x3);
  // The result tells the new state: bit 0x2 was set and is cleared, giving 0. Below, 0x6 is clear
  // in 0x1 and gets set, giving 1 and the bits 0x7.
  EXPECT_EQ(0, f.Toggle(0x2));
  EXPECT_EQ(0x1u, f.Bits());
  EXPECT_EQ(1, f.Toggle(0x6));
  EXPECT_EQ(0x7u, f.Bits());
  EXPECT_EQ(37795, PfMulDiv(96, 100000, 254));
  EXPECT_EQ(-3, PfMulDiv(-5, 1, 2));   // rounded away from zero
  // A zero divisor gives -1 instead of a division fault.
  EXPECT_EQ(-1, PfMulDiv(1, 1, 0));
  EXPECT_EQ(1500000000, PfMulDiv(1000000000, 3, 2));   // 64-bit product
}

}  // namespace
