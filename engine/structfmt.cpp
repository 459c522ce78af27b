// structfmt.cpp - field sizes and alignment of the stored data structure,
// key-field widths, and the checks of a stored structure.
// File 30 comes from disk: every count, range and reference is checked
// here against the tables it points into, so no reader indexes past one.
#include "engine/structfmt.h"

// StructAlignUp divides by this result, so no case may return 0. A type without a case of its own
// falls to 2.
uint32_t StructFieldAlign(uint8_t type) {
  switch (type) {
    case kStructDecimal:
    case kStructInt32:
      return 4;
    case kStructInt64:
    case kStructDouble:
      return 8;
    case kStructByte:
    case kStructByte2:
      return 1;
    default:
      return 2;
  }
}

// The length byte stops at 255, so a long text's 4098 bytes cannot come from it.
uint32_t StructFieldBytes(uint8_t type, uint8_t length) {
  return type == kStructLongText ? kStructLongTextSize : length;
}

// Of flags, the descending bit alone counts, and just for the variable types. An ascending
// variable type and an unknown type both give 0, so the result does not tell them apart.
uint32_t StructKeyFieldWidth(uint8_t type, uint8_t flags) {
  uint32_t w = 0;
  switch (type) {
    case kStructDate: w = 3; break;
    case kStructByte: w = 1; break;
    case kStructWord: w = 2; break;
    case kStructInt32: w = 4; break;
    case kStructInt64: w = 8; break;
    case kStructDouble: w = 8; break;
    case kStructByte2: w = 1; break;
    case kStructTime: w = 4; break;
    case kStructText:
    case kStructDecimal:
    case kStructLongText:
      return (flags & kStructKfDescending) ? 255 : 0;
    default: return 0;
  }
  return w;
}

namespace {

// A view into one string of StructStoredParts: it owns nothing and is valid while that string
// lives unchanged.
struct Table {
  const uint8_t* p;
  uint32_t size, count;
  // Does not check i. Callers keep it within 1 .. count, since 0 would wrap around in i - 1.
  const uint8_t* Rec(uint32_t i) const { return p + size_t(i - 1) * size; }   // i from 1
};

// Fills t even when it returns false: 100 bytes of 48-byte records give count 2 and false. An
// empty part is whole, with count 0.
bool Whole(const std::string& part, uint32_t size, Table* t) {
  t->p = reinterpret_cast<const uint8_t*>(part.data());
  t->size = size;
  t->count = uint32_t(part.size() / size);
  return part.size() % size == 0;
}

// Elements first + 1 .. first + count lie inside a table of n records.
bool RangeIn(uint32_t first, uint32_t count, uint32_t n) { return count == 0 || first + count <= n; }

// A heap reference: none (heap 0), or inside one of heaps text heaps (a text needs
// at least its length word).
bool RefIn(const uint8_t* p, uint32_t heaps) {
  const StructHeapRef r = StructGetRef(p);
  if (r.heap == 0) return true;
  // The bound is the format's heap maximum, as the heaps themselves are not among the parts:
  // offset 32758 passes, 32759 fails.
  return r.heap <= heaps && uint32_t(r.offset) + 2 <= kStructHeapMax;
}

}  // namespace

