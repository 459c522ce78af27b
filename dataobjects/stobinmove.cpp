// stobinmove.cpp - moving binary contents: block objects imported from and
// exported to files and memory through the block command, and the binary
// operations that keep the element in step.
// Not here: the block record layout (stobin.cpp).
#include <algorithm>
#include <cstring>
#include <new>

#include "dataobjects/reqnet.h"
#include "dataobjects/stobin.h"
#include "dataobjects/stodir.h"
#include "foundation/cipher.h"
#include "foundation/file.h"
#include "foundation/fileinfo.h"
#include "foundation/systime.h"

// stocontent.cpp
SysCipher* StoCipherFor(int mode, const char* password);

namespace {

constexpr uint32_t kProbeChange = 1u << kStoLockShift;   // kind 1
constexpr uint32_t kProbeHold = 6u << kStoLockShift;     // kind 6
constexpr uint32_t kLockChange = kProbeChange | kStoOpRefuseProtected;

bool HasPassword(const char* p) { return p != nullptr && p[0] != 0; }

}  // namespace

// Import and Export leave the cipher for this destructor and do not reset error_, so use a new
// mover for each transfer, as the element operations below do.
cDbaStoBinComprs::~cDbaStoBinComprs() {
  SysCipherFree(cipher_);
  if (file_ != kSysNullHandle) SysFileClose(file_);
}

// Feeds Compress and Decompress: imports hand out source bytes until remaining_ is 0, exports hand
// out decoded blocks until next_ reaches blocks_. Returns the bytes put, 0 at the end, or an error
// that Fail has recorded.
int cDbaStoBinComprs::ReadInput(uint8_t* buf, uint32_t max) {
  if (mode_ == kImportFile || mode_ == kImportMemory) {
    const uint32_t n = uint32_t(std::min<uint64_t>(max, remaining_));
    if (n == 0) return 0;
    if (mode_ == kImportFile) {
      // n is already capped by the measured length, so a short read is a failure, not the end of
      // the file.
      if (SysFileRead(file_, buf, n) != int(n)) return Fail(-kSysErrComprRead);
    } else {
      std::memcpy(buf, src_ + memPos_, n);
      memPos_ += n;
    }
    remaining_ -= n;
    return int(n);
  }
  // Export: whole blocks while they fit.
  uint32_t put = 0;
  // Blocks are not split: with max 5000 two full blocks give 4000 bytes and 1000 stay free. max
  // must be at least 2000, since 0 means the end.
  while (max - put >= kStoBlockData && next_ < blocks_) {
    if (ReqNetBlockRead(req_, id_, next_) != 0) return Fail(kStoErrBlockRead);
    uint8_t rec[kStoBlockRecord];
    std::memcpy(rec, ReqNetData(req_), kStoBlockRecord);
    uint32_t used = 0;
    const int r = StoBlockDecode(rec, id_, next_, cipher_, &used);
    if (r != 0) return Fail(r);
    std::memcpy(buf + put, rec + 20, used);
    put += used;
    ++next_;
  }
  return int(put);
}

// Takes the output of Compress and Decompress and returns the bytes consumed. An import may take
// fewer than offered and counts on getting the rest again: of 4500 bytes it writes two blocks and
// returns 4000; with final set it writes a third block with 500 and returns 4500.
int cDbaStoBinComprs::WriteOutput(const uint8_t* bytes, uint32_t count, int final) {
  if (mode_ == kExportFile) {
    if (count != 0 && SysFileWrite(file_, bytes, count) != int(count))
      return Fail(kStoErrBlockWrite);
    return int(count);
  }
  if (mode_ == kExportMemory) {
    // Subtracting keeps the test free of overflow, as memPos_ stays at or below memSize_.
    if (count > memSize_ - memPos_) return Fail(kStoErrBlockWrite);
    std::memcpy(mem_ + memPos_, bytes, count);
    memPos_ += count;
    return int(count);
  }
  if (countOnly_) {
    outCount_ += count;
    return int(count);
  }
  uint32_t taken = 0;
  while (count - taken >= kStoBlockData || (final && taken < count)) {
    const uint32_t m = std::min(count - taken, kStoBlockData);
    StoBlockEncode(ReqNetData(req_), id_, next_, bytes + taken, m, cipher_);
    if (ReqNetBlockWrite(req_, id_, next_) != 0) return Fail(kStoErrBlockWrite);
    ++next_;
    taken += m;
  }
  return int(taken);
}

