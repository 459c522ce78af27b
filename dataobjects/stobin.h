// stobin.h - binaries and texts (element kind 3): binaries in 65013 keep
// their bytes compressed, optionally enciphered, in a block object of the
// block command (200), cut into 2020-byte block records; texts in 65009
// keep their characters in the element entry itself.
// Owns: the block record, cDbaStoBinComprs (import and export of block
// objects), cDbaStoBin, cDbaStoStr, DbaStoBinInfo, the binary operations.
// Not here: the block store itself (engine/binobj.h), finding and locking
// elements (stodir.h).
//
// Block record (little-endian): u32 CRC-32 of bytes 4..2019, u32 block
// object id, u32 block number, u32 used length (at most 2000), u32 CRC-32
// of the 2000 data bytes before encipherment (0 when plain), 2000 data
// bytes (zero after the used length, then mixed and enciphered under a
// password).
//
// Invariants
// 1. An import counts its output first, so the block object is sized
//    exactly before any block is written; every run ends with the block
//    command's commit on success and its abort otherwise.
// 2. A binary's element changes only after its move succeeded.
// 3. A text's stored length is checked against the entry before anything
//    is allocated for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dataobjects/stoelem.h"
#include "foundation/compress.h"
#include "platform/pf_handle.h"

struct DbaReqBlock;
struct SysCipher;
class cDbaStoDir;

inline constexpr uint32_t kStoBlockRecord = 2020;
inline constexpr uint32_t kStoBlockData = 2000;
inline constexpr uint32_t kStoBlockStored = 2048;   // stored size per block

inline constexpr int kStoErrBlockCrc = -3;
inline constexpr int kStoErrBlockRead = -5;     // read failed, another object or number
inline constexpr int kStoErrDataCrc = -6;       // wrong or missing password, or damage
inline constexpr int kStoErrBlockWrite = -1002;
inline constexpr int kStoErrEmptySource = -1504;

// ---- block records ----
// Fills rec (2020 bytes) for block n of object id with used bytes of data,
// enciphered under cipher when not null.
void StoBlockEncode(uint8_t rec[kStoBlockRecord], uint32_t id, uint32_t n, const uint8_t* data,
                    uint32_t used, SysCipher* cipher);
// Checks rec as block n of id and deciphers its data in place (cipher may
// be null): 0 and *used, or -3, -5, -6.
int StoBlockDecode(uint8_t rec[kStoBlockRecord], uint32_t id, uint32_t n, SysCipher* cipher,
                   uint32_t* used);

// The block-object mover: import from a file or memory into a block
// object, export back.
class cDbaStoBinComprs : public cSysCompr {
 public:
  explicit cDbaStoBinComprs(DbaReqBlock* req) : req_(req) {}
  ~cDbaStoBinComprs() override;

  int ImportFile(uint32_t* id, const char* password, const char* path, int level,
                 uint64_t* size, uint64_t* stored, uint64_t* fileTime);
  int ImportMemory(uint32_t* id, const char* password, const uint8_t* bytes, int level,
                   uint64_t length, uint64_t* stored);
  int ExportFile(uint32_t id, const char* password, const char* path, uint64_t fileTime);
  int ExportMemory(uint32_t id, const char* password, uint8_t** out, uint64_t size);

 protected:
  int ReadInput(uint8_t* buf, uint32_t max) override;
  int WriteOutput(const uint8_t* bytes, uint32_t count, int final) override;

 private:
  enum : int { kImportFile = 0, kImportMemory = 1, kExportFile = 2, kExportMemory = 3 };
  int Import(uint32_t* id, const char* password, int level, uint64_t length, uint64_t* stored);
  int Export(uint32_t id, const char* password);
  int Fail(int e) {
    if (error_ == 0) error_ = e;
    return e;
  }

  DbaReqBlock* req_;
  int mode_ = 0;
  bool countOnly_ = false;
  uint64_t outCount_ = 0;
  uint32_t id_ = 0;
  uint32_t next_ = 0;
  uint32_t blocks_ = 0;
  uint64_t remaining_ = 0;
  tSysHandle file_ = kSysNullHandle;
  const uint8_t* src_ = nullptr;
  uint8_t* mem_ = nullptr;
  uint64_t memSize_ = 0;
  uint64_t memPos_ = 0;
  SysCipher* cipher_ = nullptr;
  int error_ = 0;
};

