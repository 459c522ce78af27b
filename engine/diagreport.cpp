// diagreport.cpp - the ".dgn" report of a diagnosis run: lines of 72
// characters and CR LF, each text at its column, one block per entry.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/diagintern.h"
#include "engine/diagnosis.h"
#include "engine/engarea.h"
#include "engine/structdict.h"
#include "foundation/file.h"
#include "foundation/systime.h"
#include "srvcore/instance.h"

namespace {

// Turns the entry table of a diagnosis run into fixed-width text and stores it next to the area,
// raising an alert once it is written if the run's result is not 0. DgnReportText goes through the
// entries once in their stored order: the kind of an entry picks its layout, Line places the
// pieces, and State adds the verdict with its error code. Entries flagged for extra counts draw
// them from a separate flat table, three at a time, so both tables must keep the same order.
constexpr size_t kLineWidth = 72;

// One line of the report: texts placed at 1-based columns.
class Line {
 public:
  Line() { text_.fill(' '); }
  Line& At(size_t column, const std::string& t) {
    // Text that would pass column 72 is cut, so a line never grows: a text at column 62 has 11
    // characters left.
    for (size_t i = 0; i < t.size() && column - 1 + i < kLineWidth; ++i) text_[column - 1 + i] = t[i];
    return *this;
  }
  // Appends 74 bytes without a terminating zero and leaves the line itself unchanged.
  void To(std::vector<char>* out) const {
    out->insert(out->end(), text_.begin(), text_.end());
    out->push_back('\r');
    out->push_back('\n');
  }

