// txlog.cpp - the transaction log writer and the restore of its files.
// Owns: the block buffer, the file rotation, the marker, the report lines.
// Lock order: none of its own; the writer runs under the checkpoint mutex.
#include "engine/txlog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/areafile.h"
#include "engine/engarea.h"
#include "engine/enghooks.h"
#include "foundation/crc32.h"
#include "foundation/file.h"
#include "foundation/heap.h"
#include "foundation/syserr.h"
#include "foundation/systime.h"
#include "foundation/thread.h"
#include "platform/pf_file.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"

namespace {

// The first three extensions belong to the log files written in rotation; index 3 is the marker
// file. TxLogFileName, SetMarker and TxLogRemoveFiles rely on this order.
constexpr const char* kExt[4] = {".tl1", ".tl2", ".tl3", ".tlx"};

// Error-log codes of the writer.
constexpr uint32_t kMsgLogOpen = 0x440413;       // "Transaction log: open failed (code %d)"
constexpr uint32_t kMsgLogWrite = 0x440414;      // "Transaction log: write fault"
constexpr uint32_t kMsgMarkCreate = 0x440431;    // "Transaction status file: create failed (code %d)"
constexpr uint32_t kMsgMarkDelete = 0x440432;    // "Transaction status file: delete failed (code %d)"

// Fields of the segment header (areafmt.h) as the log reads them.
constexpr uint32_t kSegUsedOffset = 16;
constexpr uint32_t kSegTypeOffset = 18;

// Byte-wise access because entries follow each other without padding: an image can have any
// length, so the next entry header may start at an odd offset.
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32; }
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, uint32_t(v));
  Put32(p + 4, uint32_t(v >> 32));
}

// The braces fill the struct by position: tag at 0, serial at 4, time at 8, data length at 12, CRC
// at 16. The log id at kTxLogIdOffset is not part of it and is read separately.
TxLogBlockHeader ReadHeader(const uint8_t* b) {
  return TxLogBlockHeader{Get32(b), Get32(b + 4), Get32(b + 8), Get32(b + 12), Get32(b + 16)};
}

// BSTD marks a block with more of the same flush to follow, BEND the last block of a flush, TERM
// the last block of a flush that also closes the file.
bool IsBlockTag(uint32_t tag) {
  return tag == kTxLogTagBSTD || tag == kTxLogTagBEND || tag == kTxLogTagTERM;
}

void LogArgs(TxLog* log, uint32_t code, int32_t arg) {
  SrvLogErrorArgs(log->area, code, arg, -1);
}

// Writes the block being filled at the end of the open file.
void WriteBlock(TxLog* log) {
  // Without an open file the block is dropped quietly; TxLogStart has already set flushOk to 0 for
  // this flush.
  if (!log->file) return;
  uint8_t* b = log->block;
  const uint32_t len = Get32(b + 12);
  Put32(b + 4, log->serial);
  Put32(b + 8, uint32_t(SysTimeToUnix(SysTimeNow())));
  // The CRC covers the entry bytes only, not the block header, and is 0 for a block without
  // entries. RestoreFile computes it by the same rule, so both places must change together.
  Put32(b + 16, len ? SysCrc32(b + kTxLogBlockHeaderSize, len) : 0);
  Put64(b + kTxLogIdOffset, log->logId);
  // The write position comes from the count of whole blocks written, not from a file pointer.
  // After a failed write the count stays put, so the next block goes to the same offset.
  const uint64_t at = uint64_t(log->kbWritten[log->current]) * 1024;
  int rc = SysFileWriteAt64(log->file, b, kTxLogBlockSize, at);
  if (rc != int(kTxLogBlockSize)) {
    // The block is lost; the next one leaves a gap in the serials, so the
    // restore never goes past this point of the flush.
    log->flushOk = 0;
    SrvLogError(log->area, kMsgLogWrite);
    return;
  }
  log->kbWritten[log->current] += kTxLogBlockSize / 1024;
  log->bytesWritten += kTxLogBlockSize;
}

// Empties the block being filled (keeps the tag).
void ClearBlock(TxLog* log, uint32_t tag) {
  // Zeroing also resets the data length at offset 12, which TxLogAdd uses as its fill position,
  // and keeps bytes of the previous block out of the unused tail.
  std::memset(log->block, 0, kTxLogBlockSize);
  Put32(log->block, tag);
}

