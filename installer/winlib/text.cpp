// text.cpp - cString: shared buffers, copy on write, formatting and the
// OEM-to-ANSI conversion of the installer's message texts.
#include "installer/winlib/text.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/chartab.h"

// count, length, capacity and the text: n + 16 bytes for capacity n.
static_assert(offsetof(cString::Buf, text) == 12);

namespace {
// The text starts at byte 12, so 16 extra bytes leave room for the terminator and three spare
// bytes beyond the capacity.
constexpr size_t kBufExtra = 16;

// The CP1252 characters 0x80-0x9F as UTF-16 (0: none, kept as the byte).
constexpr char16_t k80[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                              0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                              0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                              0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// On a mismatch the last '*' takes one more character and matching resumes behind it. For "abab"
// and "*ab" the first "ab" matches with text left over, so the star grows until the second "ab"
// ends both. Going back to earlier stars is not needed, as the last one can take up whatever they
// would have.
bool MatchFrom(const char* s, const char* p, bool fold) {
  auto eq = [fold](char a, char b) {
    // The cast keeps bytes from 0x80 up from becoming negative table indexes where char is signed.
    return fold ? kSysChUpper[uint8_t(a)] == kSysChUpper[uint8_t(b)] : a == b;
  };
  // Iterative with one back-track point for the last '*'.
  const char *star = nullptr, *mark = nullptr;
  while (*s) {
    if (*p == '*') {
      star = p++;
      mark = s;
    } else if (*p == '?' || (*p && eq(*p, *s))) {
      ++p, ++s;
    } else if (star) {
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}
}  // namespace

// Strings without text share this one buffer. Its negative count is the mark by which Unref,
// Assign and UpdateLength leave it alone.
cString::Buf* cString::Empty() {
  // Never freed, never counted: constant initialisation, no heap.
  static Buf empty{{-1}, 0, 0, {0, 0, 0, 0}};
  return &empty;
}

// The capacity leaves out the terminator. The new buffer carries one reference, which belongs to
// the caller and is normally handed on to Take. Null means a negative capacity or no memory.
cString::Buf* cString::NewBuf(int32_t cap) {
  if (cap < 0) return nullptr;
  void* p = ::operator new(size_t(cap) + kBufExtra, std::nothrow);
  if (p == nullptr) return nullptr;
  auto* b = static_cast<Buf*>(p);
  b->refs.store(1, std::memory_order_relaxed);
  b->len = 0;
  b->cap = cap;
  b->text[0] = '\0';
  return b;
}

void cString::Unref(Buf* b) {
  if (b->refs.load(std::memory_order_relaxed) < 0) return;
  // fetch_sub returns the old count, hence the - 1. The acquire and release order makes the other
  // owners' accesses finish before the last one frees the buffer.
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) - 1 <= 0) ::operator delete(b);
}

// Takes over the caller's reference without counting it. The old buffer may be freed here, so
// anything still needed from it has to be copied first.
void cString::Take(Buf* b) {
  Unref(buf_);
  buf_ = b;
}

cString::cString() : buf_(Empty()) {}
// Starting from the empty buffer gives Take something valid to release, and leaves an empty string
// if Set fails.
cString::cString(const char* text) : buf_(Empty()) { Set(text); }
cString::cString(const cString& other) : buf_(Empty()) { Assign(other); }
cString::~cString() { Unref(buf_); }

cString& cString::operator=(const cString& other) {
  Assign(other);
  return *this;
}
cString& cString::operator=(const char* text) {
  Set(text);
  return *this;
}

// Shares the buffer without copying text. The early return covers assignment to itself.
void cString::Assign(const cString& other) {
  if (other.buf_ == buf_) return;
  Buf* b = other.buf_;
  if (b->refs.load(std::memory_order_relaxed) >= 0) b->refs.fetch_add(1, std::memory_order_relaxed);
  Take(b);
}

int32_t cString::ShareCount() const { return buf_->refs.load(std::memory_order_relaxed); }

void cString::Clear() { Take(Empty()); }

// Drops the old text and leaves an empty one with room for n characters; on failure the old text
// stays.
bool cString::Alloc(int32_t n) {
  Buf* b = NewBuf(n);
  if (b == nullptr) return false;
  Take(b);
  return true;
}

bool cString::Set(const char* text) {
  const size_t n = text ? std::strlen(text) : 0;
  if (n == 0) {
    Clear();
    return true;
  }
  if (n > size_t(INT32_MAX - 32)) return false;
  Buf* b = NewBuf(int32_t(n));
  if (b == nullptr) return false;
  // Copied before Take releases the old buffer, so text may point into this very string.
  std::memcpy(b->text, text, n + 1);
  b->len = int32_t(n);
  Take(b);
  return true;
}

bool cString::Append(const void* bytes, int32_t n) {
  // Zero bytes count as success even with a null pointer; a negative count, or null with bytes to
  // add, fails.
  if (n <= 0 || bytes == nullptr) return n == 0;
  if (int64_t(buf_->len) + n > INT32_MAX - 32) return false;
  // Sized exactly and made anew even for a sole owner, so other sharers keep their text, but each
  // append copies the whole string.
  Buf* b = NewBuf(buf_->len + n);
  if (b == nullptr) return false;
  std::memcpy(b->text, buf_->text, size_t(buf_->len));
  std::memcpy(b->text + buf_->len, bytes, size_t(n));
  b->len = buf_->len + n;
  b->text[b->len] = '\0';
  Take(b);
  return true;
}

bool cString::Append(const char* text) {
  return text == nullptr || Append(text, int32_t(std::strlen(text)));
}

bool cString::Append(const cString& other) {
  const cString keep(other);   // other may be this string
  return Append(keep.Text(), keep.Length());
}

int cString::Compare(const char* other) const {
  const int r = std::strcmp(Text(), other ? other : "");
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

int cString::CompareNoCase(const char* other) const {
  const auto* a = reinterpret_cast<const uint8_t*>(Text());
  const auto* b = reinterpret_cast<const uint8_t*>(other ? other : "");
  for (;; ++a, ++b) {
    const int d = int(kSysChUpper[*a]) - int(kSysChUpper[*b]);
    if (d != 0) return d < 0 ? -1 : 1;
    if (*a == 0) return 0;
  }
}

bool cString::Match(const cString& pattern) const { return MatchFrom(Text(), pattern.Text(), false); }
bool cString::MatchNoCase(const cString& pattern) const {
  return MatchFrom(Text(), pattern.Text(), true);
}

// Gives a writable buffer and never cuts the text: n is raised to the current length. Only a sole
// owner with enough room writes in place; the empty buffer's count of -1 fails that test too, so
// it is never handed out for writing. Callers follow up with UpdateLength.
char* cString::Reserve(int32_t n) {
  if (n < buf_->len) n = buf_->len;
  if (buf_->refs.load(std::memory_order_relaxed) == 1 && buf_->cap >= n) return buf_->text;
  Buf* b = NewBuf(n);
  if (b == nullptr) return nullptr;
  std::memcpy(b->text, buf_->text, size_t(buf_->len) + 1);
  b->len = buf_->len;
  Take(b);
  return b->text;
}

void cString::UpdateLength(bool shrink) {
  if (buf_->refs.load(std::memory_order_relaxed) < 0) return;
  // The search stops at the capacity, so a text that fills the buffer without a terminator is
  // still measured, and the next line ends it in the spare room.
  buf_->len = int32_t(strnlen(buf_->text, size_t(buf_->cap)));
  buf_->text[buf_->len] = '\0';
  if (shrink && buf_->len < buf_->cap) {
    if (buf_->len == 0) {
      Clear();
      return;
    }
    Buf* b = NewBuf(buf_->len);
    // Without memory for the smaller buffer the larger one stays in use, with its length already
    // right.
    if (b == nullptr) return;
    std::memcpy(b->text, buf_->text, size_t(buf_->len) + 1);
    b->len = buf_->len;
    Take(b);
  }
}

std::u16string cString::ToWide() const {
  std::u16string out;
  for (int32_t i = 0; i < Length(); ++i) {
    const uint8_t c = uint8_t(buf_->text[i]);
    // Bytes outside 0x80-0x9F keep their value: 0xFC becomes U+00FC, while 0x80 becomes U+20AC
    // through the table.
    out += c >= 0x80 && c < 0xA0 && k80[c - 0x80] ? k80[c - 0x80] : char16_t(c);
  }
  return out;
}

bool cString::Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool ok = FormatV(fmt, ap);
  va_end(ap);
  return ok;
}

bool cString::FormatV(const char* fmt, va_list ap) {
  if (fmt == nullptr) return false;
  va_list probe;
  va_copy(probe, ap);
  // The first pass only measures. It runs on a copy because vsnprintf uses up its argument list
  // and the second pass needs ap fresh.
  const int n = std::vsnprintf(nullptr, 0, fmt, probe);
  va_end(probe);
  if (n < 0) return false;
  if (n == 0) {
    Clear();
    return true;
  }
  // Built whole in a buffer of its own: an argument may be this string.
  Buf* b = NewBuf(n);
  if (b == nullptr) return false;
  std::vsnprintf(b->text, size_t(n) + 1, fmt, ap);
  b->len = n;
  Take(b);
  return true;
}

bool cString::FromOem(const cString& src) {
  // Holds a reference to the source, which may be this string. The conversions then work on a new
  // buffer, so other sharers do not see them.
  const cString keep(src);
  if (keep.IsEmpty()) {
    Clear();
    return true;
  }
  Buf* b = NewBuf(keep.Length());
  if (b == nullptr) return false;
  std::memcpy(b->text, keep.Text(), size_t(keep.Length()) + 1);
  b->len = keep.Length();
  // OEM -> the program's set -> ANSI; then 0x03 (the euro of the
  // installer's texts) -> 0x80.
  SysStrConvOemN(b->text, size_t(b->len));
  SysStrToAnsiN(b->text, size_t(b->len));
  // Done last, since a 0x80 put in earlier would go through the conversions itself.
  for (int32_t i = 0; i < b->len; ++i)
    if (uint8_t(b->text[i]) == 0x03) b->text[i] = char(0x80);
  Take(b);
  return true;
}
