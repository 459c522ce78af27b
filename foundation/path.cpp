// path.cpp - path splitting on '\' and '/'.
#include "foundation/path.h"

#include <cstring>

#include "foundation/syserr.h"

namespace {

inline bool IsSep(char c) { return c == '\\' || c == '/'; }

}  // namespace

int SysFilePathAddSlash(char* path, size_t size) {
  size_t n = strlen(path);
  if (n == 0 || IsSep(path[n - 1])) return 0;
  if (n + 2 > size) return -kSysErrGeneric;
  path[n] = '/';
  path[n + 1] = 0;
  return 0;
}

char* SysFilePathSplit(char* path, char* out, size_t outSize, int flags) {
  size_t len = strlen(path);
  size_t nameAt = len;   // start of the name: just behind the last separator
  while (nameAt > 0 && !IsSep(path[nameAt - 1])) --nameAt;
  size_t dot = len;      // the extension's '.' inside the name, len if none
  for (size_t i = len; i > nameAt; --i)
    if (path[i - 1] == '.') {
      dot = i - 1;
      break;
    }
  size_t from = 0, to = len;
  switch (flags & 15) {
    case kSysPathName: from = nameAt; break;
    case kSysPathName | kSysPathNoExt: from = nameAt; to = dot; break;
    case kSysPathName | kSysPathExt: from = dot < len ? dot + 1 : len; break;
    case kSysPathNoExt | kSysPathExt: to = nameAt; break;
    case kSysPathNoExt | kSysPathExt | kSysPathNoSlash:
      to = nameAt;
      // Drop the separators at the end, but a root keeps its own.
      while (to > 1 && IsSep(path[to - 1])) --to;
      break;
    case kSysPathNoExt: to = dot; break;
    default: break;
  }
  size_t n = to - from;
  char* dst = out ? out : path;
  if (out && n + 1 > outSize) {
    if (outSize > 0) out[0] = 0;
    return nullptr;
  }
  memmove(dst, path + from, n);
  dst[n] = 0;
  return dst;
}
