// config.h - the configuration file "t52_serv.ars" and the area table.
// Owns: the key table; the text reader, the legacy binary reader and the
// writer of the file, and its atomic rewrite; the area table (entries,
// next id, the administrator password, the alert settings as configured);
// the setting lists that administration commands carry.
// Not here: the entry record and the settings the engine reads
// (srvcore/areaentry.h), the manager commands that use the table.
//
// The table, the global settings and the password are guarded by the
// area-table mutex (gSrvAreaTable.mutex); the load runs before any other
// thread exists. Everything here returns plain codes and never throws.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pf_handle.h"
#include "srvcore/areaentry.h"

struct SysFileReader;
struct SysFileWriter;

inline constexpr const char* kSrvCfgFileName = "t52_serv.ars";
inline constexpr uint32_t kSrvCfgLegacyMagic = 0x3A7D5E91;

// Load codes (SrvCfgLoad, SrvCfgRead, SrvCfgReadLegacy; the start ends).
inline constexpr uint32_t kSrvCfgErrMemory = 0x210112;    // out of memory
inline constexpr uint32_t kSrvCfgErrOpen = 0x210114;      // cannot be opened
// Wrong item order, a key in the wrong part, a 1025th entry; also a read
// that fails, a legacy file cut short, a password that is neither form.
inline constexpr uint32_t kSrvCfgErrItem = 0x210115;
inline constexpr uint32_t kSrvCfgErrLegacy = 0x210117;    // a legacy file with > 1024 entries
// Codes logged here.
inline constexpr uint32_t kSrvCfgMsgCrcOnAtLoad = 0x10101;
inline constexpr uint32_t kSrvCfgMsgLockable = 0x10122;   // with the lockable KB
inline constexpr uint32_t kSrvCfgMsgCrcOn = 0x30201;
inline constexpr uint32_t kSrvCfgMsgCrcOff = 0x30202;
inline constexpr uint32_t kSrvCfgMsgBadItem = 0x10330214; // aborting: a list item is invalid
// Manager statuses of this Part.
inline constexpr int kSrvCfgNotUnique = 24;   // SrvCfgCheckUnique
inline constexpr int kSrvCfgSaveOpen = 28;    // SrvCfgSave: the file cannot be opened
inline constexpr int kSrvCfgSaveWrite = 29;   // ... cannot be written (old file kept)
// SrvCfgApply*: a list item names no key or runs past the message (after
// kSrvCfgMsgBadItem was logged, which unwinds a caller under a frame).
inline constexpr int kSrvCfgBadItem = -1;

// ---- the key table ----

inline constexpr uint16_t kSrvKeySection = 1;
inline constexpr uint16_t kSrvKeyDecimal = 2;
inline constexpr uint16_t kSrvKeyText = 3;
inline constexpr uint16_t kSrvKeyBackup = 4;    // backup window
inline constexpr uint16_t kSrvKeyHex = 5;

