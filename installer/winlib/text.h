// text.h - cString, the window library's reference-counted string.
// Owns: the shared text buffer (count, length, capacity, text, NUL; a
// buffer for capacity n takes n + 16 bytes of the installer heap), the
// process-wide empty buffer (a negative count: never counted or freed).
// Copies share the buffer; every change first gives the shared buffer up
// and builds a new one (copy on write). Only the count is atomic: a string
// is used by one thread, only its copies may sit on others.
// Texts are built at their full length: Format, FromOem and the appends
// have no fixed scratch limit.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

class cString {
 public:
  // The shared buffer: count (negative: the empty buffer, never counted),
  // length, capacity, then capacity + 1 bytes of text.
  struct Buf {
    std::atomic<int32_t> refs;
    int32_t len;
    int32_t cap;
    char text[4];
  };

  cString();
  cString(const char* text);   // NOLINT: as the library's callers write it
  cString(const cString& other);
  cString& operator=(const cString& other);
  cString& operator=(const char* text);
  ~cString();

  void Clear();                  // back to the empty buffer
  bool Alloc(int32_t n);         // a buffer of capacity n, length 0
  bool Set(const char* text);
  bool Append(const void* bytes, int32_t n);
  bool Append(const char* text);
  bool Append(const cString& other);
  void Assign(const cString& other);   // share other's buffer

  const char* Text() const { return buf_->text; }
  operator const char*() const { return buf_->text; }   // NOLINT
  int32_t Length() const { return buf_->len; }
  int32_t Capacity() const { return buf_->cap; }
  bool IsEmpty() const { return buf_->len == 0; }
  char At(int32_t i) const { return i >= 0 && i < buf_->len ? buf_->text[i] : '\0'; }

  // <0, 0, >0 byte-wise; the second through the upper-case table.
  int Compare(const char* other) const;
  int CompareNoCase(const char* other) const;
  bool operator==(const cString& o) const { return Compare(o.Text()) == 0; }
  bool operator==(const char* o) const { return Compare(o) == 0; }
  // Wildcard match against pattern ('*' any run, '?' one character).
  bool Match(const cString& pattern) const;
  bool MatchNoCase(const cString& pattern) const;

  // Room for n characters, keeping the text; the writable buffer (null on
  // failure). After writing, UpdateLength takes the length from the NUL.
  char* Reserve(int32_t n);
  void UpdateLength(bool shrink = false);

  // The text in UTF-16 (code page 1252 to wide characters).
  std::u16string ToWide() const;

  // printf-style formatting into this string, at whatever length it takes.
  bool Format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  bool FormatV(const char* fmt, va_list ap);
  // A copy of src converted from OEM to ANSI (through the program's set),
  // then every byte 0x03 made 0x80.
  bool FromOem(const cString& src);

  // The buffer's count (tests: the empty buffer's stays negative).
  int32_t ShareCount() const;
  const void* BufferId() const { return buf_; }

 private:
  static Buf* Empty();
  static Buf* NewBuf(int32_t cap);
  static void Unref(Buf* b);
  void Take(Buf* b);   // drops the current buffer, holds b
  Buf* buf_;
};
