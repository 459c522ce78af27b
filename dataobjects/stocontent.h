// stocontent.h - object elements (kind 2) and their content: a tree of
// typed items written as one byte stream, cut into chunks of at most 2004
// bytes with a CRC-32 each, kept as entries of a content file (optionally
// Deflate-compressed as a whole) or in an export file ("XRTQ" plain,
// "RCTQ" enciphered under a password).
// Owns: cDbaStoObj (element data, stamps, DbaStoObjInfo, the item stream,
// chunks, export files, Compact, raw chunks), cDbaStoComprBlc.
// Not here: the directory operations (stodir.h), binaries (stobin.h).
//
// Chunk (little-endian): u32 CRC-32 of bytes 4..end, u32 format version,
// u16 content type in chunk 0, else the continuation slot (0xFFFF none),
// then the item stream. Item: u32 key, u16 type, u8 level, u16 data length
// (0xFFFF: continues; the continuation slot of the chunk where its data
// ends counts, as does that of the chunk where a straddling header ends),
// data. Content key (12 bytes, big-endian): own id, version, chunk number.
//
// Invariants
// 1. Every chunk but the last of a content is exactly 2004 bytes; a chunk
//    of only its 10 header bytes is never stored.
// 2. A chunk is flushed only when a further byte needs room, so the length
//    field an item's end patches always lies in the chunk being built.
// 3. A database write holds the element's kind-1 lock and one transaction
//    level from OpenWrite to Close; Close commits only a write that kept
//    no error and rolls it back otherwise, so an object is never half old,
//    half new.
// 4. An export file's chunk length is checked (10 to 2004) before anything
//    is read into the chunk buffer.
//
// An object belongs to one thread; its content is open in one direction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dataobjects/stoelem.h"
#include "foundation/compress.h"
#include "foundation/dynarr.h"
#include "foundation/systime.h"
#include "platform/pf_handle.h"

struct SysCipher;
struct DECIMAL;

// ---- object kinds ----
struct StoObjKind {
  uint8_t code;
  const char* dir;
  uint32_t version;
};
inline constexpr StoObjKind kStoObjKinds[] = {
    {41, "dialog", 546},       {42, "menu", 546},          {43, "picture", 768},
    {44, "printform", 546},    {45, "printdocument", 546}, {46, "printdoctable", 546},
    {47, "metapicture", 1024}, {49, "printformlist", 546},
};
// The kind of a code, or null.
const StoObjKind* StoObjKindOf(uint8_t code);

// ---- stored forms ----
inline constexpr uint32_t kStoChunkMax = 2004;
inline constexpr uint32_t kStoChunkHead = 10;
inline constexpr uint32_t kStoKeyLen = 12;
inline constexpr uint16_t kStoNoSlot = 0xFFFF;
inline constexpr uint32_t kStoExportPlain = 0x51545258;    // "XRTQ"
inline constexpr uint32_t kStoExportCipher = 0x51544352;   // "RCTQ"
// The check block of enciphered export files (enciphered under the
// password's cipher, it tells a wrong password).
inline constexpr uint8_t kStoCheckBlock[8] = {'T', '5', '2', 'X', 'R', 'C', 'T', 'Q'};

// ---- errors ----
inline constexpr int kStoErrPassword = -1;        // not an export file, or wrong password
inline constexpr int kStoErrBuffer = -1001;
inline constexpr int kStoErrPieceWrite = -1002;
inline constexpr int kStoErrState = -1003;        // open already, or not in this direction
inline constexpr int kStoErrChunkCrc = -1007;
inline constexpr int kStoErrVersion = -1008;
inline constexpr int kStoErrKey = -1009;          // not the item asked for
inline constexpr int kStoErrLevel = -1010;
inline constexpr int kStoErrItemRead = -1011;     // read error in an item (also: no more items)
inline constexpr int kStoErrEmpty = -1012;        // nothing was written