enum : uint16_t {
  kSrvKeyAreaTable = 1000,
  kSrvKeyPassword = 1002,
  kSrvKeyWinPosX = 1011,
  kSrvKeyWinPosY = 1012,
  kSrvKeyNetwareLongNames = 1021,
  kSrvKeyDebugOptions = 1022,
  kSrvKeyMemoryLock = 1023,
  kSrvKeyTimeSync = 1024,
  kSrvKeyDcaLimit = 1025,
  kSrvKeyAlertMailServer = 1031,
  kSrvKeyAlertMailProxy = 1032,
  kSrvKeyAlertMailFrom = 1033,
  kSrvKeyAlertMailTo = 1034,
  kSrvKeyAlertMailToSMS = 1035,
  kSrvKeyAlertLines = 1036,
  kSrvKeyAlertTimeframe = 1037,
  kSrvKeyAlertInterval = 1038,
  kSrvKeyAlertDelay = 1039,
  kSrvKeyAlertTest = 1040,
  kSrvKeyAlertMailUser = 1041,
  kSrvKeyAlertMailPassword = 1042,
  kSrvKeyArea = 2000,
  kSrvKeyCA1 = 2001,   // to kSrvKeyCA1 + 7 = CA8
  kSrvKeyTempPath = 2009,
  kSrvKeyCache = 2010,
  kSrvKeyReadOnly = 2012,
  kSrvKeyProtected = 2013,
  kSrvKeyTransactionLog = 2014,
  kSrvKeyUpdateTime = 2015,
  kSrvKeyCloseDelay = 2016,
  kSrvKeyBackupEvent = 2017,
  kSrvKeyProcedureLimit = 2018,
  kSrvKeyAutoDiag = 2019,
  kSrvKeyAutoDiagStart = 2020,
  kSrvKeyAreaWinPosX = 2021,
  kSrvKeyAreaWinPosY = 2022,
  kSrvKeyProtocolCRC = 2101,
  kSrvKeyName = 2201,
  kSrvKeyHsbAddress = 2202,
  kSrvKeyHsbMode = 2203,
  kSrvKeyHsbConnectionTimeout = 2204,
  kSrvKeyHsbMessageTimeout = 2205,
  kSrvKeyHsbConnectionRetry = 2206,
  kSrvKeyHsbUpdateTime = 2207,
  kSrvKeyHsbAutoActivate = 2208,
  kSrvKeyHsbAutoSync = 2209,
  kSrvKeyHsbAutoDiagRecover = 2210,
  kSrvKeyAreaSize = 3001,       // reply items only
  kSrvKeyAttached = 3002,
  kSrvKeyFlagWord = 3003,
};

// One key: for numbers a bound of -1 means none, and a value outside the
// bounds (as signed 32-bit numbers) becomes the default; for texts max is
// the number of characters kept.
struct SrvCfgKey {
  uint16_t id;
  uint16_t type;     // kSrvKey*
  int32_t min;
  int32_t max;
  int32_t def;
  char name[24];
};
inline constexpr int kSrvCfgKeyCount = 57;
extern const SrvCfgKey kSrvCfgKeys[kSrvCfgKeyCount];

// The key of an id / of a name (without regard to case), or null.
const SrvCfgKey* SrvCfgKeyById(uint16_t id);
const SrvCfgKey* SrvCfgKeyByName(const char* name);
// value held to the key's bounds: itself, or the default when outside.
int32_t SrvCfgKeyRange(const SrvCfgKey* key, int32_t value);

// ---- the administrator password ----

// 24 bytes, opaque; compared with the 24 bytes administration requests
// carry. The table keeps only a salted one-way verifier of them, and the
// writer stores that: reading the file does not give the password back.
inline constexpr size_t kSrvPasswordSize = 24;
struct SrvCfgPassword {
  uint8_t cost;       // log2 of the iterations
  uint8_t salt[8];
  uint8_t hash[16];
};
// Iterations of the one-way function, as a power of two.
inline constexpr uint8_t kSrvPasswordCost = 13;

// The verifier of pw with a new random salt. 0, or minus a Windows error
// when the system has no random bytes to give.
int SrvCfgPasswordMake(SrvCfgPassword* v, const uint8_t pw[kSrvPasswordSize]);
// 1 when given is the password v was made of, else 0 (constant time in
// the bytes compared).
int SrvCfgPasswordMatch(const SrvCfgPassword* v, const uint8_t given[kSrvPasswordSize]);
// The file forms (both 52 characters at most):
// - the one-way form the writer uses: 'p', cost (2 hex digits), salt (16),
//   PBKDF2-HMAC-MD5 of the 24 bytes (32), lower case;
// - the mixed form older files carry: 52 hex digits, the 24 bytes mixed
//   (SysScrMixByte) and a check value; it gives the bytes back.
void SrvCfgPasswordFormat(const SrvCfgPassword* v, char out[53]);
void SrvCfgPasswordMix(const uint8_t pw[kSrvPasswordSize], char out[53]);
// Reads a file form into a verifier (the mixed form gets a new salt; an
// empty text is the zero password). 1, or 0 when the text is neither form,
// its check fails, or random bytes are missing.
int SrvCfgPasswordRead(const char* text, SrvCfgPassword* v);
// The mixed form back to its bytes: 1, or 0 when not 52 hex digits or the
// check value does not match.
int SrvCfgPasswordUnmix(const char* text, uint8_t pw[kSrvPasswordSize]);
// PBKDF2 (RFC 8018) with HMAC-MD5, one 16-byte block: the one-way function.
void SrvCfgPbkdf2Md5(const void* pw, size_t pwLen, const uint8_t* salt, size_t saltLen,
                     uint32_t iterations, uint8_t out[16]);

