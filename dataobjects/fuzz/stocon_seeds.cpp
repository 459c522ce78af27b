// stocon_seeds - writes seed inputs for the local store's fuzz target into
// a directory: areas of one file (50) with 1, 40 and 400 entries, from
// segment 2 on (the target puts the header in front).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/areafmt.h"
#include "testing/areabuild/areabuild.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: stocon_seeds <dir>\n");
    return 2;
  }
  const std::string dir = argv[1];
  int n = 0;
  for (int count : {1, 40, 400}) {
    std::vector<AreaBuildEntry> entries;
    for (int i = 0; i < count; ++i) {
      char k[16];
      std::snprintf(k, sizeof k, "k%05d", 2 * i + 1);
      entries.push_back({k, std::string(size_t(i * 37 % 300), char('0' + i % 10))});
    }
    const std::string base = dir + "/area" + std::to_string(n);
    std::string err;
    if (AreaBuildTreeFile(base.c_str(), 50, entries, 2025, &err) != 0) {
      std::fprintf(stderr, "stocon_seeds: %s\n", err.c_str());
      return 1;
    }
    std::ifstream in(base + ".ca1", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    in.close();
    std::remove((base + ".ca1").c_str());
    std::ofstream(dir + "/seed" + std::to_string(n++), std::ios::binary) << bytes.substr(kSegSize);
  }
  return 0;
}