// Sizes the block object exactly, then fills it in one pass; compression needs a counting pass
// before that, so the source is read twice. The caller has set mode_ and placed the source at its
// start.
int cDbaStoBinComprs::Import(uint32_t* id, const char* password, int level, uint64_t length,
                             uint64_t* stored) {
  if (length == 0) return kStoErrEmptySource;
  // Without compression the output is one byte longer than the input: 1999 bytes make 2000 and fit
  // one block, 2000 bytes make 2001 and need two.
  uint64_t out = length + 1;
  if (level > 0) {   // a first pass only counts the output
    countOnly_ = true;
    outCount_ = 0;
    remaining_ = length;
    const int r = Compress(level);
    countOnly_ = false;
    // Nothing has been created or resized yet, so no abort is needed.
    if (r != 0) return r;
    out = outCount_;
    if (mode_ == kImportFile && SysFileSeek64(file_, 0) != 0) return kStoErrFileRead;
    memPos_ = 0;
  }
  remaining_ = length;
  const uint64_t blocks = (out - 1) / kStoBlockData + 1;
  // Keeps the stored size within 32 bits, at most 2097151 blocks, so the casts of blocks below
  // lose nothing.
  if (blocks > UINT32_MAX / kStoBlockStored) return kStoErrBlockWrite;
  *stored = blocks * kStoBlockStored;
  int r = *id != 0 ? ReqNetBlockResize(req_, *id, uint32_t(blocks))
                   : ReqNetBlockCreate(req_, uint32_t(blocks), id);
  if (r != 0) return r;
  id_ = *id;
  next_ = 0;
  blocks_ = uint32_t(blocks);
  if (HasPassword(password) && (cipher_ = StoCipherFor(kSysCipherEncipher, password)) == nullptr)
    r = kStoErrNoMemory;
  if (r == 0) r = Compress(level);
  // The writing pass must fill exactly the blocks allotted; a difference from the count aborts the
  // run.
  if (r == 0 && next_ != blocks_) r = kStoErrBlockWrite;
  if (r == 0) {
    r = ReqNetBlockCommit(req_, id_);
  } else {
    ReqNetBlockAbort(req_, id_);
  }
  return r;
}

int cDbaStoBinComprs::ImportFile(uint32_t* id, const char* password, const char* path,
                                 int level, uint64_t* size, uint64_t* stored,
                                 uint64_t* fileTime) {
  // Writers are shut out while the file is open, because the counting and writing passes must see
  // the same bytes.
  int r = SysFileOpen(&file_, path,
                      kSysFileRead | kSysFileDenyWrite | kSysFileSequential | kSysFileNameProg);
  if (r < 0) return r;
  mode_ = kImportFile;
  *size = SysFileSize64(file_);
  uint64_t t = 0;
  SysFileGetTime64(file_, &t, kSysFileTimeWrite);
  *fileTime = t;
  r = Import(id, password, level, *size, stored);
  SysFileClose(file_);
  file_ = kSysNullHandle;
  return r;
}

int cDbaStoBinComprs::ImportMemory(uint32_t* id, const char* password, const uint8_t* bytes,
                                   int level, uint64_t length, uint64_t* stored) {
  mode_ = kImportMemory;
  // Kept as a pointer, so the bytes must stay valid until Import returns.
  src_ = bytes;
  memPos_ = 0;
  return Import(id, password, level, length, stored);
}

// Opens the object for its block count, lets Decompress pull blocks through ReadInput and push
// bytes through WriteOutput, and ends the open with commit or abort.
int cDbaStoBinComprs::Export(uint32_t id, const char* password) {
  uint32_t count = 0;
  int r = ReqNetBlockOpen(req_, id, &count);
  if (r != 0) return r;
  id_ = id;
  next_ = 0;
  blocks_ = count;
  if (HasPassword(password) && (cipher_ = StoCipherFor(kSysCipherDecipher, password)) == nullptr)
    r = kStoErrNoMemory;
  if (r == 0) r = Decompress();
  // Catches a callback's failure that Decompress did not return itself.
  if (r == 0 && error_ != 0) r = error_;
  if (r == 0) r = ReqNetBlockCommit(req_, id_);
  else ReqNetBlockAbort(req_, id_);
  return r;
}