// The exchange record of an object's header (164 bytes, little-endian).
#pragma pack(push, 1)
struct DbaStoObjInfo {
  uint32_t flags;
  char name[64];
  uint32_t attrA;
  uint32_t itemBytes;
  uint32_t storedBytes;
  uint32_t attrB;
  SysDate createDate;
  SysClock createTime;
  char createdBy[24];
  SysDate changeDate;
  SysClock changeTime;
  char changedBy[24];
  uint8_t attrC[16];
};
#pragma pack(pop)
static_assert(sizeof(DbaStoObjInfo) == 164);

// One piece of content in memory (a chunk, or a piece of compressed
// content), kept in a cDynArr by number.
class cDbaStoComprBlc : public cDynArrElm {
 public:
  uint32_t length = 0;
  uint8_t bytes[kStoChunkMax];
};

class cDbaStoObj : public cDbaStoElm, public cSysCompr {
 public:
  cDbaStoObj() = default;
  cDbaStoObj(uint32_t container, const char* name) : cDbaStoElm(container, name) {}
  ~cDbaStoObj() override;   // frees pieces, buffer, cipher and own file; writes nothing
  uint8_t Kind() const override { return kStoKindObj; }

  // ---- element ----
  // Change stamp now (local, with seconds) by the request block's user;
  // with isNew also the creation stamp.
  void Stamp(bool isNew);
  void SetUser(const char* user);   // the text stamps use (from the block)
  void GetStamp(bool creation, SysDate* date, SysClock* time, char user[24]) const;
  void GetInfo(DbaStoObjInfo* out) const;
  void SetInfo(const DbaStoObjInfo& in, uint32_t formatVersion);
  void SetAttributeC(const uint8_t* c16);   // null: zero

  // ---- content in the database (request block and handle needed) ----
  int OpenRead(uint32_t formatVersion, uint16_t* contentType, int slot = 0);
  int ProbeContent(uint32_t formatVersion, int slot = 0);
  int OpenWrite(uint32_t formatVersion, uint16_t contentType, int slot, bool compressed);
  // ---- content in an export file (path, or an open handle when path is null) ----
  int OpenFileRead(uint32_t formatVersion, uint16_t* contentType, const char* path,
                   tSysHandle file, const char* password);
  int OpenFileWrite(uint32_t formatVersion, uint16_t contentType, const char* path,
                    tSysHandle file, const char* password);
  // Ends the content: see the invariants. The first error seen.
  int Close(bool release);
  int ContentState() const { return state_; }

  // ---- items ----
  // Reading: ItemFind; writing: ItemBegin. *outType gets the item's type.
  int Item(uint32_t key, uint16_t type, uint16_t* outType);
  int ItemFind(uint32_t key, uint16_t* outType);
  int ItemBegin(uint32_t key, uint16_t type);
  // The next header at any level (skipping the rest of an open item).
  int ItemNext(uint32_t* key, uint16_t* type, uint8_t* level);
  // ItemNext and skip its data: *length the item's data bytes.
  int ItemSkip(uint32_t* key, uint16_t* type, uint8_t* level, uint32_t* length);
  int ItemPushBack();
  int ItemEnd();
  int ItemRewind(uint32_t n);
  // Moves n bytes in the content's direction: reading returns the bytes
  // delivered (the rest of buf zeroed; 0 past the item's end), writing n;
  // or a negative error.
  int ItemData(void* buf, uint32_t n);
  // Typed values, one call for both directions. Text: u16 length and the
  // bytes; reading fills text (size bytes, terminated). Bytes: u16 length
  // and the bytes; *len in (writing) / room in, count out (reading).
  int ItemText(char* text, uint32_t size);
  int ItemBytes(void* p, uint32_t* len);
  int ItemValue8(void* v);
  int ItemValue4(void* v);
  int ItemValue2(void* v);
  int ItemDecimal(DECIMAL* d);
  uint8_t Level() const { return level_; }

  // ---- compaction and raw chunks (database) ----
  int Compact();
  int DeleteContent();
  int ReadRawChunk(uint32_t formatVersion, uint32_t chunk, uint8_t* out, size_t room);
  int WriteRawChunk(const uint8_t* entry);