// Creates or deletes the marker file only when the wanted state differs from the recorded one. The
// state is recorded after success only, so a failed attempt is repeated at the next TxLogStart.
void SetMarker(TxLog* log, int keep) {
  if (keep == log->marker) return;
  const char* name = log->names[3];
  if (keep) {
    tSysHandle h = kSysNullHandle;
    int rc = SysFileOpen(&h, name, kSysFileWrite | kSysFileCreate | kSysFileTruncate);
    if (rc < 0) {
      LogArgs(log, kMsgMarkCreate, -rc);
      return;
    }
    SysFileClose(h);
  } else {
    int rc = SysFileDelete(name, 0);
    // A result of -2 is accepted as if the deletion had worked, and the marker is then recorded as
    // gone.
    if (rc < 0 && rc != -2) {
      LogArgs(log, kMsgMarkDelete, -rc);
      return;
    }
  }
  PfFileSyncDir(name);
  log->marker = keep;
}

// ---- the report ----

class cReport {
 public:
  // The file is created if needed and appended to, so earlier reports stay in it. If it cannot be
  // opened, Line does nothing and the restore runs without a report.
  explicit cReport(const char* path) {
    if (SysFileOpen(&h_, path, kSysFileWrite | kSysFileDenyWrite | kSysFileCreate |
                                   kSysFileSeekEnd) < 0)
      h_ = kSysNullHandle;
  }
  ~cReport() { SysFileClose(h_); }
  cReport(const cReport&) = delete;
  cReport& operator=(const cReport&) = delete;

  // One line: the text and CR LF.
  void Line(const char* text) {
    if (!h_) return;
    char buf[600];
    int n = std::snprintf(buf, sizeof buf, "%s\r\n", text);
    // snprintf returns the length the full text would have had, so the count is cut to the 599
    // characters that buf can hold. A line that long loses its CR LF.
    if (n > 0) SysFileWrite(h_, buf, uint32_t(std::min<int>(n, int(sizeof buf) - 1)));
  }
  void Dashes() { Line("------------------------------------------------------"); }

 private:
  tSysHandle h_ = kSysNullHandle;
};

// "  Block %07d (dd.mm.yyyy hh:mm:ss): " + text; time 0 = unknown.
void BlockLine(cReport& r, int number, uint32_t time, const char* text) {
  char line[160];
  if (time == 0) {
    std::snprintf(line, sizeof line, "  Block %07d (00.00.0000 00:00:00): %s", number, text);
  } else {
    SysTimeParts p{};
    // Block times are Unix seconds; they are scaled to system time units and moved to the 1601
    // epoch before being split into parts.
    SysTimeToParts(&p, 1, uint64_t(time) * kSysTimePerSec + kSysTime1601To1970);
    std::snprintf(line, sizeof line, "  Block %07d (%02d.%02d.%04d %02d:%02d:%02d): %s", number,
                  p.day, p.month, p.year, p.hour, p.minute, p.second, text);
  }
  r.Line(line);
}

// One log file opened for the restore.
struct LogFile {
  const char* name = nullptr;
  tSysHandle h = kSysNullHandle;
  // Set when the first block was read whole and has a known tag; firstSerial and id mean something
  // only then.
  bool valid = false;
  uint32_t firstSerial = 0;
  uint64_t id = 0;
};

// Reads block number (from 1) of f into buf: 1 whole, 0 end of file, -1 short.
int ReadBlock(const LogFile& f, int number, uint8_t* buf) {
  int rc = SysFileReadAt64(f.h, buf, kTxLogBlockSize, uint64_t(number - 1) * kTxLogBlockSize);
  if (rc == int(kTxLogBlockSize)) return 1;
  // A failed read gives -1 as well, so the caller sees a read error and not a normal end of file.
  return rc == 0 ? 0 : -1;
}

