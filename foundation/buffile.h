// buffile.h - buffered sequential reader (with a line reader for text
// files) and buffered sequential writer over an open file.
// Each object belongs to one thread. Neither owns the file unless its close
// is told to close it (the writer's close always does).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pf_handle.h"

// Filter bits of SysFileReader::filter; they apply to SysFileReaderGetLine.
inline constexpr uint32_t kSysReaderDropControl = 1;   // characters below blank
inline constexpr uint32_t kSysReaderDropBlank = 2;     // blanks (and tabs)
inline constexpr uint32_t kSysReaderDropHigh = 4;      // characters above '~'

struct SysFileReader {
  tSysHandle file;
  uint64_t left;     // bytes of the file not yet read into the buffer
  uint32_t pos;      // read position in the buffer
  uint32_t have;     // bytes in the buffer, at most size
  uint32_t size;     // buffer size
  uint8_t* buffer;
  uint32_t filter;   // kSysReader* bits, default kSysReaderDropControl
  int err;           // first read error (minus the Windows error), else 0;
                     // the reader then acts as at the end of the file
};

// A reader with a buffer of bufSize bytes (at least 1) over file, which is
// positioned at 0. Null when memory runs out or the file's size is unknown.
SysFileReader* SysFileReaderOpen(tSysHandle file, uint32_t bufSize);

// The next byte (0 to 255); at the end of the file (or after a read error)
// *eof is set to 1 and the result is 0; otherwise *eof is set to 0.
int SysFileReaderGetc(SysFileReader* r, int* eof);

// Up to n bytes into buf -> the count delivered (fewer only at the end).
uint32_t SysFileReaderRead(SysFileReader* r, void* buf, uint32_t n);

// Reads one line into buf (capacity size, at least 2): 0 a line was read
// (terminated, without its line feed), 1 the end of the file came before any
// character, 2 the line does not fit (buf holds the terminated part; the
// rest of the line is read by the next call). A tab becomes blanks up to
// the next multiple of 8 (2 when that column would reach size - 1); the
// filters then drop what they are set for, so by default the carriage
// return of a CR LF line end goes.
int SysFileReaderGetLine(SysFileReader* r, char* buf, size_t size);

// Frees the reader; closes the file when closeFile is nonzero.
void SysFileReaderClose(SysFileReader* r, int closeFile);

struct SysFileWriter {
  tSysHandle file;
  uint32_t fill;     // bytes in the buffer
  uint32_t size;     // buffer size
  uint8_t* buffer;
  int err;           // first write failure (minus the Windows error), else 0
};

// A writer with a buffer of bufSize bytes (at least 1) over file, writing
// from the file's current position. Null when memory runs out.
SysFileWriter* SysFileWriterOpen(tSysHandle file, uint32_t bufSize);

// Buffers n bytes; each time the buffer is full it is written whole.
// Returns 1, or 0 when a buffer write failed or came back short (that data
// is lost; the failure sticks, later writes return 0 and close reports it).
int SysFileWriterWrite(SysFileWriter* w, const void* bytes, size_t n);

// Writes what is buffered and has the system put the file on disk
// (SysFileFlush); the writer stays open. For a file that must be whole on
// disk before it is renamed into place. Returns 0, or the first failure of
// a write or of the flush (minus the Windows error, -112 for a full disk).
int SysFileWriterFlush(SysFileWriter* w);

// Writes what is buffered; with truncate cuts the file at the position
// reached (not after a failed write: a file being rewritten on a full disk
// keeps its old tail rather than being cut short); closes the file; frees
// the writer. Returns 0, or the first failure of a write, of the cut or of
// the earlier writes (minus the Windows error, -112 for a full disk).
int SysFileWriterClose(SysFileWriter* w, int truncate);
