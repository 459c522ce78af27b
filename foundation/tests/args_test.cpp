// Command-line tokens, options and the environment.
#include "foundation/args.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "platform/pf_sysinfo.h"

namespace {

struct Opt {
  std::string name;
  bool hasValue;
  std::string value;
  bool operator==(const Opt&) const = default;
};

std::vector<std::string> Args(const SysArgList* l) {
  return std::vector<std::string>(l->args, l->args + l->argCount);
}

std::vector<Opt> Opts(const SysArgList* l) {
  std::vector<Opt> out;
  for (uint32_t i = 0; i < l->optCount; ++i)
    out.push_back({l->optNames[i], l->optValues[i] != nullptr,
                   l->optValues[i] != nullptr ? l->optValues[i] : ""});
  return out;
}

void PrintTo(const Opt& o, std::ostream* os) {
  *os << o.name << (o.hasValue ? "=" + o.value : std::string(" (no value)"));
}

constexpr const char* kModule = "/opt/t52/t52_svc";

TEST(SysArgParse, TokensOptionsAndArguments) {
  struct Case {
    const char* line;
    int comma;
    std::vector<std::string> args;   // argument 0 is kModule
    std::vector<Opt> opts;
  };
  const Case kCases[] = {
      // The program, an option and a quoted path with blanks.
      {"t52_svc -MIN \"C:\\My Files\\x.ars\"", 0, {kModule, "C:\\My Files\\x.ars"},
       {{"MIN", false, ""}}},
      // "/WORD" is an option, an absolute path is not.
      {"prog /MIN /usr/bin/x", 0, {kModule, "/usr/bin/x"}, {{"MIN", false, ""}}},
      {"prog /X=/usr/lib a", 0, {kModule, "a"}, {{"X", true, "/usr/lib"}}},
      {"prog / /a/b /a-b /abc/ /1 /Word9=v/w", 0, {kModule, "/", "/a/b", "/a-b", "/abc/"},
       {{"1", false, ""}, {"Word9", true, "v/w"}}},
      {"prog \"/srv/area one/x\"", 0, {kModule, "/srv/area one/x"}, {}},
      // '-' always starts an option; the first '=' splits.
      {"prog -x= -y=1=2 - --long=v", 0, {kModule},
       {{"x", true, ""}, {"y", true, "1=2"}, {"", false, ""}, {"-long", true, "v"}}},
      {"prog -path=\"a b\" c", 0, {kModule, "c"}, {{"path", true, "a b"}}},
      // Blanks, tabs, quotes inside tokens, empty and unterminated quotes.
      {"  prog   a \t b   ", 0, {kModule, "a", "b"}, {}},
      {"prog ab\"c d\"e", 0, {kModule, "abc de"}, {}},
      {"prog \"\" x", 0, {kModule, "", "x"}, {}},
      {"prog \"open to the end", 0, {kModule, "open to the end"}, {}},
      {"\"C:\\Program Files\\t52.exe\" -MIN", 0, {kModule}, {{"MIN", false, ""}}},
      // The comma flag: commas outside quotes separate too.
      {"prog a,b \"c,d\" e", 1, {kModule, "a", "b", "c,d", "e"}, {}},
      {"prog a,b \"c,d\" e", 0, {kModule, "a,b", "c,d", "e"}, {}},
      {"prog a,,b, -o=1,2", 1, {kModule, "a", "b", "2"}, {{"o", true, "1"}}},
      {"", 0, {kModule}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    SysArgList* l = SysArgParse(kModule, c.line, c.comma);
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(c.args, Args(l));
    EXPECT_EQ(c.opts, Opts(l));
    SysArgListFree(l);
  }
}

TEST(SysArgParse, TextHoldsEveryTokenTerminatedAndEndsWithALineFeed) {
  SysArgList* l = SysArgParse("/m", "p -o=v a", 0);
  ASSERT_NE(nullptr, l);
  // The option keeps its '-' in the text; its name points past it and the
  // '=' became the terminator of the name.
  const char want[] = "/m\0-o\0v\0a\0\n";
  ASSERT_EQ(sizeof want - 1, l->textSize);
  EXPECT_EQ(0, std::memcmp(want, l->text, sizeof want - 1));
  EXPECT_EQ(l->text + 4, l->optNames[0]);
  SysArgListFree(l);

  SysArgList* keep = SysArgParse(nullptr, "typed -x", 0);   // no module name given
  ASSERT_NE(nullptr, keep);
  EXPECT_EQ(std::vector<std::string>{"typed"}, Args(keep));
  SysArgListFree(keep);
}

TEST(SysArgFromVector, ElementsAreTokensAsTheSystemSplitThem) {
  const char* argv[] = {"./t52_svc", "-MIN", "/srv/area one.ars", "/DEBUG", "a \"q\" b",
                        "-x=\"a b\""};
  SysArgList* l = SysArgFromVector(kModule, 6, argv, 0);
  ASSERT_NE(nullptr, l);
  EXPECT_EQ((std::vector<std::string>{kModule, "/srv/area one.ars", "a \"q\" b"}), Args(l));
  EXPECT_EQ((std::vector<Opt>{{"MIN", false, ""}, {"DEBUG", false, ""}, {"x", true, "\"a b\""}}),
            Opts(l));
  SysArgListFree(l);

  const char* withCommas[] = {"p", "a,b", ",c,", "-o=1,2"};
  l = SysArgFromVector(kModule, 4, withCommas, 1);
  ASSERT_NE(nullptr, l);
  EXPECT_EQ((std::vector<std::string>{kModule, "a", "b", "c", "2"}), Args(l));
  EXPECT_EQ((std::vector<Opt>{{"o", true, "1"}}), Opts(l));
  SysArgListFree(l);
}

TEST(SysArgOption, FindsNamesCaseInsensitivelyAndStripsOneQuotePair) {
  const char* argv[] = {"p", "-MIN", "-x=\"a b\"", "-half=\"open", "-e=", "-long=abcdef",
                        "-Gr\x93\xDF" "e=1", "-plain=v"};
  SysArgList* l = SysArgFromVector(kModule, 8, argv, 0);
  ASSERT_NE(nullptr, l);
  struct Case { const char* name; int found; uint32_t size; const char* value; };
  const Case kCases[] = {
      {"min", 1, 16, ""},          // exists, no value
      {"MIN", 1, 16, ""},
      {"mi", 0, 16, ""},
      {"x", 1, 16, "a b"},         // one leading and one trailing quote removed
      {"half", 1, 16, "open"},
      {"e", 1, 16, ""},            // empty value: buffer stays empty
      {"long", 1, 7, "abcdef"},    // 6 < 7: fits
      {"long", 1, 6, ""},          // does not fit: found, buffer empty
      {"gr\xA3\xDF" "e", 1, 16, "1"},   // a umlaut matches its capital by the table
      {"PLAIN", 1, 16, "v"},
      {"nothing", 0, 16, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(c.size));
    char buf[32];
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(c.found, SysArgOption(l, c.name, buf, c.size));
    EXPECT_STREQ(c.value, buf);
    EXPECT_EQ('Z', buf[c.size]);   // nothing written past the size
  }
  EXPECT_EQ(1, SysArgOption(l, "min", nullptr, 0));
  SysArgListFree(l);
}

TEST(SysArgGet, IndexAndSizeAreChecked) {
  SysArgList* l = SysArgParse(kModule, "p abc -o", 0);
  ASSERT_NE(nullptr, l);
  struct Case { int index; uint32_t size; int rc; const char* value; };
  const Case kCases[] = {
      {0, 64, 1, kModule}, {1, 64, 1, "abc"}, {1, 4, 1, "abc"},
      {1, 3, 0, ""},   // length 3 >= size 3
      {2, 64, 0, ""}, {-1, 64, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.index);
    char buf[80];
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(c.rc, SysArgGet(l, c.index, buf, c.size));
    EXPECT_STREQ(c.value, buf);
    EXPECT_EQ('Z', buf[c.size]);
  }
  SysArgListFree(l);
}

TEST(SysArgInit, ProcessListStartsWithTheModuleFileName) {
  ASSERT_EQ(1, SysArgInit(0));
  char module[4096], got[4096];
  ASSERT_GT(PfModuleFileName(module, sizeof module), 0);
  ASSERT_EQ(1, SysArgGet(nullptr, 0, got, sizeof got));
  EXPECT_STREQ(module, got);

  // Every process argument is either a plain argument or an option.
  std::vector<std::string> argv;
  ASSERT_EQ(0, PfProcessArgs(&argv));
  int plain = 0;
  while (SysArgGet(nullptr, plain, got, sizeof got) == 1) ++plain;
  int options = 0;
  for (size_t i = 1; i < argv.size(); ++i)
    if (!argv[i].empty() && argv[i][0] == '-') ++options;
  EXPECT_EQ(argv.size(), size_t(plain + options));

  SysArgFree();
  EXPECT_EQ(0, SysArgGet(nullptr, 0, got, sizeof got));
  EXPECT_EQ(0, SysArgOption(nullptr, "x", nullptr, 0));
}

TEST(SysArgEnv, ConvertsThroughTheOemSwapAndUpperCasesOnRequest) {
  // 0x81 is u-umlaut in the OEM page; the program set has it at 0xE8, whose
  // capital is 0xD8.
  ASSERT_EQ(0, ::setenv("T52_ARG_ENV", "gr\x81n", 1));
  struct Case { uint32_t size; int upper; int rc; const char* value; };
  const Case kCases[] = {
      {16, 0, 1, "gr\xE8n"}, {16, 1, 1, "GR\xD8N"},
      {5, 0, 1, "gr\xE8n"}, {4, 0, 0, ""},   // length 4 >= size 4
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    char buf[32];
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(c.rc, SysArgEnv("T52_ARG_ENV", buf, c.size, c.upper));
    EXPECT_STREQ(c.value, buf);
    EXPECT_EQ('Z', buf[c.size]);
  }
  ::unsetenv("T52_ARG_ENV");
  char buf[8] = "x";
  EXPECT_EQ(0, SysArgEnv("T52_ARG_ENV", buf, sizeof buf, 0));
  EXPECT_STREQ("", buf);
}

}  // namespace