// Writes the entries of one block to the area; false after a bad entry.
bool RestoreEntries(cReport& r, const uint8_t* b, tTxLogWriteSegment write, void* ctx) {
  // The length is not checked here: RestoreFile passes only blocks whose length its first pass
  // compared with kTxLogDataMax.
  const uint32_t len = Get32(b + 12);
  const uint8_t* p = b + kTxLogBlockHeaderSize;
  uint8_t seg[kTxLogSegSize];
  uint32_t pos = 0;
  while (pos < len) {
    // Since pos < len, the subtraction cannot wrap. Together with the check of elen below, it
    // keeps pos from passing len, and the minimum entry size guarantees that the loop advances.
    bool ok = len - pos >= kTxLogEntryHeaderSize;
    uint32_t tag = 0, number = 0, elen = 0;
    if (ok) {
      tag = Get32(p + pos);
      number = Get32(p + pos + 4);
      elen = Get32(p + pos + 8);
      // A sound entry lies inside the block, names a segment that can hold
      // data (1 is the area header) and carries at most one segment.
      ok = elen >= kTxLogEntryHeaderSize && elen <= len - pos && number >= 2 &&
           ((tag == kTxLogTagSSTD && elen - kTxLogEntryHeaderSize <= kTxLogSegSize) ||
            (tag == kTxLogTagSOLD && elen == kTxLogEntryHeaderSize));
    }
    // Entries before the bad one have already been written to the area; the rest of the block is
    // skipped, because without a sound length the next entry cannot be found.
    if (!ok) {
      r.Line("    segment ID error");
      return false;
    }
    // TxLogAdd stores an image without its zero tail; clearing the whole segment first puts that
    // tail back.
    std::memset(seg, 0, sizeof seg);
    if (tag == kTxLogTagSSTD) {
      std::memcpy(seg, p + pos + kTxLogEntryHeaderSize, elen - kTxLogEntryHeaderSize);
    } else {
      // A SOLD entry carries no image. The segment is rebuilt as all zeros except its type, which
      // is exactly the form for which TxLogImageLength returns 0.
      seg[kSegTypeOffset] = uint8_t(kSegTypeFree);
    }
    write(ctx, number, seg);
    pos += elen;
  }
  return true;
}

// Restores one file; returns the blocks restored.
int RestoreFile(cReport& r, const LogFile& f, bool older, tTxLogWriteSegment write, void* ctx,
                uint8_t* buf) {
  r.Line(f.name);
  // Pass 1: the blocks that are sound, and the last flush end among them.
  int limit = 0;
  bool complete = false, error = false;
  // Serials are counted from the file's own first block. A file starting at serial 40 must
  // continue with 41, 42 and so on; a lost block or a leftover from an earlier use breaks the run
  // and ends the scan.
  uint32_t expect = f.firstSerial;
  uint32_t lastTag = 0;
  for (int number = 1;; ++number) {
    int got = ReadBlock(f, number, buf);
    if (got == 0) {
      complete = lastTag == kTxLogTagBEND;   // the file ends right after a log-only flush
      break;
    }
    if (got < 0) {
      BlockLine(r, number, 0, "read error");
      error = true;
      break;
    }
    TxLogBlockHeader h = ReadHeader(buf);
    // The order of the checks matters: the length must be known to fit the block before the CRC is
    // computed over that many bytes. Only the first fault found is reported.
    const char* fault = nullptr;
    if (!IsBlockTag(h.tag)) {
      fault = "ID error";
    } else if (h.serial != expect || Get64(buf + kTxLogIdOffset) != f.id) {
      fault = "serial number error";
    } else if (h.length > kTxLogDataMax) {
      fault = "block size error";
    } else if ((h.length ? SysCrc32(buf + kTxLogBlockHeaderSize, h.length) : 0) != h.crc) {
      fault = "CRC error";
    }
    if (fault) {
      BlockLine(r, number, h.time, fault);
      error = true;
      break;
    }
    BlockLine(r, number, h.time, "OK");
    ++expect;
    lastTag = h.tag;
    // Only blocks that end a flush move the limit. With BSTD, BSTD, BEND, BSTD and then a bad
    // block, limit is 3: block 4 is sound, but its flush is incomplete, so it is not replayed.
    if (h.tag != kTxLogTagBSTD) limit = number;
    // TERM closes the file, so anything behind it is not read.
    if (h.tag == kTxLogTagTERM) {
      complete = true;
      break;
    }
  }
  if (older && error && limit == 0) r.Line("  NO BLOCKS RESTORED!");
  // Pass 2: the entries of the blocks up to the limit.
  int restored = 0;
  // Nothing is written to the area before the limit is known, which is why the blocks are read a
  // second time.
  for (int number = 1; number <= limit; ++number) {
    if (ReadBlock(f, number, buf) != 1) {
      BlockLine(r, number, 0, "restore read error");
      break;
    }
    RestoreEntries(r, buf, write, ctx);
    ++restored;
  }
  char line[80];
  std::snprintf(line, sizeof line, "  %d BLOCKS RESTORED (%s)", limit,
                complete ? "complete" : "maybe incomplete");
  r.Line(line);
  return restored;
}

}  // namespace

