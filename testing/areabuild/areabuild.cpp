// areabuild.cpp - the writer of a new, empty data area.
// The stored free table is laid out as the free-space manager stores it:
// consecutive type-254 segments from segment 4 holding the Deflate stream
// (level 3) of the map records, each segment with its CRC, sequence
// number, link and data length. The table's own segments count as free.
#include "testing/areabuild/areabuild.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/treenode.h"
#include "foundation/compress.h"
#include "foundation/crc32.h"
#include "foundation/file.h"
#include "foundation/systime.h"
#include "platform/pf_file.h"

namespace {

// Builds data-area files from segment images held in memory. AreaBuildFile makes an empty area:
// free segments first, then the directory root, the number bitmap, the optional free table and
// finally the sealed header. AreaBuildTreeFile packs entries into tree nodes, has AreaBuildFile
// create an area large enough for them, then reopens it and overwrites the directory and the
// tree's segments. Segment numbers count from 1, so segment n starts at byte (n - 1) * kSegSize.
constexpr uint32_t kBlockSegs = 4096;     // segments covered by one map block
constexpr uint32_t kTableData = 2000;     // data bytes of one table segment
constexpr uint32_t kFirstFree = 4;        // 1 header, 2 directory, 3 bitmap

// Copies in the machine's byte order; memcpy is needed because targets such as head + 1 are not
// aligned for a 32-bit store.
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The uncompressed map: kind 1 (bitmap) or kind 0 (all free) records for
// every block with a free segment, then the end record.
std::vector<uint8_t> MapStream(uint32_t size) {
  std::vector<uint8_t> out;
  // Blocks are counted from segment 0, though segments start at 1, so bits 0 to 3 of the first
  // block stay clear. The bound includes size because that is the last segment's number: 4096
  // segments need a second block for segment 4096 alone.
  for (uint32_t base = 0; base <= size; base += kBlockSegs) {
    uint8_t bits[512] = {};
    uint32_t free = 0;
    for (uint32_t i = 0; i < kBlockSegs; ++i) {
      uint32_t seg = base + i;
      if (seg >= kFirstFree && seg <= size) {
        bits[i / 8] = uint8_t(bits[i / 8] | (1u << (i % 8)));
        ++free;
      }
    }
    if (free == 0) continue;
    uint8_t head[5];
    // A wholly free block is just its 5-byte head; any other adds a 512-byte bitmap. An area of
    // 512 segments gives 5 + 512 + 1 = 518 bytes with the end record.
    head[0] = free == kBlockSegs ? 0 : 1;
    Put32(head + 1, base);
    out.insert(out.end(), head, head + 5);
    if (free != kBlockSegs) out.insert(out.end(), bits, bits + 512);
  }
  out.push_back(2);
  return out;
}

// Segments the manager reserves for a map of this shape.
uint32_t TableReservation(uint32_t size) {
  // Works from the uncompressed record sizes: 5 bytes for a full block, 517 for a partial one. 512
  // segments give 517 / 2000 + 1 = 1 segment, and AreaBuildFile refuses a compressed table that
  // needs more.
  uint32_t estimate = 0;
  for (uint32_t base = 0; base <= size; base += kBlockSegs) {
    bool full = base >= kFirstFree && base + kBlockSegs - 1 <= size;
    estimate += full ? 5 : 517;
  }
  return estimate / kTableData + 1;
}

// Feeds the compressor from one vector and collects its output in another. The input is held by
// reference and must outlive the object; pos_ never goes back, so an object compresses its input
// once.
class cMemCompr : public cSysCompr {
 public:
  explicit cMemCompr(const std::vector<uint8_t>& in) : in_(in) {}
  std::vector<uint8_t> out;

 protected:
  int ReadInput(uint8_t* buf, uint32_t max) override {
    uint32_t n = uint32_t(std::min<size_t>(max, in_.size() - pos_));
    std::memcpy(buf, in_.data() + pos_, n);
    pos_ += n;
    return int(n);
  }
  int WriteOutput(const uint8_t* bytes, uint32_t count, int) override {
    out.insert(out.end(), bytes, bytes + count);
    return int(count);
  }