  // ---- element data ----
  int slot = 0;
  uint32_t attrA = 0;
  uint32_t itemBytes = 0;
  uint32_t storedBytes = 0;
  uint32_t version = 0;
  uint32_t attrB = 0;
  SysDate createDate = {};
  SysClock createTime = {};
  SysDate changeDate = {};
  SysClock changeTime = {};
  char createdBy[kStoUserMax + 1] = {};
  char changedBy[kStoUserMax + 1] = {};
  uint8_t attrC[16] = {};

 protected:
  void PutData(cStoEntry& e) const override;
  void GetData(cStoEntry& e) override;
  int ReadInput(uint8_t* buf, uint32_t max) override;
  int WriteOutput(const uint8_t* bytes, uint32_t count, int final) override;

 private:
  enum : int { kClosed = 0, kReading = 1, kWriting = 2 };
  enum : int { kNoItem = 0, kItemRead = 1, kItemWrite = 2, kItemPushed = 3 };
  enum : int { kTargetDb = 0, kTargetOwnFile = 1, kTargetFile = 2 };

  int Fail(int e) {
    if (error_ == 0) error_ = e;
    return e;
  }
  int Begin(int target, uint32_t formatVersion);   // buffer, state
  void End();                                      // buffer, cipher, file, pieces
  // Writing.
  void StartChunk();
  int Put(const void* p, uint32_t n);
  int FlushChunk();
  int CloseItemWrite();
  // Reading.
  int LoadChunk(uint32_t n);        // 0, 1 no such chunk, or an error
  int LoadFileChunk(uint32_t n);
  int GetHeaderByte(uint8_t* b);    // stream bytes of an item header
  int ReadHeader(uint32_t* key, uint16_t* type, uint8_t* level);
  int SkipRest();
  int ItemCounted(void* p, uint32_t n, uint32_t* got);
  int DataByte(uint8_t** at, uint32_t want, uint32_t* got);
  // Database.
  int DbLoad(uint32_t n, uint8_t* out, uint32_t* len);   // 0, 1 missing, error
  int DbStore(uint32_t n, const uint8_t* p, uint32_t len);
  int DbDeleteFrom(uint32_t n);
  int DbRewrite(uint16_t lockType);
  int CloseDbWrite(bool release);
  void CloseDbRead(bool release);
  int LoadCompressed();
  int StoreCompressed();
  void FreePieces();

  int state_ = kClosed;
  int item_ = kNoItem;
  int target_ = kTargetDb;
  bool compressed_ = false;
  bool release_ = false;
  int error_ = 0;
  uint16_t contentType_ = 0;
  uint8_t level_ = 0;
  uint8_t* buf_ = nullptr;   // 2048 bytes, used up to 2004
  uint32_t pos_ = 0;
  uint32_t end_ = 0;
  uint32_t chunk_ = 0;       // the chunk being built or read
  uint64_t fileAt_ = 0;      // reading a file: offset of the current chunk's record
  // Writing: where the open item's end patches its byte count, the count.
  uint32_t patch_ = 0;
  uint32_t count_ = 0;
  // Reading: the current chunk's continuation slot; the open item's bytes
  // left in this chunk (toEnd_: up to the chunk's end); bytes read of it.
  uint16_t slot_ = kStoNoSlot;
  uint32_t left_ = 0;
  bool toEnd_ = false;
  uint32_t read_ = 0;
  struct Resume {
    uint32_t chunk, pos, left;
    bool toEnd;
    uint64_t fileAt;
  } resume_ = {};
  uint32_t lastKey_ = 0;
  uint16_t lastType_ = 0;
  uint8_t lastLevel_ = 0;
  tSysHandle file_ = kSysNullHandle;
  SysCipher* cipher_ = nullptr;
  cDynArr pieces_;
  // Compressor position: input piece and offset, output piece counter.
  uint32_t inPiece_ = 0;
  uint32_t inOff_ = 0;
  uint32_t outPiece_ = 0;
  cDbaStoComprBlc* outBuf_ = nullptr;
  bool decompressing_ = false;
  char user_[kStoUserMax + 1] = {};
};
