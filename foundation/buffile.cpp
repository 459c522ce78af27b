// buffile.cpp - buffered sequential reader and writer.
// The reader counts the bytes left from the size at open and never reads
// past them, so a file that grows meanwhile is read to its size at open.
// The writer's failures stick and come back from its close: callers that
// rewrite a file learn about a full disk there.
#include "foundation/buffile.h"

#include <cstring>
#include <new>

#include "foundation/file.h"
#include "platform/pf_winerr.h"

namespace {

// Refills an empty buffer; false at the end or after an error.
bool Fill(SysFileReader* r) {
  if (r->pos < r->have) return true;
  r->pos = r->have = 0;
  if (r->left == 0 || r->err) return false;
  uint32_t want = r->left < r->size ? uint32_t(r->left) : r->size;
  int got = SysFileRead(r->file, r->buffer, want);
  if (got <= 0) {
    // An error, or the file was cut below the size it had at open.
    r->err = got < 0 ? got : -kWinErrHandleEof;
    r->left = 0;
    return false;
  }
  r->have = uint32_t(got);
  r->left -= uint32_t(got);
  return true;
}

// Writes the whole buffer; a short write is a full disk.
int Drain(SysFileWriter* w) {
  if (w->err) return w->err;
  uint32_t done = 0;
  while (done < w->fill) {
    int n = SysFileWrite(w->file, w->buffer + done, w->fill - done);
    if (n <= 0) {
      w->err = n < 0 ? n : -kWinErrDiskFull;
      break;
    }
    done += uint32_t(n);
  }
  w->fill = 0;
  return w->err;
}

}  // namespace

SysFileReader* SysFileReaderOpen(tSysHandle file, uint32_t bufSize) {
  if (bufSize == 0) bufSize = 1;
  uint64_t size = SysFileSize64(file);
  if (size == UINT64_MAX) return nullptr;
  SysFileReader* r = new (std::nothrow) SysFileReader();
  if (!r) return nullptr;
  r->buffer = new (std::nothrow) uint8_t[bufSize];
  if (!r->buffer) {
    delete r;
    return nullptr;
  }
  SysFileSeek64(file, 0);
  r->file = file;
  r->left = size;
  r->size = bufSize;
  r->filter = kSysReaderDropControl;
  return r;
}

int SysFileReaderGetc(SysFileReader* r, int* eof) {
  if (!Fill(r)) {
    *eof = 1;
    return 0;
  }
  *eof = 0;
  return r->buffer[r->pos++];
}

uint32_t SysFileReaderRead(SysFileReader* r, void* buf, uint32_t n) {
  uint8_t* out = static_cast<uint8_t*>(buf);
  uint32_t done = 0;
  while (done < n && Fill(r)) {
    uint32_t k = r->have - r->pos;
    if (k > n - done) k = n - done;
    memcpy(out + done, r->buffer + r->pos, k);
    r->pos += k;
    done += k;
  }
  return done;
}

int SysFileReaderGetLine(SysFileReader* r, char* buf, size_t size) {
  if (size == 0) return 2;
  size_t col = 0;
  bool any = false;
  for (;;) {
    if (!Fill(r)) {
      buf[col] = 0;
      return any ? 0 : 1;
    }
    uint8_t c = r->buffer[r->pos];   // taken only when it fits
    if (c == '\n') {
      ++r->pos;
      buf[col] = 0;
      return 0;
    }
    if (c == '\t' && !(r->filter & kSysReaderDropBlank)) {
      size_t to = (col / 8 + 1) * 8;
      if (to >= size - 1) {
        buf[col] = 0;
        return 2;
      }
      ++r->pos;
      any = true;
      while (col < to) buf[col++] = ' ';
      continue;
    }
    bool drop = (c < ' ' && (r->filter & kSysReaderDropControl)) ||
                ((c == ' ' || c == '\t') && (r->filter & kSysReaderDropBlank)) ||
                (c > '~' && (r->filter & kSysReaderDropHigh));
    if (!drop && col + 1 >= size) {
      buf[col] = 0;
      return 2;
    }
    ++r->pos;
    any = true;
    if (!drop) buf[col++] = char(c);
  }
}

void SysFileReaderClose(SysFileReader* r, int closeFile) {
  if (!r) return;
  if (closeFile) SysFileClose(r->file);
  delete[] r->buffer;
  delete r;
}

SysFileWriter* SysFileWriterOpen(tSysHandle file, uint32_t bufSize) {
  if (bufSize == 0) bufSize = 1;
  SysFileWriter* w = new (std::nothrow) SysFileWriter();
  if (!w) return nullptr;
  w->buffer = new (std::nothrow) uint8_t[bufSize];
  if (!w->buffer) {
    delete w;
    return nullptr;
  }
  w->file = file;
  w->size = bufSize;
  return w;
}

int SysFileWriterWrite(SysFileWriter* w, const void* bytes, size_t n) {
  if (w->err) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  while (n > 0) {
    uint32_t k = w->size - w->fill;
    if (k > n) k = uint32_t(n);
    memcpy(w->buffer + w->fill, p, k);
    w->fill += k;
    p += k;
    n -= k;
    if (w->fill == w->size && Drain(w)) return 0;
  }
  return 1;
}

int SysFileWriterFlush(SysFileWriter* w) {
  if (int rc = Drain(w)) return rc;
  int rc = SysFileFlush(w->file);
  if (rc < 0) w->err = rc;   // sticks: close reports it as well
  return rc;
}

int SysFileWriterClose(SysFileWriter* w, int truncate) {
  if (!w) return 0;
  int rc = Drain(w);
  if (rc == 0 && truncate) {
    int cut = SysFileWrite(w->file, nullptr, 0);
    if (cut < 0) rc = cut;
  }
  SysFileClose(w->file);
  delete[] w->buffer;
  delete w;
  return rc;
}