 private:
  const std::vector<uint8_t>& in_;
  size_t pos_ = 0;
};

}  // namespace

SrvAreaHeader AreaBuildHeader(const AreaBuildSpec& spec) {
  SrvAreaHeader h{};
  h.size = spec.segments;
  h.mark = kAreaMark;
  h.format = spec.format;
  h.charset = spec.charset;
  h.stamp = spec.stamp ? spec.stamp : SysTimeNow();
  h.flags = 0;
  h.ends[0] = kAreaLastFile;
  if (spec.freeTable) {
    // Segments 1 to 3 are in use, so 512 segments leave 509 free, the same number of bits that
    // MapStream sets.
    h.freeCount = spec.segments - (kFirstFree - 1);
    h.freeStart = kFirstFree;
  }
  return h;
}

// The used count stays 0, which makes this an empty leaf of tree 0. AreaBuildTreeFile starts from
// the same image and inserts its directory entry at offset 0.
void AreaBuildDirectoryRoot(uint8_t seg[kSegSize]) {
  std::memset(seg, 0, kSegSize);
  SegHeader h{};
  h.type = kSegTypeRootLeaf;
  h.tree = 0;
  SegHeaderPut(seg, h);
}

void AreaBuildNumberBitmap(uint8_t seg[kSegSize]) {
  std::memset(seg, 0, kSegSize);   // header: zero used bytes, so byte 0 stays 0
  // Bits count from the high end of each byte, unlike those in MapStream. Number 40 is 0x80 in
  // byte 5 behind the segment header, and 16000 is 0x80 in byte 2000.
  for (uint32_t n = kAreaBuildFirstFreeNumber; n <= kAreaBuildLastFreeNumber; ++n)
    seg[kSegHeaderSize + n / 8] = uint8_t(seg[kSegHeaderSize + n / 8] | (0x80u >> (n % 8)));
}