// Returns how many leading bytes of a segment image must be logged. 0 means a free segment with
// nothing but its type set, which TxLogAdd stores as a SOLD entry without data.
uint32_t TxLogImageLength(const uint8_t* image) {
  if (Get16(image + kSegTypeOffset) == kSegTypeFree) {
    bool zero = true;
    for (uint32_t i = 0; i < kTxLogSegSize && zero; ++i)
      zero = image[i] == 0 || i == kSegTypeOffset || i == kSegTypeOffset + 1;
    if (zero) return 0;
  }
  // At least the header, the used bytes and the one byte after them are logged: used = 100 gives
  // 22 + 100 + 1 = 123. A used value too large for the segment is capped at the segment size.
  uint32_t n = std::min<uint32_t>(Get16(image + kSegUsedOffset) + kSegHeaderSize + 1, kTxLogSegSize);
  // Bytes beyond the used length may still be set and must not be lost. If the last nonzero byte
  // is at offset 499, the result is 500 even when the used length asks for 123.
  for (uint32_t i = kTxLogSegSize; i > n; --i) {
    if (image[i - 1] != 0) return i;
  }
  return n;
}

int TxLogFileName(char (&out)[kTxLogNameSize], const char* logBase, int index) {
  int n = std::snprintf(out, sizeof out, "%s%s", logBase ? logBase : "", kExt[index & 3]);
  // A name that does not fit is an error, since a cut name could lead to a different file. A null
  // logBase leaves just the extension.
  return n > 0 && size_t(n) < sizeof out ? 0 : -1;
}

int TxLogSetUp(TxLog* log, SrvInstance* area, const char* logBase, uint64_t logId) {
  *log = TxLog{};
  log->area = area;
  for (int i = 0; i < 4; ++i) {
    if (TxLogFileName(log->names[i], logBase, i) != 0) return -1;
  }
  // The names are checked before this allocation, so a failed set-up leaves nothing allocated. No
  // file is opened here; TxLogStart does that.
  log->block = static_cast<uint8_t*>(SysMemAllocZero(kTxLogBlockSize));
  if (!log->block) return -kSysErrNoMemory;
  log->logId = logId;
  return 0;
}

// Releases what the log holds, but not the TxLog itself, which HookFree frees. With block null,
// TxLogStart, TxLogAdd and TxLogEnd return at once.
void TxLogFree(TxLog* log) {
  SysFileClose(log->file);
  log->file = kSysNullHandle;
  SysMemFree(log->block);
  log->block = nullptr;
}

// Begins a flush; TxLogAdd calls and one TxLogEnd follow. A file left open by a non-final TxLogEnd
// is continued, otherwise the current file of the rotation is opened and its old content
// truncated.
void TxLogStart(TxLog* log, int keepMarker) {
  if (!log->block) return;
  if (!log->file) {
    const char* name = log->names[log->current];
    int rc = SysFileOpen(&log->file, name,
                         kSysFileWrite | kSysFileDenyRead | kSysFileDenyWrite | kSysFileCreate |
                             kSysFileTruncate | kSysFileSequential);
    if (rc < 0) {
      log->file = kSysNullHandle;
      LogArgs(log, kMsgLogOpen, -rc);
    } else {
      log->kbWritten[log->current] = 0;
      log->fileNew = 1;
    }
  }
  // Each flush starts with a fresh result. If the open failed, the flush still runs through, but
  // its blocks go nowhere and TxLogEnd returns 0.
  log->flushOk = log->file != kSysNullHandle;
  // Serials run on across files and flushes of one TxLog, so the first serial of a file tells
  // TxLogRestore which of two files with the same id is later.
  ++log->serial;
  ClearBlock(log, kTxLogTagBSTD);
  SetMarker(log, keepMarker ? 1 : 0);
}

