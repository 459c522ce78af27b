// sysstr.cpp - compares, wildcard match, search, editing, bounded copies,
// counted strings.
// Every write into a caller's buffer is checked against the size the caller
// gave; a routine that cannot finish within it changes nothing (or, for the
// copies, cuts at the size).
#include "foundation/sysstr.h"

#include "foundation/chartab.h"
#include "foundation/heap.h"
#include "foundation/syserr.h"

#include <climits>
#include <cstring>
#include <functional>
#include <string>

namespace {

using uchar = unsigned char;

// The table is indexed through unsigned char, as a plain char above 127 may be negative.
inline uchar Up(char c) { return kSysChUpper[uchar(c)]; }
inline uchar Key(char c, bool noCase) { return noCase ? Up(c) : uchar(c); }

// Length differences can exceed an int; clamping keeps their sign, which a plain cast could lose.
int ClampInt(long long v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return int(v);
}

// Length of s within size bytes; size when it has no terminator there.
size_t LenIn(const char* s, size_t size) {
  const void* z = std::memchr(s, 0, size);
  return z != nullptr ? size_t(static_cast<const char*>(z) - s) : size;
}

// One segment of a wildcard pattern against len characters of text.
bool SegmentAt(const char* text, const char* seg, size_t len, bool noCase) {
  for (size_t i = 0; i < len; ++i)
    if (seg[i] != '?' && Key(seg[i], noCase) != Key(text[i], noCase)) return false;
  return true;
}

// Tests against the whole buffer, not just its text. std::less orders pointers even when they
// belong to different arrays, where a plain < gives no dependable answer.
bool Overlaps(const char* p, const char* buf, size_t size) {
  std::less<const char*> lt;
  return !lt(p, buf) && lt(p, buf + size);
}

}  // namespace

// ---- compares ----

int SysStrCharCmp(unsigned char a, unsigned char b, int flags) {
  if (flags & kSysStrNoCase) return int(kSysChUpper[a]) - int(kSysChUpper[b]);
  return int(a) - int(b);
}

// Null compares as "". The result is the difference of the first two folded characters that
// differ, so only its sign and zero carry meaning.
int SysStrCmpFold(const char* a, const char* b) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  for (size_t i = 0;; ++i) {
    int d = int(Up(a[i])) - int(Up(b[i]));
    // With d at 0, reaching the terminator of b means a has ended too, so neither string is read
    // past its end.
    if (d != 0 || b[i] == 0) return d;
  }
}

// The first differing byte decides with -1 or 1; when one side is a prefix of the other the length
// difference does: "abc" against "abcde" gives 3 - 5 = -2. Zero bytes count like others.
int SysStrCmpLen(const void* a, const void* b, size_t la, size_t lb) {
  const auto* x = static_cast<const uchar*>(a);
  const auto* y = static_cast<const uchar*>(b);
  size_t n = la < lb ? la : lb;
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return ClampInt((long long)la - (long long)lb);
}

int SysStrCmpLenFold(const void* a, const void* b, size_t la, size_t lb) {
  const auto* x = static_cast<const uchar*>(a);
  const auto* y = static_cast<const uchar*>(b);
  size_t n = la < lb ? la : lb;
  for (size_t i = 0; i < n; ++i) {
    int d = int(kSysChUpper[x[i]]) - int(kSysChUpper[y[i]]);
    if (d != 0) return d;
  }
  return ClampInt((long long)la - (long long)lb);
}

// Asks whether t begins with s, not the reverse. The blank flags trim s only, and an s that is
// empty or trimmed to nothing matches any t.
int SysStrStartsWith(const char* s, const char* t, int flags) {
  if (s == nullptr) s = "";
  if (t == nullptr) t = "";
  bool noCase = (flags & kSysStrNoCase) != 0;
  if (flags & kSysStrSkipLead)
    while (*s == ' ') ++s;
  size_t n = std::strlen(s);
  if (flags & kSysStrIgnoreTrail)
    while (n > 0 && s[n - 1] == ' ') --n;
  for (size_t i = 0;; ++i) {
    // The end of s is tested before the end of t, so equal strings match without a flag. With s
    // "abc" and t "ab", t ends first and kSysStrStopAtT alone decides.
    if (i == n) return 1;
    if (t[i] == 0) return (flags & kSysStrStopAtT) ? 1 : 0;
    if (Key(s[i], noCase) != Key(t[i], noCase)) return 0;
  }
}

