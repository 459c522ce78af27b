// diagcounter.cpp - the counter check of a diagnosis run: the numbers the
// numbered system objects carry, against the running numbers that hand
// them out. Duplicates and missing references are listed in system file
// 39 (layout 39); each counter gets a result entry and is set to the
// lowest number in use.
// The record layouts come from the layer above through gEngSysRec; where
// a number lies in a record is this file's own table (kSources).
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/areafmt.h"
#include "engine/btree.h"
#include "engine/diagnosis.h"
#include "engine/engarea.h"
#include "engine/enghooks.h"
#include "engine/filetab.h"
#include "engine/freespace.h"
#include "engine/segcache.h"
#include "engine/segtrans.h"
#include "engine/treenode.h"
#include "foundation/thread.h"
#include "srvcore/instance.h"
#include "srvcore/reqheader.h"
#include "srvcore/session.h"

namespace {

constexpr uint32_t kEntryRoom = 2024;   // a stored entry at its largest
constexpr uint16_t kReportFile = 39;
constexpr int kReportLayout = 39;
constexpr uint16_t kSelectionResults = 16;

// The eight counters: the entry's tree number (the report names it) and
// the file whose running number hands the numbers out.
enum Counter { kTexts, kSelections, kUsers, kListFormats, kListElements, kGuiObjects, kBinDir, kBinElems };
struct CounterDef {
  uint16_t entryTree, counterFile;
};
constexpr CounterDef kCounters[8] = {{24, 24}, {15, 16}, {26, 26}, {14, 14},
                                     {65001, 65001}, {65010, 65010}, {65012, 65012}, {65013, 65013}};

// Where a file's records carry their number.
enum How {
  kKeyPlain,      // the key's last four bytes: the running number as taken (LE)
  kKeyReversed,   // the key's last four bytes: its negation, bytes reversed
  kLayout,        // a u32 at offset `at` of the record unpacked by `layout`
};
enum When { kAlways, kCodeHashDollar, kCodePlusToZero, kBinaryDirectory };
struct Source {
  uint16_t file;
  Counter counter;
  How how;
  int layout;
  uint32_t at;    // kLayout: offset of the number in the unpacked record
  When when;
};
// Layout 10/12 (texts): six 24-byte texts, then 42 raw bytes whose first
// four are the number. Layout 13 (users): a 24-byte name, then 164 raw
// bytes whose first four are the number. Layout 24 (selections): the
// number opens the 122 raw bytes at 76; the second counted array (at 714,
// 16-byte elements) lists the result entries of file 16 it refers to.
constexpr Source kSources[] = {
    {14, kListFormats, kKeyPlain, 0, 0, kAlways},
    {15, kSelections, kLayout, 24, 76, kAlways},
    {24, kTexts, kLayout, 10, 144, kAlways},
    {26, kUsers, kLayout, 13, 24, kAlways},
    {35, kTexts, kLayout, 12, 144, kAlways},
    {65001, kListElements, kKeyPlain, 0, 0, kAlways},
    {37, kTexts, kLayout, 10, 144, kCodeHashDollar},
    {65010, kGuiObjects, kKeyPlain, 0, 0, kCodePlusToZero},
    {65012, kBinDir, kKeyReversed, 0, 0, kBinaryDirectory},
    {65013, kBinElems, kKeyReversed, 0, 0, kBinaryDirectory},
};
constexpr uint32_t kSelRefsAt = 714;
constexpr uint32_t kSelRefSize = 16;
constexpr uint32_t kSelRefMax = 16;
constexpr uint32_t kRecordRoom = 1024;   // the largest record of the layouts used here
constexpr uint32_t kNameAt = 0;          // layouts 10, 12, 13: the first text names it

uint8_t* Payload(SrvSession* s) { return s->con.buf + kSrvHeaderSize; }

int32_t Le32(const uint8_t* p) { return int32_t(TreeGet32(p)); }

int32_t FromReversed(uint32_t v) {
  const uint32_t b = (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
  return int32_t(-int64_t(b));
}

// As the session sees it: a file it created in its open level counts.
bool HasTree(SrvSession* s, uint16_t file) {
  FileTabEntry e;
  return FileEntry(s, file, &e) && e.root != 0;
}

// Every leaf entry of file in key order (head, key and body).
std::vector<std::string> Entries(SrvSession* s, uint16_t file) {
  std::vector<std::string> out;
  uint8_t* p = Payload(s);
  p[0] = 1;
  p[1] = 1;
  p[2] = 0;
  p[3] = p[4] = 0;
  p[kTreeEntryHead] = 0;
  int st = TreeFind(s, file, 0, kTreeLockNone);
  while ((st == kTreeOk || st == kTreeNotFound) && p[0] != 0 && s->replyLen >= kTreeEntryHead) {
    const uint32_t len = kTreeEntryHead + TreeGet16(p + 1);
    if (len > s->replyLen || len > kEntryRoom) break;
    out.emplace_back(reinterpret_cast<const char*>(p), len);
    SegUnLock(s, -1);
    std::memcpy(p, out.back().data(), len);
    st = TreeFindNext(s, file, 0, kTreeLockNone, 1);
    if (st != kTreeOk) break;
  }
  SegUnLock(s, -1);
  return out;
}

struct Holder {
  uint16_t file;
  std::string name;
};

struct Check {
  SrvInstance* a;
  SrvSession* s;
  DgnResult* r;
  struct Count {
    std::map<int32_t, Holder> seen;
    int32_t min = 0;
    bool any = false, dup = false, missing = false;
  } c[8];
  std::vector<std::vector<uint8_t>> report;   // unpacked layout-39 records

  void Report(uint16_t type, const Holder& one, const Holder& two, int32_t number) {
    std::vector<uint8_t> rec(68, 0);
    const uint32_t seq = uint32_t(report.size() + 1);
    std::memcpy(rec.data(), &seq, 4);
    std::memcpy(rec.data() + 4, &type, 2);
    std::memcpy(rec.data() + 6, &one.file, 2);
    std::memcpy(rec.data() + 8, one.name.data(), std::min<size_t>(one.name.size(), 20));
    std::memcpy(rec.data() + 32, &two.file, 2);
    std::memcpy(rec.data() + 36, two.name.data(), std::min<size_t>(two.name.size(), 20));
    std::memcpy(rec.data() + 60, &number, 4);
    report.push_back(std::move(rec));
  }

  void Number(Counter k, int32_t n, const Holder& h) {
    Count& x = c[k];
    auto [it, fresh] = x.seen.emplace(n, h);
    if (!fresh) {
      x.dup = true;
      Report(1, h, it->second, n);
    }
    if (!x.any || n < x.min) x.min = n;
    x.any = true;
  }
};

bool Applies(SrvInstance* a, SrvSession* s, When when) {
  if (when == kAlways) return true;
  if (when == kBinaryDirectory) return HasTree(s, 65012);
  uint8_t code;
  {
    cSysMutexGuard h(a->eng->muHeader);
    code = AreaHeaderCharset(a->eng->hdr);
  }
  if (when == kCodeHashDollar) return code == '#' || code == '$';
  return code >= '+' && code <= '0';
}

std::string TextAt(const uint8_t* rec, uint32_t at) {
  return std::string(reinterpret_cast<const char*>(rec + at), strnlen(reinterpret_cast<const char*>(rec + at), 20));
}

int32_t RunNo(SrvSession* s, uint16_t file) {
  s->file = file;
  s->paramA = 6;
  FileCmdCounter(s);
  return s->value;
}

void SetRunNo(SrvSession* s, uint16_t file, int32_t value) {
  s->file = file;
  s->paramA = 5;
  s->value = value;
  FileCmdCounter(s);
}

}  // namespace

int DgnCounterCheck(SrvInstance* a, SrvSession* s, DgnResult* r) {
  DgnWork* w = r->work;
  if (w == nullptr || w->entries.size() < size_t(w->counterIndex) + 8) return 0;
  DgnProgressPhase(a, s, r, 4);
  Check k{a, s, r, {}, {}};
  // The entries of file 16 that selections may name: the first four key bytes.
  std::set<int32_t> results;
  if (HasTree(s, kSelectionResults))
    for (const std::string& e : Entries(s, kSelectionResults))
      if (uint8_t(e[0]) >= 4) results.insert(Le32(reinterpret_cast<const uint8_t*>(e.data()) + kTreeEntryHead));
  std::vector<std::pair<const Source*, std::vector<std::string>>> files;
  for (const Source& src : kSources) {
    if (!Applies(a, s, src.when) || !HasTree(s, src.file)) continue;
    files.emplace_back(&src, Entries(s, src.file));
    w->total += files.back().second.size();
  }
  std::vector<uint8_t> entry(kEntryRoom), rec(kRecordRoom);
  for (const auto& [src, entries] : files) {
    for (const std::string& e : entries) {
      DgnProgressStep(a, s, r, 1);
      const uint8_t* p = reinterpret_cast<const uint8_t*>(e.data());
      const uint32_t klen = p[0];
      if (src->how != kLayout) {
        if (klen < 4) continue;
        const uint8_t* tail = p + kTreeEntryHead + klen - 4;
        const int32_t n = src->how == kKeyPlain ? Le32(tail) : FromReversed(TreeGet32(tail));
        k.Number(src->counter, n, Holder{src->file, std::string()});
        continue;
      }
      if (gEngSysRec.unpack == nullptr) continue;
      std::memset(entry.data(), 0, entry.size());
      std::memcpy(entry.data(), e.data(), e.size());
      std::memset(rec.data(), 0, rec.size());
      if (!gEngSysRec.unpack(src->layout, rec.data(), entry.data())) continue;
      const Holder h{src->file, TextAt(rec.data(), src->layout == 24 ? 4 : kNameAt)};
      k.Number(src->counter, Le32(rec.data() + src->at), h);
      if (src->layout != 24) continue;
      uint16_t refs;
      std::memcpy(&refs, rec.data() + kSelRefsAt, 2);
      for (uint32_t i = 0; i < refs && i < kSelRefMax; ++i) {
        const int32_t ref = Le32(rec.data() + kSelRefsAt + 2 + i * kSelRefSize);
        if (ref == 0 || results.count(ref)) continue;
        k.c[kSelections].missing = true;
        k.Report(2, h, Holder{kSelectionResults, std::string()}, ref);
      }
    }
  }
  // File 39 lists what was found, and only that.
  SegBOT(s);
  if (HasTree(s, kReportFile)) {
    s->file = kReportFile;
    s->value2 = 0;
    FileCmdClear(s, 0);
    SegUnLock(s, -1);
  } else if (!k.report.empty()) {
    s->file = kReportFile;
    FileCmdCreate(s, 0, 0, 0);
    SegUnLock(s, -1);
  }
  if (gEngSysRec.pack != nullptr && HasTree(s, kReportFile)) {
    for (std::vector<uint8_t>& one : k.report) {
      if (!gEngSysRec.pack(kReportLayout, one.data(), entry.data(), 1)) continue;
      std::memcpy(Payload(s), entry.data(), kTreeEntryHead + TreeGet16(entry.data() + 1));
      TreeStore(s, kReportFile, 0, kTreeModeInsert);
      SegUnLock(s, -1);
    }
  }
  // The counters: an entry each, set to the lowest number in use.
  for (int i = 0; i < 8; ++i) {
    const CounterDef& d = kCounters[i];
    const Check::Count& x = k.c[i];
    DgnEntry& e = w->entries[w->counterIndex + uint32_t(i)];
    const bool exists = HasTree(s, d.counterFile);
    if (!exists && !x.any) continue;
    const int32_t runNo = exists ? RunNo(s, d.counterFile) : 0;
    e = DgnEntry{};
    e.kind = kDgnKindCounter;
    e.tree = d.entryTree;
    e.value = uint32_t(x.any ? x.min : runNo);
    if (x.dup) {
      e.flags |= kDgnFlCollisions;
      r->state |= kDgnStCollisions;
    }
    if (x.missing) {
      e.flags |= kDgnFlMissing;
      r->state |= kDgnStDeviations;
    }
    // A counter that names no number in use is left as it is.
    if (!exists || !x.any || x.min == runNo) continue;
    if (!x.dup && !x.missing && x.min < runNo) e.flags |= kDgnFlRepaired;
    SetRunNo(s, d.counterFile, x.min);
    r->corrected = 1;
  }
  SegEOT(s, 0);
  uint32_t records = 0;
  for (const DgnEntry& e : w->entries)
    if (e.kind != kDgnKindNone) records += (e.flags & kDgnFlExtra) ? 2 : 1;
  r->totalRecords = records;
  return 0;
}