void TxLogAdd(TxLog* log, const uint8_t* image, uint32_t segment) {
  if (!log->block) return;
  const uint32_t data = TxLogImageLength(image);
  const uint32_t size = kTxLogEntryHeaderSize + data;
  uint32_t len = Get32(log->block + 12);
  // An entry is never divided between blocks. When it does not fit, the full block is written with
  // its BSTD tag and the entry opens a new block under the next serial.
  if (size + len > kTxLogDataWritten) {
    WriteBlock(log);
    ++log->serial;
    ClearBlock(log, kTxLogTagBSTD);
    len = 0;
  }
  uint8_t* e = log->block + kTxLogBlockHeaderSize + len;
  Put32(e, data ? kTxLogTagSSTD : kTxLogTagSOLD);
  Put32(e + 4, segment);
  Put32(e + 8, size);
  std::memcpy(e + kTxLogEntryHeaderSize, image, data);
  // The length in the block header doubles as the fill position: the next TxLogAdd appends there,
  // and WriteBlock takes it as the range of the CRC.
  Put32(log->block + 12, len + size);
}

int TxLogEnd(TxLog* log, int final) {
  if (!log->file || !log->block) return 0;
  // The last block gets its end tag only now, so a flush broken off earlier has no end in the file
  // and is not replayed. The block is written even if it holds no entries.
  Put32(log->block, final ? kTxLogTagTERM : kTxLogTagBEND);
  WriteBlock(log);
  // The blocks must reach the disk before success is returned. The result is nonzero only if the
  // open, every block write and this flush succeeded.
  if (SysFileFlush(log->file) < 0) {
    log->flushOk = 0;
    SrvLogError(log->area, kMsgLogWrite);
  }
  if (log->fileNew) {
    // A new name is durable only with its directory.
    PfFileSyncDir(log->names[log->current]);
    log->fileNew = 0;
  }
  if (final) {
    SysFileClose(log->file);
    log->file = kSysNullHandle;
    // The rotation goes 0, 1, 2, 0; the next TxLogStart truncates and fills the file chosen here.
    log->current = (log->current + 1) % 3;
  }
  return log->flushOk;
}

uint64_t TxLogNextId(const char* logBase) {
  // The id is normally the current time, but it must exceed the id of every readable log file, or
  // a clock set back would make old files look newest. With time 1000 and a file of id 1200, the
  // result is 1201.
  uint64_t id = SysTimeNow();
  uint8_t* head = static_cast<uint8_t*>(SysMemAlloc(kTxLogBlockSize));
  for (int i = 0; i < 3 && head; ++i) {
    char name[kTxLogNameSize];
    if (TxLogFileName(name, logBase, i) != 0) continue;
    tSysHandle h = kSysNullHandle;
    if (SysFileOpen(&h, name, kSysFileRead) < 0) continue;
    if (SysFileReadAt64(h, head, kTxLogBlockSize, 0) == int(kTxLogBlockSize) &&
        IsBlockTag(Get32(head))) {
      id = std::max(id, Get64(head + kTxLogIdOffset) + 1);
    }
    SysFileClose(h);
  }
  SysMemFree(head);
  return id;
}

int TxLogMarkerExists(const char* logBase) {
  char name[kTxLogNameSize];
  if (TxLogFileName(name, logBase, 3) != 0) return 0;
  tSysHandle h = kSysNullHandle;
  if (SysFileOpen(&h, name, 0) < 0) return 0;
  SysFileClose(h);
  return 1;
}