int cDbaStoBinComprs::ExportFile(uint32_t id, const char* password, const char* path,
                                 uint64_t fileTime) {
  int r = SysFileOpen(&file_, path,
                      kSysFileRead | kSysFileWrite | kSysFileCreate | kSysFileTruncate |
                          kSysFileDenyRead | kSysFileDenyWrite | kSysFileSequential |
                          kSysFileNameProg);
  if (r < 0) return r;
  mode_ = kExportFile;
  r = Export(id, password);
  if (r == 0) SysFileSetTime64(file_, kSysFileTimeWrite, fileTime);
  SysFileClose(file_);
  file_ = kSysNullHandle;
  // Removes the partial output; a file that stood at path before was already truncated by the
  // open.
  if (r != 0) SysFileDelete(path, kSysFileNameProg);
  return r;
}

int cDbaStoBinComprs::ExportMemory(uint32_t id, const char* password, uint8_t** out,
                                   uint64_t size) {
  *out = nullptr;
  // At least one byte, so that success hands out a buffer to delete even for size 0; size itself
  // stays the limit WriteOutput enforces.
  mem_ = new (std::nothrow) uint8_t[size == 0 ? 1 : size];
  if (mem_ == nullptr) return kStoErrNoMemory;
  memSize_ = size;
  memPos_ = 0;
  mode_ = kExportMemory;
  const int r = Export(id, password);
  if (r != 0) {
    delete[] mem_;
  } else {
    *out = mem_;
  }
  mem_ = nullptr;
  return r;
}

int StoBinImportFile(cDbaStoBinComprs* w, uint32_t* id, const char* password, const char* path,
                     int level, uint64_t* size, uint64_t* stored, uint64_t* fileTime) {
  return w->ImportFile(id, password, path, level, size, stored, fileTime);
}
int StoBinImportMemory(cDbaStoBinComprs* w, uint32_t* id, const char* password,
                       const uint8_t* bytes, int level, uint64_t length, uint64_t* stored) {
  return w->ImportMemory(id, password, bytes, level, length, stored);
}
int StoBinExportFile(cDbaStoBinComprs* w, uint32_t id, const char* password, const char* path,
                     uint64_t fileTime) {
  return w->ExportFile(id, password, path, fileTime);
}
int StoBinExportMemory(cDbaStoBinComprs* w, uint32_t id, const char* password, uint8_t** out,
                       uint64_t size) {
  return w->ExportMemory(id, password, out, size);
}

// ---- the element's side ----

void cDbaStoBin::Stamp(bool isNew) {
  char user[kStoUserMax + 1];
  StoUserText(req, user);
  changeTime = SysTimeNow();
  std::memcpy(changedBy, user, sizeof changedBy);
  if (isNew) {
    createTime = changeTime;
    std::memcpy(createdBy, user, sizeof createdBy);
  }
}

namespace {

// Last step of the operations that change contents: stamps the change, writes the entry and
// replaces it in the element file. The callers set the element's fields first, since the entry is
// built from them.
int Replace(cDbaStoBin* bin, uint16_t lockType) {
  bin->Stamp(false);
  if (bin->Write(bin->container) != 0) return -1;
  return ReqNetKeyReplace(bin->req, bin->handle->elmFile, lockType);
}

}  // namespace

int StoBinImportFileElm(cDbaStoBin* bin, const char* path, int level, const char* password) {
  int r = StoElmProbe(bin, kProbeChange);
  if (r != 0) return r;
  cDbaStoBinComprs w(bin->req);
  // Works on a copy of the id, so a failed import leaves the element's fields as they were.
  uint32_t id = bin->blockId;
  uint64_t size = 0, stored = 0, t = 0;
  r = w.ImportFile(&id, password, path, level, &size, &stored, &t);
  if (r != 0) return r;
  bin->blockId = id;
  bin->size = size;
  bin->stored = stored;
  bin->level = uint8_t(level);
  bin->fileTime = t;
  return Replace(bin, 4);
}

