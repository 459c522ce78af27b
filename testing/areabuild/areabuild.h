// areabuild.h - writes a new, empty data area that the area open accepts
// and a diagnosis finds clean: the header with its CRC, segment 1, the
// empty root of the file directory in segment 2, the free-number bitmap in
// segment 3, and every further segment free, with the stored free table in
// the first of them. The test suites and t52_mkarea both use it.
// The values the stored formats leave open are chosen here (kAreaBuild*)
// and listed in t52_mkarea --help.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/areafmt.h"

// Defaults of a new area.
inline constexpr uint32_t kAreaBuildSegments = 512;   // 1 MB: the step of an added file
inline constexpr uint32_t kAreaBuildMinSegments = 8;  // header, directory, bitmap, table, free
inline constexpr uint8_t kAreaBuildCharset = 1;
inline constexpr uint8_t kAreaBuildFormat = 'E';
// File numbers the bitmap of a new area offers: 40 to 16000, the range that
// returns to the bitmap when a file is deleted (below 40: system data).
inline constexpr uint32_t kAreaBuildFirstFreeNumber = 40;
inline constexpr uint32_t kAreaBuildLastFreeNumber = 16000;

struct AreaBuildSpec {
  uint32_t segments = kAreaBuildSegments;   // size of the area (file 1), at least 8
  uint8_t charset = kAreaBuildCharset;      // an accepted character-set code
  uint8_t format = kAreaBuildFormat;        // 'E' or 'F'
  uint64_t stamp = 0;                       // header time stamp; 0 = now
  bool freeTable = true;                    // store the free table (else header 4 and 8 stay 0)
};

// The header of a new area in host order (size, free count and table start
// filled as AreaBuildFile writes them).
SrvAreaHeader AreaBuildHeader(const AreaBuildSpec& spec);

// Segment images of a new area: the empty directory root (2), the
// free-number bitmap (3).
void AreaBuildDirectoryRoot(uint8_t seg[kSegSize]);
void AreaBuildNumberBitmap(uint8_t seg[kSegSize]);

// Writes basePath + ".ca1" (a new file: an existing one is never touched),
// synced with its directory. 0, or -1 with a message in *error.
int AreaBuildFile(const char* basePath, const AreaBuildSpec& spec, std::string* error);

// Writes basePath + ".ca1" as a closed area that holds one user file:
// entries (key, data), in ascending key order, packed bottom-up into
// leaves of at most leafUsed bytes with the inner levels above, and the
// file's entry in the directory (segment 2). The segments behind the
// directory and bitmap are the tree's; the area has no stored free table,
// so it is for readers that do not allocate (the local read-only store,
// its bench and fuzz seeds). 0, or -1 with a message in *error.
struct AreaBuildEntry {
  std::string key, data;
};
int AreaBuildTreeFile(const char* basePath, uint16_t file, const std::vector<AreaBuildEntry>& entries,
                      uint32_t leafUsed, std::string* error);
