// hsbimage.h - the hot-standby area image: an area's files opened
// directly, without the segment cache, for one full copy.
// Owns: HsbImage (part files, header, mode, first error, the worker with
// its two 64-segment buffers), the header's read and write in its disk
// form, the copy's file sizes, single-segment I/O, read-ahead and
// write-behind.
// Not here: the messages and the rules of which copy is current
// (hsbproto.h), the master and the standby that use an image.
//
// Read mode (the master, during a backup window) opens the files for
// reading and lets others read; write mode (the standby) opens them for
// reading and writing, exclusively, and creates missing ones. A header
// that names its files inconsistently (ends not rising, beyond the size)
// is refused (-4) before a segment is placed by it, whether it came from a
// file or from the partner.
//
// Codes: 0, -4 a header that is not an area header, -31 a read that came
// back short, -32 a write that came back short (and every failure of
// HsbImageFixSizes), -1 a segment outside the area or a call in the wrong
// mode, -12 no memory, else a file error of SysFileErrCode (-20 not found,
// ...). The first error sticks in the set until it is closed.
//
// Threads: a set is used by one thread and its worker. The buffers are
// swapped only under the set's mutex; the worker touches only the buffer
// handed to it between the work and the done event, and its last touch of
// the set is the store of the ended state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/areafmt.h"
#include "platform/pf_handle.h"

struct SrvAreaEntry;
struct SrvInstance;

inline constexpr int kHsbErrBadHeader = 4;
inline constexpr int kHsbErrRead = 31;
inline constexpr int kHsbErrWrite = 32;

inline constexpr uint32_t kHsbImageSegs = 64;   // segments of a worker buffer
inline constexpr size_t kHsbImageNameSize = 128;

// Mode flags.
inline constexpr uint32_t kHsbImageAll = 1;        // files 2-8 too (else file 1 only)
inline constexpr uint32_t kHsbImageWrite = 2;      // write mode (else read mode)
inline constexpr uint32_t kHsbImageWorker = 4;     // asked for / running: a worker thread
inline constexpr uint32_t kHsbImageOpen = 0x100;

// Worker states.
inline constexpr int kHsbWorkerRunning = 0;
inline constexpr int kHsbWorkerStop = 1;
inline constexpr int kHsbWorkerEnded = 2;

struct HsbImagePart {
  char name[kHsbImageNameSize];
  tSysHandle handle;
  uint32_t end;     // the header's end segment of this file (kAreaLastFile: last)
  uint32_t first;   // segments first..last lie in this file (first > last: none)
  uint32_t last;
};

// One window of segments in a worker buffer: [first, first + count) of
// part file `file`.
struct HsbImageWindow {
  uint32_t first;
  uint32_t count;
  int file;
};

struct HsbImage {
  HsbImagePart parts[kAreaMaxFiles];
  // Host order, protected field in its plain form.
  SrvAreaHeader header;
  uint32_t mode;
  int error;

  // ---- the worker ----
  uint8_t* buf[2];           // kHsbImageSegs x 2048 bytes each
  tSysHandle work;           // auto-reset: a job was handed over
  tSysHandle done;           // auto-reset: the job is done
  tSysHandle mu;
  std::atomic<int> state;    // kHsbWorker*
  // buf[cur] is the caller's (read: the window returned from; write: the
  // batch being filled), buf[1 - cur] the worker's while pending.
  int cur;
  HsbImageWindow curWin;     // guarded by mu
  HsbImageWindow jobWin;     // guarded by mu: the window handed to the worker
  int jobResult;             // guarded by mu
  bool pending;              // a job was handed over and its done not yet taken
  uint8_t single[kSegSize];  // one segment, for a set without worker
};

// A closed set (no files, no buffers); every set starts here.
void HsbImageInit(HsbImage* s);

// Opens the set over the files that the entry's configured paths name
// (the standby's copy) / the files of the open area (the master).
int HsbImageOpenEntry(HsbImage* s, const SrvAreaEntry& entry, uint32_t flags,
                      const SrvAreaHeader* header);
int HsbImageOpenArea(HsbImage* s, SrvInstance* a, uint32_t flags);

// Opens file 1, then files 2-8 with kHsbImageAll while the previous file is
// not the last, and starts the worker with kHsbImageWorker (read-ahead in
// read mode, write-behind in write mode; without a thread the set works
// without one). Write mode takes header, or reads the existing one when it
// is null; read mode reads it. The part names must be set. On failure the
// set is closed again.
int HsbImageOpen(HsbImage* s, uint32_t flags, const SrvAreaHeader* header);

// The header of file 1: 132 bytes (-31 short), mark '7' and format 'D' to
// 'F' (-4), 'D' upgraded to 'E', to host order, the protected field
// unscrambled ('F'; zeros when it does not decode) or zeroed. Into
// s->header.
int HsbImageReadHeader(HsbImage* s);

// Write mode: header (or s->header when null) becomes s->header and is
// written to file 1 in its disk form (protected field scrambled for 'F',
// CRC, big-endian). Segments queued before are written first, so a header
// never describes segments that are not on disk yet.
int HsbImageWriteHeader(HsbImage* s, const SrvAreaHeader* header);

// Write mode: the header, then every part file cut or extended to exactly
// its segments x 2048 bytes with the disk space reserved, and checked.
// 0, or -32 for any failure (a full disk shows here, before the copy).
int HsbImageFixSizes(HsbImage* s);

// Reads (read mode) or writes (write mode) the 2048 bytes of segment seg.
int HsbImageSegment(HsbImage* s, uint32_t seg, void* buf);

// Read-ahead: the 2048-byte image of seg, valid until the next call; null
// after an error (s->error tells it).
const uint8_t* HsbImageGetSegment(HsbImage* s, uint32_t seg);

// Write-behind: queues a copy of image as segment seg; null only hands the
// batch being filled to the worker. 0 or the set's error.
int HsbImagePutSegment(HsbImage* s, uint32_t seg, const void* image);

// Stops the worker (write mode: after the last batch was written), closes
// every file and clears the mode. Returns the set's error (0 when every
// write reached its file).
int HsbImageClose(HsbImage* s);
