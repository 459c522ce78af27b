// stoelem.h - stored-object elements: one entry of an element file (65010
// objects, 65013 binaries, 65009 texts) per name, keyed by the container's
// id (big-endian), the kind and the upper-case name, so that one key range
// lists a directory; directories carry a back link under their own id.
// Owns: DbaStoHandle, cDbaStoElm with cDbaStoBln and cDbaStoDir, the
// operation flags (DbaStoOpFlags) and their lock-kind table, the element
// results, the key and common data layout.
// Not here: the directory and path operations (stodir.h), object content
// (stocontent.h), binaries and texts (stobin.h).
//
// Elements live only in memory and briefly: what is stored is the entry and
// the record locks on its key, which last until a later operation releases
// them or the session ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dataobjects/stoentry.h"

struct DbaReqBlock;

// ---- element files and kinds ----
inline constexpr uint16_t kStoFileTexts = 65009;
inline constexpr uint16_t kStoFileObjects = 65010;
inline constexpr uint16_t kStoFileContent = 65011;
inline constexpr uint16_t kStoFileBinaries = 65013;
inline constexpr uint16_t kStoFileProcs = 65008;

inline constexpr uint8_t kStoKindBackLink = 0;
inline constexpr uint8_t kStoKindDir = 1;
inline constexpr uint8_t kStoKindObj = 2;
inline constexpr uint8_t kStoKindItem = 3;   // binary (65013) or text (65009)

inline constexpr size_t kStoNameMax = 63;     // characters of a name
inline constexpr size_t kStoCommentMax = 255;
inline constexpr size_t kStoUserMax = 23;     // created by / changed by

// Element flags.
inline constexpr uint32_t kStoFlagProtected = 0x1;
inline constexpr uint32_t kStoFlagGenerated = 0x4;
inline constexpr uint32_t kStoFlagCompressed = 0x8;

// ---- results beyond the request results ----
inline constexpr int kStoNone = 5;             // no entry
inline constexpr int kStoOtherKind = 6;        // the name is taken by the other kind
inline constexpr int kStoErrNoMemory = -12;
inline constexpr int kStoErrFileRead = -31;      // export or source file read error
inline constexpr int kStoErrFileWrite = -32;
inline constexpr int kStoErrProtected = -1004;
inline constexpr int kStoErrChanged = -1005;   // the element's entry no longer matches
inline constexpr int kStoErrNotEmpty = -1006;  // directory not empty or not all deleted
inline constexpr int kStoErrLoop = -1013;      // a back-link walk that does not reach the root

// ---- DbaStoOpFlags ----
inline constexpr uint32_t kStoFindExact = 0;
inline constexpr uint32_t kStoFindFirst = 1;
inline constexpr uint32_t kStoFindLast = 2;
inline constexpr uint32_t kStoFindPrev = 3;
inline constexpr uint32_t kStoFindNext = 4;
inline constexpr uint32_t kStoFindMask = 0x7;
inline constexpr uint32_t kStoLockShift = 3;   // bits 3-5: lock kind 0-7
inline constexpr uint32_t kStoOpProbe = 0x40;
inline constexpr uint32_t kStoOpOwnContainer = 0x100;
inline constexpr uint32_t kStoOpRefuseProtected = 0x200;
inline constexpr uint32_t kStoOpBackLink = 0x400;
inline constexpr uint32_t kStoOpKeepStamps = 0x800;

constexpr uint32_t StoLockKind(uint32_t flags) { return (flags >> kStoLockShift) & 7; }
// The record-lock type of an element read for lock kind k; 4 means none.
inline constexpr uint16_t kStoLockTypes[8] = {4, 1, 2, 3, 0, 7, 6, 0};

// Longest path walk: deeper chains of back links are taken as damage.
inline constexpr int kStoDepthMax = 256;

// ---- handle ----
class cDbaStoElm;

struct DbaStoHandle {
  cDbaStoElm* owned = nullptr;   // deleted with the handle
  DbaReqBlock* req = nullptr;
  uint16_t elmFile = 0;
  uint16_t contentFile[16] = {};
};

// ---- elements ----
class cDbaStoElm {
 public:
  cDbaStoElm() = default;
  cDbaStoElm(uint32_t container, const char* name);
  cDbaStoElm(const cDbaStoElm&) = delete;
  cDbaStoElm& operator=(const cDbaStoElm&) = delete;
  virtual ~cDbaStoElm() = default;

  virtual uint8_t Kind() const = 0;
  // Sets the container id and writes the whole entry into the request
  // block's data part (key and entry length filled). 0, or -1 when it does
  // not fit.
  int Write(uint32_t container);
  // Parses the entry in the request block's reply: 1 when it lies in the
  // container and is of this kind (name, id, flags and data taken), else 0.
  int Read(uint32_t container);

  // The same on a caller's entry buffer (room bytes).
  int WriteTo(uint8_t* entry, size_t room, uint32_t container);
  int ReadFrom(const uint8_t* entry, size_t room, uint32_t container);
  // Only the key (for reads by key) into the block / a buffer.
  int WriteKey(uint32_t container);
  int WriteKeyTo(uint8_t* entry, size_t room, uint32_t container);

  void SetName(const char* name);
  const char* Name() const { return name; }

  DbaReqBlock* req = nullptr;
  DbaStoHandle* handle = nullptr;
  uint32_t container = 0;
  uint32_t id = 0;
  uint32_t flags = 0;
  char name[kStoNameMax + 1] = {};

 protected:
  // The kind's own data after the common part.
  virtual void PutData(cStoEntry& e) const { (void)e; }
  virtual void GetData(cStoEntry& e) { (void)e; }
  void PutEntry(cStoEntry& e, uint32_t container, uint8_t kind) const;
  int GetEntry(cStoEntry& e, uint32_t container, uint8_t kind);
};

// Kind 0: the back link of a directory, under the directory's own id; its
// stored id is the directory's container.
class cDbaStoBln : public cDbaStoElm {
 public:
  using cDbaStoElm::cDbaStoElm;
  uint8_t Kind() const override { return kStoKindBackLink; }
};

class cDbaStoBin;
class cDbaStoStr;

// Kind 1: a directory; its own id is the container of what it holds.
class cDbaStoDir : public cDbaStoElm {
 public:
  cDbaStoDir() = default;
  explicit cDbaStoDir(const char* name) : cDbaStoElm(0, name) {}
  cDbaStoDir(uint32_t container, const char* name) : cDbaStoElm(container, name) {}
  ~cDbaStoDir() override;
  uint8_t Kind() const override { return kStoKindDir; }

  char comment[kStoCommentMax + 1] = {};
  // Working elements of an access, owned and deleted with the directory.
  cDbaStoDir* workDir = nullptr;
  cDbaStoBin* workBin = nullptr;
  cDbaStoStr* workText = nullptr;

 protected:
  void PutData(cStoEntry& e) const override;
  void GetData(cStoEntry& e) override;
};