// The spec checks and the free table come before the file is created, so a refusal there leaves
// nothing on disk.
int AreaBuildFile(const char* basePath, const AreaBuildSpec& spec, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return -1;
  };
  if (spec.segments < kAreaBuildMinSegments) return fail("an area needs at least 8 segments");
  if (spec.segments >= kAreaLastFile) return fail("too many segments for one file");
  if (!AreaCharsetAccepted(spec.charset)) return fail("character-set code not accepted");
  if (spec.format != 'E' && spec.format != 'F') return fail("format must be E or F");
  const std::string name = std::string(basePath) + ".ca1";

  std::vector<uint8_t> area(size_t(spec.segments) * kSegSize, 0);
  auto seg = [&](uint32_t n) { return area.data() + size_t(n - 1) * kSegSize; };
  // Every segment from 4 on starts out free; the table pieces then overwrite the ones they occupy.
  for (uint32_t n = kFirstFree; n <= spec.segments; ++n) SegMakeFree(seg(n));
  AreaBuildDirectoryRoot(seg(2));
  AreaBuildNumberBitmap(seg(3));

  if (spec.freeTable) {
    const std::vector<uint8_t> map = MapStream(spec.segments);
    cMemCompr z(map);
    if (z.Compress(3) != 0) return fail("compression of the free table failed");
    // Rounds up, so a stream of 2001 bytes takes two pieces.
    const uint32_t pieces = uint32_t((z.out.size() + kTableData - 1) / kTableData);
    if (pieces == 0 || pieces > TableReservation(spec.segments) ||
        kFirstFree + pieces - 1 > spec.segments)
      return fail("the free table does not fit its reservation");
    for (uint32_t i = 0; i < pieces; ++i) {
      uint8_t* s = seg(kFirstFree + i);
      std::memset(s, 0, kSegSize);
      SegHeader h{};
      // Four 4-byte fields and 2000 data bytes make 2016. The last piece has the same count even
      // when its data is shorter.
      h.used = 2016;
      h.type = kSegTypeFreeTable;
      SegHeaderPut(s, h);
      const uint32_t len = uint32_t(std::min<size_t>(kTableData, z.out.size() - size_t(i) * kTableData));
      Put32(s + 26, i);
      // Links to the next piece, with 0 ending the chain: of two pieces, segment 4 links to 5.
      Put32(s + 30, i + 1 < pieces ? kFirstFree + i + 1 : 0);
      Put32(s + 34, len);
      std::memcpy(s + 38, z.out.data() + size_t(i) * kTableData, len);
      // The CRC comes last because it covers the three fields and the data area, 12 + 2000 = 2012
      // bytes, including the zero fill of a short piece.
      Put32(s + 22, SysCrc32(s + 26, 2012));
    }
  }

  SrvAreaHeader h = AreaBuildHeader(spec);
  // This changes h itself, so it must run before AreaHeaderSeal turns h into the image of segment
  // 1.
  AreaHeaderScramble(&h);   // 'F': the empty text under the header's key
  AreaHeaderSeal(&h, seg(1));

  tSysHandle f = kSysNullHandle;
  // Create-only refuses an existing file, so the delete after a failed write can only remove a
  // file made here.
  int rc = SysFileOpen(&f, name.c_str(), kSysFileRead | kSysFileWrite | kSysFileCreate |
                                             kSysFileCreateOnly | kSysFileNameAnsi);
  if (rc < 0) return fail(name + (rc == -80 ? ": the file exists" : ": cannot be created"));
  bool ok = PfFileAllocate(f, 0, area.size()) == 0;
  for (size_t off = 0; ok && off < area.size(); off += 65536) {
    uint32_t n = uint32_t(std::min<size_t>(65536, area.size() - off));
    ok = SysFileWriteAt64(f, area.data() + off, n, off) == int(n);
  }
  ok = ok && SysFileFlush(f) == 0;
  SysFileClose(f);
  if (!ok) {
    // A partial file left behind would make the next attempt fail as already existing.
    SysFileDelete(name.c_str(), kSysFileNameAnsi);
    PfFileSyncDir(name.c_str());
    return fail(name + ": write failed (disk full?)");
  }
  PfFileSyncDir(name.c_str());
  return 0;
}