// The 24 bytes a client sends for the password text (at most 20
// characters; null or empty: 24 zero bytes): the text over 20 blanks, each
// of bytes 0-19 mixed (SysScrMixByte) with the password table's byte at its
// position and a counter that starts at the sum of the 20 bytes and rises
// by the table's step; bytes 20-23 stay 0. The table's password is these
// bytes of the administrator's text.
void SrvCfgPasswordField(const char* text, uint8_t out[kSrvPasswordSize]);

// The table's password, under the area-table mutex: check / replace.
int SrvCfgPasswordCheck(const uint8_t given[kSrvPasswordSize]);
int SrvCfgPasswordSet(const uint8_t pw[kSrvPasswordSize]);

// ---- the area table ----

// The alert settings as configured. The reader and SrvCfgApplyGlobal hand
// each to the alert manager (its setters, alertmgr.h) as well; the writer
// and the list use these, so the file keeps what was configured even when
// the alert manager is missing or normalised a value.
struct SrvCfgAlert {
  char mailServer[128];
  char mailProxy[128];
  char mailFrom[128];
  char mailTo[256];
  char mailToSms[256];
  char mailUser[61];
  char mailPassword[101];
  uint32_t lines, timeframe, interval, delay;
};

struct SrvAreaTable {
  SrvAreaEntry* entries[kSrvAreaMax];
  uint32_t count;
  uint32_t nextId;
  tSysHandle mutex;            // the area-table mutex (SrvAreaTableInit)
  SrvCfgPassword password;
  SrvCfgAlert alert;
  uint8_t alertTest;           // AlertTest asked for a test alert at start
};
extern SrvAreaTable gSrvAreaTable;

// The file's path: the server directory (errlog.h) + "t52_serv.ars", in a
// buffer of the calling thread.
const char* SrvCfgPath();

// Loads the file into an empty table: opens it (created when missing, as
// owner-only), picks the reader, writes a new file as text and converts a
// legacy one to text (a failed conversion keeps the legacy file, and the
// load still succeeds). 0 or a load code; on a code the table is empty.
// Logs 0x10101 when ProtocolCRC is set and, when MemoryLock turns page
// locking on, 0x10122 with the lockable KB.
uint32_t SrvCfgLoad();
// The readers, on an open file: the text reader from its start, the
// legacy reader by offsets. They clear the table first. 0 or a load code;
// on a code the entries read so far stay (SrvCfgLoad frees them).
uint32_t SrvCfgRead(tSysHandle file);
uint32_t SrvCfgReadLegacy(tSysHandle file);
// The next item of a text file: its key id with the value in *value
// (numbers, held to the key's bounds) or text (the whole text, capacity
// kSrvCfgLineMax + 1); 0 for a line that is no item (or names no key of
// the file); 0xFFFF at the end. *hasValue tells whether the item had "=".
inline constexpr size_t kSrvCfgLineMax = 1024;
uint16_t SrvCfgParseLine(SysFileReader* r, char* text, int32_t* value, int* hasValue);

