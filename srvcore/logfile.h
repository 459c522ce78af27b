// logfile.h - the line files of the server core: the error log, the user
// log and the hot-standby log share how a line reaches its file.
// Owns: opening for one entry, the header of a new file, one write per
// line, the time stamp that starts each line, and the cleaning of texts
// from outside.
// The caller serialises writers of one file in this process (see
// errlog.h); between processes the append mode keeps lines whole.
#pragma once

#include <cstddef>
#include <cstdint>

// Room for any line the server core writes, CR LF and terminator included.
inline constexpr size_t kSrvLogLineSize = 640;

// Opens path (read/write, create when missing, at the end, write-through,
// append), writes header + CR LF when the file is new, then the line (len
// bytes, its CR LF included) in one write, and closes. Returns the open's
// result: minus the Windows error when it failed (nothing written), else
// 0 or 1 (new file). *wrote (may be null) gets the line's write result.
int SrvLogFileAppend(const char* path, const char* header, const char* line, uint32_t len,
                     int* wrote);

// "dd.mm.yyyy  hh.mm.ss  " of the local time now into buf (at least 23
// bytes). Returns its length (22).
size_t SrvLogStamp(char* buf, size_t size);

// Copies src into dst (cut to size - 1) with every control character
// (below 0x20, and 0x7F) replaced by a blank, so that no CR or LF of a
// client's text can break a line. A null src copies as empty.
void SrvLogCleanText(char* dst, const char* src, size_t size);

// Appends the formatted text to buf at *len (capacity size), cutting it at
// size - 1; *len grows by what was added.
void SrvLogAppendF(char* buf, size_t size, size_t* len, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
