// sysrec.cpp - the system-record layouts: the table and pack / unpack.
// Owns: the descriptor lists of the 14 layouts and the built table.
#include "dataobjects/sysrec.h"

#include <atomic>
#include <cstring>
#include <new>

#include "foundation/chartab.h"

namespace {

// Converts system records between a fixed in-memory form, where each field has a slot of constant
// size, and a compact entry with a head, the key fields and the rest. Descriptor lists drive both
// directions: pack and unpack walk the same list, moving one pointer through the record and a
// bounded cursor through the entry. DstSysRecInit must have built the shared table first; without
// it the layout lookup gives null and both calls return 0. Numbers in U16 and U32 fields are
// stored high byte first, so comparing bytes orders them by value.
constexpr DstFieldDesc F(uint8_t kind, uint16_t size, uint16_t maximum = 0, uint16_t extra = 0) {
  return DstFieldDesc{size, kind, maximum, extra};
}
// A slot of 24 bytes whose text may have at most 20 characters.
constexpr DstFieldDesc kName = F(kDstKindText, 24, 20);

constexpr DstFieldDesc k6[] = {F(1, 2), F(0, 2), kName};
constexpr DstFieldDesc k7[] = {F(1, 8), kName, F(3, 242, 240)};
constexpr DstFieldDesc k10[] = {kName, kName, kName, kName, kName, kName, F(1, 42)};
constexpr DstFieldDesc k13[] = {kName, F(1, 164)};
constexpr DstFieldDesc k14[] = {F(1, 6), F(1, 10)};
constexpr DstFieldDesc k15[] = {F(2, 2), F(1, 2), kName, F(3, 32, 30), F(1, 16)};
constexpr DstFieldDesc k16[] = {F(1, 2), F(1, 98)};
constexpr DstFieldDesc k18[] = {kName,         F(1, 680), F(3, 52, 50),  F(3, 132, 130),
                                F(3, 132, 130), F(1, 16), F(3, 84, 80),  F(1, 16),
                                F(3, 52, 50),  F(1, 16)};
// The array sizes include the 2-byte count: 514 is 2 + 16 * 32 and 258 is 2 + 16 * 16.
constexpr DstFieldDesc k24[] = {F(1, 2),          F(0, 2), kName,    kName, kName, F(1, 122),
                                F(4, 514, 16, 32), F(1, 2), F(4, 258, 16, 16), F(1, 52)};
constexpr DstFieldDesc k25[] = {F(1, 6), F(1, 128), F(4, 252, 250, 1)};
constexpr DstFieldDesc k26[] = {F(1, 4), kName};
constexpr DstFieldDesc k39[] = {F(7, 4), F(2, 2), F(2, 2), kName, F(2, 2),
                                F(2, 2), kName,   F(7, 4), F(7, 4)};
constexpr DstFieldDesc k40[] = {F(1, 4), F(2, 2), F(2, 2), kName};

struct Def {
  uint16_t number, file;
  uint8_t key;
  const DstFieldDesc* fields;
  uint8_t count;
};
// Takes the list k##n and its length from the layout number: T52_DEF(6, 8, 1) is layout 6 in file
// 8 with one key field and the 3 fields of k6.
#define T52_DEF(n, file, key) {n, file, key, k##n, uint8_t(sizeof k##n / sizeof k##n[0])}
// Layouts 10 and 12 share k10 and are written out, so their count 7 must be changed by hand
// together with k10.
const Def kDefs[] = {
    T52_DEF(6, 8, 1),   T52_DEF(7, 12, 2),  {10, 24, 1, k10, 7},   {12, 35, 1, k10, 7},
    T52_DEF(13, 26, 1), T52_DEF(14, 27, 1), T52_DEF(15, 25, 1),    T52_DEF(16, 9, 1),
    T52_DEF(18, 10, 1), T52_DEF(24, 15, 3), T52_DEF(25, 16, 1),    T52_DEF(26, 19, 1),
    T52_DEF(39, 39, 7), T52_DEF(40, 40, 1),
};
#undef T52_DEF
constexpr int kLayoutCount = int(sizeof kDefs / sizeof kDefs[0]);
// Must be at least the highest number in kDefs, or DstSysRecLayout refuses that layout.
constexpr int kMaxLayout = 40;

std::atomic<DstLayout*> gTable{nullptr};

// Bytes a field takes in the in-memory record (sub-fields of kind 5 are
// counted by their structure field; i is advanced past them).
uint32_t MemSize(const DstFieldDesc* f, int* i) {
  const DstFieldDesc& d = f[*i];
  // Leaves i on the last sub-field, so that the caller's ++i reaches the next top-level field:
  // with 3 sub-fields, i goes from 4 to 7 and then to 8.
  if (d.kind == kDstKindStructs) *i += d.extra;
  if (d.kind == kDstKindTexts) return uint32_t(d.size) * d.extra;
  return d.size;
}

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// Upper case of the text in a slot, bounded by the slot.
void UpperSlot(uint8_t* slot, size_t size) {
  SysStrUpperN(slot, strnlen(reinterpret_cast<char*>(slot), size));
}

// Derives the upper-case key name in the caller's own record before packing. In layouts 10 and 12
// the second slot keeps the spelling and the first becomes its upper-case copy: "Abc" gives "ABC".
// Layouts 7 and 24 change the key name in place.
void FixUp(int layout, uint8_t* rec) {
  switch (layout) {
    case 7:
      UpperSlot(rec + 8, 24);
      break;
    case 10:
    case 12: {
      const size_t n = strnlen(reinterpret_cast<const char*>(rec + 24), 24);
      std::memmove(rec, rec + 24, n);
      // Clears what a longer earlier name may have left in the key slot.
      std::memset(rec + n, 0, 24 - n);
      SysStrUpperN(rec, n);
      break;
    }
    case 24:
      UpperSlot(rec + 4, 24);
      break;
    default:
      break;
  }
}

// The output of a pack: bounded by the entry's size.
struct Out {
  uint8_t* p;
  uint32_t at, end;
  bool Put(const void* src, uint32_t n) {
    // Comparing with the space left avoids a sum that could wrap; it relies on at never passing
    // end.
    if (n > end - at) return false;
    std::memcpy(p + at, src, n);
    at += n;
    return true;
  }
  bool Put16(uint32_t v) {
    uint8_t b[2];
    ::Put16(b, v);
    return Put(b, 2);
  }
};

// A text of the slot, at most max characters: its length, or -1.
int TextLen(const uint8_t* slot, uint32_t size, uint32_t max) {
  const size_t n = strnlen(reinterpret_cast<const char*>(slot), size);
  // n reaches size when the slot has no 0 byte. With size 24 and max 20, 20 characters pass and 21
  // give -1.
  return n >= size || n > max ? -1 : int(n);
}

// Appends one field from its slot at m. It reads i but does not move it; the caller steps with
// MemSize. On false, part of the field may already be in the output.
bool PackField(const DstFieldDesc* f, int* i, const uint8_t* m, Out* o) {
  const DstFieldDesc& d = f[*i];
  switch (d.kind) {
    case kDstKindSkip:
      return true;
    case kDstKindRaw:
      return o->Put(m, d.size);
    case kDstKindU16: {
      uint16_t v;
      std::memcpy(&v, m, 2);
      return o->Put16(v);
    }
    case kDstKindU32: {
      uint32_t v;
      std::memcpy(&v, m, 4);
      const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
      return o->Put(b, 4);
    }
    case kDstKindText: {
      const int n = TextLen(m, d.size, d.maximum);
      return n >= 0 && o->Put(m, uint32_t(n) + 1);
    }
    case kDstKindArray: {
      uint16_t count;
      std::memcpy(&count, m, 2);
      // Only the used elements are stored: a count of 3 with 32-byte elements takes 98 bytes. In a
      // slot of 514 bytes a count of 17 would need 546 and is refused.
      const uint32_t bytes = 2 + uint32_t(count) * d.extra;
      return bytes <= d.size && o->Put(m, bytes);
    }
    case kDstKindStructs: {
      uint16_t count;
      std::memcpy(&count, m, 2);
      const DstFieldDesc* sub = f + *i + 1;
      uint32_t elem = 0;
      for (int k = 0; k < d.extra; ++k) elem += sub[k].size;
      if (count > d.maximum || 2 + uint32_t(count) * elem > d.size) return false;
      if (!o->Put(m, 2)) return false;
      const uint8_t* e = m + 2;
      for (uint32_t c = 0; c < count; ++c) {
        for (int k = 0; k < d.extra; ++k) {
          if (sub[k].kind == kDstKindText) {
            const int n = TextLen(e, sub[k].size, sub[k].maximum);
            // Texts inside structures carry a 2-byte length and no 0 byte, unlike a plain text
            // field, which is stored with its terminator.
            if (n < 0 || !o->Put16(uint32_t(n)) || !o->Put(e, uint32_t(n))) return false;
          } else if (!o->Put(e, sub[k].size)) {
            return false;
          }
          // Steps by the slot size, not by the shorter stored length.
          e += sub[k].size;
        }
      }
      return true;
    }
    case kDstKindTexts:
      for (uint32_t t = 0; t < d.extra; ++t) {
        const int n = TextLen(m + t * d.size, d.size, d.maximum);
        if (n < 0 || !o->Put16(uint32_t(n)) || !o->Put(m + t * d.size, uint32_t(n))) return false;
      }
      return true;
    default:
      return false;
  }
}

// The input of an unpack: bounded by the entry's body.
struct In {
  const uint8_t* p;
  uint32_t at, end;
  bool Take(void* dst, uint32_t n) {
    if (n > end - at) return false;
    std::memcpy(dst, p + at, n);
    at += n;
    return true;
  }
  bool Take16(uint32_t* v) {
    if (2 > end - at) return false;
    *v = Get16(p + at);
    at += 2;
    return true;
  }
  // A stored text with its 0 byte, at most max characters, into a slot.
  bool Text(uint8_t* slot, uint32_t max) {
    const uint32_t avail = end - at;
    const void* z = std::memchr(p + at, 0, avail);
    if (z == nullptr) return false;
    const uint32_t n = uint32_t(static_cast<const uint8_t*>(z) - (p + at));
    if (n > max) return false;
    // Copies the 0 byte too, so a descriptor's maximum must stay below its slot size.
    std::memcpy(slot, p + at, n + 1);
    at += n + 1;
    return true;
  }
};

bool UnpackField(const DstFieldDesc* f, int* i, uint8_t* m, In* in) {
  const DstFieldDesc& d = f[*i];
  switch (d.kind) {
    case kDstKindSkip:
      return true;
    case kDstKindRaw:
      return in->Take(m, d.size);
    case kDstKindU16: {
      uint32_t v;
      if (!in->Take16(&v)) return false;
      const uint16_t h = uint16_t(v);
      std::memcpy(m, &h, 2);
      return true;
    }
    case kDstKindU32: {
      uint8_t b[4];
      if (!in->Take(b, 4)) return false;
      const uint32_t v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
      std::memcpy(m, &v, 4);
      return true;
    }
    case kDstKindText:
      return in->Text(m, d.maximum);
    case kDstKindArray: {
      uint16_t count;
      if (!in->Take(&count, 2)) return false;
      const uint32_t bytes = uint32_t(count) * d.extra;
      // The count is checked against the slot before anything is written to the record.
      if (2 + bytes > d.size) return false;
      std::memcpy(m, &count, 2);
      return in->Take(m + 2, bytes);
    }
    case kDstKindStructs: {
      uint16_t c16;
      if (!in->Take(&c16, 2)) return false;
      const uint32_t count = c16;
      const DstFieldDesc* sub = f + *i + 1;
      uint32_t elem = 0;
      for (int k = 0; k < d.extra; ++k) elem += sub[k].size;
      if (count > d.maximum || 2 + count * elem > d.size) return false;
      std::memcpy(m, &c16, 2);
      uint8_t* e = m + 2;
      for (uint32_t c = 0; c < count; ++c) {
        for (int k = 0; k < d.extra; ++k) {
          if (sub[k].kind == kDstKindText) {
            uint32_t n;
            // A length equal to the slot size is refused because the terminator needs a byte; that
            // 0 is already there, as DstSysRecUnpack clears the record first.
            if (!in->Take16(&n) || n > sub[k].maximum || n >= sub[k].size || !in->Take(e, n))
              return false;
          } else if (!in->Take(e, sub[k].size)) {
            return false;
          }
          e += sub[k].size;
        }
      }
      return true;
    }
    case kDstKindTexts:
      for (uint32_t t = 0; t < d.extra; ++t) {
        uint32_t n;
        if (!in->Take16(&n) || n > d.maximum || n >= d.size || !in->Take(m + t * d.size, n))
          return false;
      }
      return true;
    default:
      return false;
  }
}

}  // namespace

