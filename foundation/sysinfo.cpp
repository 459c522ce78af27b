// sysinfo.cpp - system names and the identity values.
// Owns: the identity texts and integers (process-wide, set at start-up).
#include "foundation/sysinfo.h"

#include <cstdio>
#include <cstring>

#include "platform/pf_sysinfo.h"

namespace {

// One settable text with its limit in characters.
struct IdText {
  // One of the numbers SysInfoGet and SysInfoSet take as type; FindText searches by it.
  const int type;
  const uint32_t limit;
  // 256 bytes hold the largest limit of the table, 255, and the terminator; a row with a higher
  // limit needs a larger array.
  char value[256];
};

// A type listed here is one SysInfoSet accepts as text. SysInfoGet uses the result of FindText
// without a null test for 1, 3, 4, 7, 18 and 19, so those rows must stay.
IdText gTexts[] = {
    {1, 23, "<unknown>"}, {3, 11, "x.x.xx "}, {4, 11, "x.x.xx"},
    {7, 7, ""},           {18, 127, ""},      {19, 255, ""},
};
int32_t gInts[2] = {0, 0};   // types 8 and 9

IdText* FindText(int type) {
  for (IdText& t : gTexts)
    if (t.type == type) return &t;
  return nullptr;
}

// A null buffer or size 0 writes nothing, which lets a caller of SysInfoGet ask for the number
// alone. Longer text is cut to size - 1 and terminated.
void Put(char* buf, uint32_t size, const char* text, size_t n) {
  if (buf == nullptr || size == 0) return;
  if (n > size - 1) n = size - 1;
  std::memcpy(buf, text, n);
  buf[n] = '\0';
}

void Put(char* buf, uint32_t size, const char* text) { Put(buf, size, text, std::strlen(text)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits of text read as one number ("1.8.12" -> 1812).
int64_t AllDigits(const char* text) {
  int64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p)
    if (IsDigit(*p)) v = v * 10 + (*p - '0');
  return v;
}

// Takes one optional sign, then digits up to the first other character: "-12ab" gives -12, "" and
// "ab" give 0. Leading blanks are not skipped.
int64_t LeadingNumber(const char* text) {
  const char* p = text;
  bool neg = *p == '-';
  if (neg || *p == '+') ++p;
  int64_t v = 0;
  for (; IsDigit(*p); ++p) v = v * 10 + (*p - '0');
  return neg ? -v : v;
}

// Parts of a version text "d.d.dd?": which = 0 digit at 0, 1 digit at 2,
// 2 the number at 4 and 5, 3 the character at 6.
int64_t VersionPart(const char* v, int which, char* buf, uint32_t size) {
  static const size_t kAt[] = {0, 2, 4, 6};
  const size_t len = std::strlen(v), at = kAt[which];
  if (at >= len) {
    Put(buf, size, "");
    return 0;
  }
  if (which == 3) {
    Put(buf, size, v + at, 1);
    // The cast keeps codes above 127 positive where char is signed.
    return int64_t(static_cast<unsigned char>(v[at]));
  }
  size_t n = which == 2 ? 2 : 1;
  // A text that ends early gives what is there: "1.8.1" has length 5, so part 2 at position 4
  // yields the single digit 1.
  if (at + n > len) n = len - at;
  Put(buf, size, v + at, n);
  int64_t num = 0;
  // The number stops at a non-digit while the text keeps it: "1.8.1b" gives text "1b" and number
  // 1.
  for (size_t i = 0; i < n && IsDigit(v[at + i]); ++i) num = num * 10 + (v[at + i] - '0');
  return num;
}

}  // namespace

int SysInfoOsTest(uint32_t flags) { return (flags & kSysOsNtFamily) != 0 ? 1 : 0; }

int SysInfoOsName(char* buf, uint32_t size) {
  uint32_t major = 0, minor = 0;
  char name[48];
  if (PfOsVersion(&major, &minor) == 0)
    std::snprintf(name, sizeof name, "Linux %u.%u", major, minor);
  else
    std::snprintf(name, sizeof name, "Linux");
  Put(buf, size, name);
  return 1;
}

int SysInfoComputerName(char* buf, uint32_t size) {
  return buf != nullptr && size > 0 && PfHostName(buf, size) >= 0 ? 1 : 0;
}

int SysInfoUserName(char* buf, uint32_t size) {
  return buf != nullptr && size > 0 && PfUserName(buf, size) >= 0 ? 1 : 0;
}

uint32_t SysInfoProcessId() { return PfProcessId(); }

int SysInfoStubValue(int, int32_t*) { return 0; }

int64_t SysInfoGet(char* buf, uint32_t size, int type) {
  switch (type) {
    case kSysInfoOsName:
      if (buf != nullptr) SysInfoOsName(buf, size);
      return 0;
    case 1: case 18: case 19:
      Put(buf, size, FindText(type)->value);
      return 0;
    case 3: case 4:
      Put(buf, size, FindText(type)->value);
      return AllDigits(FindText(type)->value);
    case 7:
      Put(buf, size, FindText(7)->value);
      return LeadingNumber(FindText(7)->value);
    case 8: case 9: {
      // The longest value, -2147483648, takes 11 characters and the terminator.
      char num[16];
      std::snprintf(num, sizeof num, "%d", gInts[type - 8]);
      Put(buf, size, num);
      return gInts[type - 8];
    }
    // Subtracting the first type of the group gives the part index: 12 - 10 = 2 is the two-digit
    // number.
    case 10: case 11: case 12: case 13:
      return VersionPart(FindText(3)->value, type - 10, buf, size);
    case 14: case 15: case 16:
      return VersionPart(FindText(4)->value, type - 14, buf, size);
    default:
      Put(buf, size, "");
      return 0;
  }
}

int SysInfoSet(const void* value, int type) {
  if (value == nullptr) return 0;
  if (type == 8 || type == 9) {
    gInts[type - 8] = *static_cast<const int32_t*>(value);
    return 1;
  }
  IdText* t = FindText(type);
  if (t == nullptr) return 0;
  const char* text = static_cast<const char*>(value);
  // Looking one character past the limit is enough to tell a fitting text from a long one: with
  // limit 7, a text of 8 or more counts as 8 and is refused before anything is changed.
  size_t n = strnlen(text, t->limit + 1);
  if (n > t->limit) return 0;
  std::memcpy(t->value, text, n);
  t->value[n] = '\0';
  return 1;
}

int SysInfoRemoteClient(char* name, uint32_t nameSize, char* addr, uint32_t addrSize) {
  Put(name, nameSize, "");
  Put(addr, addrSize, "");
  return 0;
}