int TxLogRemoveFiles(const char* logBase) {
  // Oldest first, the newest log last, then the marker, each removal made
  // durable before the next: a crash in between leaves the newest flushes,
  // whose replay changes nothing, and never older ones without them.
  struct Entry {
    int index;
    bool valid;
    uint64_t id;
    uint32_t serial;
  } order[3];
  uint8_t* head = static_cast<uint8_t*>(SysMemAlloc(kTxLogBlockSize));
  char name[kTxLogNameSize] = "";
  for (int i = 0; i < 3; ++i) {
    order[i] = Entry{i, false, 0, 0};
    tSysHandle h = kSysNullHandle;
    if (!head || TxLogFileName(name, logBase, i) != 0 || SysFileOpen(&h, name, kSysFileRead) < 0)
      continue;
    if (SysFileReadAt64(h, head, kTxLogBlockSize, 0) == int(kTxLogBlockSize) && IsBlockTag(Get32(head)))
      order[i] = Entry{i, true, Get64(head + kTxLogIdOffset), Get32(head + 4)};
    SysFileClose(h);
  }
  SysMemFree(head);
  // Files without a readable first block sort to the front, then lower ids, then lower serials
  // within one id, which puts the newest log at order[2].
  std::sort(order, order + 3, [](const Entry& a, const Entry& b) {
    if (a.valid != b.valid) return !a.valid;
    return a.id != b.id ? a.id < b.id : a.serial < b.serial;
  });
  int first = 0;
  for (int k = 0; k < 4; ++k) {
    if (TxLogFileName(name, logBase, k < 3 ? order[k].index : 3) != 0) return -1;
    int rc = SysFileDelete(name, 0);
    if (rc == 0) PfFileSyncDir(name);
    if (rc < 0 && rc != -2 && first == 0) first = rc;
  }
  return first;
}

int TxLogRestore(const char* logBase, const char* reportPath, tTxLogWriteSegment write,
                 void* ctx) {
  cReport report(reportPath);
  char when[32];
  SysTimeAscText(when, SysTimeNow());
  char line[80];
  std::snprintf(line, sizeof line, "Transaction Rollback started: %s", when);
  report.Line(line);
  report.Dashes();

  uint8_t* buf = static_cast<uint8_t*>(SysMemAlloc(kTxLogBlockSize));
  char names[3][kTxLogNameSize];
  LogFile files[3];
  for (int i = 0; i < 3 && buf; ++i) {
    if (TxLogFileName(names[i], logBase, i) != 0) continue;
    LogFile& f = files[i];
    f.name = names[i];
    // The handles deny other readers and writers and stay open until both files have been
    // replayed.
    if (SysFileOpen(&f.h, f.name, kSysFileRead | kSysFileWrite | kSysFileDenyRead |
                                      kSysFileDenyWrite) < 0) {
      f.h = kSysNullHandle;
      continue;
    }
    // Only the tag is examined here; serial run, length and CRC of this block are checked in
    // RestoreFile.
    if (ReadBlock(f, 1, buf) == 1 && IsBlockTag(Get32(buf))) {
      f.valid = true;
      f.firstSerial = Get32(buf + 4);
      f.id = Get64(buf + kTxLogIdOffset);
    }
  }
  // Newest: highest id, then highest serial. Older: the next one of the same open.
  auto later = [](const LogFile* a, const LogFile* b) {
    return a->id != b->id ? a->id > b->id : a->firstSerial > b->firstSerial;
  };
  const LogFile* newest = nullptr;
  const LogFile* older = nullptr;
  for (const LogFile& f : files) {
    if (f.valid && (!newest || later(&f, newest))) newest = &f;
  }
  for (const LogFile& f : files) {
    // newest cannot be null past the first test, since any valid file would have set it. With
    // first serials 10, 40 and 70 under one id, 70 is newest, 40 is older, and the file starting
    // at 10 is not replayed.
    if (!f.valid || &f == newest || f.id != newest->id) continue;
    if (!older || later(&f, older)) older = &f;
  }
  int restored = -1;
  if (newest) {
    restored = 0;
    // The older file goes first, so that where both hold an image of the same segment, the newer
    // one is written last and stays.
    if (older) restored += RestoreFile(report, *older, true, write, ctx, buf);
    restored += RestoreFile(report, *newest, false, write, ctx, buf);
  } else {
    report.Line("NO VALID LOG FILES FOUND!");
  }
  for (LogFile& f : files) SysFileClose(f.h);
  SysMemFree(buf);
  report.Dashes();
  report.Line("");
  return restored;
}

// ---- on an open area ----

