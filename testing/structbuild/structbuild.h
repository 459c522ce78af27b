// structbuild.h - writes a compiled data structure as the entries of
// system file 30, laid out as the schema editor's compile writes them:
// the header, the tables with their reserved leading records, the names
// in text heaps (cut before offset 32731, each written with 30 zero bytes
// after its used length), the record-buffer offsets of the fields, and
// every part cut into pieces of at most 2000 bytes.
// Choices the stored form leaves open: names go into the heaps file by
// file (file, subrecords with their selector values, fields, keys, links);
// the header's memory need sums every part but the header itself; no
// forms (part 4 holds one empty form per subrecord, part 7 none) and no
// item lists.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct StructBuildField {
  std::string name;
  uint8_t type = 1;     // structfmt.h: kStructText ...
  uint8_t length = 0;
  uint8_t opt1 = 0, opt2 = 0;
};

struct StructBuildSubrec {
  std::string name;
  std::vector<StructBuildField> fields;
  // Selector: a subrecord of the same file (number from 1, or 0xFFFF for
  // presence by flag; 0 none) and a field of it (number from 1, 0 none),
  // with the low and high values (byte strings).
  uint16_t selSub = 0, selField = 0;
  std::string low = {}, high = {};
};

// A field of the file by subrecord and field number (both from 1).
struct StructBuildKeyField {
  uint16_t subrec = 1, field = 1;
  uint8_t maxLen = 0, flags = 0;
};

struct StructBuildKey {
  std::string name;
  uint16_t tree = 0;
  uint8_t flags = 0;
  std::vector<StructBuildKeyField> fields;
};

struct StructBuildLink {
  std::string name;
  uint16_t target = 0;      // index of the target file (from 1, in spec order)
  uint16_t targetKey = 0;   // key number in the target file
  uint8_t option = 0;
  std::vector<StructBuildKeyField> fields;
};

struct StructBuildFile {
  uint16_t number = 0;
  uint16_t recordTree = 0;
  uint8_t options = 0;
  std::string name;
  std::vector<StructBuildSubrec> subrecs;
  std::vector<StructBuildKey> keys;
  std::vector<StructBuildLink> links;
};

struct StructBuildSpec {
  uint32_t serial = 0;              // compile time
  uint32_t headerSize = 24;         // 20: an older header without the serial
  std::vector<StructBuildFile> files;
};

// One entry of file 30.
struct StructBuildEntry {
  std::string key, data;
};

// The parts of the structure by part number, each whole.
std::map<uint16_t, std::string> StructBuildParts(const StructBuildSpec& spec);
// The entries of one part: pieces from 1, each with the total length and,
// but for the last, the more-pieces flag.
std::vector<StructBuildEntry> StructBuildPieces(uint16_t part, const std::string& bytes);
// The entries of every part.
std::vector<StructBuildEntry> StructBuildEntries(const std::map<uint16_t, std::string>& parts);
inline std::vector<StructBuildEntry> StructBuildEntries(const StructBuildSpec& spec) {
  return StructBuildEntries(StructBuildParts(spec));
}