// Writes the table in the text form to file from its position, flushes it
// to disk and closes it. 0; minus the Windows error of a failed write; 1
// when a text cannot be written so that it reads back (a quote or a
// control character), the file then being incomplete.
int SrvCfgWrite(tSysHandle file);
// One item: "  <Key=...>" by the key's type (a backup window's text comes
// formatted), a section as an empty line and "[Key]". 1, or 0 when the
// text cannot be written or the write failed.
int SrvCfgWriteItem(SysFileWriter* w, uint16_t key, int32_t number, const char* text);
// 1 when text reads back as written: no single quote, no control character.
int SrvCfgTextWritable(const char* text);

// Rewrites the file: a temporary file beside it, flushed, renamed over the
// old one, the directory synced. 0; 28 when the file cannot be opened
// (another process holds it); 29 when writing failed: the old file is left
// whole. With takeMutex the area-table mutex is held meanwhile.
int SrvCfgSave(int takeMutex);

// A new entry with the values of a new entry (not in the table), or null.
SrvAreaEntry* SrvCfgNewEntry();
void SrvCfgFreeEntry(SrvAreaEntry* e);
// The entry with that id and its index, or null.
SrvAreaEntry* SrvCfgFindEntry(uint32_t id, int* index);
// Fills e->sizeKb: for an open area its header copy's size; else from area
// file 1 (CA1 + ".ca1"): its header's size when it has one of format 'E' or
// 'F', else the file's size; 0 when it cannot be opened.
void SrvCfgAreaSize(SrvAreaEntry* e);
// 0, or 24 when an entry other than the one at ownIndex has the same CA1
// or, when e has a name, the same name without regard to case.
int SrvCfgCheckUnique(const SrvAreaEntry* e, int ownIndex);
// Turns every '\' into '/', the separator of this system.
void SrvCfgSlashes(char* text);
// Frees every entry: count 0 (next id and settings stay).
void SrvCfgFreeEntries();

// The area table's life: the area-table mutex, the load, and the test
// alert (AlertTest logs 0x110141 and is cleared). 0 or a load code (the
// mutex is then closed again). Free: the entries and the mutex.
uint32_t SrvAreaTableInit();
void SrvAreaTableFree();

// ---- setting lists ----

// Items: u8 value length, u16 big-endian key id, value; a length of 0 ends
// the list. Decimals are u32 big-endian (4), texts NUL-terminated
// (characters + 1, at most 255), a backup window 7 bytes: packed start
// time, u16 big-endian minutes, weekday set.
inline constexpr size_t kSrvReqHeader = 32;     // the list follows the request header
inline constexpr size_t kSrvListOffset = 24;    // ... and the password, in requests

// Appends one item at pos, not beyond end: decimals take number; texts take
// text (null as empty; cut to 254 characters, the most a length byte
// holds); a backup window takes its 7 bytes at text. The position after the
// item, or null when it does not fit.
uint8_t* SrvCfgListItem(uint8_t* pos, const uint8_t* end, uint16_t key, uint32_t number,
                        const char* text);
// Builds the list of e / of the global settings from message offset 32 of
// msg (capacity cap) with its end byte. Returns the reply length (32 + the
// list), or 0 when cap is too small.
// The global list shows a set mail password as kSrvAlertPasswordShown.
size_t SrvCfgListArea(uint8_t* msg, size_t cap, const SrvAreaEntry* e);
size_t SrvCfgListGlobal(uint8_t* msg, size_t cap);

// Applies the list at message offset 56 of msg (msgLen bytes received) to
// e / to the global settings. The whole list is checked first, so a refused
// list changes nothing: an item with no key, of the wrong length or running
// past the message logs kSrvCfgMsgBadItem (aborting: the request, or a
// thread without a session, unwinds) and gives kSrvCfgBadItem if it
// returns; 29 (the file could not keep it) for a text with a quote or a
// control character, or a backup window that is invalid or the sixteenth.
// A change of ProtocolCRC logs 0x30201 / 0x30202. The mail password sent
// back as kSrvAlertPasswordShown leaves it as it is. 0 applied.
int SrvCfgApplyArea(const uint8_t* msg, size_t msgLen, SrvAreaEntry* e);
int SrvCfgApplyGlobal(const uint8_t* msg, size_t msgLen);