// Entries are appended in the order given, so the caller must supply them sorted by key. Segments
// are numbered as nodes are made: the leaves from 4 on, then each inner level, the root last.
int AreaBuildTreeFile(const char* basePath, uint16_t file, const std::vector<AreaBuildEntry>& entries,
                      uint32_t leafUsed, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return -1;
  };
  if (file == 0 || leafUsed > kTreeMaxUsed) return fail("bad file number or leaf size");
  constexpr uint32_t kFirstTree = 4;
  // One level: nodes of (first key, segment) built from the level below.
  struct Ref {
    std::string key;
    uint32_t seg;
  };
  std::vector<std::vector<uint8_t>> segs;   // images from segment kFirstTree on
  auto add = [&](uint16_t type) {
    segs.emplace_back(kSegSize, 0);
    TreeNodeInit(segs.back().data(), kSegSize, type, file);
    // The first node gets 4 + 1 - 1 = 4, so 0 is free to mean "no node yet" in leaf, prev and
    // node.
    return uint32_t(kFirstTree + segs.size() - 1);
  };
  auto img = [&](uint32_t seg) { return segs[seg - kFirstTree].data(); };
  std::vector<Ref> level;
  uint32_t leaf = 0;
  for (const AreaBuildEntry& e : entries) {
    const uint32_t size = uint32_t(kTreeEntryHead + e.key.size() + e.data.size());
    // An entry larger than leafUsed would not fit even a fresh leaf.
    if (e.key.empty() || e.key.size() > kTreeMaxKey || size > leafUsed) return fail("entry too large");
    if (leaf == 0 || TreeNodeUsed(img(leaf)) + size > leafUsed) {
      const uint32_t prev = leaf;
      leaf = add(kTreeTypeLeaf);
      if (prev) {
        TreeNodeSetRight(img(prev), leaf);
        TreeNodeSetLeft(img(leaf), prev);
      }
      level.push_back({e.key, leaf});
    }
    std::vector<uint8_t> ent(size);
    ent[0] = uint8_t(e.key.size());
    // This length covers key and data together: a 3-byte key with 10 data bytes stores 3, then 13.
    TreePut16(ent.data() + 1, uint32_t(e.key.size() + e.data.size()));
    std::memcpy(ent.data() + kTreeEntryHead, e.key.data(), e.key.size());
    if (!e.data.empty()) std::memcpy(ent.data() + kTreeEntryHead + e.key.size(), e.data.data(), e.data.size());
    TreeNodeInsertAt(img(leaf), kSegSize, TreeNodeUsed(img(leaf)), ent.data(), size);
  }
  // With no entries, one empty leaf serves as the root, so level[0] exists below.
  if (level.empty()) level.push_back({"", add(kTreeTypeLeaf)});
  while (level.size() > 1) {
    std::vector<Ref> up;
    uint32_t node = 0;
    for (const Ref& r : level) {
      const uint32_t size = uint32_t(kTreeEntryHead + r.key.size());
      if (node == 0 || TreeNodeUsed(img(node)) + size > kTreeMaxUsed) {
        node = add(kTreeTypeInner);
        // A node's first child is stored without a key. Its key goes to the level above instead,
        // where it marks the start of this node's range.
        TreeNodeSetFirstChild(img(node), r.seg);
        up.push_back({r.key, node});
        continue;
      }
      uint8_t ent[kTreeEntryHead + 256];
      const uint32_t n = TreeMakeInner(ent, reinterpret_cast<const uint8_t*>(r.key.data()),
                                       uint32_t(r.key.size()), r.seg);
      TreeNodeInsertAt(img(node), kSegSize, TreeNodeUsed(img(node)), ent, n);
    }
    level = std::move(up);
  }
  const uint32_t root = level[0].seg;
  // Which node is the root is known only now: a lone leaf becomes a root leaf, an inner node an
  // inner root.
  TreeNodeSetType(img(root), TreeTypeIsLeaf(TreeNodeType(img(root))) ? kTreeTypeRootLeaf
                                                                      : kTreeTypeInnerRoot);

  AreaBuildSpec spec;
  // Three nodes end at segment 4 + 3 - 1 = 6, so the minimum of 8 applies.
  spec.segments = std::max<uint32_t>(kAreaBuildMinSegments, uint32_t(kFirstTree + segs.size() - 1));
  spec.freeTable = false;
  if (AreaBuildFile(basePath, spec, error) != 0) return -1;
  // The directory entry: key the file number (big-endian), the root, mode
  // and flag 0.
  uint8_t dir[kSegSize];
  AreaBuildDirectoryRoot(dir);
  // 2 is the key length and 8 covers key and data: two bytes of file number, four of root and two
  // zeros. File 300 has the key bytes 1 and 44.
  uint8_t ent[kTreeEntryHead + 8] = {2, 8, 0, 0, 0, uint8_t(file >> 8), uint8_t(file)};
  TreePut32(ent + kTreeEntryHead + 2, root);
  TreeNodeInsertAt(dir, kSegSize, 0, ent, sizeof ent);
  const std::string name = std::string(basePath) + ".ca1";
  tSysHandle h = kSysNullHandle;
  if (SysFileOpen(&h, name.c_str(), kSysFileRead | kSysFileWrite) < 0) return fail("reopen " + name);
  bool ok = SysFileWriteAt64(h, dir, kSegSize, uint64_t(1) * kSegSize) == int(kSegSize);
  for (size_t i = 0; ok && i < segs.size(); ++i)
    ok = SysFileWriteAt64(h, segs[i].data(), kSegSize, uint64_t(kFirstTree - 1 + i) * kSegSize) == int(kSegSize);
  SysFileClose(h);
  return ok ? 0 : fail("write " + name);
}
