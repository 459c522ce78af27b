// logfile.cpp - how a log line reaches its file.
#include "srvcore/logfile.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/file.h"
#include "foundation/systime.h"

namespace {

// No deny-write: several writers (threads of other logs, another process
// such as a second server that fails to start) may hold one log at once;
// appending keeps their lines whole.
constexpr uint32_t kLogOpen = kSysFileRead | kSysFileWrite | kSysFileCreate | kSysFileSeekEnd |
                              kSysFileWriteThrough | kSysFileAppend;

}  // namespace

int SrvLogFileAppend(const char* path, const char* header, const char* line, uint32_t len,
                     int* wrote) {
  if (wrote) *wrote = 0;
  tSysHandle f = kSysNullHandle;
  int rc = SysFileOpen(&f, path, kLogOpen);
  if (rc < 0) return rc;
  int w;
  if (rc == 1 && header) {
    // Two writers can both find the file new: under a lock on byte 0 only
    // the one that still finds it empty writes the header, and it writes
    // header and line in one piece so no other line can come between them.
    SysFileLock(f, 0, 1, 1);
    char head[2 * kSrvLogLineSize];
    int n = 0;
    if (SysFileSize64(f) == 0) n = std::snprintf(head, sizeof head, "%s\r\n", header);
    if (n >= 0 && size_t(n) + len <= sizeof head) {
      std::memcpy(head + n, line, len);
      w = SysFileWrite(f, head, uint32_t(n) + len);
      if (w >= n) w -= n;
    } else {
      w = SysFileWrite(f, line, len);
    }
    SysFileLock(f, 0, 1, 0);
  } else {
    w = SysFileWrite(f, line, len);
  }
  if (wrote) *wrote = w;
  SysFileClose(f);
  return rc;
}

size_t SrvLogStamp(char* buf, size_t size) {
  SysDate d{};
  SysClock c{};
  int year = 0;
  if (SysTimeLocalDateClock(&d, &c, 1)) year = d.year + 1900;
  int n = std::snprintf(buf, size, "%02d.%02d.%04d  %02d.%02d.%02d  ", d.day, d.month, year,
                        c.hour, c.minute, c.second);
  return n < 0 ? 0 : size_t(n) < size ? size_t(n) : size - 1;
}

void SrvLogCleanText(char* dst, const char* src, size_t size) {
  if (size == 0) return;
  size_t i = 0;
  if (src) {
    for (; src[i] != '\0' && i + 1 < size; ++i) {
      unsigned char ch = static_cast<unsigned char>(src[i]);
      dst[i] = ch < 0x20 || ch == 0x7F ? ' ' : char(ch);
    }
  }
  dst[i] = '\0';
}

void SrvLogAppendF(char* buf, size_t size, size_t* len, const char* fmt, ...) {
  if (*len + 1 >= size) return;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf + *len, size - *len, fmt, ap);
  va_end(ap);
  if (n < 0) {
    buf[*len] = '\0';
    return;
  }
  *len += size_t(n) < size - *len ? size_t(n) : size - *len - 1;
}