int SysStrMatch(const char* text, const char* pattern, int noCase) {
  if (text == nullptr) return 0;
  return SysStrMatchN(text, pattern, std::strlen(text), pattern ? std::strlen(pattern) : 0, noCase);
}

// The pattern splits at its '*' runs into segments. A segment with no '*'
// before it (only the first can be) is anchored at the start, one with no '*'
// after it at the end; the others take their first occurrence behind the
// previous one, which is never worse than a later one.
int SysStrMatchN(const char* text, const char* pattern, size_t tl, size_t pl, int noCase) {
  if (text == nullptr) return 0;
  if (pattern == nullptr) pl = 0;
  // An empty or null pattern matches empty text only.
  if (pl == 0) return tl == 0 ? 1 : 0;
  bool nc = noCase != 0;
  // pi walks the pattern, pos is the end of the text matched so far. For "a*b*c" on "aXbYc": "a"
  // sets pos to 1, "b" is found at 2 and sets pos to 3, and "c" is compared at 5 - 1 = 4.
  size_t pi = 0, pos = 0;
  for (;;) {
    bool star = false;
    while (pi < pl && pattern[pi] == '*') {
      ++pi;
      star = true;
    }
    if (pi == pl) return (star || pos == tl) ? 1 : 0;
    size_t seg = pi;
    while (pi < pl && pattern[pi] != '*') ++pi;
    size_t len = pi - seg;
    bool last = pi == pl;
    if (!star) {   // anchored at the start
      if (tl - pos < len || !SegmentAt(text + pos, pattern + seg, len, nc)) return 0;
      pos += len;
      if (last) return pos == tl ? 1 : 0;
      continue;
    }
    if (last) {   // anchored at the end, behind what is matched so far
      // Keeps the end segment from reusing matched text: "ab*ba" on "aba" has pos 2 with 1
      // character left, less than 2, so it fails.
      if (tl - pos < len) return 0;
      return SegmentAt(text + tl - len, pattern + seg, len, nc) ? 1 : 0;
    }
    size_t q = pos;
    while (q + len <= tl && !SegmentAt(text + q, pattern + seg, len, nc)) ++q;
    if (q + len > tl) return 0;
    pos = q + len;
  }
}

// ---- search ----

const char* SysStrFindWord(const char* s, const char* word, int flags) {
  if (s == nullptr || word == nullptr || *s == 0 || *word == 0) return nullptr;
  bool nc = (flags & kSysStrNoCase) != 0;
  size_t sl = std::strlen(s), wl = std::strlen(word);
  // Adding wl to i, rather than taking it from sl, keeps the unsigned test right when word is
  // longer than s.
  for (size_t i = 0; i + wl <= sl; ++i) {
    size_t k = 0;
    while (k < wl && Key(s[i + k], nc) == Key(word[k], nc)) ++k;
    if (k < wl) continue;
    if (flags & kSysStrWholeWord) {
      if (i > 0 && SysStrIsWordChar(uchar(s[i - 1]))) continue;
      // For a match at the very end this reads the terminator of s, which is still inside the
      // string.
      if (SysStrIsWordChar(uchar(s[i + wl]))) continue;
    }
    return s + i;
  }
  return nullptr;
}

// n bounds s only, which may therefore lack a terminator; text must have one. The search ends at a
// terminator of s or after n bytes, whichever comes first.
const char* SysStrFindN(const char* s, const char* text, size_t n) {
  if (s == nullptr || text == nullptr || *text == 0) return nullptr;
  size_t sl = LenIn(s, n), tl = std::strlen(text);
  for (size_t i = 0; i + tl <= sl; ++i)
    if (std::memcmp(s + i, text, tl) == 0) return s + i;
  return nullptr;
}

