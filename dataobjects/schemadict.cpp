// schemadict.cpp - the schema dictionary: loading file 30 by request or
// from the ".dst" cache, names, the record block, keys, packing and the
// record operations (see schemadict.h).
// The cache is input from disk: every count, offset and length in it is
// checked against the file's size and the stored form before it is used,
// and anything that does not add up makes the load read by request and
// write the cache anew.
#include "dataobjects/schemadict.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "dataobjects/reqif.h"
#include "dataobjects/sysrec.h"
#include "engine/filetab.h"
#include "engine/reckey.h"
#include "engine/record.h"
#include "foundation/decimal.h"
#include "foundation/file.h"
#include "foundation/rbtree.h"
#include "foundation/scrambler.h"
#include "foundation/sysinfo.h"
#include "foundation/sysstr.h"
#include "srvcore/reqheader.h"
#include "srvcore/session.h"

namespace {

// An entry is one byte of key length, a 16-bit body length, two reserved bytes, then the key at
// offset 5 and the data right behind it. The body length counts key and data together, so a whole
// entry takes 5 + body bytes.
constexpr uint32_t kHead = 5;              // a tree entry's head
// With a 5-byte part key and the "more follow" byte counted in the body, 11 leaves at least 5 data
// bytes in part 0, and 7 leaves at least one in a later part.
constexpr uint32_t kMinBodyFirst = 11;     // a record's part 0, as the engine checks it
constexpr uint32_t kMinBodyLater = 7;
constexpr uint32_t kCacheMax = 256u << 20; // a larger ".dst" is not read
// Present follows refSub from subrecord to subrecord. The limit also ends the walk when such
// references form a circle.
constexpr int kSelectorDepth = 64;         // selector chains deeper than this are absent
constexpr uint16_t kLockNone = 4;
constexpr uint16_t kFileValues = 27;
constexpr int kLayoutFileValues = 14;
// The kRd flags up to kRdListC go into the low byte of a record read's flag word. kRdByRatio goes
// into the high byte, which is why it may share the value 0x01 with kRdSet (see a | b << 8 in
// DstRecRead).
constexpr uint8_t kRdSet = 0x01, kRdRecord = 0x02, kRdRecordIfPrefix = 0x04, kRdPrefix = 0x08,
                  kRdLowest = 0x20, kRdHighest = 0x40, kRdListC = 0x80, kRdByRatio = 0x01;
// The request result on which Repeat runs an operation again, as long as no transaction was open.
constexpr int kAbortedByServer = 10;

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void PutLe16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
uint64_t GetLe(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
void PutLe(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint64_t GetBe(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A name or a value inside a name block.
struct Ref {
  // Null means that no name or bound is stored, which differs from an empty name (p set, len 0).
  // The pointer leads into DstDict::blocks and holds only while those strings are neither changed
  // nor moved.
  const uint8_t* p = nullptr;
  uint32_t len = 0;    // a name's length, or the bytes left in the block for a value
};

// The tree links these elements in place and copies nothing, so the array that holds them
// (DstDict::elms) has to stay where it is while the tree is in use.
struct NameElm : cTreeElm {
  Ref name;
  uint32_t index = 0;
};

// Orders names with case folding, so lookups ignore case. A search passes a NameElm of its own as
// the key, of which only the name is looked at.
class NameTree : public cTreeBC {
 public:
  int Compare(const cTreeElm* key, const cTreeElm* elm) override {
    const NameElm* a = static_cast<const NameElm*>(key);
    const NameElm* b = static_cast<const NameElm*>(elm);
    return SysStrCmpLenFold(a->name.p, b->name.p, a->name.len, b->name.len);
  }
};

}  // namespace

// One loaded dictionary with one current record. The tables, names and trees stay fixed after the
// load, while record, flag, assembly, asmId and recId change with each record operation. All files
// share the one record block and the one assembly area, so packing or reading a record of one file
// overwrites the assembly left by another.
struct DstDict {
  SrvSession* s = nullptr;
  StructDict st;
  std::string header;
  std::vector<std::string> blocks;     // name blocks 1..n
  uint32_t serial = 0;
  int fromCache = 0;
  // Names per kind (1 files .. 5 links), by table index.
  std::vector<Ref> names[6];
  // Filled only for subrecords that have a refField. A null p leaves that end of the range open.
  std::vector<Ref> low, high;          // selector values by subrecord index
  std::vector<uint32_t> offset;        // field offsets in the record block
  // Decides presence only for subrecords whose refSub is kStructRefSubFlag. Unpacking sets it for
  // each subrecord found in the data all the same.
  std::vector<uint8_t> flag;           // presence flags by subrecord index
  std::vector<uint8_t> record;         // the record block
  // The packed form of a record: DstRecPack fills it before sending, and DstRecPartAppend collects
  // the received parts in it.
  std::vector<uint8_t> assembly;
  uint32_t asmLen = 0;
  // The record id, as stored, from part 0 of the record being read. Later parts must carry the
  // same four bytes, and their keys are built from it.
  uint8_t asmId[4] = {};
  // The current record, set by a read, a finished insert or DstSetRecId. Update, delete and reads
  // by id start from it.
  uint32_t recId = 0;
  NameTree trees[6];
  std::unique_ptr<NameElm[]> elms[6];
};

namespace {

// ---- reading file 30 ----

struct Loaded {
  // What one load gathers, by request or from the cache. Only a load by request fills cache and
  // index; both routes fill parts, which is all that Convert needs besides the header.
  std::string header;
  uint32_t headerBody = 0;
  // The joined bytes per kind. A kind without stored pieces has no element here, and Convert takes
  // it as empty.
  std::map<uint16_t, std::string> parts;
  std::string cache;   // the entries as read, for a new ".dst"
  struct Index {
    // Counted from the start of the ".dst", its head included, not from the start of the cache
    // string.
    uint32_t off, len;
    uint16_t kind, part;
  };
  std::vector<Index> index;
};

// Writes an entry that is a key alone: body length equals key length, so no data follows. Both the
// request and the comparison with its answer use this form.
void EntryKey(uint8_t* e, uint32_t id, uint16_t kind, uint16_t piece) {
  e[0] = uint8_t(kStructKeySize);
  e[1] = uint8_t(kStructKeySize);
  e[2] = e[3] = e[4] = 0;
  StructPut32(e + kHead, id);
  StructPut16(e + kHead + 4, kind);
  StructPut16(e + kHead + 6, piece);
}

// Joins the pieces of one part (kind) as they come: 0 more follow, 1 the
// part is whole, -1 a piece that does not fit.
struct Joiner {
  std::string bytes;
  // The size of the whole part as its first piece claims it. Each later piece has to repeat the
  // same number.
  uint32_t total = 0;
  uint16_t next = 1;
  int Add(const uint8_t* entry, uint32_t id, uint16_t kind, uint16_t piece) {
    const uint32_t body = Le16(entry + 1);
    // The body must hold the key and the piece's own head, or the subtraction for n below would
    // wrap around.
    if (entry[0] != kStructKeySize || body < kStructKeySize + kStructPieceHead) return -1;
    const uint8_t* k = entry + kHead;
    if (StructGet32(k) != id || StructGet16(k + 4) != kind || StructGet16(k + 6) != piece ||
        piece != next)
      return -1;
    const uint8_t* d = k + kStructKeySize;
    const uint32_t n = body - kStructKeySize - kStructPieceHead;
    const uint32_t claimed = StructGet32(d);
    if (piece == 1) total = claimed;
    // For a part of 300 bytes sent as 200 and 100, the sizes after each piece are 200 and 300, and
    // both pass. A piece that would carry the part beyond its claimed total is refused before
    // anything is appended.
    if (claimed != total || n > kStructPieceMax || bytes.size() + n > total) return -1;
    if (kind >= StructHeapPart(1) && kind < kStructPartHeader && total > kDstPartMax) return -1;
    bytes.append(reinterpret_cast<const char*>(d + kStructPieceHead), n);
    ++next;
    // A nonzero byte here announces another piece. The piece number has 16 bits, so once next has
    // wrapped to 0 no number is left for that piece and the part counts as broken.
    if (d[4] != 0) return next == 0 ? -1 : 0;
    // The last piece has to complete the total exactly: 200 + 100 bytes of a claimed 300 give 1,
    // while 200 + 90 give -1.
    return bytes.size() == total ? 1 : -1;
  }
};

// Reads one part by request: 0 whole, 1 its first piece is missing, -1 a
// broken part.
int ReadPart(SrvSession* s, uint32_t id, uint16_t kind, Loaded* l, std::string* out,
             uint32_t* firstBody) {
  // Asks for pieces 1, 2, 3 and so on, each by its exact key, and feeds them to the Joiner until
  // one is marked as the last. Each entry is also kept raw with an index record, so that
  // WriteCache can store what the server sent.
  Joiner j;
  for (uint32_t piece = 1; piece <= kStructPiecesMax; ++piece) {
    uint8_t* e = ReqData(s);
    EntryKey(e, id, kind, uint16_t(piece));
    const int r = ReqKeyRead(s, kStructFile, kLockNone);
    // The answer lands in the buffer that held the request's key, so the key is built once more in
    // a place of its own to compare with what came back.
    uint8_t want[kHead + kStructKeySize];
    EntryKey(want, id, kind, uint16_t(piece));
    // A read can answer with a neighbouring entry, hence the comparison. At piece 1 this means the
    // part is absent, which callers may accept; at a later piece the part has a gap and is broken.
    if (r != kReqDone || e[0] != kStructKeySize ||
        std::memcmp(e + kHead, want + kHead, kStructKeySize) != 0)
      return piece == 1 ? 1 : -1;
    if (piece == 1 && firstBody) *firstBody = Le16(e + 1);
    const uint32_t len = kHead + Le16(e + 1);
    if (len > kHead + kSrvMsgBufSize - kSrvHeaderSize) return -1;
    // The offset must be taken before the append: at this moment the size of cache is where this
    // entry will start.
    l->index.push_back({uint32_t(kDstFileHead + l->cache.size()), len, kind, uint16_t(piece)});
    l->cache.append(reinterpret_cast<const char*>(e), len);
    const int rc = j.Add(e, id, kind, uint16_t(piece));
    if (rc < 0) return -1;
    if (rc == 1) {
      *out = std::move(j.bytes);
      return 0;
    }
  }
  return -1;
}

// A read of a file without a tree aborts the request (and so the job):
// the file table is asked first, which sends nothing.
bool HasTree(SrvSession* s, uint16_t file) {
  // An entry with root 0 names a file that has no tree yet, and it counts like a file that is not
  // in the table.
  FileTabEntry e;
  return FileEntry(s, file, &e) && e.root != 0;
}

// The kinds after the header, in load order; the name blocks follow.
constexpr uint16_t kTableKinds[] = {kStructPartFiles,      kStructPartSubrecs, kStructPartFields,
                                    kStructPartFieldNames, kStructPartKeys,    kStructPartLinks,
                                    kStructPartKeyFields};

uint16_t HeapCount(const std::string& header) {
  return header.size() >= kStructHdrHeaps + 2 ? StructGet16(Bytes(header) + kStructHdrHeaps) : 0;
}

// Every part by request (the header is read already): 0, or -1.
int ReadAll(SrvSession* s, uint32_t id, Loaded* l) {
  // The heap count stands in the header, so the header has to be read first. The order of kinds is
  // also the order in which the entries go into the cache file.
  std::vector<uint16_t> kinds(std::begin(kTableKinds), std::end(kTableKinds));
  for (uint16_t n = 1; n <= HeapCount(l->header); ++n) kinds.push_back(StructHeapPart(n));
  for (uint16_t kind : kinds) {
    std::string bytes;
    const int rc = ReadPart(s, id, kind, l, &bytes, nullptr);
    if (rc < 0) return -1;
    // An absent part (1) is no error here. It stays out of parts, and Convert decides whether the
    // dictionary can do without it.
    if (rc == 0) l->parts[kind] = std::move(bytes);
  }
  return 0;
}

std::string CacheFileName(const char* base) { return std::string(base) + ".dst"; }

// The parts of a ".dst" whose header entry equals header and whose serial
// is serial: true when every check passes.
bool ReadCache(const std::string& name, uint32_t serial, const std::string& headerEntry,
               Loaded* l) {
  tSysHandle h = kSysNullHandle;
  if (SysFileOpen(&h, name.c_str(), kSysFileRead | kSysFileSequential) < 0) return false;
  const uint64_t size = SysFileSize64(h);
  std::string img;
  // Checked before memory is taken for the image. The upper limit also keeps the size within the
  // int that SysFileReadAt returns.
  bool ok = size >= kDstFileHead && size <= kCacheMax;
  if (ok) {
    img.resize(size_t(size));
    ok = SysFileReadAt(h, &img[0], uint32_t(size), 0) == int(size);
  }
  SysFileClose(h);
  if (!ok) return false;
  const uint8_t* p = Bytes(img);
  if (std::memcmp(p, kDstMagic, 4) != 0 || StructGet32(p + 4) != serial) return false;
  // The index fills the end of the file: it starts at "at", and n entries must reach exactly to
  // the last byte. A truncated file or one with something appended fails here.
  const uint64_t n = StructGet32(p + 8), at = StructGet32(p + 12);
  if (at < kDstFileHead || at > size || (size - at) % kDstIndexEntry != 0 ||
      (size - at) / kDstIndexEntry != n)
    return false;
  std::map<uint16_t, Joiner> join;
  std::map<uint16_t, bool> whole;
  bool sawHeader = false;
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* x = p + at + i * kDstIndexEntry;
    // Widened to 64 bits so that off + len cannot wrap: two 32-bit values near the maximum would
    // otherwise give a small sum and pass the test against the start of the index.
    const uint64_t off = StructGet32(x), len = StructGet32(x + 4);
    const uint16_t kind = StructGet16(x + 8), part = StructGet16(x + 10);
    if (off < kDstFileHead || len < kHead + 3 || off + len > at) return false;
    const uint8_t* e = p + off;
    // Joiner::Add relies on the body length inside the entry and knows nothing of the index. Only
    // because both lengths agree does its reading stay inside the range checked above.
    if (kHead + uint64_t(Le16(e + 1)) != len) return false;   // the entry's own length
    if (whole[kind]) return false;                           // a piece after the last
    if (kind == kStructPartHeader) {
      // The cached header must equal, byte for byte, the entry just read by request. A dictionary
      // changed on the server so makes the cache fail even if the serial were the same. The
      // comparison takes the header as a single entry, so one of several pieces does not match.
      if (part != 1 || len != headerEntry.size() || std::memcmp(e, headerEntry.data(), len) != 0)
        return false;
      sawHeader = true;
      whole[kind] = true;
      continue;
    }
    // The structure id is 0 because DstLoad uses the cache for that id alone. An entry stored
    // under another id is refused by the key comparison.
    const int rc = join[kind].Add(e, 0, kind, part);
    if (rc < 0) return false;
    if (rc == 1) {
      whole[kind] = true;
      l->parts[kind] = std::move(join[kind].bytes);
    }
  }
  for (const auto& [kind, j] : join)
    if (!whole[kind]) return false;   // a part cut short
  return sawHeader;
}

// Part of the temporary file's name, so two loads in one process for the same user do not write to
// the same file.
std::atomic<uint32_t> gCacheSerial{0};

// Writes the entries read into a new ".dst": a temporary file of this
// process and job, renamed into place once whole.
void WriteCache(const std::string& name, uint32_t serial, const Loaded& l, uint16_t user) {
  // The head's room comes first and is filled in later. That makes the offsets in the index, which
  // count from the start of the file, fit the image as it is.
  std::string img(kDstFileHead, '\0');
  img += l.cache;
  const uint32_t at = uint32_t(img.size());
  for (const Loaded::Index& x : l.index) {
    uint8_t r[kDstIndexEntry];
    StructPut32(r, x.off);
    StructPut32(r + 4, x.len);
    StructPut16(r + 8, x.kind);
    StructPut16(r + 10, x.part);
    img.append(reinterpret_cast<const char*>(r), sizeof r);
  }
  // Taken only after the last append, since a growing string may move its bytes and leave an
  // earlier pointer dangling.
  uint8_t* h = reinterpret_cast<uint8_t*>(&img[0]);
  StructPut32(h + 4, serial);
  StructPut32(h + 8, uint32_t(l.index.size()));
  StructPut32(h + 12, at);
  std::memcpy(h, kDstMagic, 4);
  // The formatted suffix is 27 characters long plus the NUL: 8, 4 and 8 hex digits with the dots
  // and "tmp".
  char tmp[64];
  std::snprintf(tmp, sizeof tmp, ".%08x.%04x.%08x.tmp", SysInfoProcessId(), user,
                gCacheSerial.fetch_add(1));
  const std::string temp = name + tmp;
  tSysHandle f = kSysNullHandle;
  // CreateOnly refuses a file that exists already. The function reports nothing to its caller:
  // without a cache the next load reads by request again.
  if (SysFileOpen(&f, temp.c_str(),
                  kSysFileWrite | kSysFileCreate | kSysFileCreateOnly | kSysFileDenyWrite) < 0)
    return;
  // The header goes last, after the entries and the index.
  bool ok = SysFileWriteAt(f, img.data() + kDstFileHead, uint32_t(img.size() - kDstFileHead),
                           kDstFileHead) == int(img.size() - kDstFileHead) &&
            SysFileWriteAt(f, img.data(), kDstFileHead, 0) == int(kDstFileHead) &&
            SysFileFlush(f) == 0;
  SysFileClose(f);
  // Readers open only the final name and so do not meet a half-written file. If writing, flushing
  // or renaming fails, the temporary file is removed and an older cache stays in place.
  if (ok) ok = SysFileReplace(temp.c_str(), name.c_str(), 0) == 0;
  if (!ok) SysFileDelete(temp.c_str(), 0);
}

// ---- conversion ----

// A name (u16 length + bytes) at ref inside its block; false outside.
bool Name(const DstDict* d, const uint8_t* at, Ref* out) {
  // A reference is a block number and an offset in that block. Block numbers start at 1; 0 stands
  // for "no name" and succeeds with a null p.
  const StructHeapRef r = StructGetRef(at);
  *out = Ref{};
  if (r.heap == 0) return true;
  if (r.heap > d->blocks.size()) return false;
  const std::string& b = d->blocks[r.heap - 1];
  // The two length bytes are checked before they are read, the text they announce after that. In a
  // block of 10 bytes, offset 6 with length 2 just fits, and length 3 fails.
  if (uint64_t(r.offset) + 2 > b.size()) return false;
  const uint32_t len = StructGet16(Bytes(b) + r.offset);
  if (uint64_t(r.offset) + 2 + len > b.size()) return false;
  *out = Ref{Bytes(b) + r.offset + 2, len};
  return true;
}

// A selector value at ref: the bytes left in its block.
bool Value(const DstDict* d, const uint8_t* at, Ref* out) {
  const StructHeapRef r = StructGetRef(at);
  *out = Ref{};
  if (r.heap == 0) return true;
  // Unlike a name, a value has no length in front. The reader knows only how many bytes are left
  // in the block, and Convert compares that number with ValueWidth.
  if (r.heap > d->blocks.size() || r.offset >= d->blocks[r.heap - 1].size()) return false;
  const std::string& b = d->blocks[r.heap - 1];
  *out = Ref{Bytes(b) + r.offset, uint32_t(b.size() - r.offset)};
  return true;
}

// The bytes a value of field type takes at least (a bound must hold them).
uint32_t ValueWidth(uint8_t type, uint8_t length) {
  // For fixed forms this is the number of bytes CompareValue reads without looking at the bytes
  // available. Text and decimal bounds need only one byte, since their comparison is limited by
  // the bytes left in the block.
  switch (type) {
    case kStructDate: return 3;
    case kStructByte: case kStructByte2: return 1;
    case kStructWord: return 2;
    case kStructInt32: case kStructTime: return 4;
    case kStructInt64: case kStructDouble: return 8;
    case kStructDecimal: return 1;
    default: return length > 0 ? 1 : 0;
  }
}

bool BuildTree(DstDict* d, int kind) {
  const std::vector<Ref>& names = d->names[kind];
  // Allocated at its final size at once: the tree keeps pointers to the elements, so the array
  // must not grow later. Element 0 stays unused, as index 0 means "not found".
  d->elms[kind].reset(new (std::nothrow) NameElm[names.size()]);
  if (!d->elms[kind]) return false;
  for (size_t i = 1; i < names.size(); ++i) {
    if (names[i].p == nullptr) continue;
    NameElm& e = d->elms[kind][i];
    e.name = names[i];
    e.index = uint32_t(i);
    d->trees[kind].Insert(&e);   // a name already there stays the first's
  }
  return true;
}

// Turns the joined parts into tables, then resolves names and selector bounds, and builds the
// search trees last. It fills d step by step and leaves it half filled when it fails, so a failed
// dictionary has to be thrown away rather than converted again.
bool Convert(DstDict* d, const Loaded& l) {
  auto part = [&](uint16_t k) {
    auto it = l.parts.find(k);
    return it == l.parts.end() ? std::string() : it->second;
  };
  StructStoredParts p;
  p.header = l.header;
  p.files = part(kStructPartFiles);
  p.subrecs = part(kStructPartSubrecs);
  p.fields = part(kStructPartFields);
  p.keys = part(kStructPartKeys);
  p.links = part(kStructPartLinks);
  p.keyFields = part(kStructPartKeyFields);
  if (StructFromStored(p, l.headerBody, &d->st) != 0) return false;
  d->serial = d->st.serial;
  // All blocks are in place before the first name is resolved. Adding one later could move short
  // strings, and the pointers in the Refs would no longer be valid.
  for (uint16_t n = 1; n <= d->st.heapCount; ++n) d->blocks.push_back(part(StructHeapPart(n)));
  const StructDict& st = d->st;
  auto names = [&](int kind, size_t count, auto at) {
    d->names[kind].assign(count, Ref{});
    for (size_t i = 1; i < count; ++i)
      if (!Name(d, at(i), &d->names[kind][i])) return false;
    return true;
  };
  const std::string fieldNames = part(kStructPartFieldNames);
  if (!names(kDstFileKind, st.files.size(), [&](size_t i) { return st.files[i].raw + kStructFiName; }) ||
      !names(kDstSubrecKind, st.subrecs.size(), [&](size_t i) { return st.subrecs[i].raw + kStructSrName; }) ||
      !names(kDstKeyKind, st.keys.size(), [&](size_t i) { return st.keys[i].raw + kStructKyName; }) ||
      !names(kDstLinkKind, st.links.size(), [&](size_t i) { return st.links[i].raw + kStructLkName; }))
    return false;
  d->names[kDstFieldKind].assign(st.fields.size(), Ref{});
  for (size_t i = 1; i < st.fields.size(); ++i) {
    const size_t at = (i - 1) * kStructFieldNameSize + kStructFnName;
    // Field names have a table of their own, with the record for field 1 at its start. Where that
    // table is missing or too short the field stays nameless and the load goes on, whereas a
    // reference that leaves its block fails the load.
    if (at + 4 <= fieldNames.size() &&
        !Name(d, Bytes(fieldNames) + at, &d->names[kDstFieldKind][i]))
      return false;
  }
  d->offset.assign(st.fields.size(), 0);
  for (size_t i = 1; i < st.fields.size(); ++i) d->offset[i] = StructGet32(st.fields[i].raw + kStructFdOffset);
  d->low.assign(st.subrecs.size(), Ref{});
  d->high.assign(st.subrecs.size(), Ref{});
  for (size_t i = 1; i < st.subrecs.size(); ++i) {
    const StructSubrecRec& sr = st.subrecs[i];
    if (sr.refField == 0) continue;
    // A bound is stored in the form of the field it is compared with, so the width comes from the
    // referenced field and not from a field of this subrecord.
    const StructFieldRec& fd = st.fields[sr.refField];
    const uint32_t w = ValueWidth(fd.type, fd.length);
    if (!Value(d, sr.raw + kStructSrLow, &d->low[i]) || !Value(d, sr.raw + kStructSrHigh, &d->high[i]) ||
        (d->low[i].p && d->low[i].len < w) || (d->high[i].p && d->high[i].len < w))
      return false;
  }
  d->flag.assign(st.subrecs.size(), 0);
  // At least one byte each, so that a dictionary without fields still has a block to point to. The
  // size does not change after this, and pointers from DstFieldPtr stay valid for the life of the
  // dictionary.
  d->record.assign(std::max<uint32_t>(st.recordSize, 1), 0);
  d->assembly.assign(std::max<uint32_t>(st.assemblyRoom, 1), 0);
  for (int k = kDstFileKind; k <= kDstLinkKind; ++k)
    if (!BuildTree(d, k)) return false;
  return true;
}

}  // namespace

// ---- loading ----

DstDict* DstLoad(SrvSession* s, uint32_t structureId, const char* cacheName) {
  // Reads the header by request in every case, since only the header can tell whether the cache is
  // current. Then it takes the other parts from the cache, or reads them by request and writes the
  // cache.
  try {
    if (!HasTree(s, kStructFile)) return nullptr;
    Loaded l;
    uint32_t id = structureId;
    int rc = ReadPart(s, id, kStructPartHeader, &l, &l.header, &l.headerBody);
    // A structure that cannot be read is replaced by structure 0. The entries gathered so far are
    // dropped first, or they would end up in front of the new ones in cache and index.
    if (rc != 0 && id != 0) {
      l = Loaded{};
      id = 0;
      rc = ReadPart(s, id, kStructPartHeader, &l, &l.header, &l.headerBody);
    }
    if (rc != 0) return nullptr;
    // The copy has to be made here, while cache holds nothing but the header. ReadAll appends the
    // other entries to it.
    const std::string headerEntry = l.cache;
    // The serial is read only when the header entry reaches that far. Otherwise it is 0, which
    // turns off both reading and writing the cache.
    const uint32_t serial = l.headerBody > kStructSerialBody && l.header.size() >= kStructHeaderSize
                                ? StructGet32(Bytes(l.header) + kStructHdrSerial)
                                : 0;
    // The index in a ".dst" carries no structure id and ReadCache expects 0, so only structure 0
    // is cached.
    const bool cached = cacheName != nullptr && cacheName[0] != 0 && id == 0 && serial != 0;
    auto d = std::make_unique<DstDict>();
    d->s = s;
    if (cached) {
      Loaded c;
      c.header = l.header;
      c.headerBody = l.headerBody;
      if (ReadCache(CacheFileName(cacheName), serial, headerEntry, &c) && Convert(d.get(), c)) {
        d->fromCache = 1;
        return d.release();
      }
      // Convert may have filled blocks, names or trees before it failed. The load by request
      // therefore starts with an empty dictionary.
      d = std::make_unique<DstDict>();
      d->s = s;
    }
    if (ReadAll(s, id, &l) != 0 || !Convert(d.get(), l)) return nullptr;
    if (cached) WriteCache(CacheFileName(cacheName), serial, l, s->ownUserId);
    return d.release();
  } catch (const std::bad_alloc&) {
    // Running out of memory ends the load like any other failure. The unique_ptr frees what was
    // built so far.
    return nullptr;
  }
}

void DstFree(DstDict* d) { delete d; }
int DstFromCache(const DstDict* d) { return d->fromCache; }
uint32_t DstSerial(const DstDict* d) { return d->serial; }
const StructDict& DstTables(const DstDict* d) { return d->st; }

// ---- lookups ----

namespace {

// Gives the table index, or 0 when there is no such name. Among equal names the one with the
// lowest index is found, because BuildTree inserts in index order and the first one stays.
uint32_t ByName(const DstDict* d, int kind, const uint8_t* name, size_t len) {
  NameElm key;
  key.name = Ref{name, uint32_t(len)};
  auto* tree = const_cast<NameTree*>(&d->trees[kind]);
  const NameElm* e = static_cast<const NameElm*>(tree->Find(&key));
  return e ? e->index : 0;
}
uint32_t ByName(const DstDict* d, int kind, const char* name) {
  return name ? ByName(d, kind, reinterpret_cast<const uint8_t*>(name), std::strlen(name)) : 0;
}

bool NameIs(const Ref& r, const uint8_t* name, size_t len) {
  return r.p != nullptr && SysStrCmpLenFold(r.p, name, r.len, len) == 0;
}

// Turns an index of the file table into its record. Slot 0 is unused in this and the other tables,
// so 0 can serve as "none" throughout.
const StructFileRec* FileRec(const DstDict* d, uint32_t file) {
  return file >= 1 && file < d->st.files.size() ? &d->st.files[file] : nullptr;
}

}  // namespace

// Takes the file's number and gives its index in the table. The other functions here that take a
// "file" want this index, not the number. DstSubrec, DstField, DstKey and DstLink likewise turn a
// position inside their owner into a table index.
uint32_t DstFile(const DstDict* d, uint32_t number) {
  const StructFileRec* f = StructFileByNumber(&d->st, number);
  return f ? uint32_t(f - d->st.files.data()) : 0;
}
uint32_t DstFileByName(const DstDict* d, const char* name) { return ByName(d, kDstFileKind, name); }

uint32_t DstSubrec(const DstDict* d, uint32_t file, uint32_t n) {
  const StructSubrecRec* r = StructSubrecOf(&d->st, FileRec(d, file), n);
  return r ? uint32_t(r - d->st.subrecs.data()) : 0;
}
uint32_t DstSubrecByName(const DstDict* d, const char* name) { return ByName(d, kDstSubrecKind, name); }

uint32_t DstField(const DstDict* d, uint32_t file, uint32_t sub, uint32_t n) {
  const uint32_t si = DstSubrec(d, file, sub);
  const StructFieldRec* r = si ? StructFieldOf(&d->st, &d->st.subrecs[si], n) : nullptr;
  return r ? uint32_t(r - d->st.fields.data()) : 0;
}
uint32_t DstFieldByName(const DstDict* d, const char* name) { return ByName(d, kDstFieldKind, name); }

uint32_t DstKey(const DstDict* d, uint32_t file, uint32_t n) {
  const StructKeyRec* r = StructKeyOf(&d->st, FileRec(d, file), n);
  return r ? uint32_t(r - d->st.keys.data()) : 0;
}
uint32_t DstKeyByName(const DstDict* d, const char* name) { return ByName(d, kDstKeyKind, name); }

uint32_t DstLink(const DstDict* d, uint32_t file, uint32_t n) {
  const StructLinkRec* r = StructLinkOf(&d->st, FileRec(d, file), n);
  return r ? uint32_t(r - d->st.links.data()) : 0;
}
uint32_t DstLinkByName(const DstDict* d, const char* name) { return ByName(d, kDstLinkKind, name); }

std::string DstName(const DstDict* d, DstKind kind, uint32_t index) {
  if (kind < kDstFileKind || kind > kDstLinkKind || index >= d->names[kind].size()) return {};
  const Ref& r = d->names[kind][index];
  return r.p ? std::string(reinterpret_cast<const char*>(r.p), r.len) : std::string();
}

// The way back from a table index to the numbers DstFile, DstSubrec and the like start from.
// Nothing in an entry is consulted for its owner, so the files are searched in table order until
// one has the index in its range. It returns 0 and leaves *out zeroed when none does.
int DstNumbersOf(const DstDict* d, DstKind kind, uint32_t index, DstNumbers* out) {
  *out = DstNumbers{};
  const StructDict& st = d->st;
  for (size_t fi = 1; fi < st.files.size(); ++fi) {
    const StructFileRec& f = st.files[fi];
    // The entries of one owner lie at first + 1 to first + count. With first 10 and count 3, index
    // 12 gives position 2, while 10 and 14 give 0, meaning outside.
    auto hit = [&](uint32_t first, uint32_t count) {
      return index > first && index <= first + count ? index - first : 0;
    };
    uint32_t n = 0;
    if (kind == kDstFileKind && index == fi) {
      out->file = f.number;
      return 1;
    }
    if (kind == kDstKeyKind && (n = hit(f.keyFirst, f.keyCount)) != 0) {
      *out = DstNumbers{f.number, 0, 0, uint16_t(n), 0};
      return 1;
    }
    if (kind == kDstLinkKind && (n = hit(f.linkFirst, f.linkCount)) != 0) {
      *out = DstNumbers{f.number, 0, 0, 0, uint16_t(n)};
      return 1;
    }
    for (uint32_t sn = 1; sn <= f.subCount; ++sn) {
      const uint32_t si = StructIndex(f.subFirst, sn);
      if (kind == kDstSubrecKind && si == index) {
        *out = DstNumbers{f.number, uint16_t(sn), 0, 0, 0};
        return 1;
      }
      const StructSubrecRec& sr = st.subrecs[si];
      if (kind == kDstFieldKind && (n = hit(sr.fieldFirst, sr.fieldCount)) != 0) {
        *out = DstNumbers{f.number, uint16_t(sn), uint16_t(n), 0, 0};
        return 1;
      }
    }
  }
  return 0;
}

int DstKeyFieldWidth(const DstDict* d, uint32_t key, uint32_t n) {
  if (key == 0 || key >= d->st.keys.size()) return -1;
  return StructKeyWidth(&d->st, &d->st.keys[key], n);
}

int DstResolve(const DstDict* d, const char* text, int flags, uint32_t* index, uint8_t* type) {
  *index = 0;
  if (type) *type = 0;
  if (text == nullptr) return 0;
  // Only the first dot divides: "A.B.C" is looked up as the name "B.C" in file "A".
  const char* dot = std::strchr(text, '.');
  const auto* name = reinterpret_cast<const uint8_t*>(dot ? dot + 1 : text);
  const size_t len = std::strlen(reinterpret_cast<const char*>(name));
  if (len == 0) return 0;
  const StructDict& st = d->st;
  auto field = [&](uint32_t fi) {
    *index = fi;
    if (type) *type = st.fields[fi].type;
    return int(kDstFieldKind);
  };
  if (dot == nullptr) {
    // One name can exist in several kinds, and this order decides which is returned: file,
    // subrecord, key, link. Fields come after them, and only when the caller asks for them.
    for (int kind : {kDstFileKind, kDstSubrecKind, kDstKeyKind, kDstLinkKind}) {
      if ((*index = ByName(d, kind, name, len)) != 0) return kind;
    }
    if (flags & kDstResolveFields) {
      const uint32_t fi = ByName(d, kDstFieldKind, name, len);
      if (fi) return field(fi);
    }
    return 0;
  }
  // FILE.NAME: the name within that file.
  const uint32_t file = ByName(d, kDstFileKind, reinterpret_cast<const uint8_t*>(text), size_t(dot - text));
  // An unknown file name ends the search. The whole text is not tried as a name without a file.
  if (file == 0) return 0;
  const StructFileRec& f = st.files[file];
  for (uint32_t n = 1; n <= f.subCount; ++n)
    if (NameIs(d->names[kDstSubrecKind][StructIndex(f.subFirst, n)], name, len))
      return (*index = StructIndex(f.subFirst, n)), int(kDstSubrecKind);
  for (uint32_t n = 1; n <= f.keyCount; ++n)
    if (NameIs(d->names[kDstKeyKind][StructIndex(f.keyFirst, n)], name, len))
      return (*index = StructIndex(f.keyFirst, n)), int(kDstKeyKind);
  for (uint32_t n = 1; n <= f.linkCount; ++n)
    if (NameIs(d->names[kDstLinkKind][StructIndex(f.linkFirst, n)], name, len))
      return (*index = StructIndex(f.linkFirst, n)), int(kDstLinkKind);
  // Fields belong to subrecords, so each subrecord of the file is searched. A field name that
  // occurs twice gives the one in the earlier subrecord.
  if (flags & kDstResolveFields)
    for (uint32_t n = 1; n <= f.subCount; ++n) {
      const StructSubrecRec& sr = st.subrecs[StructIndex(f.subFirst, n)];
      for (uint32_t j = 1; j <= sr.fieldCount; ++j)
        if (NameIs(d->names[kDstFieldKind][StructIndex(sr.fieldFirst, j)], name, len))
          return field(StructIndex(sr.fieldFirst, j));
    }
  return 0;
}

// ---- the record block ----

namespace {

const StructFieldRec& Fd(const DstDict* d, uint32_t field) { return d->st.fields[field]; }

// The room of a text field's bytes: its length less the count word; a
// long text 4096.
uint32_t TextRoom(const StructFieldRec& fd) {
  if (fd.type == kStructLongText) return kDstLongTextMax;
  // A field of length 32 has room for 30 bytes. The test keeps a length of 0 or 1 from wrapping to
  // a huge number.
  return fd.length >= 2 ? fd.length - 2u : 0;
}

bool IsText(uint8_t type) { return type == kStructText || type == kStructLongText; }

// -1, 0, 1 as the value at a (of field fd) orders before, with or after
// the bound b (the same form; a text bound ends at its first 0 byte).
int CompareValue(const StructFieldRec& fd, const uint8_t* a, const uint8_t* b, uint32_t bAvail) {
  auto sign = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
  switch (fd.type) {
    case kStructText:
    case kStructLongText: {
      // The count word in the record block may hold anything a caller wrote there, so it is cut to
      // the field's room before the text is read.
      const uint32_t la = std::min<uint32_t>(Le16(a), TextRoom(fd));
      const uint32_t lb = uint32_t(strnlen(reinterpret_cast<const char*>(b), std::min(bAvail, TextRoom(fd))));
      return SysStrCmpLen(a + 2, b, la, lb);
    }
    // Dates and times are compared as bytes in the order they are stored, so the first byte weighs
    // most. The integer types below are stored with the low byte first and have to be decoded.
    case kStructDate: return std::memcmp(a, b, 3) < 0 ? -1 : std::memcmp(a, b, 3) > 0 ? 1 : 0;
    case kStructTime: return std::memcmp(a, b, 4) < 0 ? -1 : std::memcmp(a, b, 4) > 0 ? 1 : 0;
    case kStructByte: return sign(a[0], b[0]);
    case kStructByte2: return a[0] == b[0] ? 0 : 2;   // byte equality only
    case kStructWord: return sign(Le16(a), Le16(b));
    case kStructInt32: return sign(int32_t(GetLe(a, 4)), int32_t(GetLe(b, 4)));
    case kStructInt64: return sign(int64_t(GetLe(a, 8)), int64_t(GetLe(b, 8)));
    case kStructDouble: {
      double x, y;
      std::memcpy(&x, a, 8);
      std::memcpy(&y, b, 8);
      // With a NaN on either side both comparisons are false and the result is 0, so such a value
      // counts as equal to the bound.
      return sign(x, y);
    }
    case kStructDecimal: {
      cDecimal x, y;
      x.Unpack(a, fd.length, false);
      y.Unpack(b, std::min<uint32_t>(bAvail, fd.length), false);
      return x.Compare(y);
    }
    default: return 0;
  }
}

// Answers whether the record, as it stands in the record block, contains this subrecord. The
// answer depends on current field values and flags and can change with each write to the block.
// Selecting fields must therefore be set before packing or measuring.
int Present(const DstDict* d, uint32_t sub, int depth) {
  if (sub == 0 || sub >= d->st.subrecs.size() || depth > kSelectorDepth) return 0;
  const StructSubrecRec& sr = d->st.subrecs[sub];
  // Without a selector a subrecord belongs to the record whenever it has fields at all.
  if (sr.refSub == 0) return sr.fieldCount > 0;
  if (sr.refSub == kStructRefSubFlag) return d->flag[sub];
  // A subrecord that hangs on another is absent along with it, whatever the selector field holds.
  if (!Present(d, sr.refSub, depth + 1)) return 0;
  if (sr.refField == 0) return 1;
  const StructFieldRec& fd = Fd(d, sr.refField);
  const uint8_t* v = d->record.data() + d->offset[sr.refField];
  const Ref& lo = d->low[sub];
  const Ref& hi = d->high[sub];
  // For this type the two bounds are two alternatives and no range: with low 3 and high 7 the
  // value 5 is absent, while 3 and 7 are present.
  if (fd.type == kStructByte2)
    return (lo.p && CompareValue(fd, v, lo.p, lo.len) == 0) || (hi.p && CompareValue(fd, v, hi.p, hi.len) == 0);
  // Both bounds belong to the range. With low 10 and high 20, the values 10 and 20 select the
  // subrecord and 21 does not; without a high bound 21 does too.
  if (lo.p && CompareValue(fd, v, lo.p, lo.len) < 0) return 0;
  if (hi.p && CompareValue(fd, v, hi.p, hi.len) > 0) return 0;
  return 1;
}

// Calls fn(subIndex, n) for each subrecord of file.
template <class Fn>
void EachSubrec(const DstDict* d, uint32_t file, Fn fn) {
  const StructFileRec* f = FileRec(d, file);
  if (f == nullptr) return;
  for (uint32_t n = 1; n <= f->subCount; ++n) fn(StructIndex(f->subFirst, n), n);
}

uint32_t DecimalSize(const uint8_t* slot, uint8_t length) {
  // The first byte of a packed decimal counts the bytes behind it, so a 4 there means 5 bytes in
  // all. The cap keeps an invalid count from reaching beyond the field.
  const uint32_t n = 1u + slot[0];
  return n <= length ? n : length;
}

}  // namespace

uint8_t* DstFieldPtr(DstDict* d, uint32_t field) {
  return field >= 1 && field < d->offset.size() ? d->record.data() + d->offset[field] : nullptr;
}
const uint8_t* DstFieldPtr(const DstDict* d, uint32_t field) {
  return field >= 1 && field < d->offset.size() ? d->record.data() + d->offset[field] : nullptr;
}

std::string DstGetText(const DstDict* d, uint32_t field) {
  const uint8_t* p = DstFieldPtr(d, field);
  if (p == nullptr || !IsText(Fd(d, field).type)) return {};
  const uint32_t n = std::min<uint32_t>(Le16(p), TextRoom(Fd(d, field)));
  return std::string(reinterpret_cast<const char*>(p + 2), n);
}

void DstSetText(DstDict* d, uint32_t field, const std::string& text) {
  uint8_t* p = DstFieldPtr(d, field);
  if (p == nullptr || !IsText(Fd(d, field).type)) return;
  const uint32_t n = std::min<uint32_t>(uint32_t(text.size()), TextRoom(Fd(d, field)));
  // Only count and text are written. Old bytes may remain behind a shorter text, so text fields
  // have to be compared by their counted part, as DstFieldEqual does.
  PutLe16(p, n);
  std::memcpy(p + 2, text.data(), n);
}

int DstSubrecPresent(const DstDict* d, uint32_t sub) { return Present(d, sub, 0); }
void DstSubrecSetFlag(DstDict* d, uint32_t sub, int on) {
  if (sub >= 1 && sub < d->flag.size()) d->flag[sub] = on ? 1 : 0;
}

void DstRecClear(DstDict* d, uint32_t file) {
  EachSubrec(d, file, [&](uint32_t si, uint32_t) {
    // With the flag gone, a subrecord selected by flag is absent until DstSubrecSetFlag or an
    // unpack sets it again.
    d->flag[si] = 0;
    const StructSubrecRec& sr = d->st.subrecs[si];
    for (uint32_t j = 1; j <= sr.fieldCount; ++j) {
      const uint32_t fi = StructIndex(sr.fieldFirst, j);
      std::memset(DstFieldPtr(d, fi), 0, StructFieldBytes(Fd(d, fi).type, Fd(d, fi).length));
    }
  });
}

void DstRecSpan(const DstDict* d, uint32_t file, uint32_t* start, uint32_t* span) {
  uint32_t lo = UINT32_MAX, hi = 0;
  EachSubrec(d, file, [&](uint32_t si, uint32_t) {
    const StructSubrecRec& sr = d->st.subrecs[si];
    for (uint32_t j = 1; j <= sr.fieldCount; ++j) {
      const uint32_t fi = StructIndex(sr.fieldFirst, j);
      // The span reaches from the lowest field start to the highest field end. A 4-byte field at
      // 100 and an 8-byte field at 110 give start 100 and span 18, the gap between them included.
      lo = std::min(lo, d->offset[fi]);
      hi = std::max(hi, d->offset[fi] + StructFieldBytes(Fd(d, fi).type, Fd(d, fi).length));
    }
  });
  *start = lo == UINT32_MAX ? 0 : lo;
  *span = lo == UINT32_MAX ? 0 : hi - lo;
}

void DstRecCopy(DstDict* d, uint32_t to, const DstDict* from, uint32_t fromFile, int byField) {
  // The plain copy moves the bytes as they lie, so it gives meaningful fields only when both files
  // have the same layout. It stops at the shorter span and does not touch the presence flags.
  if (!byField) {
    uint32_t a, an, b, bn;
    DstRecSpan(d, to, &a, &an);
    DstRecSpan(from, fromFile, &b, &bn);
    std::memcpy(d->record.data() + a, from->record.data() + b, std::min(an, bn));
    return;
  }
  const StructFileRec* ft = FileRec(d, to);
  const StructFileRec* ff = FileRec(from, fromFile);
  if (!ft || !ff) return;
  // Subrecords and fields are paired by position, not by name. What one side has in excess is
  // skipped, and so is a pair of different types; the target keeps its values there.
  for (uint32_t n = 1; n <= std::min(ft->subCount, ff->subCount); ++n) {
    const uint32_t st = StructIndex(ft->subFirst, n), sf = StructIndex(ff->subFirst, n);
    d->flag[st] = from->flag[sf];
    const StructSubrecRec& a = d->st.subrecs[st];
    const StructSubrecRec& b = from->st.subrecs[sf];
    for (uint32_t j = 1; j <= std::min(a.fieldCount, b.fieldCount); ++j) {
      const uint32_t x = StructIndex(a.fieldFirst, j), y = StructIndex(b.fieldFirst, j);
      const StructFieldRec &fx = Fd(d, x), &fy = Fd(from, y);
      if (fx.type != fy.type) continue;
      if (IsText(fx.type)) {
        // Goes through the text functions so that a text longer than the target's room is cut and
        // its count adjusted. Copying the bytes would bring along a count that does not fit.
        DstSetText(d, x, DstGetText(from, y));
      } else {
        const uint32_t n2 = std::min(StructFieldBytes(fx.type, fx.length), StructFieldBytes(fy.type, fy.length));
        std::memcpy(DstFieldPtr(d, x), DstFieldPtr(from, y), n2);
      }
    }
  }
}

int DstFieldEqual(const DstDict* d, uint32_t f, const DstDict* e, uint32_t g) {
  const uint8_t* a = DstFieldPtr(d, f);
  const uint8_t* b = DstFieldPtr(e, g);
  if (a == nullptr || b == nullptr) return 0;
  const StructFieldRec &x = Fd(d, f), &y = Fd(e, g);
  if (x.type != y.type) return 0;
  if (IsText(x.type)) return DstGetText(d, f) == DstGetText(e, g);
  // Compared as numbers and not as bytes, since the two fields may have different lengths.
  if (x.type == kStructDecimal) {
    cDecimal p, q;
    p.Unpack(a, x.length, false);
    q.Unpack(b, y.length, false);
    return p.Equals(q) == 0;
  }
  // A comparison by value: 0.0 equals -0.0 although the bytes differ, and a NaN is not equal even
  // to itself.
  if (x.type == kStructDouble) {
    double p, q;
    std::memcpy(&p, a, 8);
    std::memcpy(&q, b, 8);
    return p == q;
  }
  return x.length == y.length && std::memcmp(a, b, x.length) == 0;
}

int DstRecEqual(const DstDict* d, uint32_t file, const DstDict* e, uint32_t eFile) {
  const StructFileRec* a = FileRec(d, file);
  const StructFileRec* b = FileRec(e, eFile);
  // Fields are compared in all subrecords, present or not, and the presence flags are left out.
  // Leftover values in an absent subrecord can thus make two records unequal.
  if (!a || !b || a->subCount != b->subCount) return 0;
  for (uint32_t n = 1; n <= a->subCount; ++n) {
    const StructSubrecRec& x = d->st.subrecs[StructIndex(a->subFirst, n)];
    const StructSubrecRec& y = e->st.subrecs[StructIndex(b->subFirst, n)];
    if (x.fieldCount != y.fieldCount) return 0;
    for (uint32_t j = 1; j <= x.fieldCount; ++j)
      if (!DstFieldEqual(d, StructIndex(x.fieldFirst, j), e, StructIndex(y.fieldFirst, j))) return 0;
  }
  return 1;
}

// Adds up the field bytes of the present subrecords. The 4-byte head DstRecPack puts before each
// subrecord is not included: two subrecords with 30 field bytes give 30 here and 38 packed.
uint32_t DstRecSize(const DstDict* d, uint32_t file) {
  uint32_t size = 0;
  EachSubrec(d, file, [&](uint32_t si, uint32_t) {
    if (!Present(d, si, 0)) return;
    const StructSubrecRec& sr = d->st.subrecs[si];
    for (uint32_t j = 1; j <= sr.fieldCount; ++j) {
      const uint32_t fi = StructIndex(sr.fieldFirst, j);
      const StructFieldRec& fd = Fd(d, fi);
      const uint8_t* p = DstFieldPtr(d, fi);
      // A text is stored with a count of one byte, a long text with one of two: 5 characters take
      // 6 and 7 bytes.
      if (fd.type == kStructText) size += std::min<uint32_t>(Le16(p), TextRoom(fd)) + 1;
      else if (fd.type == kStructLongText) size += std::min<uint32_t>(Le16(p), kDstLongTextMax) + 2;
      else if (fd.type == kStructDecimal) size += DecimalSize(p, fd.length);
      else size += fd.length;
    }
  });
  return size;
}

// ---- per-file values ----

int DstFileValues(DstDict* d, uint16_t group, int allFF) {
  int result = 0;
  if (!allFF && !HasTree(d->s, kFileValues)) return 0;   // no values: they stay
  for (size_t fi = 1; fi < d->st.files.size(); ++fi) {
    uint8_t* v = d->st.files[fi].raw + 24;
    if (allFF) {
      std::memset(v, 0xFF, 3);
      continue;
    }
    struct {
      uint8_t key[6];
      uint8_t values[10];
    } rec{};
    // The key is group and file number. Its last two bytes stay 0 from the initialisation.
    StructPut16(rec.key, group);
    StructPut16(rec.key + 2, d->st.files[fi].number);
    uint8_t* e = ReqData(d->s);
    if (!DstSysRecPack(kLayoutFileValues, &rec, e, 0)) return kDstErrArg;
    const int r = ReqKeyRead(d->s, kFileValues, kLockNone);
    decltype(rec) got{};
    // The answer replaces the request in the same buffer, and it counts only if it carries the key
    // asked for. For a file without an entry the three bytes stay as they were.
    if (r == kReqDone && e[0] == sizeof rec.key &&
        std::memcmp(e + kHead, rec.key, sizeof rec.key) == 0 &&
        DstSysRecUnpack(kLayoutFileValues, &got, e))
      std::memcpy(v, got.values, 3);
    else if (r < 0 && result == 0)
      result = r;
  }
  return result;
}

const uint8_t* DstFileValueBytes(const DstDict* d, uint32_t file) {
  const StructFileRec* f = FileRec(d, file);
  return f ? f->raw + 24 : nullptr;
}

// ---- keys ----

size_t DstKeyText(const uint8_t* text, size_t n, int level, uint8_t* out) {
  return RecKeyTextWith(text, n, level, nullptr, out);
}

namespace {

// Carries the arguments of EncodeRef through the untyped context pointer of RecKeyEntryFrom. It
// lives on the caller's stack and is used only during that call.
struct KeyCtx {
  const DstDict* d;
  int flags;
};

// One key field from the record block, encoded as the server encodes it
// (its character table included), so a key built here finds the stored one.
size_t EncodeRef(const DstDict* d, const StructKeyFieldRec& ref, int flags, uint8_t* out) {
  if (ref.field == 0 || ref.field >= d->st.fields.size()) return 0;
  const StructFieldRec& fd = Fd(d, ref.field);
  const uint8_t* slot = DstFieldPtr(d, ref.field);
  // Only these two flags concern the encoding. The kDstKey flags are for this file's functions and
  // are not passed on.
  const int enc = flags & (kRecKeyNoTerminator | kRecKeyWildcards);
  if (fd.type != kStructText) return RecKeyEncode(fd.type, fd.length, ref.maxLen, ref.flags, slot, enc, out);
  uint8_t text[kRecKeyFieldRoom];
  size_t n;
  // The slot is then read as a plain text ending at a NUL, with no count word in front. Otherwise
  // the first two bytes are the count and the text follows.
  if (flags & kDstKeyNulText) {
    n = strnlen(reinterpret_cast<const char*>(slot), std::min<size_t>(fd.length, sizeof text - 1));
    std::memcpy(text, slot, n);
  } else {
    n = std::min<size_t>(std::min<uint32_t>(Le16(slot), TextRoom(fd)), sizeof text - 1);
    std::memcpy(text, slot + 2, n);
  }
  // The record block keeps texts counted, while the encoder gets them terminated. The NUL is part
  // of the length passed on: "ABC" goes in with length 4.
  text[n] = 0;
  return RecKeyEncode(fd.type, uint8_t(n + 1), ref.maxLen, ref.flags, text, enc, out);
}

size_t FieldOfCtx(const void* ctx, const StructKeyFieldRec& ref, uint8_t* out) {
  const KeyCtx* c = static_cast<const KeyCtx*>(ctx);
  return EncodeRef(c->d, ref, c->flags, out);
}

}  // namespace

size_t DstKeyField(const DstDict* d, uint32_t kf, int flags, uint8_t* out) {
  if (kf == 0 || kf >= d->st.keyFields.size()) return 0;
  return EncodeRef(d, d->st.keyFields[kf], flags, out);
}

size_t DstKeyBuild(DstDict* d, uint32_t keyOrLink, int flags, const uint8_t* recordId) {
  // The key is composed right in the session's request buffer. It destroys an answer still lying
  // there, and the next request must follow before anything else uses the buffer.
  uint8_t* out = ReqData(d->s);
  const KeyCtx ctx{d, flags};
  const int ends = flags & (kDstKeyLowest | kDstKeyHighest);
  if (flags & kDstKeyLink) {
    if (keyOrLink == 0 || keyOrLink >= d->st.links.size()) return 0;
    const StructLinkRec& l = d->st.links[keyOrLink];
    const size_t n = RecKeyEntryFrom(&d->st, l.fieldFirst, l.fieldCount, false, ends, nullptr,
                                     FieldOfCtx, &ctx, out);
    // Fields marked 0x80 are sent but left out of the key's length.
    uint32_t left = 0;
    for (uint32_t j = 1; j <= l.fieldCount && !ends; ++j) {
      const StructKeyFieldRec& r = d->st.keyFields[StructIndex(l.fieldFirst, j)];
      uint8_t tmp[kRecKeyFieldRoom];
      // The fields are encoded a second time just to learn their lengths. If a link's fields take
      // 6 and 4 bytes and the second is marked, the key length drops from 10 to 6 while all 10
      // bytes remain in the entry.
      if (r.flags & kStructKfNoLinkLength) left += uint32_t(EncodeRef(d, r, flags, tmp));
    }
    out[0] = uint8_t(out[0] > left ? out[0] - left : 0);
    return n;
  }
  if (keyOrLink == 0 || keyOrLink >= d->st.keys.size()) return 0;
  const StructKeyRec& k = d->st.keys[keyOrLink];
  return RecKeyEntryFrom(&d->st, k.fieldFirst, k.fieldCount, (k.flags & kStructKeyUnique) != 0, ends,
                         recordId, FieldOfCtx, &ctx, out);
}

size_t DstKeyBuildPart(DstDict* d, uint32_t key, uint32_t n) {
  if (key == 0 || key >= d->st.keys.size()) return 0;
  // Builds a key from the first n fields only, without a record id, so the result can serve as the
  // beginning of longer keys. An n above the field count means all fields.
  const StructKeyRec& k = d->st.keys[key];
  const KeyCtx ctx{d, 0};
  return RecKeyEntryFrom(&d->st, k.fieldFirst, std::min<uint32_t>(n, k.fieldCount), false, 0, nullptr,
                         FieldOfCtx, &ctx, ReqData(d->s));
}

int DstKeyDecode(DstDict* d, uint32_t key, const uint8_t* entry) {
  if (key == 0 || key >= d->st.keys.size()) return kDstErrArg;
  const StructKeyRec& k = d->st.keys[key];
  const uint32_t klen = entry[0], body = Le16(entry + 1);
  const bool unique = (k.flags & kStructKeyUnique) != 0;
  // A key that is not unique ends with the record id, which belongs to no field. Of a 14-byte key
  // the first 10 bytes are decoded; for a unique key it is all 14.
  const uint32_t end = std::min(klen, body) - (unique || std::min(klen, body) < kRecIdSize ? 0 : kRecIdSize);
  const uint8_t* p = entry + kHead;
  uint32_t pos = 0;
  // A key may stop before its last field. The fields it does not reach keep their values in the
  // record block.
  for (uint32_t j = 1; j <= k.fieldCount && pos < end; ++j) {
    const StructKeyFieldRec& ref = d->st.keyFields[StructIndex(k.fieldFirst, j)];
    const StructFieldRec& fd = Fd(d, ref.field);
    uint8_t* slot = DstFieldPtr(d, ref.field);
    const bool desc = (ref.flags & kStructKfDescending) != 0;
    uint8_t v[kRecKeyFieldRoom];
    const uint32_t avail = std::min<uint32_t>(end - pos, sizeof v);
    // Descending fields are stored with each bit inverted, so that larger values sort first.
    // Inverting them again gives the ascending form all cases below expect.
    for (uint32_t i = 0; i < avail; ++i) v[i] = desc ? uint8_t(~p[pos + i]) : p[pos + i];
    uint32_t w = StructKeyFieldWidth(fd.type, 0);
    switch (fd.type) {
      case kStructText: {
        const uint8_t* z = static_cast<const uint8_t*>(std::memchr(v, 0, avail));
        if (z == nullptr) return kDstErrRecord;
        // The position moves past the whole text and its NUL even when the field has room for
        // less. Otherwise the next field would start in the middle of this one.
        w = uint32_t(z - v) + 1;
        const uint32_t n = std::min(w - 1, TextRoom(fd));
        PutLe16(slot, n);
        std::memcpy(slot + 2, v, n);
        break;
      }
      case kStructDecimal: {
        cDecimal x;
        // Read in the key's form and packed again in the record's form. The number of bytes used
        // tells where the next key field starts.
        const int used = x.Unpack(v, avail, true);
        if (used <= 0) return kDstErrRecord;
        w = uint32_t(used);
        uint8_t rec[kDecPackMax];
        const int n = x.Pack(rec, false);
        if (n > fd.length) return kDstErrRecord;
        std::memcpy(slot, rec, size_t(n));
        break;
      }
      case kStructLongText:
        // A long text takes no bytes from the key, and its slot is left alone.
        w = 0;
        break;
      default:
        if (w > avail) return kDstErrRecord;
        // Keys hold numbers with the high byte first and, for signed types, the sign bit flipped,
        // so that bytes sort as the numbers do. The int32 value -1 stands in the key as 7F FF FF
        // FF; flipping the top bit gives FF FF FF FF again.
        if (fd.type == kStructWord) PutLe(slot, GetBe(v, 2), 2);
        else if (fd.type == kStructInt32) PutLe(slot, GetBe(v, 4) ^ 0x80000000u, 4);
        else if (fd.type == kStructInt64) PutLe(slot, GetBe(v, 8) ^ 0x8000000000000000ull, 8);
        else if (fd.type == kStructDouble) {
          // In key form a set top bit marks a positive number, of which only that bit was flipped:
          // 1.0 is BF F0 followed by zeros. A clear top bit marks a negative number with all bits
          // inverted, so -1.0 is 40 0F followed by FF bytes.
          const uint64_t x = GetBe(v, 8);
          PutLe(slot, (x & 0x8000000000000000ull) ? x ^ 0x8000000000000000ull : ~x, 8);
        } else {
          std::memcpy(slot, v, w);
        }
        break;
    }
    pos += w;
  }
  return 0;
}

// ---- records ----

int DstRecPack(DstDict* d, uint32_t file) {
  // Writes the present subrecords in file order into the assembly area. A failure leaves asmLen at
  // its old value although the bytes may already be overwritten, so the assembly may be used only
  // after a result that is not negative.
  const StructFileRec* f = FileRec(d, file);
  if (f == nullptr) return kDstErrArg;
  uint8_t* out = d->assembly.data();
  const uint32_t room = uint32_t(d->assembly.size());
  uint32_t n = 0;
  bool any = false;
  auto put = [&](const void* p, uint32_t len) {
    if (n + len > room) return false;
    std::memcpy(out + n, p, len);
    n += len;
    return true;
  };
  for (uint32_t sn = 1; sn <= f->subCount; ++sn) {
    const uint32_t si = StructIndex(f->subFirst, sn);
    if (!Present(d, si, 0)) continue;
    any = true;
    const StructSubrecRec& sr = d->st.subrecs[si];
    uint8_t head[4];
    // Each subrecord starts with its number in the file and its field count, two bytes each.
    // Subrecord 2 with the single text "AB" packs into 02 00 01 00 02 41 42.
    PutLe16(head, sn);
    PutLe16(head + 2, sr.fieldCount);
    if (!put(head, 4)) return kDstErrRecord;
    for (uint32_t j = 1; j <= sr.fieldCount; ++j) {
      const uint32_t fi = StructIndex(sr.fieldFirst, j);
      const StructFieldRec& fd = Fd(d, fi);
      const uint8_t* p = DstFieldPtr(d, fi);
      bool ok;
      if (fd.type == kStructText) {
        const uint32_t len = Le16(p);
        // An excessive count is refused here, whereas DstGetText and DstRecSize cut it. A damaged
        // record block is thus not sent.
        if (len > TextRoom(fd)) return kDstErrRecord;
        const uint8_t b = uint8_t(len);
        ok = put(&b, 1) && put(p + 2, len);
      } else if (fd.type == kStructLongText) {
        const uint32_t len = Le16(p);
        if (len > kDstLongTextMax) return kDstErrRecord;
        ok = put(p, 2 + len);
      } else if (fd.type == kStructDecimal) {
        if (1u + p[0] > fd.length) return kDstErrRecord;
        ok = put(p, 1u + p[0]);
      } else {
        ok = put(p, fd.length);
      }
      if (!ok) return kDstErrRecord;
    }
  }
  if (!any) return kDstErrNoSubrec;
  d->asmLen = n;
  return int(n);
}

const uint8_t* DstAssembly(const DstDict* d) { return d->assembly.data(); }
uint32_t DstAssemblyLength(const DstDict* d) { return d->asmLen; }

int DstRecUnpack(DstDict* d, uint32_t file, const uint8_t* data, uint32_t len) {
  const StructFileRec* f = FileRec(d, file);
  if (f == nullptr) return kDstErrArg;
  // Everything is cleared first, so subrecords and fields missing from the data read as zero and
  // no value of the previous record shows through. After an error the block holds the part
  // unpacked so far.
  DstRecClear(d, file);
  uint32_t pos = 0;
  while (pos < len) {
    if (len - pos < 4) return kDstErrRecord;
    const uint32_t sn = Le16(data + pos), count = Le16(data + pos + 2);
    pos += 4;
    const uint32_t si = DstSubrec(d, file, sn);
    // Fewer fields than the dictionary lists are accepted, and the rest stay zero. More are
    // refused, as there would be no slot to put them in.
    if (si == 0 || count > d->st.subrecs[si].fieldCount) return kDstErrRecord;
    d->flag[si] = 1;
    const StructSubrecRec& sr = d->st.subrecs[si];
    for (uint32_t j = 1; j <= count; ++j) {
      const uint32_t fi = StructIndex(sr.fieldFirst, j);
      const StructFieldRec& fd = Fd(d, fi);
      uint8_t* slot = DstFieldPtr(d, fi);
      const uint8_t* v = data + pos;
      const uint32_t left = len - pos;
      uint32_t take;
      if (fd.type == kStructText) {
        // The count is checked twice: against the field, so that the slot is not overrun, and
        // against the bytes left, so that nothing is read beyond the data.
        if (left < 1 || v[0] > TextRoom(fd)) return kDstErrRecord;
        take = 1u + v[0];
        if (take > left) return kDstErrRecord;
        PutLe16(slot, v[0]);
        std::memcpy(slot + 2, v + 1, v[0]);
      } else if (fd.type == kStructLongText) {
        if (left < 2 || Le16(v) > kDstLongTextMax) return kDstErrRecord;
        take = 2u + Le16(v);
        if (take > left) return kDstErrRecord;
        std::memcpy(slot, v, take);
      } else if (fd.type == kStructDecimal) {
        if (left < 1) return kDstErrRecord;
        take = 1u + v[0];
        if (take > fd.length || take > left) return kDstErrRecord;
        std::memcpy(slot, v, take);
      } else {
        take = fd.length;
        if (take > left) return kDstErrRecord;
        std::memcpy(slot, v, take);
      }
      pos += take;
    }
  }
  return 0;
}

int DstRecPartAppend(DstDict* d, uint32_t file, const uint8_t* entry, uint32_t part) {
  const StructFileRec* f = FileRec(d, file);
  if (f == nullptr || entry[0] != kRecPartKeyLen) return kDstErrRecord;
  const uint32_t body = Le16(entry + 1);
  if (body < (part == 0 ? kMinBodyFirst : kMinBodyLater) || body > kSrvMsgBufSize - kSrvHeaderSize - kHead)
    return kDstErrRecord;
  // Part 0 starts a new record and drops what the assembly held, so the parts have to be passed in
  // order from 0. A later part with a different id belongs to another record and is refused.
  if (part == 0) {
    std::memcpy(d->asmId, entry + kHead, 4);
    d->asmLen = 0;
  } else if (std::memcmp(d->asmId, entry + kHead, 4) != 0) {
    return kDstErrRecord;
  }
  if (entry[kHead + 4] != part) return kDstErrRecord;
  const uint32_t n = body - kRecPartKeyLen - 1;
  if (d->asmLen + n > d->assembly.size()) return kDstErrRecord;
  const uint8_t* src = entry + kRecPartHead;
  uint8_t* out = d->assembly.data() + d->asmLen;
  // The mixing depends on a byte's position in its entry and not in the record, so it begins anew
  // with each part. SendParts uses the same positions, and the two must stay in step.
  for (uint32_t i = 0; i < n; ++i)
    out[i] = (f->options & kStructFileScrambled) ? SysScrUnmixByte(src[i], 0, uint16_t(kRecPartHead + i)) : src[i];
  d->asmLen += n;
  // The byte behind the part key: nonzero when another part follows, 0 for the last. Errors are
  // negative, so callers can tell the three cases apart by sign.
  return entry[kHead + 5];
}

uint16_t DstLockType(uint32_t mode) {
  static constexpr uint16_t kMap[8] = {4, 1, 2, 3, 0, 7, 6, 0};
  // Bits 3 to 5 of the mode choose the lock type: mode 0 gives 4 (kLockNone), 0x08 gives 1 and
  // 0x18 gives 3. The other bits have no effect here.
  return kMap[(mode >> 3) & 7];
}

uint32_t DstRecId(const DstDict* d) { return d->recId; }
void DstSetRecId(DstDict* d, uint32_t id) { d->recId = id; }

namespace {

// Runs op until the server no longer aborts it, or once inside a transaction.
// (The abort clears the depth, so it is read before each send.)
template <class Op>
int Repeat(DstDict* d, Op op) {
  for (;;) {
    const bool inTransaction = d->s->transDepth != 0;
    // op has to build its whole request each time, because the previous answer has overwritten the
    // buffer. Inside a transaction the abort goes to the caller, as repeating this one request
    // would not bring back the transaction's earlier work.
    const int r = op();
    if (r != kAbortedByServer || inTransaction) return r;
  }
}

// The id of a record as its key carries it (4 bytes as stored).
void IdBytes(uint32_t id, uint8_t out[4]) { RecIdBytes(int32_t(id), out); }

// Reads the parts after part 0 (at ReqData) of the record into the
// assembly and unpacks it: 0 or kDstErrRecord.
int ReadRest(DstDict* d, uint32_t file) {
  const StructFileRec& f = d->st.files[file];
  uint8_t* e = ReqData(d->s);
  // Expects part 0 in the request buffer already. It sets asmId, from which the keys of the
  // following parts are made.
  int more = DstRecPartAppend(d, file, e, 0);
  for (uint32_t part = 1; more > 0; ++part) {
    // The part number is a single byte in the key, so a chain that still continues after part 255
    // cannot be valid.
    if (part > 255) return kDstErrRecord;
    uint8_t key[kRecPartKeyLen];
    RecPartKey(d->asmId, uint8_t(part), key);
    e[0] = kRecPartKeyLen;
    PutLe16(e + 1, kRecPartKeyLen);
    e[3] = e[4] = 0;
    std::memcpy(e + kHead, key, kRecPartKeyLen);
    // The answer lands at e again, which is why the key is written anew for each part and each
    // part is appended before the next request.
    if (ReqKeyRead(d->s, f.recordTree, kLockNone) != kReqDone) return kDstErrRecord;
    more = DstRecPartAppend(d, file, e, part);
  }
  if (more < 0) return kDstErrRecord;
  d->recId = uint32_t(RecIdValue(d->asmId));
  return DstRecUnpack(d, file, d->assembly.data(), d->asmLen);
}

// Sends the packed record in parts by send(id, partEntry): the result of
// the last part sent; *id the record id.
template <class Send>
int SendParts(DstDict* d, uint32_t file, uint32_t* id, Send send) {
  const StructFileRec& f = d->st.files[file];
  // The record is packed once and then cut into parts, so all parts come from the same state of
  // the record block.
  const int len = DstRecPack(d, file);
  if (len < 0) return len;
  uint32_t at = 0;
  for (uint32_t part = 0;; ++part) {
    const uint32_t n = std::min<uint32_t>(uint32_t(len) - at, kRecPartDataMax);
    // A record of exactly kRecPartDataMax bytes goes out as one part; one byte more makes it two,
    // the first marked as having a successor.
    const bool more = at + n < uint32_t(len);
    uint8_t* e = ReqData(d->s);
    e[0] = kRecPartKeyLen;
    PutLe16(e + 1, kRecPartKeyLen + 1 + n);
    e[3] = e[4] = 0;
    uint8_t idb[4];
    // The id is put into the key anew for each part because send may change it: an insert starts
    // with 0 and continues with the id that came back.
    IdBytes(*id, idb);
    RecPartKey(idb, uint8_t(part), e + kHead);
    e[kHead + 5] = more ? 1 : 0;
    const uint8_t* src = d->assembly.data() + at;
    for (uint32_t i = 0; i < n; ++i)
      e[kRecPartHead + i] = (f.options & kStructFileScrambled) ? SysScrMixByte(src[i], 0, uint16_t(kRecPartHead + i)) : src[i];
    const int r = send(id, part);
    // The first part that is refused ends the sending. Parts sent before it are not taken back
    // here.
    if (r != kReqDone || !more) return r;
    at += n;
  }
}

const StructKeyRec* KeyOf(const DstDict* d, uint32_t file, uint32_t keyNo) {
  const uint32_t k = DstKey(d, file, keyNo);
  return k ? &d->st.keys[k] : nullptr;
}

}  // namespace

int DstRecRead(DstDict* d, uint32_t file, uint32_t keyNo, int mode, uint32_t lockMode, int16_t step,
               uint32_t flags, int32_t value2, uint32_t position, uint32_t total) {
  if (file == 0 || file >= d->st.files.size()) return kDstErrArg;
  const StructFileRec& f = d->st.files[file];
  const StructKeyRec* key = nullptr;
  // Key number 0 means access by record id. A number the file does not have is an error and does
  // not fall back to the id.
  if (keyNo != 0 && (key = KeyOf(d, file, keyNo)) == nullptr) return kDstErrArg;
  const uint32_t ki = key ? DstKey(d, file, keyNo) : 0;
  const uint16_t lock = DstLockType(lockMode);
  // Reads by key, by id or by relative position, then leaves the record in the record block and
  // its id in recId. The starting point is the current state of the dictionary: the key fields in
  // the record block and recId.
  return Repeat(d, [&] {
    uint8_t* e = ReqData(d->s);
    uint32_t a = (flags & kDstReadKeyOnly) ? 0 : kRdRecord, b = 0;
    int16_t count = 0;
    uint8_t id[4];
    IdBytes(d->recId, id);
    if (flags & kDstReadSet) a |= kRdSet;
    if (flags & kDstReadList) a |= kRdListC;
    if (key == nullptr) {
      // Without a key there are no key values to return, so the record is requested even when the
      // caller asked for the key only.
      a |= kRdRecord;
      // The data tree by record id: part 0 of the current record.
      e[0] = kRecPartKeyLen;
      PutLe16(e + 1, kRecPartKeyLen);
      e[3] = e[4] = 0;
      RecPartKey(id, 0, e + kHead);
    } else if (mode == kDstReadRatio) {
      // The entry holds two 32-bit numbers, position and total, in place of a key, and the flag
      // tells the server to take it that way.
      b |= kRdByRatio;
      e[0] = 8;
      PutLe16(e + 1, 8);
      e[3] = e[4] = 0;
      StructPut32(e + kHead, position);
      StructPut32(e + kHead + 4, total);
    } else {
      // First and last build an artificial lowest or highest key. The other modes build the key
      // from the record block and add the id, which tells records with equal keys apart.
      DstKeyBuild(d, ki, mode == kDstReadFirst ? kDstKeyLowest : mode == kDstReadLast ? kDstKeyHighest : 0, id);
      if (mode == kDstReadFirst) a |= kRdLowest;
      if (mode == kDstReadLast) a |= kRdHighest;
      // The direction lies in the sign of the count: a step of 1 is sent as -1 for "previous" and
      // as 1 for "next".
      if (mode == kDstReadPrev) count = int16_t(-step);
      if (mode == kDstReadNext) count = step;
    }
    if (key == nullptr && mode != kDstReadKey) {
      if (mode == kDstReadFirst) a |= kRdLowest;
      if (mode == kDstReadLast) a |= kRdHighest;
      if (mode == kDstReadPrev) count = int16_t(-step);
      if (mode == kDstReadNext) count = step;
    }
    const int r = ReqRecRead(d->s, f.recordTree, key ? key->tree : 0, value2, count, a | b << 8, lock,
                             nullptr, 0, nullptr, nullptr);
    const SrvReqHeader* h = SrvHdr(d->s->con.buf);
    // An answer without data leaves nothing to unpack. The record block and recId keep their
    // values and the caller gets the bare result.
    if (r < 0 || h->length <= kSrvHeaderSize) return r;
    // Only the fields of the key are refreshed in the record block. The other fields and recId
    // still belong to whatever was there before.
    if (!(a & kRdRecord)) return (key && DstKeyDecode(d, ki, e) != 0) ? kDstErrRecord : r;
    // These four results can come with a record in the buffer, so it is unpacked and the result is
    // still passed on: a record found next to the missing key, for example, arrives together with
    // kReqNotFound.
    if (r != kReqDone && r != kReqNotFound && r != kReqGroup200 && r != kReqLocked) return r;
    if (e[0] != kRecPartKeyLen) return r;
    const int rest = ReadRest(d, file);
    return rest != 0 ? rest : r;
  });
}

int DstRecReadLink(DstDict* d, uint32_t file, uint32_t linkNo, uint32_t lockMode) {
  const uint32_t li = DstLink(d, file, linkNo);
  if (li == 0) return kDstErrArg;
  const StructLinkRec& l = d->st.links[li];
  const uint32_t target = l.target;
  const StructKeyRec* key = KeyOf(d, target, l.targetKey);
  if (key == nullptr) return kDstErrArg;
  return Repeat(d, [&] {
    DstKeyBuild(d, li, kDstKeyLink, nullptr);
    uint8_t* e = ReqData(d->s);
    // The link's key is the prefix the target's key must begin with.
    uint8_t prefix[kRecKeyEntryRoom];
    // DstKeyBuild has already taken the marked fields off this length, so the prefix to be matched
    // is shorter than the key sent for positioning.
    const uint8_t plen = e[0];
    // Copied out of the request buffer because the request is composed there and its answer
    // arrives there too.
    std::memcpy(prefix, e + kHead, plen);
    const int r = ReqRecRead(d->s, d->st.files[target].recordTree, key->tree, 0, 0,
                             kRdRecord | kRdRecordIfPrefix | kRdPrefix, DstLockType(lockMode), prefix,
                             plen, nullptr, nullptr);
    if (r != kReqDone && r != kReqNotFound && r != kReqGroup200) return r;
    // No record came back, so no key of the target begins with the prefix.
    if (SrvHdr(d->s->con.buf)->length <= kSrvHeaderSize || e[0] != kRecPartKeyLen) return kReqNothing;
    const int rest = ReadRest(d, target);
    // The link's key is usually only the beginning of a target key, so "not found" for the exact
    // key is normal. A record that passed the prefix test counts as success.
    return rest != 0 ? rest : kReqDone;
  });
}

int DstLinkCount(DstDict* d, uint32_t file, uint32_t linkNo, int32_t* count) {
  const uint32_t li = DstLink(d, file, linkNo);
  if (li == 0) return kDstErrArg;
  const StructLinkRec& l = d->st.links[li];
  const StructKeyRec* key = KeyOf(d, l.target, l.targetKey);
  if (key == nullptr) return kDstErrArg;
  return Repeat(d, [&] {
    DstKeyBuild(d, li, kDstKeyLink, nullptr);
    uint8_t* e = ReqData(d->s);
    // From the link key to the same key followed by the highest bytes.
    uint8_t target[255];
    const uint32_t klen = e[0];
    const uint32_t tlen = std::min<uint32_t>(kRecKeyFieldsCut - kHead, 250);
    std::memcpy(target, e + kHead, klen);
    // The upper end repeats the link key and fills up with FF, so all keys with that beginning
    // fall into the range. With klen 8 and tlen 250 this sets 242 bytes; a key longer than tlen
    // gets none.
    std::memset(target + klen, 0xFF, tlen - std::min(klen, tlen));
    e[0] = uint8_t(klen);
    // Cuts the entry down to the shortened key, so the fields marked as not counting do not narrow
    // the lower end.
    PutLe16(e + 1, klen);
    *count = 0;
    return ReqRecCount(d->s, key->tree, 0, count, 0x20, target, uint8_t(std::max(klen, tlen)), 0x7FFFFFFF);
  });
}

int DstRecInsert(DstDict* d, uint32_t file, uint32_t flags, uint32_t lockMode) {
  if (file == 0 || file >= d->st.files.size()) return kDstErrArg;
  const uint16_t number = d->st.files[file].number;
  return Repeat(d, [&] {
    // Set back to 0 on each attempt, so that a repeat after an abort asks for a new record and
    // does not go on with the id of the failed one.
    uint32_t id = 0;
    const int r = SendParts(d, file, &id, [&](uint32_t* rid, uint32_t) {
      return ReqRecInsert(d->s, number, rid, (flags & kDstDirect) ? 1 : 0, DstLockType(lockMode));
    });
    // The current record changes only after the last part was accepted. A failed insert leaves
    // recId pointing at the former record.
    if (r == kReqDone) d->recId = id;
    return r;
  });
}

int DstRecUpdate(DstDict* d, uint32_t file, uint32_t flags, uint32_t lockMode) {
  if (file == 0 || file >= d->st.files.size()) return kDstErrArg;
  const uint16_t number = d->st.files[file].number;
  return Repeat(d, [&] {
    // The record to replace is the current one, so a read or DstSetRecId has to come first. Its
    // whole content is packed from the record block, not just the changed fields.
    uint32_t id = d->recId;
    return SendParts(d, file, &id, [&](uint32_t* rid, uint32_t) {
      return ReqRecUpdate(d->s, number, *rid, (flags & kDstDirect) ? 1 : 0, DstLockType(lockMode));
    });
  });
}

int DstRecDelete(DstDict* d, uint32_t file, uint32_t flags) {
  if (file == 0 || file >= d->st.files.size()) return kDstErrArg;
  const StructFileRec& f = d->st.files[file];
  return Repeat(d, [&] {
    // Lock it first: by its first key, or by its id when it has none.
    const StructKeyRec* key = KeyOf(d, file, 1);
    uint8_t id[4];
    IdBytes(d->recId, id);
    uint8_t* e = ReqData(d->s);
    // The key is built from the record block, so its fields must still hold the stored values.
    // Changed key fields would lead the read to another place in the index.
    if (key && key->fieldCount) {
      DstKeyBuild(d, DstKey(d, file, 1), 0, id);
    } else {
      e[0] = kRecPartKeyLen;
      PutLe16(e + 1, kRecPartKeyLen);
      e[3] = e[4] = 0;
      RecPartKey(id, 0, e + kHead);
    }
    int r = ReqRecRead(d->s, f.recordTree, key && key->fieldCount ? key->tree : 0, 0, 0, kRdRecord, 1,
                       nullptr, 0, nullptr, nullptr);
    if (r != kReqDone) return r;
    // The read may have arrived at a different record. Its id is compared, and nothing is deleted
    // unless it is the current record.
    if (e[0] != kRecPartKeyLen || std::memcmp(e + kHead, id, 4) != 0) return kReqNothing;
    // The read's answer has replaced the key in the buffer, so part 0 is written again: key, the
    // byte for "no more parts", and no data.
    e[0] = kRecPartKeyLen;
    PutLe16(e + 1, kRecPartKeyLen + 1);
    e[3] = e[4] = 0;
    RecPartKey(id, 0, e + kHead);
    e[kHead + 5] = 0;
    r = ReqRecDelete(d->s, f.number, d->recId, (flags & kDstDirect) ? 1 : 0);
    return r;
  });
}

int DstFileClear(DstDict* d, uint32_t file) {
  if (file == 0 || file >= d->st.files.size()) return kDstErrArg;
  const StructFileRec& f = d->st.files[file];
  // The record tree and the trees of all keys are cleared in one transaction, so that no key is
  // left pointing at a removed record. There is no Repeat here: an abort ends the transaction, and
  // its result goes to the caller.
  int r = ReqTransBegin(d->s);
  if (r != kReqDone) return r;
  r = ReqFileClear(d->s, f.recordTree);
  for (uint32_t k = 1; k <= f.keyCount && r == kReqDone; ++k)
    r = ReqFileClear(d->s, d->st.keys[StructIndex(f.keyFirst, k)].tree);
  if (r != kReqDone) {
    // An abort by the server may have closed the transaction already, and a rollback would then
    // have nothing to act on.
    if (d->s->transDepth > 0) ReqTransRollback(d->s, 0);
    return r;
  }
  return ReqTransCommit(d->s);
}

int DstFileRecCount(DstDict* d, uint32_t file, int32_t* count) {
  if (file == 0 || file >= d->st.files.size()) return kDstErrArg;
  *count = 0;
  return Repeat(d, [&] { return ReqFileCounter(d->s, d->st.files[file].recordTree, 0, count); });
}

int DstFilterCreate(DstDict* d, uint32_t file, uint32_t keyNo, uint32_t listId) {
  const StructKeyRec* key = KeyOf(d, file, keyNo);
  if (key == nullptr) return kDstErrArg;
  uint8_t widths[32] = {};
  // The width table has 32 places, so fields beyond the 32nd are left out. Key fields count from
  // 1, the table from 0.
  const uint32_t n = std::min<uint32_t>(key->fieldCount, 32);
  for (uint32_t j = 1; j <= n; ++j) widths[j - 1] = uint8_t(StructKeyWidth(&d->st, key, j));
  return Repeat(d, [&] { return ReqFilterCreate(d->s, key->tree, listId, uint16_t(n), widths); });
}

int DstFilterAdd(DstDict* d, uint32_t file, uint32_t keyNo, uint32_t n, uint8_t op, uint8_t comb,
                 uint32_t listId) {
  const StructKeyRec* key = KeyOf(d, file, keyNo);
  if (key == nullptr || n == 0 || n > key->fieldCount) return kDstErrArg;
  uint8_t value[kRecKeyFieldRoom];
  // The comparison value comes from the record block, so the caller sets the field before the
  // call. It is encoded once into a buffer of its own, and a repeated request sends the same
  // value.
  const size_t len = EncodeRef(d, d->st.keyFields[StructIndex(key->fieldFirst, n)], kRecKeyWildcards, value);
  return Repeat(d, [&] { return ReqFilterAdd(d->s, uint8_t(n), op, comb, listId, value, uint8_t(len)); });
}
