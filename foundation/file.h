// file.h - file access: one open call with a flag word, thin positional
// transfers, locks, names, and the translation of file errors.
// Calls never throw. They return 0 or a count on success and minus the
// Windows error on failure (-2 file not found, -3 path not found, -32
// sharing violation, -80 file exists, ...); SysFileErrCode turns those into
// the library's own file codes. A null handle means "no file".
// Thread contract: the calls keep no state of their own; several threads may
// use one handle as long as they do not interleave a positioning call and
// the transfer that depends on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pf_file.h"
#include "platform/pf_handle.h"

// The open flag word. Other bits are ignored by the open; callers pass some
// of them for their own use.
inline constexpr uint32_t kSysFileRead = 0x00000001;
inline constexpr uint32_t kSysFileWrite = 0x00000002;
inline constexpr uint32_t kSysFileDenyRead = 0x00000004;    // others may not read
inline constexpr uint32_t kSysFileDenyWrite = 0x00000008;   // others may not write
inline constexpr uint32_t kSysFileCreate = 0x00000010;      // create when missing
// With kSysFileCreate: always new and empty; without: empty an existing file
// (a missing file is an error).
inline constexpr uint32_t kSysFileTruncate = 0x00000020;
inline constexpr uint32_t kSysFileSeekEnd = 0x00000040;     // position at the end
inline constexpr uint32_t kSysFileWriteThrough = 0x00000080;
inline constexpr uint32_t kSysFileSequential = 0x00000200;  // access hint
inline constexpr uint32_t kSysFileRandom = 0x00000400;      // access hint
inline constexpr uint32_t kSysFileNameProg = 0x00000800;    // name in the program's set
inline constexpr uint32_t kSysFileTimeUtc = 0x00004000;     // file times as UTC (not the open)
inline constexpr uint32_t kSysFileDeleteOnClose = 0x00008000;
inline constexpr uint32_t kSysFileCreateOnly = 0x01000000;  // with kSysFileCreate: fail if it exists
// Every write lands at the end of the file as one piece, whatever the
// position (log files that several handles write at once).
inline constexpr uint32_t kSysFileAppend = 0x02000000;
// A file the open creates is readable and writable by its owner only; an
// existing file keeps its permissions. (Not among the bits that
// SysFileTempCreate adds of its own.)
inline constexpr uint32_t kSysFileOwnerOnly = 0x04000000;
inline constexpr uint32_t kSysFileNameAnsi = 0x10000000;    // name already ANSI

// Longest name a call accepts; longer ones fail with -206 (name too long).
inline constexpr size_t kSysFileNameMax = 255;

// Opens name by the flag word; *h is the handle, or null on failure.
// Returns 0, or 1 when kSysFileCreate was given and the file's size is 0
// (newly made, or existing but empty), or minus the Windows error. With
// kSysFileSeekEnd the position is at the end of the file.
int SysFileOpen(tSysHandle* h, const char* name, uint32_t flags);

// Creates a new, empty temporary file "t52_%08x.tmp" that is deleted when
// its handle closes, in dir (when not null or empty), else the configured
// temporary directory, else the system's. The file is open for reading and
// writing and denied to others; extraFlags are added to the open. The name
// goes to nameBuf (capacity nameSize). Returns 0, or -1 after 64 tries or
// when the name does not fit.
int SysFileTempCreate(tSysHandle* h, const char* dir, char* nameBuf, size_t nameSize,
                      uint32_t extraFlags);

// Transfers at the position, moving it. Read returns the count (0 at the end
// of the file); write returns the count written (short when the disk is
// full). SysFileWrite with n = 0 cuts the file at the position and returns 0.
int SysFileRead(tSysHandle h, void* buf, uint32_t n);
int SysFileWrite(tSysHandle h, const void* buf, uint32_t n);
// The same from an offset counted from the start; the position ends behind
// the bytes moved. A write of n = 0 cuts the file at the offset.
int SysFileReadAt(tSysHandle h, void* buf, uint32_t n, uint32_t off);
int SysFileReadAt64(tSysHandle h, void* buf, uint32_t n, uint64_t off);
int SysFileWriteAt(tSysHandle h, const void* buf, uint32_t n, uint32_t off);
int SysFileWriteAt64(tSysHandle h, const void* buf, uint32_t n, uint64_t off);

// Position from the start -> the new position. Tell -> the position. Size ->
// the file's size. The plain calls give the low 32 bits; on a bad handle
// they give 0xFFFFFFFF (the 64-bit ones UINT64_MAX).
uint32_t SysFileSeek(tSysHandle h, uint32_t off);
uint64_t SysFileSeek64(tSysHandle h, uint64_t off);
uint32_t SysFileTell(tSysHandle h);
uint64_t SysFileTell64(tSysHandle h);
uint32_t SysFileSize(tSysHandle h);
uint64_t SysFileSize64(tSysHandle h);

// The identity (device and inode) of an open file / of a named one (name
// converted by flags): equal for every name of one file. 0 or minus the
// Windows error.
int SysFileIdentity(tSysHandle h, PfFileId* id);
int SysFileNameIdentity(const char* name, uint32_t flags, PfFileId* id);

// Positions at off and sets the end of the file there -> 0 or minus the error.
int SysFileTruncate(tSysHandle h, uint32_t off);
int SysFileTruncate64(tSysHandle h, uint64_t off);

// Writes the system's buffers of the file to disk -> 0 or minus the error.
int SysFileFlush(tSysHandle h);

// Closes any handle of the platform layer (files, events, mutexes, threads,
// mappings); null is ignored.
void SysFileClose(tSysHandle h);

// Removes / renames a file; names converted by flags. A file that is open
// anywhere is refused with -32; the new name must not exist (-183).
int SysFileDelete(const char* name, uint32_t flags);
int SysFileMove(const char* oldName, const char* newName, uint32_t flags);
// Renames oldName to newName, replacing an existing newName in one step
// (MoveFileEx with MOVEFILE_REPLACE_EXISTING): anyone opening newName finds
// the old file or the new one. Either name open anywhere is refused with
// -32, a directory as newName with -5. Returns 0 or minus the Windows error.
int SysFileReplace(const char* oldName, const char* newName, uint32_t flags);
// Makes durable a create, rename or delete of name in its directory (the
// directory's entries to disk). 0 or minus the Windows error.
int SysFileSyncDir(const char* name, uint32_t flags);

// Byte-range lock, exclusive against every other handle of any process.
// mode 0 unlocks; mode 1 locks, trying again every 250 ms until granted;
// any other mode tries once. Returns 0, or -1 (refused, or a bad handle).
int SysFileLock(tSysHandle h, uint32_t off, uint32_t len, int mode);

// Minus a Windows error -> the library's file error code (-20 to -29, -39
// for any other error, 0 for 0).
int SysFileErrCode(int negWinErr);

// The form in which a name reaches the system: copied into out (256 bytes),
// '\' taken as '/', and with kSysFileNameProg turned from the program's set
// into OEM. Returns 0, or -206 when name is longer than kSysFileNameMax.
int SysFileNameIn(char (&out)[kSysFileNameMax + 1], const char* name, uint32_t flags);
// The reverse for a name the system hands back: at most size - 1 bytes and
// the terminator; with kSysFileNameProg turned from OEM into the program's
// set. Returns the length written.
size_t SysFileNameOut(char* out, size_t size, const char* name, uint32_t flags);
