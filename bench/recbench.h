// recbench.h - the record file the record benches share: file 60 (data
// tree 60) of one subrecord (an int32, the unique key 61, and a text), its
// records and their key.
#pragma once

#include <cstdint>
#include <string>

#include "testing/structbuild/structbuild.h"

inline constexpr uint16_t kRecBenchFile = 60, kRecBenchKey = 61;

inline StructBuildSpec RecBenchSpec() {
  StructBuildSpec spec;
  StructBuildFile f;
  f.number = kRecBenchFile;
  f.recordTree = kRecBenchFile;
  f.name = "BENCH";
  f.subrecs.push_back({"R", {{"I", 7, 4}, {"T", 1, 40}}});
  f.keys.push_back({"K_I", kRecBenchKey, 1, {{1, 1}}});
  spec.files = {f};
  return spec;
}

// Record i: its int32 field is i.
inline std::string RecBenchData(uint32_t i) {
  std::string d("\1\0\2\0", 4);
  for (int b = 0; b < 4; ++b) d += char(i >> (8 * b));
  const std::string t = "record text " + std::to_string(i);
  return d + char(t.size()) + t;
}

// Its entry key in key 61: the int32 big-endian with the sign bit flipped.
inline std::string RecBenchKey(uint32_t i) {
  const uint32_t v = i ^ 0x80000000u;
  return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