int StoBinImportMemoryElm(cDbaStoBin* bin, const uint8_t* bytes, uint64_t length, int level,
                          const char* password) {
  int r = StoElmProbe(bin, kProbeChange);
  if (r != 0) return r;
  cDbaStoBinComprs w(bin->req);
  uint32_t id = bin->blockId;
  uint64_t stored = 0;
  r = w.ImportMemory(&id, password, bytes, level, length, &stored);
  if (r != 0) return r;
  bin->blockId = id;
  bin->size = length;
  bin->stored = stored;
  bin->level = uint8_t(level);
  // Memory has no write time, so the present time is stored; a later file export gives it to the
  // file.
  bin->fileTime = SysTimeNow();
  return Replace(bin, 4);
}

int StoBinExportFileElm(cDbaStoBin* bin, const char* path, const char* password) {
  const int r = StoElmProbe(bin, kProbeHold);
  if (r != 0) return r;
  cDbaStoBinComprs w(bin->req);
  return w.ExportFile(bin->blockId, password, path, bin->fileTime);
}

int StoBinExportMemoryElm(cDbaStoBin* bin, uint8_t** out, const char* password) {
  *out = nullptr;
  const int r = StoElmProbe(bin, kProbeHold);
  if (r != 0) return r;
  cDbaStoBinComprs w(bin->req);
  return w.ExportMemory(bin->blockId, password, out, bin->size);
}

// Copies without a password, through the target's request block, which therefore must reach the
// source's object as well. The target keeps its name, comment and creation stamp.
int StoBinCopyContent(cDbaStoBin* source, cDbaStoBin* target) {
  int r = StoElmProbe(source, kProbeHold);
  if (r == 0) r = StoElmProbe(target, kProbeChange);
  if (r != 0) return r;
  uint32_t id = 0;
  r = ReqNetBlockCopy(target->req, source->blockId, target->blockId, &id);
  if (r != 0) return r;
  target->blockId = id;
  std::memcpy(target->text1, source->text1, sizeof target->text1);
  std::memcpy(target->text2, source->text2, sizeof target->text2);
  target->size = source->size;
  target->stored = source->stored;
  target->level = source->level;
  target->fileTime = source->fileTime;
  return Replace(target, 4);
}

int StoBinClearContent(cDbaStoBin* bin) {
  // The element still names the object until the deletion has worked. No probe is made here, so
  // the caller must hold the change lock.
  const int r = ReqNetBlockDelete(bin->req, bin->blockId);
  if (r != 0) return r;
  bin->blockId = 0;
  bin->size = bin->stored = 0;
  bin->level = 0;
  bin->fileTime = 0;
  return Replace(bin, 0);
}

int StoDirDeleteBin(cDbaStoDir* dir, cDbaStoBin* bin, bool contentOnly) {
  int r = StoDirFind(dir, bin, kLockChange);
  if (r != 0) return r;
  if (contentOnly) return StoBinClearContent(bin);
  // The entry and its block object go in one transaction, whose end is told whether either
  // deletion failed.
  r = ReqNetTransBegin(bin->req);
  if (r != 0) return r;
  bin->WriteKey(dir->id);
  r = ReqNetKeyDelete(bin->req, bin->handle->elmFile);
  if (r == 0 && bin->blockId != 0) r = ReqNetBlockDelete(bin->req, bin->blockId);
  ReqNetTransEnd(bin->req, r != 0);
  return r;
}

// Reading starts with n = 0, which opens the object, and goes on until a call with last. The block
// count is not returned; stored / 2048 gives it, so 6144 means blocks 0 to 2, with last set for
// block 2. A failed read aborts the open, so start again at 0.
int StoBinReadRawBlock(cDbaStoBin* bin, uint32_t n, uint8_t rec[kStoBlockRecord], bool last) {
  int r = 0;
  if (n == 0) {
    uint32_t count = 0;
    r = ReqNetBlockOpen(bin->req, bin->blockId, &count);
    if (r != 0) return r;
  }
  if (ReqNetBlockRead(bin->req, bin->blockId, n) != 0) {
    ReqNetBlockAbort(bin->req, bin->blockId);
    return kStoErrBlockRead;
  }
  std::memcpy(rec, ReqNetData(bin->req), kStoBlockRecord);
  if (last) ReqNetBlockCommit(bin->req, bin->blockId);
  return 0;
}
