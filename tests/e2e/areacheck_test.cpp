// The structural check that the durability suite runs on a closed area
// passes a new area and finds a damaged one.
#include <gtest/gtest-spi.h>

#include "tests/e2e/road_fixture.h"

namespace {

TEST(RoadAreaCheckTest, NewAreaPassesDamagedDirectoryFails) {
  TestTempDir d;
  const std::string base = d.File("a");
  std::string err;
  ASSERT_EQ(0, AreaBuildFile(base.c_str(), AreaBuildSpec{}, &err)) << err;
  RoadAreaCheck fresh = RoadCheckArea(base);
  EXPECT_TRUE(fresh.ok);
  EXPECT_TRUE(fresh.files.empty());

  struct Case {
    const char* what;
    uint32_t offset;   // in the directory's root segment (2)
    std::string bytes;
  };
  const Case kCases[] = {
      {"used length beyond a node", 16, std::string("\xF0\x07", 2)},
      {"the root is a plain leaf", 18, std::string("\x01\x00", 2)},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    const std::string file = base + ".ca1";
    const std::string saved = ScmSlurp(file);
    {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(kSegSize + k.offset);
      f.write(k.bytes.data(), std::streamsize(k.bytes.size()));
    }
    EXPECT_NONFATAL_FAILURE(RoadCheckArea(base), "");
    std::ofstream(file, std::ios::binary) << saved;
  }
}

}  // namespace