// ---- editing in place ----

int SysStrDelete(char* s, size_t pos, size_t count) {
  if (s == nullptr) return 0;
  size_t len = std::strlen(s);
  // A range reaching past the end is refused whole, not shortened. Testing pos first keeps len -
  // pos from wrapping.
  if (count == 0 || pos > len || count > len - pos) return int(len);
  // The extra byte carries the terminator along: deleting 2 at position 1 of "abcdef" moves the 4
  // bytes of "def" and its terminator, leaving "adef".
  std::memmove(s + pos, s + pos + count, len - pos - count + 1);
  return int(len - count);
}

int SysStrInsert(char* s, size_t size, size_t pos, const char* text) {
  if (text == nullptr) return 0;
  if (s == nullptr) return -kSysErrGeneric;
  size_t len = LenIn(s, size);
  if (len == size) return -kSysErrGeneric;
  // A position behind the end is not an error: the text stays as it is and its length is returned.
  if (pos > len || *text == 0) return int(len);
  std::string copy;
  if (Overlaps(text, s, size)) text = (copy = text).c_str();   // the move below would shift it
  size_t tl = std::strlen(text);
  // len is below size here, so the subtraction cannot wrap. With size 8 and length 5, at most 2
  // characters fit.
  if (tl > size - 1 - len) return -kSysErrGeneric;
  std::memmove(s + pos + tl, s + pos, len - pos + 1);
  std::memcpy(s + pos, text, tl);
  return int(len + tl);
}

int SysStrInsertChar(char* s, size_t size, size_t pos, char c) {
  char one[2] = {c, 0};   // c == 0 makes an empty text: nothing inserted
  return SysStrInsert(s, size, pos, one);
}

// Blank means the space character alone here and in the other trims; tabs and line ends stay.
int SysStrTrimRight(char* s) {
  if (s == nullptr) return 0;
  size_t n = std::strlen(s);
  while (n > 0 && s[n - 1] == ' ') --n;
  s[n] = 0;
  return int(n);
}

int SysStrTrimLeft(char* s) {
  if (s == nullptr) return 0;
  size_t lead = 0;
  while (s[lead] == ' ') ++lead;
  size_t n = std::strlen(s + lead);
  if (lead > 0) std::memmove(s, s + lead, n + 1);
  return int(n);
}

int SysStrRemoveBlanks(char* s) {
  if (s == nullptr) return 0;
  size_t w = 0;
  // The write index never passes the read index, so the string can be packed in place.
  for (size_t r = 0; s[r] != 0; ++r)
    if (s[r] != ' ') s[w++] = s[r];
  s[w] = 0;
  return int(w);
}

// Blanks between two quote characters stay, and the quotes themselves are dropped: a "b c" d
// becomes ab cd. A quote left open protects the blanks up to the end; quote 0 turns quoting off.
int SysStrRemoveBlanksQuoted(char* s, char quote) {
  if (s == nullptr) return 0;
  bool quoted = false;
  size_t w = 0;
  for (size_t r = 0; s[r] != 0; ++r) {
    if (quote != 0 && s[r] == quote) {
      quoted = !quoted;
      continue;
    }
    if (s[r] == ' ' && !quoted) continue;
    s[w++] = s[r];
  }
  s[w] = 0;
  return int(w);
}

// Returns the new terminator's position, so a caller can go on from there, or null when text and
// separator do not fit together. An empty text adds no separator.
char* SysStrAppendSep(char* s, size_t size, const char* text, char sep) {
  if (s == nullptr) return nullptr;
  size_t len = LenIn(s, size);
  if (len == size) return nullptr;
  if (text == nullptr || *text == 0) return s + len;
  size_t tl = std::strlen(text);
  size_t need = tl + (sep != 0 ? 1 : 0);
  if (need > size - 1 - len) return nullptr;
  std::memmove(s + len, text, tl);   // text may be s itself
  len += tl;
  if (sep != 0) s[len++] = sep;
  // The move copies no terminator, and when text is s it has overwritten the old one, so it is set
  // here.
  s[len] = 0;
  return s + len;
}

