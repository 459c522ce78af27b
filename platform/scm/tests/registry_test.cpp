// The registry files of the service manager: names, the file format, writes
// by temporary file and rename, and loading what a crash may leave behind.
#include "platform/scm/scm_registry.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "platform/pf_winerr.h"
#include "platform/scm/scm_wire.h"
#include "testing/tempdir.h"

namespace fs = std::filesystem;

namespace {

// Returns the whole file as text. A file that cannot be opened gives an empty string and no error.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The stream is a temporary, so the file is written and closed by the end of the statement and the
// next line can load it.
void Spit(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Gives settings that pass the checks, with no account, so that a test can spoil a single field.
// The tests do not create the program: the registry stores the path without looking for the file.
PfScmServiceConfig Cfg(const std::string& name, uint32_t start = kPfServiceDemandStart) {
  PfScmServiceConfig c;
  c.name = name;
  c.displayName = "Display of " + name;
  c.path = "/opt/t52/t52_svc";
  c.startType = start;
  return c;
}

}  // namespace

TEST(ScmRegistry, NameRules) {
  struct Case { std::string name; int rc; };
  // 240 characters are the longest name allowed. The name with a zero byte needs its length given;
  // otherwise the literal would end at the zero and test the valid name "a".
  const Case kCases[] = {
      {"talvero52_server", 0},      {"A b-c.d", 0},
      {std::string(240, 'x'), 0},   {std::string(241, 'x'), -kWinErrInvalidName},
      {"", -kWinErrInvalidName},    {".hidden", -kWinErrInvalidName},
      {"a/b", -kWinErrInvalidName}, {"a\\b", -kWinErrInvalidName},
      {"a\nb", -kWinErrInvalidName}, {std::string("a\0b", 3), -kWinErrInvalidName},
      {"..", -kWinErrInvalidName},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rc, PfScmCheckName(c.name));
  }
  // The key is the name in lower case. It makes names compare without case and also serves as the
  // file name.
  EXPECT_EQ("talvero52_server", PfScmNameKey("TALVERO52_Server"));
}

TEST(ScmRegistry, ConfigRules) {
  struct Case { const char* what; void (*edit)(PfScmServiceConfig&); int rc; };
  // A bad name keeps its own error and is not folded into "invalid parameter" like the other
  // fields.
  const Case kCases[] = {
      {"good", [](PfScmServiceConfig&) {}, 0},
      {"relative path", [](PfScmServiceConfig& c) { c.path = "t52_svc"; }, -kWinErrInvalidParameter},
      {"empty path", [](PfScmServiceConfig& c) { c.path.clear(); }, -kWinErrInvalidParameter},
      {"start type 4", [](PfScmServiceConfig& c) { c.startType = 4; }, -kWinErrInvalidParameter},
      {"shared type", [](PfScmServiceConfig& c) { c.serviceType = 0x20; }, -kWinErrInvalidParameter},
      {"tab in display", [](PfScmServiceConfig& c) { c.displayName = "a\tb"; }, -kWinErrInvalidParameter},
      {"bad name", [](PfScmServiceConfig& c) { c.name = "x/y"; }, -kWinErrInvalidName},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Fresh settings for each row keep one edit from showing up in the next.
    PfScmServiceConfig cfg = Cfg("svc");
    c.edit(cfg);
    EXPECT_EQ(c.rc, PfScmCheckConfig(cfg));
  }
}

TEST(ScmRegistry, WriteLoadRoundTripLeavesNoTemporaryFile) {
  TestTempDir t;
  // The write does not create the services directory, so it has to exist beforehand.
  fs::create_directories(PfScmServicesDir(t.path()));
  PfScmServiceConfig a = Cfg("Alpha", kPfServiceAutoStart);
  a.account = "nobody";
  ASSERT_EQ(0, PfScmRegistryWrite(t.path(), a));
  ASSERT_EQ(0, PfScmRegistryWrite(t.path(), Cfg("beta")));
  // The text is compared exactly: keys in alphabetical order and start types as words. The name
  // line keeps its capital while the file is called alpha.svc.
  EXPECT_EQ("account=nobody\ndisplay_name=Display of Alpha\nname=Alpha\npath=/opt/t52/t52_svc\n"
            "start=auto\ntype=own_process\n",
            Slurp(t.path() + "/services/alpha.svc"));
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(PfScmServicesDir(t.path()))) files.push_back(e.path().filename());
  // Directory entries come in no fixed order, so they are sorted before comparing.
  std::sort(files.begin(), files.end());
  EXPECT_EQ((std::vector<std::string>{"alpha.svc", "beta.svc"}), files);

  // Rewriting replaces the file whole.
  a.startType = kPfServiceDemandStart;
  ASSERT_EQ(0, PfScmRegistryWrite(t.path(), a));
  std::vector<PfScmServiceConfig> got;
  std::vector<std::string> bad;
  PfScmRegistryLoad(t.path(), &got, &bad);
  ASSERT_EQ(2u, got.size());
  EXPECT_TRUE(bad.empty());
  std::sort(got.begin(), got.end(), [](auto& x, auto& y) { return x.name < y.name; });
  EXPECT_EQ("Alpha", got[0].name);
  EXPECT_EQ("Display of Alpha", got[0].displayName);
  EXPECT_EQ("nobody", got[0].account);
  EXPECT_EQ(kPfServiceDemandStart, got[0].startType);
  EXPECT_EQ("beta", got[1].name);

  ASSERT_EQ(0, PfScmRegistryRemove(t.path(), "ALPHA"));
  // The same vectors are passed again and the count drops from 2 to 1, so loading replaces the old
  // contents instead of adding to them.
  PfScmRegistryLoad(t.path(), &got, &bad);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(0, PfScmRegistryRemove(t.path(), "alpha"));   // already gone is no error
}

