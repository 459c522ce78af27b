// reckey.cpp - key-field encoding, key text normalisation and key entries
// (see reckey.h).
#include "engine/reckey.h"

#include <atomic>
#include <cstring>

#include "foundation/chartab.h"
#include "foundation/decimal.h"
#include "srvcore/session.h"

namespace {

// Null selects the built-in pairs. Only the pointer is kept, with no copy of the bytes behind it.
std::atomic<const uint8_t*> gTable{nullptr};

// Records of "t52.lct": code n (1-96) at byte 252 + 4n.
constexpr uint32_t kLctRecords = 252;
// Records 1 to 80 hold replacement text and 81 to 96 hold pair rules. The last record starts at
// 252 + 4 * 96 = 636, so its four bytes end exactly at the table size of 640.
constexpr uint8_t kLctMaxCode = 96;
constexpr uint8_t kLctFirstPair = 81;

const uint8_t* LctRecord(const uint8_t* t, uint8_t code) { return t + kLctRecords + 4u * code; }

// Appends the replacement record code to out.
void PutReplacement(const uint8_t* t, uint8_t code, uint8_t* out, size_t* n, size_t cap) {
  // A code that names no replacement record appends nothing, so a pair rule pointing at one
  // deletes both of its characters.
  if (code == 0 || code >= kLctFirstPair || code > kLctMaxCode) return;
  const uint8_t* r = LctRecord(t, code);
  // A record has four bytes, the first being the length, so a larger length is held to the three
  // text bytes that exist.
  const uint8_t len = r[0] > 3 ? 3 : r[0];
  for (uint8_t i = 0; i < len && *n < cap; ++i) out[(*n)++] = r[1 + i];
}

// Step 2: expansion, through the table or the built-in pairs.
size_t Expand(const uint8_t* in, size_t n, const uint8_t* t, uint8_t* out, size_t cap) {
  size_t o = 0;
  for (size_t i = 0; i < n && o < cap; ++i) {
    const uint8_t c = in[i];
    if (t == nullptr) {
      const char* pair = c == 0x93 ? "AE" : c == 0xBC ? "OE" : c == 0xD8 ? "UE" : c == 0xEE ? "SS" : nullptr;
      if (pair == nullptr) {
        out[o++] = c;
      } else {
        out[o++] = uint8_t(pair[0]);
        if (o < cap) out[o++] = uint8_t(pair[1]);
      }
      continue;
    }
    uint8_t code = t[c];
    if (code == 0 || code > kLctMaxCode) {
      out[o++] = c;
    } else if (code < kLctFirstPair) {
      PutReplacement(t, code, out, &o, cap);
    } else {
      // A chain of two-character rules; a chain that loops ends after every
      // record was tried once.
      bool done = false;
      for (int tries = 0; code >= kLctFirstPair && code <= kLctMaxCode && tries <= kLctMaxCode; ++tries) {
        // In a pair rule, byte 0 is the second character to match, byte 1 the replacement code and
        // byte 2 the next rule to try. A next code outside 81 to 96 ends the chain, and the
        // character is then copied unchanged.
        const uint8_t* r = LctRecord(t, code);
        if (i + 1 < n && in[i + 1] == r[0]) {
          PutReplacement(t, r[1], out, &o, cap);
          ++i;
          done = true;
          break;
        }
        code = r[2];
      }
      if (!done) out[o++] = c;
    }
  }
  return o;
}

bool IsAlnum(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsWild(uint8_t c) { return c == '*' || c == '?'; }

// Step 4 and 5: sound groups, left to right.
size_t Sound(const uint8_t* in, size_t n, bool more, uint8_t* out) {
  // The longer patterns must be tested first: CHS becomes X before CH alone can become K. The
  // result is never longer than the input, but it may hold new doubles, since KCK gives KK.
  size_t o = 0;
  // Reads past the end give 0, which matches no letter, so the rules can look ahead without length
  // checks.
  auto at = [&](size_t i) -> uint8_t { return i < n ? in[i] : 0; };
  for (size_t i = 0; i < n;) {
    const uint8_t c = in[i];
    if (c == 'A' && at(i + 1) == 'E' && at(i + 2) == 'U') {
      out[o++] = 'E';
      i += 2;   // the U is read on its own
    } else if (c == 'A' && (at(i + 1) == 'I' || at(i + 1) == 'J' || at(i + 1) == 'Y')) {
      out[o++] = 'E';
      i += 1;
    } else if (c == 'J' || c == 'Y') {
      out[o++] = 'I';
      i += at(i + 1) == 'E' ? 2 : 1;
    } else if (c == 'C' && at(i + 1) == 'K') {
      out[o++] = 'K';
      i += 2;
    } else if (c == 'C' && at(i + 1) == 'H' && at(i + 2) == 'S') {
      out[o++] = 'X';
      i += 3;
    } else if (c == 'P' && at(i + 1) == 'H') {
      out[o++] = 'F';
      i += 2;
    } else if (c == 'T' && at(i + 1) == 'H') {
      out[o++] = 'T';
      i += 2;
    } else if (more && c == 'S' && at(i + 1) == 'C' && at(i + 2) == 'H') {
      out[o++] = 'S';
      i += 3;
    } else if (more && c == 'C' && at(i + 1) == 'H') {
      out[o++] = 'K';
      i += 2;
    } else if (more && (c == 'B' || c == 'D' || c == 'G' || c == 'V' || c == 'Z')) {
      out[o++] = c == 'B' ? 'P' : c == 'D' ? 'T' : c == 'G' ? 'K' : c == 'V' ? 'F' : 'S';
      i += 1;
    } else {
      out[o++] = c;
      i += 1;
    }
  }
  return o;
}

uint32_t Get32LE(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutBE(uint8_t* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = uint8_t(v >> (8 * (bytes - 1 - i)));
}

uint64_t GetLE(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

void RecSetCharTable(const uint8_t* table) { gTable.store(table); }
const uint8_t* RecCharTable() { return gTable.load(); }

size_t RecKeyText(const uint8_t* text, size_t n, int level, uint8_t* out) {
  // The pointer is loaded once here, so one text is normalised with the same table throughout.
  return RecKeyTextWith(text, n, level, gTable.load(), out);
}

size_t RecKeyTextWith(const uint8_t* text, size_t n, int level, const uint8_t* table, uint8_t* out) {
  const bool wild = (level & kRecLevelWildcards) != 0;
  // The wildcard bit has to be taken out first, or its value 0x20 would pass every threshold below
  // and switch on all steps.
  level &= 0x1F;
  // Expansion at most doubles (built-in) or triples (a table's records).
  uint8_t a[3 * kRecKeyTextMax + 8], b[3 * kRecKeyTextMax + 8];
  // Up to 500 bytes are read for a 250-byte result, because later steps can drop characters.
  // Expand stops at the buffer's end if the text grows too far.
  if (n > kRecKeyTextMax * 2) n = kRecKeyTextMax * 2;
  size_t len = 0;
  for (size_t i = 0; i < n && len < sizeof a; ++i)
    a[len++] = level >= kRecLevelUpper ? kSysChUpper[text[i]] : text[i];
  if (level >= kRecLevelExpand) {
    len = Expand(a, len, table, b, sizeof b);
    std::memcpy(a, b, len);
  }
  if (level >= kRecLevelAlnum) {
    size_t o = 0;
    for (size_t i = 0; i < len; ++i) {
      const uint8_t c = a[i];
      if (IsAlnum(c) || (table != nullptr && c >= 252) || (wild && IsWild(c))) a[o++] = c;
    }
    len = o;
  }
  if (level >= kRecLevelSound) {
    // Runs of equal bytes shrink to one, in place, before the sound rules look at neighbours:
    // MILLER becomes MILER. The write position never passes the read position.
    size_t o = 0;
    for (size_t i = 0; i < len; ++i)
      if (o == 0 || a[i] != a[o - 1]) a[o++] = a[i];
    len = Sound(a, o, level >= kRecLevelSoundMore, b);
    std::memcpy(a, b, len);
  }
  if (len > kRecKeyTextMax) len = kRecKeyTextMax;
  std::memcpy(out, a, len);
  return len;
}

size_t RecKeyEncode(uint8_t type, uint8_t length, uint8_t maxLen, uint8_t kfFlags,
                    const uint8_t* slot, int flags, uint8_t* out) {
  size_t n = 0;
  switch (type) {
    case kStructText: {
      const size_t room = length > 0 ? length : 0;
      const size_t tl = strnlen(reinterpret_cast<const char*>(slot), room);
      const int level = RecKeyLevel(kfFlags);
      if (level != 0) {
        // A text without terminator keeps its wildcards even when kRecKeyWildcards is not set.
        const bool wild = (flags & (kRecKeyNoTerminator | kRecKeyWildcards)) != 0;
        n = RecKeyText(slot, tl, level | (wild ? kRecLevelWildcards : 0), out);
      } else {
        n = tl > kRecKeyTextMax ? kRecKeyTextMax : tl;
        std::memcpy(out, slot, n);
      }
      if (!(flags & kRecKeyNoTerminator)) {
        // The cut leaves the terminator out of the count: 12 characters with maxLen 10 give 11
        // bytes. A maxLen of 0 sets no cut of its own.
        if (maxLen != 0 && n > maxLen) n = maxLen;
        // The 0 byte ends the field inside the entry, so AB sorts before ABC whatever the next
        // field holds.
        out[n++] = 0;
      }
      break;
    }
    case kStructDate:
      std::memcpy(out, slot, 3);
      n = 3;
      break;
    case kStructByte:
    case kStructByte2:
      out[0] = slot[0];
      n = 1;
      break;
    case kStructWord:
      PutBE(out, GetLE(slot, 2), 2);
      n = 2;
      break;
    case kStructDecimal: {
      cDecimal d;
      d.Unpack(slot, length, false);   // a malformed slot is the error value
      n = size_t(d.Pack(out, true));
      break;
    }
    case kStructInt32:
      // Flipping the sign bit puts negatives first under a bytewise compare: -1 becomes 7FFFFFFF,
      // 0 becomes 80000000 and 1 becomes 80000001.
      PutBE(out, Get32LE(slot) ^ 0x80000000u, 4);
      n = 4;
      break;
    case kStructInt64:
      PutBE(out, GetLE(slot, 8) ^ 0x8000000000000000ull, 8);
      n = 8;
      break;
    case kStructDouble: {
      uint64_t v = GetLE(slot, 8);
      // Negative doubles grow in magnitude as their bits grow, so all bits are inverted: -2.0
      // starts with 3F FF and -1.0 with 40 0F, while 1.0 starts with BF F0.
      v = (v & 0x8000000000000000ull) ? ~v : v ^ 0x8000000000000000ull;
      PutBE(out, v, 8);
      n = 8;
      break;
    }
    case kStructTime:
      std::memcpy(out, slot, 4);
      n = 4;
      break;
    default:
      break;
  }
  // This must come after the terminator is written. Inverted, the terminator is FF, which places
  // AB after ABC as a descending order needs.
  if (kfFlags & kStructKfDescending)
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(~out[i]);
  return n;
}

size_t RecKeyField(const StructDict* st, const StructKeyFieldRec& ref, const uint8_t* record,
                   uint8_t* out, int flags) {
  // Field 0 means no field. A reference that cannot be resolved adds no bytes to the entry, and
  // the fields after it still follow.
  if (ref.field == 0 || ref.field >= st->fields.size()) return 0;
  const StructFieldRec& fd = st->fields[ref.field];
  // The whole slot must lie within the layout, because the encoder reads the record buffer without
  // a bounds check of its own.
  if (fd.place == 0 || fd.place + StructFieldBytes(fd.type, fd.length) > st->layoutSize) return 0;
  return RecKeyEncode(fd.type, fd.length, ref.maxLen, ref.flags, record + fd.place, flags, out);
}

size_t RecKeyEntryFrom(const StructDict* st, uint16_t fieldFirst, uint32_t fieldCount, bool unique,
                       int flags, const uint8_t* id, tRecKeyFieldFn field, const void* ctx,
                       uint8_t* out) {
  size_t n = kRecEntryHead;
  if (flags & kRecKeyLowest) {
    out[n++] = 0;
  } else if (flags & kRecKeyHighest) {
    // The fill runs from the head to the cut, which is 240 bytes.
    std::memset(out + n, 0xFF, kRecKeyFieldsCut - kRecEntryHead);
    n = kRecKeyFieldsCut;
  } else {
    uint8_t enc[kRecKeyFieldRoom];
    for (uint32_t j = 1; j <= fieldCount && n < kRecKeyFieldsCut; ++j) {
      const uint32_t at = StructIndex(fieldFirst, j);
      if (at >= st->keyFields.size()) break;
      size_t fl = field(ctx, st->keyFields[at], enc);
      // Each field is encoded whole into enc and only then cut: with n at 240, a 10-byte field
      // adds its first 5 bytes and ends the loop.
      if (n + fl > kRecKeyFieldsCut) fl = kRecKeyFieldsCut - n;
      std::memcpy(out + n, enc, fl);
      n += fl;
    }
  }
  const size_t idLen = id ? kRecIdSize : 0;
  if (id) std::memcpy(out + n, id, kRecIdSize);
  // With 20 bytes of fields and an id, the body is 24: a unique key stores key length 20, another
  // key 24, and the entry takes 29 bytes. The body is at most 240 + 4 = 244, so the key length
  // fits its single byte.
  const size_t body = n + idLen - kRecEntryHead;
  out[0] = uint8_t(unique ? body - idLen : body);
  out[1] = uint8_t(body);
  out[2] = uint8_t(body >> 8);
  out[3] = out[4] = 0;
  return n + idLen;
}

namespace {

struct FromRecord {
  const StructDict* st;
  const uint8_t* record;
  int flags;
};

size_t FieldFromRecord(const void* ctx, const StructKeyFieldRec& ref, uint8_t* out) {
  const FromRecord* c = static_cast<const FromRecord*>(ctx);
  // Adapts RecKeyField to the callback form that RecKeyEntryFrom calls for each key field.
  return RecKeyField(c->st, ref, c->record, out, c->flags);
}

}  // namespace

size_t RecKeyEntryBuild(SrvSession* s, const StructKeyRec* key, int flags, const uint8_t* id,
                        uint8_t* out) {
  // The context lives on the stack, which suffices because RecKeyEntryFrom uses it only during the
  // call.
  const FromRecord ctx{s->structure, (flags & kRecKeyFromPrevious) ? s->prevBuf : s->recBuf, flags};
  return RecKeyEntryFrom(s->structure, key->fieldFirst, key->fieldCount,
                         (key->flags & kStructKeyUnique) != 0, flags, id, FieldFromRecord, &ctx, out);
}