int SysStrAddChar(char* s, size_t size, char c) {
  if (s == nullptr) return -kSysErrGeneric;
  size_t len = LenIn(s, size);
  if (len == size) return -kSysErrGeneric;
  if (c == 0) return int(len);
  if (len + 2 > size) return -kSysErrGeneric;
  s[len] = c;
  s[len + 1] = 0;
  return int(len + 1);
}

// The sign of width picks the side. "abc" becomes "abc" and two blanks at 5, two blanks and "abc"
// at -5, "ab" at 2 and "bc" at -2.
int SysStrSetWidth(char* s, size_t size, int width) {
  if (s == nullptr) return -kSysErrGeneric;
  size_t len = LenIn(s, size);
  if (len == size) return -kSysErrGeneric;
  bool right = width < 0;
  // Widening before negating matters for INT_MIN, whose negative does not fit an int.
  size_t w = right ? size_t(-(long long)width) : size_t(width);
  if (w <= len) {   // cut
    if (right) std::memmove(s, s + len - w, w + 1);
    else s[w] = 0;
    return int(w);
  }
  if (w > size - 1) return -kSysErrGeneric;
  if (right) {
    std::memmove(s + (w - len), s, len + 1);
    std::memset(s, ' ', w - len);
  } else {
    std::memset(s + len, ' ', w - len);
    s[w] = 0;
  }
  return int(w);
}

// Turns "last, first, prefix" into "prefix first last": "A-B, C, D" gives "D C A-B", with noFirst
// "D A-B", with cutHyphen "D C A". A name without a comma stays untouched, even its blanks.
int SysStrNameReorder(char* name, size_t size, int noFirst, int cutHyphen) {
  if (name == nullptr) return -kSysErrGeneric;
  size_t len = LenIn(name, size);
  if (len == size) return -kSysErrGeneric;
  const char* comma = static_cast<const char*>(std::memchr(name, ',', len));
  if (comma == nullptr) return int(len);

  // [b, e) with the blanks at both ends taken off.
  auto part = [](const char* b, const char* e) {
    while (b < e && *b == ' ') ++b;
    while (e > b && e[-1] == ' ') --e;
    return std::string(b, e);
  };
  const char* end = name + len;
  std::string last = part(name, comma);
  const char* rest = comma + 1;
  const char* comma2 = static_cast<const char*>(std::memchr(rest, ',', size_t(end - rest)));
  std::string first = part(rest, comma2 != nullptr ? comma2 : end);
  // The prefix runs to the end of the name, so any further commas stay in it.
  std::string prefix = comma2 != nullptr ? part(comma2 + 1, end) : std::string();
  if (cutHyphen) {
    size_t h = last.find('-');
    if (h != std::string::npos) last = part(last.data(), last.data() + h);
  }

  std::string out;
  // Skipping empty parts avoids double or leading blanks, as in "A,,D", which gives "D A".
  for (const std::string* p : {&prefix, noFirst ? nullptr : &first, &last}) {
    if (p == nullptr || p->empty()) continue;
    if (!out.empty()) out += ' ';
    out += *p;
  }
  // Each blank stands where a comma was, so out never outgrows the name.
  size_t n = out.size() < size ? out.size() : size - 1;
  std::memcpy(name, out.data(), n);
  name[n] = 0;
  return int(n);
}

// ---- bounded copies ----

int SysStrCopyN(char* dst, const char* src, size_t size) {
  if (size == 0 || dst == nullptr) return 0;
  size_t n = 0;
  if (src != nullptr)
    for (; n + 1 < size && src[n] != 0; ++n) dst[n] = src[n];
  dst[n] = 0;
  return int(n) + 1;
}