TEST(ScmRegistry, LoadSkipsBadFilesAndRemovesCrashLeftovers) {
  TestTempDir t;
  std::string s = PfScmServicesDir(t.path());
  fs::create_directories(s);
  ASSERT_EQ(0, PfScmRegistryWrite(t.path(), Cfg("good")));
  Spit(s + "/.half.tmp", "name=half\npa");                     // a write cut short
  Spit(s + "/noeq.svc", "name=noeq\nthis line has no equals\n");
  Spit(s + "/nopath.svc", "name=nopath\nstart=auto\n");
  Spit(s + "/badstart.svc", "name=badstart\npath=/x\nstart=sometimes\n");
  Spit(s + "/other.svc", "name=mismatch\npath=/x\nstart=auto\n");  // file name is not the key
  Spit(s + "/twice.svc", "name=twice\nname=twice\npath=/x\nstart=auto\n");
  Spit(s + "/readme.txt", "not a service\n");
  std::vector<PfScmServiceConfig> got;
  std::vector<std::string> bad;
  PfScmRegistryLoad(t.path(), &got, &bad);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("good", got[0].name);
  // The five are noeq, nopath, badstart, other and twice. The text file is ignored because it does
  // not end in .svc, and the leftover temporary file is deleted without being counted.
  EXPECT_EQ(5u, bad.size());
  EXPECT_FALSE(fs::exists(s + "/.half.tmp"));
}

TEST(ScmRegistry, WriteFailsWithWindowsErrorWhenDirectoryIsMissing) {
  TestTempDir t;
  EXPECT_EQ(-kWinErrFileNotFound, PfScmRegistryWrite(t.path() + "/none", Cfg("x")));
}

TEST(ScmWire, CodecRoundTripAndMalformedMessages) {
  // The value with an equals sign shows that a line is split at its first "=", and an empty value
  // must survive as a present key.
  PfScmMsg m{{"op", "create"}, {"path", "/a=b/c"}, {"empty", ""}};
  PfScmMsg back;
  ASSERT_TRUE(PfScmDecode(PfScmEncode(m), &back));
  EXPECT_EQ(m, back);
  struct Case { const char* text; bool ok; };
  // A missing last newline, comments, blank lines and a carriage return are tolerated. An empty
  // key, a line without "=" and a repeated key make the whole message fail.
  const Case kCases[] = {
      {"a=1\nb=2\n", true}, {"# comment\n\na=1", true}, {"a=1\r\n", true},
      {"=1\n", false},      {"novalue\n", false},       {"a=1\na=2\n", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.ok, PfScmDecode(c.text, &back));
  }
  // Line breaks are refused in values because one would end the line and let the rest be read as
  // another key.
  EXPECT_FALSE(PfScmValueOk("a\nb"));
  EXPECT_FALSE(PfScmValueOk("a\rb"));
  EXPECT_TRUE(PfScmValueOk("a b=c"));
  EXPECT_EQ(7u, PfScmGetU32({{"n", "7"}}, "n"));
  // "7x" is not read as 7: anything after the digits makes the number invalid and the given
  // default of 9 is returned.
  EXPECT_EQ(9u, PfScmGetU32({{"n", "7x"}}, "n", 9));
  EXPECT_EQ(0x210113u, PfScmGetU32({{"n", "0x210113"}}, "n"));
}

TEST(ScmWire, DirectoryFromOptionThenEnvironment) {
  EXPECT_EQ("/given", PfScmResolveDir("/given"));
  ::setenv(kPfScmDirEnv, "/from/env", 1);
  EXPECT_EQ("/from/env", PfScmResolveDir(""));
  ::unsetenv(kPfScmDirEnv);
  // With neither an option nor the variable there is still a built-in directory, so callers do not
  // get an empty path.
  EXPECT_FALSE(PfScmResolveDir("").empty());
  EXPECT_EQ("/d/scmd.sock", PfScmSocketPath("/d"));
}