int DstSysRecInit() {
  if (gTable.load() != nullptr) return 0;
  auto* t = new (std::nothrow) DstLayout[kLayoutCount];
  if (t == nullptr) return -1;
  for (int k = 0; k < kLayoutCount; ++k) {
    const Def& d = kDefs[k];
    uint32_t size = 0;
    for (int i = 0; i < d.count; ++i) size += MemSize(d.fields, &i);
    t[k] = DstLayout{d.number, d.file, d.key, d.count, d.fields, size};
  }
  DstLayout* none = nullptr;
  // When two threads build the table at once, the first to publish wins and the other deletes its
  // copy; both return 0.
  if (!gTable.compare_exchange_strong(none, t)) delete[] t;
  return 0;
}

// Pointers obtained from DstSysRecLayout are invalid after this call. The exchange lets just one
// of several callers delete the table.
void DstSysRecFree() { delete[] gTable.exchange(nullptr); }

const DstLayout* DstSysRecLayout(int layout) {
  const DstLayout* t = gTable.load();
  if (t == nullptr || layout < 0 || layout > kMaxLayout) return nullptr;
  for (int k = 0; k < kLayoutCount; ++k)
    if (t[k].number == layout) return &t[k];
  return nullptr;
}

int DstSysRecPack(int layout, void* record, uint8_t* entry, int whole) {
  const DstLayout* l = DstSysRecLayout(layout);
  if (l == nullptr) return 0;
  auto* rec = static_cast<uint8_t*>(record);
  FixUp(layout, rec);
  Out o{entry, kDstEntryHead, kDstEntrySize};
  const uint8_t* m = rec;
  uint32_t keyLen = 0;
  // i counts descriptors including sub-fields, while field counts top-level fields, which is what
  // keyFields is measured in.
  for (int i = 0, field = 0; i < l->fieldCount; ++i, ++field) {
    const int at = i;
    if (!PackField(l->fields, &i, m, &o)) return 0;
    // MemSize moves its index, so it works on a copy that becomes the new i.
    int j = at;
    m += MemSize(l->fields, &j);
    i = j;
    if (field + 1 == l->keyFields) {
      keyLen = o.at - kDstEntryHead;
      // With whole 0 the entry ends after the key, and body equals keyLen.
      if (!whole) break;
    }
  }
  const uint32_t body = o.at - kDstEntryHead;
  if (keyLen > 250 || body > 0xFFFF) return 0;
  // The head is written last, once both lengths are known; a body of 300 is stored as 44, 1.
  entry[0] = uint8_t(keyLen);
  entry[1] = uint8_t(body);
  entry[2] = uint8_t(body >> 8);
  entry[3] = entry[4] = 0;
  return 1;
}

int DstSysRecUnpack(int layout, void* record, uint8_t* entry) {
  const DstLayout* l = DstSysRecLayout(layout);
  if (l == nullptr) return 0;
  const uint32_t body = uint32_t(entry[1] | entry[2] << 8);
  if (body > kDstEntrySize - kDstEntryHead) return 0;
  // Clears the entry behind its body, so the caller's buffer must be writable over all
  // kDstEntrySize bytes. The test above keeps this length from wrapping.
  std::memset(entry + kDstEntryHead + body, 0, kDstEntrySize - kDstEntryHead - body);
  auto* rec = static_cast<uint8_t*>(record);
  // Skipped fields and the unused ends of slots therefore read as zero. After a failure the record
  // may be partly filled.
  std::memset(rec, 0, l->recordSize);
  In in{entry, kDstEntryHead, kDstEntryHead + body};
  uint8_t* m = rec;
  for (int i = 0; i < l->fieldCount; ++i) {
    const int at = i;
    if (!UnpackField(l->fields, &i, m, &in)) return 0;
    int j = at;
    m += MemSize(l->fields, &j);
    i = j;
  }
  return 1;
}