// Flat forms of the mover (worker = the mover of the caller's block).
int StoBinImportFile(cDbaStoBinComprs* w, uint32_t* id, const char* password, const char* path,
                     int level, uint64_t* size, uint64_t* stored, uint64_t* fileTime);
int StoBinImportMemory(cDbaStoBinComprs* w, uint32_t* id, const char* password,
                       const uint8_t* bytes, int level, uint64_t length, uint64_t* stored);
int StoBinExportFile(cDbaStoBinComprs* w, uint32_t id, const char* password, const char* path,
                     uint64_t fileTime);
int StoBinExportMemory(cDbaStoBinComprs* w, uint32_t id, const char* password, uint8_t** out,
                       uint64_t size);

// The exchange record of a binary's header (544 bytes, little-endian).
#pragma pack(push, 1)
struct DbaStoBinInfo {
  uint32_t flags;
  char name[64];
  char comment[256];
  char text1[64];
  char text2[64];
  uint64_t size;
  uint64_t stored;
  uint8_t level;
  uint8_t zero[3];
  uint64_t createTime;
  uint64_t changeTime;
  uint64_t fileTime;
  char createdBy[24];
  char changedBy[24];
};
#pragma pack(pop)
static_assert(sizeof(DbaStoBinInfo) == 544);

class cDbaStoBin : public cDbaStoElm {
 public:
  cDbaStoBin() = default;
  cDbaStoBin(uint32_t container, const char* name) : cDbaStoElm(container, name) {}
  uint8_t Kind() const override { return kStoKindItem; }

  // Change time now (UTC) by the user text of the request block; with
  // isNew also the creation stamp.
  void Stamp(bool isNew);
  void GetStamp(bool creation, uint64_t* time, char user[24]) const;
  void GetInfo(DbaStoBinInfo* out) const;
  void SetInfo(const DbaStoBinInfo& in);   // the block object id becomes 0

  char comment[kStoCommentMax + 1] = {};
  char text1[kStoNameMax + 1] = {};
  char text2[kStoNameMax + 1] = {};
  uint32_t blockId = 0;
  uint64_t size = 0;
  uint64_t stored = 0;
  uint8_t level = 0;
  uint64_t createTime = 0;
  uint64_t changeTime = 0;
  uint64_t fileTime = 0;
  char createdBy[kStoUserMax + 1] = {};
  char changedBy[kStoUserMax + 1] = {};

 protected:
  void PutData(cStoEntry& e) const override;
  void GetData(cStoEntry& e) override;
};

class cDbaStoStr : public cDbaStoElm {
 public:
  static constexpr uint32_t kFixedSize = 4096;
  // With fixed, the text lives in a 4096-byte buffer (at most 4095
  // characters read back); else each read or SetText allocates length + 1.
  explicit cDbaStoStr(bool fixed = false);
  cDbaStoStr(uint32_t container, const char* name, bool fixed = false);
  ~cDbaStoStr() override;
  uint8_t Kind() const override { return kStoKindItem; }

  // 0, or -12 without memory.
  int SetText(const char* text);
  // Copies the text (empty when there is none) into out (size bytes).
  void GetText(char* out, size_t size) const;
  const char* Text() const { return text_ != nullptr ? text_ : ""; }
  uint32_t Length() const { return length_; }

 protected:
  void PutData(cStoEntry& e) const override;
  void GetData(cStoEntry& e) override;

 private:
  bool fixed_;
  uint32_t length_ = 0;
  char* text_ = nullptr;
};

// ---- operations (the session must hold the locks the probes ask for) ----
int StoBinImportFileElm(cDbaStoBin* bin, const char* path, int level, const char* password);
int StoBinImportMemoryElm(cDbaStoBin* bin, const uint8_t* bytes, uint64_t length, int level,
                          const char* password);
int StoBinExportFileElm(cDbaStoBin* bin, const char* path, const char* password);
// *out: a buffer of bin->size bytes (delete[]), null on failure.
int StoBinExportMemoryElm(cDbaStoBin* bin, uint8_t** out, const char* password);
int StoBinCopyContent(cDbaStoBin* source, cDbaStoBin* target);
int StoBinClearContent(cDbaStoBin* bin);
int StoDirDeleteBin(cDbaStoDir* dir, cDbaStoBin* bin, bool contentOnly);
// Block n of bin's object, unchanged (still enciphered) into rec; block 0
// opens the object, last ends the open with commit. 0, -5 or the open error.
int StoBinReadRawBlock(cDbaStoBin* bin, uint32_t n, uint8_t rec[kStoBlockRecord], bool last);
