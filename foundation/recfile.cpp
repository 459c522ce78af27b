// recfile.cpp - the slot file: free chain and slot transfers.
// Invariants (under the record's mutex):
// 1. head == end, or head names a free slot below end whose link word
//    continues the chain; so taking a slot never hands out a used one.
// 2. Every slot below end was written whole once (header and data), so a
//    read of such a slot never runs short.
// A failed transfer leaves head and end as they were before the call.
#include "foundation/recfile.h"

#include <cstring>
#include <new>

#include "foundation/file.h"
#include "foundation/thread.h"
#include "platform/pf_winerr.h"

namespace {

// Open flags of a named slot file: read, write, deny read, deny write,
// create, truncate, random access, name in the program's set, delete on close.
constexpr uint32_t kNamedFlags = kSysFileRead | kSysFileWrite | kSysFileDenyRead |
                                 kSysFileDenyWrite | kSysFileCreate | kSysFileTruncate |
                                 kSysFileRandom | kSysFileNameProg | kSysFileDeleteOnClose;

uint64_t SlotOffset(const SysRecFile* f, uint32_t slot) {
  return uint64_t(slot - 1) << f->shift;
}

void PutLe(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

uint32_t GetLe(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Exact transfers: a short count is an error, never a partial success.
int ReadExact(const SysRecFile* f, void* p, uint32_t n, uint64_t off) {
  int rc = SysFileReadAt64(f->file, p, n, off);
  if (rc < 0) return rc;
  return uint32_t(rc) == n ? 0 : -kWinErrHandleEof;
}

int WriteExact(const SysRecFile* f, const void* p, uint32_t n, uint64_t off) {
  int rc = SysFileWriteAt64(f->file, p, n, off);
  if (rc < 0) return rc;
  return uint32_t(rc) == n ? 0 : -kWinErrDiskFull;
}

int ReadHeader(SysRecFile* f, uint32_t slot) {
  return ReadExact(f, f->header, sizeof f->header, SlotOffset(f, slot));
}

bool InFile(const SysRecFile* f, uint32_t slot) { return slot >= 1 && slot < f->end; }

// Takes a slot off the chain or at the end mark; minus a Windows error when
// the chain's header cannot be read or names no slot of the file.
int64_t TakeSlot(SysRecFile* f) {
  const uint32_t slot = f->head;
  if (slot == f->end) {
    if (f->end == UINT32_MAX) return -kWinErrDiskFull;
    ++f->head;
    ++f->end;   // the file grows when the slot is written
    return slot;
  }
  int rc = ReadHeader(f, slot);
  if (rc < 0) return rc;
  const uint32_t next = GetLe(f->header);
  if (next < 1 || next > f->end) return -kWinErrGenFailure;   // damaged chain
  f->head = next;
  return slot;
}

// Links slot in front of the chain; header holds the slot's header, whose
// value word is kept.
int PushFree(SysRecFile* f, uint32_t slot) {
  PutLe(f->header, f->head);
  int rc = WriteExact(f, f->header, sizeof f->header, SlotOffset(f, slot));
  if (rc < 0) return rc;
  f->head = slot;
  return 0;
}

}  // namespace

SysRecFile* SysRecFileOpen(const char* name, uint32_t slotSize, int named) {
  if (slotSize < 16 || (slotSize & (slotSize - 1)) != 0) return nullptr;
  if (named && (name == nullptr || std::strlen(name) > 255)) return nullptr;
  SysRecFile* f = new (std::nothrow) SysRecFile{};
  if (f == nullptr) return nullptr;
  f->head = f->end = 1;
  f->dataBytes = slotSize - 8;
  while ((1u << f->shift) < slotSize) ++f->shift;
  f->mu = SysMutexCreate();
  int rc = -1;
  if (f->mu != kSysNullHandle) {
    if (named) {
      std::strcpy(f->name, name);
      rc = SysFileOpen(&f->file, f->name, kNamedFlags);
    } else {
      rc = SysFileTempCreate(&f->file, nullptr, f->name, sizeof f->name, kSysFileRandom);
    }
  }
  if (rc < 0 || f->file == kSysNullHandle) {
    SysFileClose(f->file);
    SysFileClose(f->mu);
    delete f;
    return nullptr;
  }
  return f;
}

int64_t SysRecFileWrite(SysRecFile* f, uint32_t slot, const void* data, uint32_t link,
                        uint32_t value) {
  if (f == nullptr) return -kWinErrInvalidHandle;
  cSysMutexGuard lock(f->mu);
  const uint32_t head = f->head, end = f->end;
  if (slot == 0) {
    int64_t got = TakeSlot(f);
    if (got < 0) return got;
    slot = uint32_t(got);
  } else if (!InFile(f, slot)) {
    return -kWinErrInvalidParameter;
  }
  PutLe(f->header, link);
  PutLe(f->header + 4, value);
  const uint64_t off = SlotOffset(f, slot);
  int rc = WriteExact(f, f->header, sizeof f->header, off);
  if (rc == 0 && data != nullptr) rc = WriteExact(f, data, f->dataBytes, off + 8);
  if (rc == 0 && data == nullptr && slot == end) {
    // A new slot without data still has to cover its whole extent.
    static const uint8_t kZero = 0;
    rc = WriteExact(f, &kZero, 1, off + (uint64_t(1) << f->shift) - 1);
  }
  if (rc < 0) {
    f->head = head;   // a slot taken from the chain was only read, so the
    f->end = end;     // chain itself is unchanged
    return rc;
  }
  return slot;
}

int64_t SysRecFileRead(SysRecFile* f, uint32_t slot, void* data, uint32_t* link, int freeAfter) {
  if (f == nullptr) return -kWinErrInvalidHandle;
  cSysMutexGuard lock(f->mu);
  if (!InFile(f, slot)) return -kWinErrInvalidParameter;
  const uint64_t off = SlotOffset(f, slot);
  int rc = ReadHeader(f, slot);
  if (rc == 0 && data != nullptr) rc = ReadExact(f, data, f->dataBytes, off + 8);
  if (rc < 0) return rc;
  const uint32_t l = GetLe(f->header), v = GetLe(f->header + 4);
  if (freeAfter) {
    rc = PushFree(f, slot);
    if (rc < 0) return rc;
  }
  if (link != nullptr) *link = l;
  return v;
}

int64_t SysRecFileFree(SysRecFile* f, uint32_t slot) {
  if (f == nullptr) return -kWinErrInvalidHandle;
  cSysMutexGuard lock(f->mu);
  if (!InFile(f, slot)) return -kWinErrInvalidParameter;
  int rc = ReadHeader(f, slot);
  if (rc < 0) return rc;
  const uint32_t l = GetLe(f->header);
  rc = PushFree(f, slot);
  return rc < 0 ? rc : int64_t(l);
}

void SysRecFileClose(SysRecFile* f) {
  if (f == nullptr) return;
  SysFileClose(f->file);
  SysFileClose(f->mu);
  delete f;
}