int SysStrCatN(char* dst, const char* src, size_t size) {
  if (dst == nullptr) return 0;
  size_t n = LenIn(dst, size);
  // Without a terminator inside size there is no end to append at, so dst is left alone.
  if (n == size) return 0;
  if (src != nullptr)
    for (size_t i = 0; n + 1 < size && src[i] != 0; ++i) dst[n++] = src[i];
  dst[n] = 0;
  return int(n) + 1;
}

// Returns where delim stands in src, or null when src ends first. The scan goes on after dst is
// full, so the result does not depend on size, and a null dst just searches.
const char* SysStrCopyUntil(char* dst, const char* src, char delim, size_t size) {
  if (src == nullptr) src = "";
  size_t i = 0, n = 0;
  for (; src[i] != 0 && src[i] != delim; ++i)
    if (dst != nullptr && n + 1 < size) dst[n++] = src[i];
  if (dst != nullptr && size > 0) dst[n] = 0;
  return src[i] != 0 ? src + i : nullptr;
}

// The caller owns the copy, which comes from SysMemAlloc. Null means either a null s or a failed
// allocation.
char* SysStrDup(const char* s) {
  if (s == nullptr) return nullptr;
  size_t n = std::strlen(s) + 1;
  auto* p = static_cast<char*>(SysMemAlloc(n));
  if (p != nullptr) std::memcpy(p, s, n);
  return p;
}

// ---- counted strings ----

namespace {
// A counted string is a 16-bit length in the machine's byte order, then that many characters
// without terminator. Copying the length out works at any address, aligned or not.
uint16_t CountedLen(const void* c) {
  uint16_t n;
  std::memcpy(&n, c, sizeof n);
  return n;
}
}  // namespace

int SysStrSetCounted(void* counted, const char* text, size_t total) {
  if (counted == nullptr || total < 2) return -kSysErrGeneric;
  size_t n = text != nullptr ? std::strlen(text) : 0;
  // total includes the 2 length bytes: with total 6, "abcdef" is cut to 4 characters.
  if (n > total - 2) n = total - 2;
  if (n > 0xFFFF) n = 0xFFFF;
  uint16_t len = uint16_t(n);
  auto* b = static_cast<char*>(counted);
  // The characters move before the length is written, so a text lying inside the counted buffer is
  // not damaged by the length bytes first.
  std::memmove(b + 2, text != nullptr ? text : "", n);
  std::memcpy(b, &len, sizeof len);
  return int(n);
}

int SysStrGetCounted(char* buf, const void* counted, size_t size) {
  if (buf == nullptr || size == 0) return -kSysErrGeneric;
  size_t n = counted != nullptr ? CountedLen(counted) : 0;
  if (n > size - 1) n = size - 1;
  if (n > 0) std::memmove(buf, static_cast<const char*>(counted) + 2, n);
  buf[n] = 0;
  return int(n);
}

// Both arguments must point to counted strings; null is not accepted here, unlike in the
// neighbouring calls. Bytes compare as unsigned, and on a tie the shorter string sorts first.
int SysStrCmpCounted(const void* a, const void* b) {
  uint16_t la = CountedLen(a), lb = CountedLen(b);
  int d = std::memcmp(static_cast<const char*>(a) + 2, static_cast<const char*>(b) + 2,
                      la < lb ? la : lb);
  if (d != 0) return d < 0 ? -1 : 1;
  return la < lb ? -1 : la > lb ? 1 : 0;
}

int SysStrCopyCounted(void* dst, size_t size, const void* counted) {
  if (dst == nullptr) return -kSysErrGeneric;
  static const uint16_t kEmpty = 0;
  if (counted == nullptr) counted = &kEmpty;
  size_t n = CountedLen(counted);
  // size covers the length field too, and a string that does not fit is refused, not cut: "abc"
  // needs 5 bytes, which is also the result.
  if (n + 2 > size) return -kSysErrGeneric;
  std::memmove(dst, counted, n + 2);
  return int(n + 2);
}

// ---- character sets ----

void SysCharSetInit(tSysCharSet set) { std::memset(set, 0, sizeof(tSysCharSet)); }