namespace {

constexpr uint32_t kMsgRollbackStarted = 0x120301;    // "Transaction Rollback started"
constexpr uint32_t kMsgRollbackFinished = 0x120302;   // "Transaction Rollback finished"

// Carries the area through the ctx pointer of the restore. RestoreEntries does not look at the
// result of a write, so failed is how a write error reaches TxLogRollback; once set, it stays set.
struct RestoreTarget {
  SrvInstance* a;
  int failed;
};

int WriteRestored(void* ctx, uint32_t segment, const uint8_t* image) {
  auto* t = static_cast<RestoreTarget*>(ctx);
  uint8_t buf[kTxLogSegSize];
  // The segment write gets its own copy, so the caller's const image stays unchanged whatever
  // happens to the buffer.
  std::memcpy(buf, image, sizeof buf);
  int rc = SegReadWriteSegment(t->a, segment, kSegIoWrite | kSegIoWhole, buf);
  if (rc != 0) t->failed = 1;
  return rc;
}

// Null when the area has no engine part or no log was set up; the hooks below then do nothing.
TxLog* LogOf(SrvInstance* a) { return a && a->eng ? a->eng->txlog : nullptr; }

int HookSetUp(SrvInstance* a) {
  EngArea* e = a->eng;
  if (e->txlog) return 0;
  auto* log = static_cast<TxLog*>(SysMemAllocZero(sizeof(TxLog)));
  if (!log) return -1;
  // The id is taken from the existing files here, before a first TxLogStart can truncate one of
  // them. The log is attached to the area only after set-up succeeded, so the hooks never see a
  // half-built one.
  if (TxLogSetUp(log, a, e->logBase, TxLogNextId(e->logBase)) != 0) {
    TxLogFree(log);
    SysMemFree(log);
    return -1;
  }
  e->txlog = log;
  return 0;
}

void HookStart(SrvInstance* a, int keepMarker) {
  if (TxLog* log = LogOf(a)) TxLogStart(log, keepMarker);
}

void HookAdd(SrvInstance* a, const uint8_t* image, uint32_t seg) {
  if (TxLog* log = LogOf(a)) TxLogAdd(log, image, seg);
}

int HookEnd(SrvInstance* a, int final) {
  TxLog* log = LogOf(a);
  return log ? TxLogEnd(log, final) : 0;
}

void HookFree(SrvInstance* a) {
  TxLog* log = LogOf(a);
  if (!log) return;
  TxLogFree(log);
  SysMemFree(log);
  // Clearing the pointer makes later hook calls find no log and lets HookSetUp build a new one.
  a->eng->txlog = nullptr;
}

}  // namespace

// Replays the logs into the open area, then brings its header in line. Returns -1 if a segment
// write, a file sync or the header update failed; the steps after a failed segment write are still
// carried out.
int TxLogRollback(SrvInstance* a) {
  EngArea* e = a->eng;
  char report[kSrvAreaNameSize + 8];
  std::snprintf(report, sizeof report, "%s.rbl", a->basePath);
  SrvLogError(a, kMsgRollbackStarted);
  RestoreTarget target{a, 0};
  TxLogRestore(e->logBase, report, &WriteRestored, &target);
  // The restored images are on disk before anything lets the logs go.
  int failed = target.failed || AreaSyncFiles(a) != 0;
  if (AreaReadHeader(a) != 0) {
    failed = 1;
  } else {
    {
      cSysMutexGuard hg(e->muHeader);
      // Replay can turn free segments into used ones and used ones into free, which the stored
      // free count and start do not follow, so both are reset. The inner scope releases muHeader
      // before the header is written.
      e->hdr.freeCount = 0;
      e->hdr.freeStart = 0;
    }
    if (SegWriteAreaHeader(a, kAreaStateOpen, 1) != 0 || AreaSyncFiles(a) != 0) failed = 1;
  }
  SrvLogError(a, kMsgRollbackFinished);
  return failed ? -1 : 0;
}

void TxLogInstall() {
  EngTxLogHooks h{};
  h.setUp = &HookSetUp;
  h.start = &HookStart;
  h.add = &HookAdd;
  h.end = &HookEnd;
  h.rollback = &TxLogRollback;
  h.free = &HookFree;
  EngSetTxLogHooks(&h);
}