// All table views are set up before the first record is looked at, because records refer to tables
// in both directions. With several faults the result is the first one in the order of these loops.
int StructCheckStored(const StructStoredParts& p) {
  // 20 bytes reach just past the record size at offset 16, the last header field used here.
  if (p.header.size() < kStructHeaderMin) return kStructBadHeader;
  const uint8_t* h = reinterpret_cast<const uint8_t*>(p.header.data());
  const uint32_t heaps = StructGet16(h + kStructHdrHeaps);
  const uint32_t recordSize = StructGet32(h + kStructHdrRecordSize);
  Table fi, sr, fd, ky, lk, kf;
  if (!Whole(p.files, kStructFileSize, &fi) || !Whole(p.subrecs, kStructSubrecSize, &sr) ||
      !Whole(p.fields, kStructFieldSize, &fd) || !Whole(p.keys, kStructKeyRecSize, &ky) ||
      !Whole(p.links, kStructLinkSize, &lk) || !Whole(p.keyFields, kStructKeyFieldSize, &kf))
    return kStructBadPartSize;

  // The sum is taken in 64 bits: offset 0xFFFFFFFF plus length 2 would wrap to 1 in 32 bits and
  // pass.
  for (uint32_t i = 1; i <= fd.count; ++i) {
    const uint8_t* f = fd.Rec(i);
    if (uint64_t(StructGet32(f + kStructFdOffset)) +
            StructFieldBytes(f[kStructFdType], f[kStructFdLength]) > recordSize)
      return kStructBadFieldOffset;
  }
  // The fields of key or link records first + 1 .. first + count.
  auto fieldsOk = [&](uint32_t first, uint32_t count) {
    // Comes before the loop, which reads records first + j without a further check: first 52,
    // count 3 reads 53 to 55.
    if (!RangeIn(first, count, kf.count)) return kStructBadKeyFieldRange;
    for (uint32_t j = 1; j <= count; ++j) {
      const uint32_t field = StructGet16(kf.Rec(first + j) + kStructKfField);
      if (field == 0 || field > fd.count) return kStructBadFieldRef;
    }
    return kStructOk;
  };
  for (uint32_t i = 1; i <= sr.count; ++i) {
    const uint8_t* s = sr.Rec(i);
    if (!RangeIn(StructGet16(s + kStructSrFieldFirst), StructGet16(s + kStructSrFieldCount), fd.count))
      return kStructBadFieldRange;
    if (StructGet16(s + kStructSrRefField) > fd.count) return kStructBadFieldRef;
    const uint32_t ref = StructGet16(s + kStructSrRefSub);
    // 0xFFFF marks presence by flag and is no index, so it is let through before the comparison. 0
    // means none and passes too.
    if (ref != kStructRefSubFlag && ref > sr.count) return kStructBadSubrecRef;
    for (uint32_t at : {kStructSrLow, kStructSrHigh, kStructSrName})
      if (!RefIn(s + at, heaps)) return kStructBadHeapRef;
  }
  for (uint32_t i = 1; i <= ky.count; ++i) {
    const uint8_t* k = ky.Rec(i);
    if (int rc = fieldsOk(StructGet16(k + kStructKyFieldFirst), k[kStructKyFieldCount])) return rc;
    if (!RefIn(k + kStructKyName, heaps)) return kStructBadHeapRef;
  }
  for (uint32_t i = 1; i <= fi.count; ++i) {
    const uint8_t* f = fi.Rec(i);
    if (!RangeIn(StructGet16(f + kStructFiSubFirst), StructGet16(f + kStructFiSubCount), sr.count) ||
        !RangeIn(StructGet16(f + kStructFiKeyFirst), StructGet16(f + kStructFiKeyCount), ky.count) ||
        !RangeIn(StructGet16(f + kStructFiLinkFirst), StructGet16(f + kStructFiLinkCount), lk.count))
      return kStructBadFileRange;
    if (StructGet16(f + kStructFiBaseFile) > fi.count) return kStructBadFileRef;
    if (!RefIn(f + kStructFiName, heaps)) return kStructBadHeapRef;
  }
  for (uint32_t i = 1; i <= lk.count; ++i) {
    const uint8_t* l = lk.Rec(i);
    if (int rc = fieldsOk(StructGet16(l + kStructLkFieldFirst), l[kStructLkFieldCount])) return rc;
    const uint32_t target = StructGet16(l + kStructLkTarget);
    if (target > fi.count) return kStructBadFileRef;
    const uint32_t key = StructGet16(l + kStructLkTargetKey);
    // Reading the target's record relies on the range check of target just above. The file loop
    // has already checked that file's key range, so a key number accepted here leads to an
    // existing key record.
    if (target != 0 && key > StructGet16(fi.Rec(target) + kStructFiKeyCount)) return kStructBadKeyRef;
    if (!RefIn(l + kStructLkName, heaps)) return kStructBadHeapRef;
  }
  return kStructOk;
}
