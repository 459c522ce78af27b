// path.h - splitting paths and adding the separator.
// Both '\' and '/' separate; the separator added is '/'. A drive letter has
// no meaning here, so ':' is an ordinary character.
#pragma once

#include <cstddef>

// Parts for SysFilePathSplit (combine as noted).
inline constexpr int kSysPathNoExt = 1;     // with kSysPathName: name without extension
inline constexpr int kSysPathExt = 2;       // with kSysPathName: the extension alone
inline constexpr int kSysPathName = 4;      // the name after the last separator
inline constexpr int kSysPathNoSlash = 8;   // with 1 | 2: the directory without its separator

// Appends '/' unless path is empty or already ends in '\' or '/'.
// size is the capacity of path. Returns 0, or -kSysErrGeneric when there is
// no room (path then stays as it was).
int SysFilePathAddSlash(char* path, size_t size);

// Returns the part of path chosen by flags:
//   4      the name after the last separator ("base.ca1")
//   4 | 1  the name without its extension ("base")
//   4 | 2  the extension after the last '.' of the name, without the '.' ("ca1")
//   1 | 2  the directory with its trailing separator ("/data/"); with 8
//          without it ("/data"), except that a root keeps its separator
//   1      the path without the extension of its name ("/data/base")
// Other combinations give the path unchanged. The result goes to out
// (capacity outSize) or, when out is null, replaces path in place. Returns
// the result, or null when it does not fit in out (out is then empty).
char* SysFilePathSplit(char* path, char* out, size_t outSize, int flags);