 private:
  std::array<char, kLineWidth> text_;
};

// The result is cut at 63 characters. Formats with a single conversion simply ignore b.
std::string Fmt(const char* f, long a, long b = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

// Returns null for a number without a fixed name; DgnReportText then asks the structure which file
// or key owns the tree.
const char* TreeName(uint32_t t) {
  if (t == 0) return "Tree directory";
  if (t == 1 || t == 24) return "Text documents";
  if (t == 2 || t == 3 || t == 13 || t == 35 || t == 65008) return "Procedures";
  if (t == 4) return "Help documents";
  if (t >= 5 && t <= 8) return "Notes";
  if (t == 9 || t == 34 || t == 39) return "---";
  if (t == 10 || t == 11 || t == 65005) return "Printer driver";
  if (t == 12) return "Remarks";
  if (t == 14 || (t >= 65001 && t <= 65003)) return "List formats";
  if (t == 15 || t == 16 || t == 19) return "Selections";
  if (t == 17) return "Menus";
  if (t == 18) return "Counters";
  if (t >= 20 && t <= 22) return "Transfers";
  if (t == 23) return "Text groups";
  if (t >= 25 && t <= 27) return "Users";
  if (t == 28) return "General parameters";
  if (t == 29) return "Base parameters";
  if (t >= 30 && t <= 33) return "Data structure";
  if (t == 36) return "Function keys";
  if (t == 37 || t == 38) return "Batches";
  if (t == 65004 || t == 65006 || t == 65007) return "Access lists";
  if (t == 65010 || t == 65011) return "GUI objects";
  if (t == 65012 || t == 65013) return "Binary objects";
  return nullptr;
}

// Gives an empty text instead of null for other numbers, because the caller turns the result into
// a std::string.
const char* CounterName(uint32_t t) {
  switch (t) {
    case 14:
      return "List formats";
    case 15:
      return "Selections";
    case 24:
      return "Text documents";
    case 26:
      return "Users";
    case 65001:
      return "List elements";
    case 65010:
      return "GUI objects";
    default:
      return "";
  }
}

// Negative results also end up as FAILED.
const char* StatusText(int result) {
  switch (result) {
    case 0:
      return "OK";
    case 1:
      return "ERRORS";
    case 2:
      return "REPAIRED";
    case 3:
      return "CORRECTED";
    default:
      return "FAILED";
  }
}

// The state column of line l for entry e; a second line with the code
// follows a defective or repaired item that has one.
void State(Line l, const DgnEntry& e, std::vector<char>* out) {
  l.At(60, ":");
  // The repaired flag only shows when none of the three more specific flags is set; otherwise
  // their word is printed further down.
  const bool repaired = (e.flags & kDgnFlRepaired) &&
                        !(e.flags & (kDgnFlCollisions | kDgnFlDeviating | kDgnFlCorrected));
  if ((e.flags & kDgnFlDefective) || repaired) {
    l.At(62, (e.flags & kDgnFlDefective) ? "Defective" : "Repaired");
    l.To(out);
    // The code goes under the word, at the same column: code 24 gives "(24)". Code 0 adds no
    // second line.
    if (e.code > 0) Line().At(62, Fmt("(%ld)", e.code)).To(out);
    return;
  }
  // With several flags set, the first match in this order is shown.
  const char* t = (e.flags & kDgnFlDeviating)    ? "Deviating"
                  : (e.flags & kDgnFlCorrected)  ? "Corrected"
                  : (e.flags & kDgnFlCollisions) ? "Collisions"
                                                 : "ok";
  l.At(62, t).To(out);
}

// x must point at three counts; those that are 0 get no line.
void Extras(const uint32_t* x, const char* const names[3], std::vector<char>* out) {
  for (int i = 0; i < 3; ++i)
    if (x[i] != 0) Line().At(5, names[i]).At(35, Fmt("%10ld", long(x[i]))).To(out);
}

}  // namespace

std::vector<char> DgnReportText(SrvInstance* a, const DgnResult* r) {
  std::vector<char> out;
  const DgnWork* w = r->work;
  Line()
      .At(1, std::string((r->flags & kDgnRecover) ? "Diagnosis & Recover: " : "Diagnosis: ") +
                 a->basePath)
      .To(&out);
  char date[kSysTimeMailDateSize];
  // If no date can be made, the empty text leaves a blank line, so the heading keeps its three
  // lines.
  if (SysTimeMailDate(date, sizeof date, r->start) < 0) date[0] = 0;
  Line().At(1, date).To(&out);
  Line().To(&out);
  if (w == nullptr) return out;
  const StructDict* st = w->structure;
  size_t extra = 0;
  static const char* const kFileExtras[3] = {"incomplete records", "deleted defective records",
                                             "deleted recordfragments"};
  static const char* const kKeyExtras[3] = {"inserted keys", "deleted keys", "value collisions"};
  for (const DgnEntry& e : w->entries) {
    const uint32_t* x = nullptr;
    if (e.flags & kDgnFlExtra) {
      // The position moves on even when the table is too short, and x then stays null so that the
      // counts are left out of the report.
      if (extra + 3 <= w->extra.size()) x = &w->extra[extra];
      extra += 3;
    }
    switch (e.kind) {
      case kDgnKindTreeAssign:
        Line().To(&out);
        Line().At(1, "Tree assignment").At(60, ":").At(62, e.code ? "Collisions" : "ok").To(&out);
        break;
      case kDgnKindFreeSpace:
        Line().To(&out);
        State(Line().At(1, "Free space management"), e, &out);
        Line().To(&out);
        break;
      case kDgnKindTree: {
        Line l;
        l.At(1, "Tree structure").At(17, Fmt("%5ld", e.tree));
        if (const char* name = TreeName(e.tree)) {
          l.At(24, name);
        } else if (st != nullptr) {
          // A key number above 0 means the tree belongs to that key of the file; otherwise it is
          // the file's record tree.
          uint16_t file = 0;
          int key = 0;
          if (!StructTreeOwner(st, e.tree, &file, &key)) l.At(24, "?");
          else if (key > 0) l.At(24, Fmt("Key %4ld / %3ld", file, key));
          else l.At(24, Fmt("File %4ld", file));
        }
        l.At(47, Fmt("[%10ld]", long(e.value)));
        State(l, e, &out);
        break;
      }
      case kDgnKindCounter: {
        Line l;
        // The counter is read as signed and printed as its magnitude: 0xFFFFFFFB is -5 and prints
        // as 5.
        l.At(1, "PRIMES").At(10, CounterName(e.tree)).At(47, Fmt("[%10ld]", long(int32_t(e.value) < 0 ? -int64_t(int32_t(e.value)) : e.value)));
        // Counters do not go through State: a flag other than collisions reads as Defective, and
        // no code line follows.
        l.At(60, ":").At(62, (e.flags & kDgnFlCollisions) ? "Collisions" : e.flags ? "Defective" : "ok");
        l.To(&out);
        break;
      }
      case kDgnKindFile:
        Line().To(&out);
        State(Line().At(1, Fmt("File %4ld", e.structFile)).At(47, Fmt("[%10ld]", long(e.value))), e,
              &out);
        if (x != nullptr) Extras(x, kFileExtras, &out);
        break;
      case kDgnKindKey:
        State(Line().At(3, Fmt("Key %3ld", e.key)).At(47, Fmt("[%10ld]", long(e.value))), e, &out);
        if (x != nullptr) Extras(x, kKeyExtras, &out);
        break;
      case kDgnKindStatus:
        Line().To(&out);
        // The status word comes from the run's overall result, while the entry's value holds the
        // duration in seconds.
        Line().At(1, "Database status").At(20, ":").At(22, StatusText(r->result)).To(&out);
        // Hours are not wrapped at 24: 3725 seconds print as 1:02:05 and 90000 as 25:00:00.
        Line()
            .At(1, "Duration")
            .At(20, ":")
            .At(22, Fmt("%ld:%02ld:", long(e.value / 3600), long(e.value / 60 % 60)) +
                        Fmt("%02ld", long(e.value % 60)))
            .To(&out);
        break;
      case kDgnKindBinary:
        Line().To(&out);
        State(Line().At(1, "Binary large objects"), e, &out);
        Line().To(&out);
        break;
      default:
        break;
    }
  }
  return out;
}

void DgnWriteReport(SrvInstance* a, const DgnResult* r) {
  const std::string path = std::string(a->basePath) + ".dgn";
  const std::vector<char> text = DgnReportText(a, r);
  tSysHandle h = kSysNullHandle;
  // The text is already complete here, so an older report is truncated only when its replacement
  // is ready.
  if (SysFileOpen(&h, path.c_str(), kSysFileRead | kSysFileWrite | kSysFileCreate | kSysFileTruncate |
                                        kSysFileNameAnsi) < 0)
    return;   // a report that cannot be created is skipped
  const int wrote = SysFileWrite(h, text.data(), uint32_t(text.size()));
  SysFileClose(h);
  // The alert names the report file, so it is held back when the write failed.
  if (wrote >= 0 && r->result != 0) DgnAlert(path.c_str(), uint32_t(r->result));
}
