// files.cpp - the installer's file names, current directory and directory
// scan over platform/pf_dir.h.
// The system scan of a pattern: open the pattern's directory, read every
// entry and keep those whose name matches the name pattern.
#include "installer/files.h"

#include <cstring>
#include <new>

#include "foundation/chartab.h"
#include "platform/pf_winerr.h"

namespace {

constexpr uint32_t kAttrSystem = 0x04;   // Windows' system bit; Linux never sets it
constexpr uint32_t kFilterBits = kPfAttrHidden | kAttrSystem | kPfAttrDirectory;
constexpr size_t kEntryName = sizeof(InstFindEntry::name);

bool IsSep(char c) { return c == '/' || c == '\\'; }

unsigned char Fold(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

// '*' any run (also empty), '?' exactly one character.
bool Match(const char* t, const char* p) {
  const char* star = nullptr;   // pattern behind the last '*'
  const char* retry = nullptr;  // text position that '*' swallows up to
  while (*t != '\0') {
    if (*p == '*') {
      star = ++p;
      retry = t;
    } else if (*p != '\0' && (*p == '?' || Fold(*p) == Fold(*t))) {
      ++p;
      ++t;
    } else if (star != nullptr) {
      p = star;
      t = ++retry;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

// Where the name pattern begins (behind the last separator).
size_t NameAt(const char* pattern) {
  size_t at = 0;
  for (size_t i = 0; pattern[i] != '\0'; ++i)
    if (IsSep(pattern[i])) at = i + 1;
  return at;
}

// Starts the system scan of the pattern's directory; false when it cannot.
bool StartScan(InstFind* f) {
  const size_t at = NameAt(f->pattern);
  if (at == 0) return PfDirOpen(".", &f->scan) == 0;
  char* dir = new (std::nothrow) char[at + 1];
  if (dir == nullptr) return false;
  // The directory without its last separator; the root keeps its '/'.
  size_t n = at > 1 ? at - 1 : at;
  for (size_t i = 0; i < n; ++i) dir[i] = f->pattern[i] == '\\' ? '/' : f->pattern[i];
  dir[n] = '\0';
  const bool ok = PfDirOpen(dir, &f->scan) == 0;
  delete[] dir;
  return ok;
}

// A zero file time stays zero; hundredths are always 0.
void Stamp(uint64_t t, uint32_t flags, SysDate* date, SysClock* clock) {
  if (t == 0) return;
  const int local = (flags & kSysFileTimeUtc) ? 0 : 1;
  if (SysTimeToDateClock(date, clock, t, 1, local)) clock->hundredths = 0;
}

}  // namespace

void InstFileApiMode() {}

char* InstFileNameIn(const char* name, char* buf, size_t size, uint32_t flags) {
  if (buf == nullptr || size == 0) return nullptr;
  buf[0] = '\0';
  if (name == nullptr) return nullptr;
  const size_t n = std::strlen(name);
  if (n >= size) return nullptr;
  std::memmove(buf, name, n + 1);
  if (flags & kSysFileNameProg) SysStrConvOem(buf);
  return buf;
}

size_t InstFileNameOut(char* buf, const char* name, uint32_t flags, size_t size) {
  if (buf == nullptr || size == 0) return 0;
  size_t n = name != nullptr ? std::strlen(name) : 0;
  if (n > size - 1) n = size - 1;
  if (n > 0) std::memmove(buf, name, n);
  buf[n] = '\0';
  if (flags & kSysFileNameProg) SysStrConvOem(buf);
  return n;
}

int InstFileCurDir(char* buf, size_t size, uint32_t flags) {
  if (buf == nullptr || size == 0) return -kWinErrInsufficientBuffer;
  const int rc = PfCurDir(buf, size);
  if (rc < 0) {
    buf[0] = '\0';
    return rc;
  }
  return int(InstFileNameOut(buf, buf, flags, size));
}

InstFind* InstFindOpen(const char* pattern, uint32_t mask, uint32_t flags) {
  if (pattern == nullptr || *pattern == '\0') pattern = "*.*";
  InstFind* f = new (std::nothrow) InstFind{};
  if (f == nullptr) return nullptr;
  const size_t size = std::strlen(pattern) + 1;
  f->pattern = new (std::nothrow) char[size];
  if (f->pattern == nullptr) {
    delete f;
    return nullptr;
  }
  InstFileNameIn(pattern, f->pattern, size, flags);
  f->mask = mask;
  f->flags = flags;
  f->first = 1;
  return f;
}

int InstFindNext(InstFind* f, InstFindEntry* e) {
  if (f == nullptr || e == nullptr) return 0;
  if (f->first) {
    if (!StartScan(f)) return 0;
    f->first = 0;
  }
  if (f->scan == nullptr) return 0;
  const char* namePattern = f->pattern + NameAt(f->pattern);
  const bool all = std::strcmp(namePattern, "*.*") == 0;
  for (;;) {
    if (PfDirNext(f->scan, f->foundName, sizeof f->foundName, &f->found) != 1) return 0;
    if ((f->found.attrs & kFilterBits) & ~f->mask) continue;
    if (!all && !Match(f->foundName, namePattern)) continue;
    *e = InstFindEntry{};
    InstFileNameOut(e->name, f->foundName, f->flags, kEntryName);
    e->attrs = f->found.attrs;
    e->size = uint32_t(f->found.size);
    Stamp(f->found.writeTime, f->flags, &e->writeDate, &e->writeTime);
    Stamp(f->found.createTime, f->flags, &e->createDate, &e->createTime);
    Stamp(f->found.accessTime, f->flags, &e->accessDate, &e->accessTime);
    return 1;
  }
}

void InstFindClose(InstFind* f) {
  if (f == nullptr) return;
  PfDirClose(f->scan);
  delete[] f->pattern;
  delete f;
}
