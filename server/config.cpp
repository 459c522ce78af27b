// config.cpp - the configuration file: key table, text reader, legacy
// reader, writer, atomic rewrite, and the area table's entries.
// Not here: the password forms (cfgpass.cpp), the setting lists
// (cfglist.cpp).
//
// Round trips. Whatever the writer writes, the reader reads back the same:
// lines are read up to kSrvCfgLineMax characters (the writer's longest is
// under 300), texts that would lose characters on the way (a quote, a
// control character) are refused before anything is written, a backup
// window goes only into the 15 slots the reader fills, and the mail
// password's scrambled form is recognised at every length it can have.
//
// Rewrite. The file is never changed in place: the new text goes to
// "t52_serv.ars.tmp" beside it (owner-only), is flushed to disk, and is
// renamed over the old file, whose directory is then synced. A failure at
// any step leaves the old file as it was and removes the temporary one.
#include "server/config.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/areafmt.h"
#include "engine/engarea.h"
#include "foundation/buffile.h"
#include "foundation/file.h"
#include "foundation/format.h"
#include "foundation/heap.h"
#include "foundation/path.h"
#include "foundation/scrambler.h"
#include "foundation/sysstr.h"
#include "foundation/thread.h"
#include "platform/pf_winerr.h"
#include "server/alertmgr.h"
#include "server/cfgintern.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"

// clang-format off
const SrvCfgKey kSrvCfgKeys[kSrvCfgKeyCount] = {
    {kSrvKeyAreaTable, kSrvKeySection, -1, -1, 0, "AreaTable"},
    {kSrvKeyProtocolCRC, kSrvKeyDecimal, 0, 1, 0, "ProtocolCRC"},
    {kSrvKeyPassword, kSrvKeyText, -1, 52, 0, "Password"},
    {kSrvKeyWinPosX, kSrvKeyDecimal, -1, -1, 0, "WinPosX"},
    {kSrvKeyWinPosY, kSrvKeyDecimal, -1, -1, 0, "WinPosY"},
    {kSrvKeyNetwareLongNames, kSrvKeyDecimal, 0, 1, 0, "NetwareLongNames"},
    {kSrvKeyDebugOptions, kSrvKeyHex, 0, -1, 0, "DebugOptions"},
    {kSrvKeyMemoryLock, kSrvKeyDecimal, 0, 1, 0, "MemoryLock"},
    {kSrvKeyTimeSync, kSrvKeyDecimal, 0, 1, 1, "TimeSync"},
    {kSrvKeyDcaLimit, kSrvKeyDecimal, 16, 112, 112, "DcaLimit"},
    {kSrvKeyAlertMailServer, kSrvKeyText, -1, 127, 0, "AlertMailServer"},
    {kSrvKeyAlertMailProxy, kSrvKeyText, -1, 127, 0, "AlertMailProxy"},
    {kSrvKeyAlertMailFrom, kSrvKeyText, -1, 127, 0, "AlertMailFrom"},
    {kSrvKeyAlertMailTo, kSrvKeyText, -1, 255, 0, "AlertMailTo"},
    {kSrvKeyAlertMailToSMS, kSrvKeyText, -1, 255, 0, "AlertMailToSMS"},
    {kSrvKeyAlertLines, kSrvKeyDecimal, 0, 999, 0, "AlertLines"},
    {kSrvKeyAlertTimeframe, kSrvKeyDecimal, 0, 999, 7, "AlertTimeframe"},
    {kSrvKeyAlertInterval, kSrvKeyDecimal, 0, 120, 5, "AlertInterval"},
    {kSrvKeyAlertDelay, kSrvKeyDecimal, 0, 60, 1, "AlertDelay"},
    {kSrvKeyAlertTest, kSrvKeyDecimal, 0, 1, 0, "AlertTest"},
    {kSrvKeyAlertMailUser, kSrvKeyText, -1, 60, 0, "AlertMailUser"},
    {kSrvKeyAlertMailPassword, kSrvKeyText, -1, 100, 0, "AlertMailPassword"},
    {kSrvKeyArea, kSrvKeySection, -1, -1, 0, "Area"},
    {kSrvKeyName, kSrvKeyText, -1, 127, 0, "Name"},
    {kSrvKeyCA1 + 0, kSrvKeyText, -1, 127, 0, "CA1"},
    {kSrvKeyCA1 + 1, kSrvKeyText, -1, 127, 0, "CA2"},
    {kSrvKeyCA1 + 2, kSrvKeyText, -1, 127, 0, "CA3"},
    {kSrvKeyCA1 + 3, kSrvKeyText, -1, 127, 0, "CA4"},
    {kSrvKeyCA1 + 4, kSrvKeyText, -1, 127, 0, "CA5"},
    {kSrvKeyCA1 + 5, kSrvKeyText, -1, 127, 0, "CA6"},
    {kSrvKeyCA1 + 6, kSrvKeyText, -1, 127, 0, "CA7"},
    {kSrvKeyCA1 + 7, kSrvKeyText, -1, 127, 0, "CA8"},
    {kSrvKeyTempPath, kSrvKeyText, -1, 127, 0, "TempPath"},
    {kSrvKeyCache, kSrvKeyDecimal, 512, 1048576, 512, "Cache"},
    {kSrvKeyReadOnly, kSrvKeyDecimal, 0, 1, 0, "ReadOnly"},
    {kSrvKeyProtected, kSrvKeyDecimal, 0, 1, 0, "Protected"},
    {kSrvKeyTransactionLog, kSrvKeyDecimal, 0, 3, 1, "TransactionLog"},
    {kSrvKeyUpdateTime, kSrvKeyDecimal, 60, 43200, 180, "UpdateTime"},
    {kSrvKeyCloseDelay, kSrvKeyDecimal, 1, 43200, 2, "CloseDelay"},
    {kSrvKeyBackupEvent, kSrvKeyBackup, -1, 40, 0, "BackupEvent"},
    {kSrvKeyProcedureLimit, kSrvKeyDecimal, 0, 256, 16, "ProcedureLimit"},
    {kSrvKeyAutoDiag, kSrvKeyDecimal, 0, 1, 0, "AutoDiag"},
    {kSrvKeyAutoDiagStart, kSrvKeyDecimal, 0, 86399, 0, "AutoDiagStart"},
    {kSrvKeyAreaWinPosX, kSrvKeyDecimal, -1, -1, 0, "AreaWinPosX"},
    {kSrvKeyAreaWinPosY, kSrvKeyDecimal, -1, -1, 0, "AreaWinPosY"},
    {kSrvKeyHsbMode, kSrvKeyDecimal, 0, 1, 0, "HsbMode"},
    {kSrvKeyHsbAutoActivate, kSrvKeyDecimal, 0, 1, 0, "HsbAutoActivate"},
    {kSrvKeyHsbAutoSync, kSrvKeyDecimal, 0, 1, 0, "HsbAutoSync"},
    {kSrvKeyHsbAutoDiagRecover, kSrvKeyDecimal, 0, 1, 0, "HsbAutoDiagRecover"},
    {kSrvKeyHsbAddress, kSrvKeyText, -1, 47, 0, "HsbAddress"},
    {kSrvKeyHsbUpdateTime, kSrvKeyDecimal, 1, 300, 1, "HsbUpdateTime"},
    {kSrvKeyHsbConnectionTimeout, kSrvKeyDecimal, 3, 300, 3, "HsbConnectionTimeout"},
    {kSrvKeyHsbMessageTimeout, kSrvKeyDecimal, 1, 60, 15, "HsbMessageTimeout"},
    {kSrvKeyHsbConnectionRetry, kSrvKeyDecimal, 1, 15, 5, "HsbConnectionRetry"},
    {kSrvKeyAreaSize, kSrvKeyDecimal, -1, -1, 0, "?"},
    {kSrvKeyAttached, kSrvKeyDecimal, -1, -1, 0, "?"},
    {kSrvKeyFlagWord, kSrvKeyDecimal, -1, -1, 0, "?"},
};
// clang-format on

SrvAreaTable gSrvAreaTable;

namespace {


// Load and save open the file with the same flags. The two deny flags keep a second opener out
// while the handle is held, and the create flag makes a missing file an empty one instead of an
// error.
constexpr uint32_t kOpenFlags = kSysFileRead | kSysFileWrite | kSysFileDenyRead |
                                kSysFileDenyWrite | kSysFileCreate | kSysFileWriteThrough |
                                kSysFileOwnerOnly;
constexpr int kBackupUsable = kSrvBackupSlots - 1;   // the reader fills 15 slots
// The 44 bytes are the magic, the count, the next id and the two window coordinates at 4 bytes
// apiece, then the 24 password bytes from offset 20.
constexpr uint32_t kLegacyHeader = 44;
// SrvCfgReadLegacy takes its last field from offset 376, so the final 36 bytes of a record are
// read in but not used.
constexpr uint32_t kLegacyRecord = 416;

// SrvCfgRead uses this to keep area keys below an [Area] line and global keys above the first one.
bool IsAreaKey(uint16_t id) { return id >= 2000 && id < 3000; }

// Put together byte by byte, so neither the host's byte order nor the alignment of p matters: 2C
// 01 00 00 gives 300.
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A text field of width bytes that need not be terminated.
void CopyField(char* dst, size_t size, const uint8_t* src, size_t width) {
  // strnlen stops at width, so a field filled to its last byte is not read past its end. A text
  // longer than the target is cut to size - 1 characters to leave room for the zero.
  size_t n = strnlen(reinterpret_cast<const char*>(src), width);
  if (n > size - 1) n = size - 1;
  memcpy(dst, src, n);
  dst[n] = 0;
}

// Decimal as the C library's atoi would take it, but an overflow of 32 bits
// reports false (the caller uses the key's default).
bool ParseDecimal(const char* s, int32_t* out) {
  bool neg = false;
  if (*s == '-' || *s == '+') neg = *s++ == '-';
  int64_t v = 0;
  // Stops at the first character that is not a digit: "12;5" gives 12, and a text with no digits
  // gives 0 and still reports true. Blanks at the front are not skipped.
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + (*s - '0');
    // The bound is 2147483648, one more than INT32_MAX, because the sign is applied after the loop
    // and -2147483648 is a valid result. Testing inside the loop also keeps v far from the 64-bit
    // limit however many digits follow.
    if (v > int64_t(INT32_MAX) + 1) return false;
  }
  if (neg) v = -v;
  // Catches the one value the loop lets through that has no positive int32_t form: 2147483648
  // without a minus sign.
  if (v > INT32_MAX || v < INT32_MIN) return false;
  *out = int32_t(v);
  return true;
}

// Hands a setting to the alert manager (none installed: nothing).
void AlertSet(uint16_t key, const char* text, uint32_t number) {
  cSrvAlertMgr* m = SrvAlertCurrent();
  switch (key) {
    case kSrvKeyAlertMailServer: SrvAlertSetMailServer(m, text); break;
    case kSrvKeyAlertMailProxy: SrvAlertSetMailProxy(m, text); break;
    case kSrvKeyAlertMailFrom: SrvAlertSetMailFrom(m, text); break;
    case kSrvKeyAlertMailTo: SrvAlertSetMailTo(m, text); break;
    case kSrvKeyAlertMailToSMS: SrvAlertSetMailToSMS(m, text); break;
    case kSrvKeyAlertMailUser: SrvAlertSetMailUser(m, text); break;
    case kSrvKeyAlertMailPassword: SrvAlertSetMailPassword(m, text); break;
    case kSrvKeyAlertLines: SrvAlertSetLines(m, number); break;
    case kSrvKeyAlertTimeframe: SrvAlertSetTimeframe(m, number); break;
    case kSrvKeyAlertInterval: SrvAlertSetInterval(m, number); break;
    case kSrvKeyAlertDelay: SrvAlertSetDelay(m, number); break;
    default: break;
  }
}

// The alert record's field of a text key, with its capacity; null for others.
char* AlertText(uint16_t key, size_t* size) {
  SrvCfgAlert& a = gSrvAreaTable.alert;
  switch (key) {
    case kSrvKeyAlertMailServer: *size = sizeof a.mailServer; return a.mailServer;
    case kSrvKeyAlertMailProxy: *size = sizeof a.mailProxy; return a.mailProxy;
    case kSrvKeyAlertMailFrom: *size = sizeof a.mailFrom; return a.mailFrom;
    case kSrvKeyAlertMailTo: *size = sizeof a.mailTo; return a.mailTo;
    case kSrvKeyAlertMailToSMS: *size = sizeof a.mailToSms; return a.mailToSms;
    case kSrvKeyAlertMailUser: *size = sizeof a.mailUser; return a.mailUser;
    case kSrvKeyAlertMailPassword: *size = sizeof a.mailPassword; return a.mailPassword;
    default: return nullptr;
  }
}

// The alert record's field of a number key, null for others. StoreGlobal also uses the null to
// tell number keys from text keys.
uint32_t* AlertNumber(uint16_t key) {
  SrvCfgAlert& a = gSrvAreaTable.alert;
  switch (key) {
    case kSrvKeyAlertLines: return &a.lines;
    case kSrvKeyAlertTimeframe: return &a.timeframe;
    case kSrvKeyAlertInterval: return &a.interval;
    case kSrvKeyAlertDelay: return &a.delay;
    default: return nullptr;
  }
}

void AlertDefaults() {
  SrvCfgAlert& a = gSrvAreaTable.alert;
  memset(&a, 0, sizeof a);
  a.lines = uint32_t(SrvCfgKeyById(kSrvKeyAlertLines)->def);
  a.timeframe = uint32_t(SrvCfgKeyById(kSrvKeyAlertTimeframe)->def);
  a.interval = uint32_t(SrvCfgKeyById(kSrvKeyAlertInterval)->def);
  a.delay = uint32_t(SrvCfgKeyById(kSrvKeyAlertDelay)->def);
}

// These values repeat the default column of kSrvCfgKeys and must stay in step with it. WriteAll
// leaves DcaLimit out when it is 112, so the 112 set here is what brings the setting back at the
// next load.
void SettingsDefaults() {
  gSrvSettings.protocolCrc = 0;
  gSrvSettings.debugOptions = 0;
  gSrvSettings.memoryLock = 0;
  gSrvSettings.timeSync = 1;
  gSrvSettings.dcaLimit = 112;
  gSrvSettings.winPosX = 0;
  gSrvSettings.winPosY = 0;
}

// The entry's text field of a key (and its capacity), or null.
char* EntryText(SrvAreaEntry* e, uint16_t key) {
  // The eight CA keys have consecutive ids, so the distance from kSrvKeyCA1 is the index into ca:
  // CA3 is kSrvKeyCA1 + 2 and lands in ca[2].
  if (key >= kSrvKeyCA1 && key < kSrvKeyCA1 + kSrvEntryFiles) return e->ca[key - kSrvKeyCA1];
  switch (key) {
    case kSrvKeyName: return e->name;
    case kSrvKeyTempPath: return e->tempPath;
    case kSrvKeyHsbAddress: return e->hsbAddress;
    default: return nullptr;
  }
}

}  // namespace

// ---- shared with the lists (cfgintern.h) ----

bool SrvCfgStoreAreaNumber(SrvAreaEntry* e, uint16_t key, int32_t v) {
  // No range is checked here; a value from the file has been through SrvCfgKeyRange in
  // SrvCfgParseLine, and another caller must do the same, since the byte-wide fields would cut a
  // large number. A key that is not a number of the entry changes nothing and gives false.
  const uint32_t u = uint32_t(v);
  switch (key) {
    case kSrvKeyCache: e->cache = u; return true;
    case kSrvKeyReadOnly: e->readOnly = uint8_t(u); return true;
    case kSrvKeyProtected: e->isProtected = uint8_t(u); return true;
    case kSrvKeyTransactionLog: e->transactionLog = uint8_t(u); return true;
    case kSrvKeyUpdateTime: e->updateTime = u; return true;
    case kSrvKeyCloseDelay: e->closeDelay = u; return true;
    case kSrvKeyProcedureLimit: e->procedureLimit = u; return true;
    case kSrvKeyAutoDiag: e->autoDiag = u; return true;
    case kSrvKeyAutoDiagStart: e->autoDiagStart = u; return true;
    case kSrvKeyAreaWinPosX: e->areaWinPosX = u; return true;
    case kSrvKeyAreaWinPosY: e->areaWinPosY = u; return true;
    case kSrvKeyHsbMode: e->hsbMode = u; return true;
    case kSrvKeyHsbAutoActivate: e->hsbAutoActivate = u; return true;
    case kSrvKeyHsbAutoSync: e->hsbAutoSync = u; return true;
    case kSrvKeyHsbAutoDiagRecover: e->hsbAutoDiagRecover = u; return true;
    case kSrvKeyHsbUpdateTime: e->hsbUpdateTime = u; return true;
    case kSrvKeyHsbConnectionTimeout: e->hsbConnectionTimeout = u; return true;
    case kSrvKeyHsbMessageTimeout: e->hsbMessageTimeout = u; return true;
    case kSrvKeyHsbConnectionRetry: e->hsbConnectionRetry = u; return true;
    default: return false;
  }
}

// Stores a text key of an area, cut to the key's maximum length; false when the key is not a text
// of the entry. Name and HsbAddress keep their backslashes, while the CA paths and TempPath are
// turned to forward slashes.
bool SrvCfgStoreAreaText(SrvAreaEntry* e, uint16_t key, const char* text) {
  char* field = EntryText(e, key);
  if (!field) return false;
  const SrvCfgKey* k = SrvCfgKeyById(key);
  SysStrCopyN(field, text, size_t(k->max) + 1);
  if (key != kSrvKeyName && key != kSrvKeyHsbAddress) SrvCfgSlashes(field);
  return true;
}

// Puts a window into the first free slot and gives 1, or 0 when all 15 are taken. A slot counts as
// free while its minutes are 0, so the caller must not pass 0 minutes: the slot would look unused
// and the next call would overwrite it. Seconds are dropped, and days keeps its seven weekday
// bits.
int SrvCfgAddBackup(SrvAreaEntry* e, SysClock start, uint16_t minutes, uint8_t days) {
  for (int i = 0; i < kBackupUsable; ++i) {
    if (e->backupMinutes[i] != 0) continue;
    e->backupStart[i] = SysClock{start.hour, start.minute, 0, 0};
    e->backupMinutes[i] = minutes;
    e->backupDays[i] = uint8_t(days & 0x7F);
    return 1;
  }
  return 0;
}

// Limits a window to a real time of day and 1 to 720 minutes: 23.59 with 720 passes, 24.00 does
// not. Zero minutes must fail because it marks a free slot.
bool SrvCfgBackupValid(SysClock start, uint32_t minutes) {
  return start.hour < 24 && start.minute < 60 && minutes >= 1 && minutes <= 720;
}

// Stores an alert text in the record and then hands the stored copy to the alert manager, so both
// work with the same text even when it was cut. A key that is not an alert text is ignored.
void SrvCfgSetAlertText(uint16_t key, const char* text) {
  size_t size = 0;
  char* field = AlertText(key, &size);
  if (!field) return;
  const SrvCfgKey* k = SrvCfgKeyById(key);
  // The smaller of the key's maximum plus its zero and the field's own size is the limit, so
  // raising a maximum in the key table alone cannot overrun the record.
  SysStrCopyN(field, text, size_t(k->max) + 1 < size ? size_t(k->max) + 1 : size);
  AlertSet(key, field, 0);
}

// The number counterpart: record first, then alert manager. The value is taken as it is, so its
// range must have been checked by the caller.
void SrvCfgSetAlertNumber(uint16_t key, uint32_t value) {
  if (uint32_t* field = AlertNumber(key)) {
    *field = value;
    AlertSet(key, nullptr, value);
  }
}

// Gives 1 when the setting changed and 0 when it already had this value. The exchange stores the
// new value and returns the old one in a single step, so of two threads switching it on together
// just one is told that it made the change.
int SrvCfgSetProtocolCrc(uint32_t value) {
  return gSrvSettings.protocolCrc.exchange(value) != value;
}

// ---- key table ----

const SrvCfgKey* SrvCfgKeyById(uint16_t id) {
  // A linear search; null for an unknown id. Several callers use the result unchecked, so an id
  // with an item of its own in the readers or the writer must stay in the table.
  for (const SrvCfgKey& k : kSrvCfgKeys)
    if (k.id == id) return &k;
  return nullptr;
}

// Upper and lower case count as equal, so "cache" finds Cache. The three entries named "?" share
// that name and can be told apart by id alone.
const SrvCfgKey* SrvCfgKeyByName(const char* name) {
  for (const SrvCfgKey& k : kSrvCfgKeys)
    if (SysStrCmpFold(k.name, name) == 0) return &k;
  return nullptr;
}

// A limit of -1 means that this side is open. A value outside the range becomes the key's default
// and not the nearest limit: UpdateTime=50000 gives 180, not 43200.
int32_t SrvCfgKeyRange(const SrvCfgKey* key, int32_t value) {
  if ((key->min != -1 && value < key->min) || (key->max != -1 && value > key->max))
    return key->def;
  return value;
}

// ---- the path ----

const char* SrvCfgPath() {
  // The buffer belongs to the calling thread, so threads do not write over each other's path. The
  // pointer stays good after the return, until this thread calls again and the buffer is filled
  // anew.
  thread_local char path[2 * kSysFileNameMax];
  snprintf(path, sizeof path, "%s%s", SrvServerDir(), kSrvCfgFileName);
  return path;
}

// ---- entries ----

SrvAreaEntry* SrvCfgNewEntry() {
  // The nothrow form turns lack of memory into a null that the readers report as kSrvCfgErrMemory.
  // The numbers below stand for keys the file leaves out; a value that is present but out of range
  // gets the key table's default instead.
  SrvAreaEntry* e = new (std::nothrow) SrvAreaEntry();
  if (!e) return nullptr;
  e->cache = 512;
  e->transactionLog = 1;
  e->updateTime = 180;
  e->closeDelay = 2;
  e->procedureLimit = 16;
  e->hsbUpdateTime = 3;
  e->hsbConnectionTimeout = 3;
  e->hsbMessageTimeout = 5;
  e->hsbConnectionRetry = 5;
  return e;
}

void SrvCfgFreeEntry(SrvAreaEntry* e) { delete e; }

// Deletes the entries and empties the table. Pointers from SrvCfgFindEntry are dead afterwards.
// With the count at 0 a second call does nothing, so the error paths can call it again. It takes
// no lock.
void SrvCfgFreeEntries() {
  for (uint32_t i = 0; i < gSrvAreaTable.count; ++i) {
    SrvCfgFreeEntry(gSrvAreaTable.entries[i]);
    gSrvAreaTable.entries[i] = nullptr;
  }
  gSrvAreaTable.count = 0;
}

// Finds an entry by id, null when there is none. index may be null and is written on a hit alone.
// The table's mutex is not taken here, and the pointer lasts until the entry is freed.
SrvAreaEntry* SrvCfgFindEntry(uint32_t id, int* index) {
  for (uint32_t i = 0; i < gSrvAreaTable.count; ++i) {
    SrvAreaEntry* e = gSrvAreaTable.entries[i];
    if (e && e->id == id) {
      if (index) *index = int(i);
      return e;
    }
  }
  return nullptr;
}

// Compares e with the other entries by first path and by name. ownIndex is the slot e is to
// replace, which must not count as a clash with itself; -1 matches no slot and suits a new entry.
int SrvCfgCheckUnique(const SrvAreaEntry* e, int ownIndex) {
  for (uint32_t i = 0; i < gSrvAreaTable.count; ++i) {
    const SrvAreaEntry* o = gSrvAreaTable.entries[i];
    if (int(i) == ownIndex || !o || o == e) continue;
    // Linux names are case-sensitive: two CA1 differing in case are two files.
    if (strcmp(o->ca[0], e->ca[0]) == 0) return kSrvCfgNotUnique;
    // An empty name is not compared, so several areas can go without one. Names are matched
    // regardless of case, unlike the paths above.
    if (e->name[0] && SysStrCmpFold(o->name, e->name) == 0) return kSrvCfgNotUnique;
  }
  return 0;
}

// Works in place: C:\data\a becomes C:/data/a. The length stays the same, so no buffer size is
// needed.
void SrvCfgSlashes(char* text) {
  for (; *text; ++text)
    if (*text == '\\') *text = '/';
}

// Fills sizeKb from the engine's header when the area is open, otherwise from the .ca1 file on
// disk. A file that cannot be opened, or whose name is too long, leaves it at 0.
void SrvCfgAreaSize(SrvAreaEntry* e) {
  if (e->area && e->area->eng) {   // open: the header copy knows best
    EngArea* a = e->area->eng;
    cSysMutexGuard hold(a->muHeader);
    // Two KB per unit of the header size: 1000 gives 2000. Above half the 32-bit range doubling
    // would wrap to a small number, so the largest value is stored instead. The header mutex is
    // held because the engine may be changing the size.
    e->sizeKb = a->hdr.size > UINT32_MAX / 2 ? UINT32_MAX : a->hdr.size * 2;
    return;
  }
  e->sizeKb = 0;
  char name[kSysFileNameMax + 1];
  // snprintf returns the length the whole name would have had, so a name that was cut is noticed
  // here and no other file is opened by mistake.
  if (snprintf(name, sizeof name, "%s.ca1", e->ca[0]) >= int(sizeof name)) return;
  tSysHandle h = kSysNullHandle;
  if (SysFileOpen(&h, name, kSysFileRead) < 0) return;
  const uint64_t size = SysFileSize64(h);
  // The file's length is the fallback. When the header can be read and its mark and format are
  // known, the size it states replaces this.
  uint64_t kb = size == UINT64_MAX ? 0 : size / 1024;
  SrvAreaHeader hdr;
  if (SysFileReadAt(h, &hdr, kAreaHeaderSize, 0) == int(kAreaHeaderSize)) {
    SegSwapAreaHeader(&hdr);
    if (hdr.mark == '7' && (hdr.format == 'E' || hdr.format == 'F'))
      kb = uint64_t(hdr.size) * (kSegSize / 1024);
  }
  SysFileClose(h);
  e->sizeKb = kb > UINT32_MAX ? UINT32_MAX : uint32_t(kb);
}

// ---- the text reader ----

uint16_t SrvCfgParseLine(SysFileReader* r, char* text, int32_t* value, int* hasValue) {
  // Returns 0xFFFF at the end of the file, 0 for a line to pass over, otherwise the key's id. The
  // three outputs are cleared first, so the caller never sees values left from the line before.
  char line[kSrvCfgLineMax + 1];
  *value = 0;
  *hasValue = 0;
  text[0] = 0;
  int rc = SysFileReaderGetLine(r, line, sizeof line);
  if (rc == 1) return 0xFFFF;
  if (rc == 2) {
    // Longer than any line the writer makes: skipped whole, so that its
    // tail is not taken for a line of its own.
    char rest[256];
    // Each result of 2 means that the line still goes on; the loop ends with the piece that holds
    // its end.
    while (SysFileReaderGetLine(r, rest, sizeof rest) == 2) {
    }
    return 0;
  }
  // Must come before the bracket test: the writer indents items by two blanks, and the test looks
  // at the very first character.
  SysStrRemoveBlanksQuoted(line, '\'');
  const size_t n = strlen(line);
  if (n < 3) return 0;   // no item, or an empty one
  if (!((line[0] == '<' && line[n - 1] == '>') || (line[0] == '[' && line[n - 1] == ']')))
    return 0;
  // Cuts off the closing bracket; then the first '=' divides key and value. <Name='A=B'> therefore
  // has the key Name, and its value keeps the second '='.
  line[n - 1] = 0;
  char* item = line + 1;
  char* eq = strchr(item, '=');
  if (eq) *eq = 0;
  const SrvCfgKey* key = SrvCfgKeyByName(item);
  // An unknown key is passed over and does not fail the load.
  if (!key || key->id >= 3000) return 0;   // unknown, or a reply item
  if (!eq) return key->id;                 // 0 or empty, no range check
  *hasValue = 1;
  const char* v = eq + 1;
  switch (key->type) {
    case kSrvKeyDecimal: {
      // Two ways lead to the default: a number too large for 32 bits, as in <Cache=99999999999>,
      // and one outside the key's range, as in <Cache=100>. Both give 512.
      int32_t d = 0;
      *value = ParseDecimal(v, &d) ? SrvCfgKeyRange(key, d) : key->def;
      break;
    }
    case kSrvKeyHex: {
      uint32_t u = 0;
      SysFmtHexToU32(v, &u);
      *value = SrvCfgKeyRange(key, int32_t(u));
      break;
    }
    case kSrvKeyText:
    // text must have room for kSrvCfgLineMax + 1 characters. The value is a part of line, which
    // has that size, so it is not cut here; the store functions apply the key's own maximum.
    case kSrvKeyBackup: SysStrCopyN(text, v, kSrvCfgLineMax + 1); break;
    default: break;
  }
  return key->id;
}

namespace {

// "h.mm;minutes;days": a window for e, or nothing when malformed.
void ReadBackup(SrvAreaEntry* e, const char* text) {
  // As an example, "22.30;120;135" gives a start of 22:30, 120 minutes and the day bits 0, 2 and
  // 4, which is 0x15.
  char start[kSrvCfgLineMax + 1];
  const char* semi = SysStrCopyUntil(start, text, ';', sizeof start);
  if (!semi) return;
  SysClock clock{};
  if (!SysFmtTextToTime(start, &clock, '.', '.')) return;
  const char* dur = semi + 1;
  const char* days = strchr(dur, ';');
  int32_t minutes = 0;
  // ParseDecimal takes a sign and accepts a text without digits, so the first character is tested
  // here. It stops at the second semicolon by itself, which is why the minutes need not be cut out
  // first.
  if (*dur < '0' || *dur > '9' || !ParseDecimal(dur, &minutes)) return;
  if (minutes < 0 || !SrvCfgBackupValid(clock, uint32_t(minutes))) return;
  uint8_t set = 0;
  // Day 1 is bit 0 and day 7 is bit 6. Other characters are passed over and a repeated day sets
  // the same bit again. Without a second semicolon the window is stored with no day set.
  if (days)
    for (const char* p = days + 1; *p; ++p)
      if (*p >= '1' && *p <= '7') set |= uint8_t(1 << (*p - '1'));
  SrvCfgAddBackup(e, clock, uint16_t(minutes), set);   // no free slot: dropped
}

// A global key of the global part; false fails the load (0x210115).
bool StoreGlobal(uint16_t id, const char* text, int32_t value) {
  // The password is the one case that can return false; a key with no case of its own, and no
  // alert field, is accepted and dropped.
  const uint32_t u = uint32_t(value);
  switch (id) {
    case kSrvKeyPassword: {
      char pw[64];
      SysStrCopyN(pw, text, 52 + 1);
      return SrvCfgPasswordRead(pw, &gSrvAreaTable.password) == 1;
    }
    case kSrvKeyWinPosX: gSrvSettings.winPosX = value; return true;
    case kSrvKeyWinPosY: gSrvSettings.winPosY = value; return true;
    case kSrvKeyDebugOptions: gSrvSettings.debugOptions = u; return true;
    case kSrvKeyTimeSync: gSrvSettings.timeSync = u; return true;
    case kSrvKeyDcaLimit: gSrvSettings.dcaLimit = u; return true;
    case kSrvKeyMemoryLock:
      // Acts at once, while the file is still being read. A non-zero result from SysMemLockEnable
      // is logged with its number, and the load goes on.
      gSrvSettings.memoryLock = u;
      if (u) {
        const uint32_t kb = SysMemLockEnable(1);
        if (kb) SrvLogErrorArgs(nullptr, kSrvCfgMsgLockable, int32_t(kb), -1);
      }
      return true;
    case kSrvKeyProtocolCRC:
      gSrvSettings.protocolCrc = u;
      if (u) SrvLogError(nullptr, kSrvCfgMsgCrcOnAtLoad);
      return true;
    case kSrvKeyAlertTest:
      // Just noted here; SrvAreaTableInit writes the test message once the load has succeeded.
      // WriteAll has no line for this key, so the next rewrite removes it from the file.
      if (u) gSrvAreaTable.alertTest = 1;
      return true;
    case kSrvKeyAlertMailPassword: {
      // The scrambled form is Base64 of at least 76 characters; a text that
      // does not unscramble (its CRC fails) is a plain password.
      char plain[kSrvCfgLineMax + 1];
      // The length test keeps short plain passwords away from the decoder. A plain password of 76
      // characters or more is tried, fails and is taken as it stands in the other branch.
      if (strlen(text) >= 76 && SysScrDecodeData(plain, sizeof plain, text, nullptr, 0) == 1)
        SrvCfgSetAlertText(id, plain);
      else
        SrvCfgSetAlertText(id, text);
      return true;
    }
    default:
      if (AlertNumber(id)) {
        SrvCfgSetAlertNumber(id, u);
        return true;
      }
      {
        size_t size;
        if (AlertText(id, &size)) SrvCfgSetAlertText(id, text);
      }
      return true;
  }
}

// Picks the store function by the key's type. e must be the current area, and id must come from
// SrvCfgParseLine, whose ids are all in the key table, so k is not null.
void StoreArea(SrvAreaEntry* e, uint16_t id, const char* text, int32_t value) {
  const SrvCfgKey* k = SrvCfgKeyById(id);
  if (k->type == kSrvKeyBackup) {
    ReadBackup(e, text);
  } else if (k->type == kSrvKeyText) {
    SrvCfgStoreAreaText(e, id, text);
  } else {
    SrvCfgStoreAreaNumber(e, id, value);
  }
}

}  // namespace

// Reads the text form in a fixed order: the AreaTable line, the global keys, then an [Area] line
// ahead of each area's keys. A known key out of its place fails the load. On an error the entries
// read so far stay in the table for SrvCfgLoad to free, and it closes the file as well.
uint32_t SrvCfgRead(tSysHandle file) {
  gSrvAreaTable.nextId = 0;
  SrvCfgFreeEntries();
  gSrvSettings.winPosX = 0;
  gSrvSettings.winPosY = 0;
  // Sets a verifier before reading, so a file without a Password item does not keep the one from
  // an earlier load. A Password item replaces it.
  if (!SrvCfgPasswordRead("", &gSrvAreaTable.password)) return kSrvCfgErrMemory;

  SysFileReader* r = SysFileReaderOpen(file, 16384);
  if (!r) return kSrvCfgErrMemory;
  static char text[kSrvCfgLineMax + 1];   // the load runs on one thread
  enum { kBefore, kGlobal, kAreas } part = kBefore;
  SrvAreaEntry* cur = nullptr;
  uint32_t rc = 0;
  for (;;) {
    int32_t value;
    int hasValue;
    const uint16_t id = SrvCfgParseLine(r, text, &value, &hasValue);
    if (id == 0xFFFF) break;
    if (id == 0) continue;
    if (part == kBefore) {
      // Lines that gave 0 were passed over above, so blank or unknown lines may stand before
      // AreaTable, but no other known key may.
      if (id != kSrvKeyAreaTable) {
        rc = kSrvCfgErrItem;
        break;
      }
      gSrvAreaTable.nextId = 1;
      part = kGlobal;
      continue;
    }
    if (id == kSrvKeyAreaTable || id == kSrvKeyNetwareLongNames) {
      rc = kSrvCfgErrItem;
      break;
    }
    if (id == kSrvKeyArea) {
      // Tested before the entry is made, since entries has no room beyond kSrvAreaMax.
      if (gSrvAreaTable.count >= uint32_t(kSrvAreaMax)) {
        rc = kSrvCfgErrItem;
        break;
      }
      cur = SrvCfgNewEntry();
      if (!cur) {
        rc = kSrvCfgErrMemory;
        break;
      }
      // The text form holds no ids: areas are numbered 1, 2, 3 in file order at each load. When an
      // area is removed, those behind it get lower ids the next time.
      cur->id = gSrvAreaTable.nextId++;
      // The entry joins the table before its keys are read, so SrvCfgFreeEntries reaches it when a
      // later line fails.
      gSrvAreaTable.entries[gSrvAreaTable.count++] = cur;
      part = kAreas;
      continue;
    }
    // ProtocolCRC carries an area key's number but is a global setting; it
    // is taken in either part.
    if (id == kSrvKeyProtocolCRC) {
      StoreGlobal(id, text, value);
      continue;
    }
    // Fails in both directions: Cache before the first [Area] is an area key in the global part,
    // and TimeSync after it is a global key in the area part.
    if (IsAreaKey(id) != (part == kAreas)) {
      rc = kSrvCfgErrItem;
      break;
    }
    if (part == kAreas) {
      StoreArea(cur, id, text, value);
    } else if (!StoreGlobal(id, text, value)) {
      rc = kSrvCfgErrItem;
      break;
    }
  }
  // A read error ends the reader like the end of the file; a table read
  // only in part must not be taken (the next save would make it the file).
  if (rc == 0 && r->err) rc = kSrvCfgErrItem;
  // Comes after the look at r->err, because r must not be used once it is closed.
  SysFileReaderClose(r, 0);
  return rc;
}

// ---- the legacy reader ----

uint32_t SrvCfgReadLegacy(tSysHandle file) {
  // The old binary form has no alert data and few settings, so the rest keeps the defaults
  // SrvCfgLoad set before. As with the text reader, entries stay in the table on an error and the
  // caller frees them.
  SrvCfgFreeEntries();
  uint8_t head[kLegacyHeader];
  if (SysFileReadAt(file, head, sizeof head, 0) != int(sizeof head)) return kSrvCfgErrItem;
  const uint32_t count = Le32(head + 4);
  // The loop below fills entries without a check of its own, so the count from the file must be
  // bounded here.
  if (count > uint32_t(kSrvAreaMax)) return kSrvCfgErrLegacy;
  gSrvAreaTable.nextId = Le32(head + 8);
  gSrvSettings.winPosX = int32_t(Le32(head + 12));
  gSrvSettings.winPosY = int32_t(Le32(head + 16));
  // The old form holds the 24 password bytes themselves; just their salted hash is kept in the
  // table, and that is what the rewrite puts in the file.
  if (SrvCfgPasswordMake(&gSrvAreaTable.password, head + 20) != 0) return kSrvCfgErrMemory;

  for (uint32_t i = 0; i < count; ++i) {
    uint8_t rec[kLegacyRecord];
    // A file cut short is not converted: the rewrite would make the loss final.
    if (SysFileReadAt(file, rec, sizeof rec, kLegacyHeader + i * kLegacyRecord) !=
        int(sizeof rec))
      return kSrvCfgErrItem;
    SrvAreaEntry* e = SrvCfgNewEntry();
    if (!e) return kSrvCfgErrMemory;
    gSrvAreaTable.entries[gSrvAreaTable.count++] = e;
    // Numbers are taken without a range check. The converted text is checked at its next load,
    // where a value outside its range becomes the key's default.
    e->id = Le32(rec + 0);
    e->cache = Le32(rec + 4);
    e->readOnly = rec[8];
    e->transactionLog = rec[9];
    e->isProtected = rec[13];
    e->updateTime = Le32(rec + 16);
    e->closeDelay = Le32(rec + 20);
    // Windows the text form cannot hold (an invalid start, a 16th) would be
    // lost at the next load anyway; they are left out now.
    for (int s = 0; s < kSrvBackupSlots; ++s) {
      // A slot's data lies in three arrays: starts from 24 at 4 bytes each, minutes from 88 and
      // days from 104. Slot 2 has its start at 32, its minutes at 90 and its days at 106; the 16
      // slots end at 120, where the path begins.
      const SysClock start{rec[24 + 4 * s], rec[25 + 4 * s], rec[26 + 4 * s], rec[27 + 4 * s]};
      const uint8_t minutes = rec[88 + s];
      if (minutes && SrvCfgBackupValid(start, minutes))
        SrvCfgAddBackup(e, start, minutes, rec[104 + s]);
    }
    char path[kSrvEntryText];
    CopyField(path, sizeof path, rec + 120, 204 - 120);
    SrvCfgSlashes(path);
    // The extension is dropped because the rest of the code works with the bare path:
    // SrvCfgAreaSize, for one, appends ".ca1" to ca[0]. The slashes are turned first so that the
    // split meets one kind of separator.
    SysFilePathSplit(path, e->ca[0], sizeof e->ca[0], kSysPathNoExt);
    CopyField(e->tempPath, sizeof e->tempPath, rec + 204, 372 - 204);
    SrvCfgSlashes(e->tempPath);
    e->areaWinPosX = Le32(rec + 372);
    e->areaWinPosY = Le32(rec + 376);
  }
  return 0;
}

// ---- the writer ----

int SrvCfgTextWritable(const char* text) {
  // Read as unsigned, since a byte above 127, as in UTF-8 text, would be negative in a signed char
  // and be refused as a control character. A quote would end the text early at the next load, and
  // a line break would split the item in two.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p < ' ' || *p == '\'') return 0;
  return 1;
}

// Writes one item in the layout its key type calls for; non-zero when it was written. An unknown
// key or a refused text gives 0 before the writer is touched, so w->err stays clear, and
// SrvCfgWrite tells a refusal from a failed write by that.
int SrvCfgWriteItem(SysFileWriter* w, uint16_t key, int32_t number, const char* text) {
  const SrvCfgKey* k = SrvCfgKeyById(key);
  if (!k) return 0;
  char line[kSrvCfgLineMax + 64];
  int n;
  switch (k->type) {
    case kSrvKeySection: n = snprintf(line, sizeof line, "\r\n[%s]\r\n", k->name); break;
    case kSrvKeyDecimal: n = snprintf(line, sizeof line, "  <%s=%d>\r\n", k->name, number); break;
    case kSrvKeyHex: n = snprintf(line, sizeof line, "  <%s=%x>\r\n", k->name, uint32_t(number)); break;
    default:
      if (!text) text = "";
      // The 32 characters are for what surrounds the text. With AlertMailPassword, the longest
      // text key, the blanks, brackets, name, '=' and quotes take 24, so the line stays within
      // what the reader accepts.
      if (!SrvCfgTextWritable(text) || strlen(text) > kSrvCfgLineMax - 32) return 0;
      n = snprintf(line, sizeof line, "  <%s='%s'>\r\n", k->name, text);
      break;
  }
  if (n < 0 || size_t(n) >= sizeof line) return 0;
  return SysFileWriterWrite(w, line, size_t(n));
}

namespace {

// Writes the whole table; false at the first item that fails.
bool WriteAll(SysFileWriter* w) {
  // Reads the shared table without a lock, so the caller sees to it that nothing changes
  // meanwhile. Ids and window positions have no line in the text written here.
  const SrvAreaTable& t = gSrvAreaTable;
  const SrvCfgAlert& a = t.alert;
  auto num = [&](uint16_t key, uint32_t v) { return SrvCfgWriteItem(w, key, int32_t(v), nullptr); };
  auto txt = [&](uint16_t key, const char* s) { return SrvCfgWriteItem(w, key, 0, s); };

  char pw[53];
  SrvCfgPasswordFormat(&t.password, pw);
  // The order is the one SrvCfgRead insists on: AreaTable first, then the global keys, then the
  // areas. A global key moved behind the first area would make the file fail to load.
  bool ok = num(kSrvKeyAreaTable, 0) && txt(kSrvKeyPassword, pw) &&
            num(kSrvKeyProtocolCRC, gSrvSettings.protocolCrc) &&
            num(kSrvKeyDebugOptions, gSrvSettings.debugOptions);
  if (ok && gSrvSettings.dcaLimit != 112) ok = num(kSrvKeyDcaLimit, gSrvSettings.dcaLimit);
  ok = ok && num(kSrvKeyMemoryLock, gSrvSettings.memoryLock) &&
       num(kSrvKeyTimeSync, gSrvSettings.timeSync) && txt(kSrvKeyAlertMailServer, a.mailServer) &&
       txt(kSrvKeyAlertMailProxy, a.mailProxy) && txt(kSrvKeyAlertMailUser, a.mailUser);
  // Left out when empty, as the record is cleared before a load. The scrambled form is Base64,
  // which has no quote or control character, so a password that contains one can still be written.
  if (ok && a.mailPassword[0]) {
    char scr[256];
    ok = SysScrEncodeData(scr, sizeof scr, a.mailPassword, 48, nullptr, 0) > 0 &&
         txt(kSrvKeyAlertMailPassword, scr);
  }
  ok = ok && txt(kSrvKeyAlertMailFrom, a.mailFrom) && txt(kSrvKeyAlertMailTo, a.mailTo) &&
       txt(kSrvKeyAlertMailToSMS, a.mailToSms) && num(kSrvKeyAlertLines, a.lines) &&
       num(kSrvKeyAlertTimeframe, a.timeframe) && num(kSrvKeyAlertInterval, a.interval) &&
       num(kSrvKeyAlertDelay, a.delay);

  for (uint32_t i = 0; ok && i < t.count; ++i) {
    const SrvAreaEntry* e = t.entries[i];
    ok = num(kSrvKeyArea, 0);
    // Empty texts and, further down, flags that are 0 are left out; a new entry starts with them
    // in that state.
    if (ok && e->name[0]) ok = txt(kSrvKeyName, e->name);
    // The key follows the slot, so a gap survives: with ca[1] empty the file has CA1 and CA3, and
    // they load into the same slots.
    for (int f = 0; ok && f < kSrvEntryFiles; ++f)
      if (e->ca[f][0]) ok = txt(uint16_t(kSrvKeyCA1 + f), e->ca[f]);
    if (ok && e->tempPath[0]) ok = txt(kSrvKeyTempPath, e->tempPath);
    ok = ok && num(kSrvKeyCache, e->cache) && num(kSrvKeyTransactionLog, e->transactionLog);
    if (ok && e->readOnly) ok = num(kSrvKeyReadOnly, e->readOnly);
    if (ok && e->isProtected) ok = num(kSrvKeyProtected, e->isProtected);
    ok = ok && num(kSrvKeyUpdateTime, e->updateTime) && num(kSrvKeyCloseDelay, e->closeDelay) &&
         num(kSrvKeyProcedureLimit, e->procedureLimit);
    if (ok && e->autoDiag) ok = num(kSrvKeyAutoDiag, e->autoDiag);
    if (ok && e->autoDiagStart) ok = num(kSrvKeyAutoDiagStart, e->autoDiagStart);
    for (int s = 0; ok && s < kSrvBackupSlots; ++s) {
      if (!e->backupMinutes[s]) continue;
      char b[64];
      // The reverse of ReadBackup: 22:05 for 90 minutes with day bits 0x41 becomes "22.05;90;17".
      // The day digits overwrite snprintf's closing zero, so a new one is set after them.
      int n = snprintf(b, sizeof b, "%d.%02d;%d;", e->backupStart[s].hour,
                       e->backupStart[s].minute, e->backupMinutes[s]);
      for (int d = 0; d < 7; ++d)
        if (e->backupDays[s] & (1 << d)) b[n++] = char('1' + d);
      b[n] = 0;
      ok = txt(kSrvKeyBackupEvent, b);
    }
    // The whole group depends on the address. Without one the other Hsb values are not written,
    // and the next load gives the area those of a new entry.
    if (ok && e->hsbAddress[0]) {
      ok = txt(kSrvKeyHsbAddress, e->hsbAddress) && num(kSrvKeyHsbMode, e->hsbMode) &&
           num(kSrvKeyHsbAutoActivate, e->hsbAutoActivate) &&
           num(kSrvKeyHsbAutoSync, e->hsbAutoSync) &&
           num(kSrvKeyHsbAutoDiagRecover, e->hsbAutoDiagRecover) &&
           num(kSrvKeyHsbUpdateTime, e->hsbUpdateTime) &&
           num(kSrvKeyHsbConnectionTimeout, e->hsbConnectionTimeout) &&
           num(kSrvKeyHsbMessageTimeout, e->hsbMessageTimeout) &&
           num(kSrvKeyHsbConnectionRetry, e->hsbConnectionRetry);
    }
  }
  return ok;
}

}  // namespace

// Takes over file and closes it on every path, even when no writer can be made. The result is 0
// when the table was written, 1 when a text was refused, and otherwise the code of the step that
// failed.
int SrvCfgWrite(tSysHandle file) {
  SysFileWriter* w = SysFileWriterOpen(file, 16384);
  if (!w) {
    SysFileClose(file);
    return -kWinErrNotEnoughMemory;
  }
  const bool ok = WriteAll(w);
  // Not all written and no write failed: a text was refused.
  const bool refused = !ok && w->err == 0;
  // A partly written text is not flushed, since the caller throws it away. The close comes before
  // either code is returned, so a failed flush does not leave the handle open.
  const int flushRc = ok ? SysFileWriterFlush(w) : 0;
  const int closeRc = SysFileWriterClose(w, 1);
  if (flushRc) return flushRc;
  if (closeRc) return closeRc;
  return refused ? 1 : 0;
}

// ---- rewrite and load ----

int SrvCfgSave(int takeMutex) {
  // With takeMutex 0 the caller must already hold the mutex or, as in SrvCfgLoad, be at a point
  // where no other thread uses the table.
  cSysMutexGuard lock(takeMutex ? gSrvAreaTable.mutex : kSysNullHandle);
  // The file itself, opened as the load opens it, is the lock against a
  // second process rewriting it at the same time.
  tSysHandle cfg = kSysNullHandle;
  const char* path = SrvCfgPath();
  // kSrvCfgSaveOpen means that the file could not be had at all, for instance because another
  // process holds it; nothing has been touched. The later steps report kSrvCfgSaveWrite.
  if (SysFileOpen(&cfg, path, kOpenFlags) < 0) return kSrvCfgSaveOpen;

  char tmp[kSysFileNameMax + 1];
  if (snprintf(tmp, sizeof tmp, "%s.tmp", path) >= int(sizeof tmp)) {
    SysFileClose(cfg);
    return kSrvCfgSaveWrite;
  }
  // A leftover of an earlier attempt goes first; the new one is made
  // exclusively, so it is never a link to somewhere else.
  int rc = SysFileDelete(tmp, 0);
  tSysHandle out = kSysNullHandle;
  // No leftover is the normal case and counts as success. Another failure of the delete skips the
  // open, and rc, being negative, ends the save below.
  if (rc == 0 || rc == -kWinErrFileNotFound)
    rc = SysFileOpen(&out, tmp, kSysFileRead | kSysFileWrite | kSysFileDenyRead |
                                    kSysFileDenyWrite | kSysFileCreate | kSysFileCreateOnly |
                                    kSysFileOwnerOnly);
  if (rc < 0) {
    SysFileClose(cfg);
    return kSrvCfgSaveWrite;
  }
  rc = SrvCfgWrite(out);   // writes, flushes and closes out
  SysFileClose(cfg);       // a replace needs both names free
  if (rc == 0) rc = SysFileReplace(tmp, path, 0);
  if (rc != 0) {
    // Reached when the write or the replace failed; both leave a temporary file that is of no
    // further use.
    SysFileDelete(tmp, 0);
    return kSrvCfgSaveWrite;
  }
  if (SysFileSyncDir(path, 0) != 0) return kSrvCfgSaveWrite;   // in place, not yet durable
  return 0;
}

// Sets everything back to defaults before the file is opened, because a key the file lacks is not
// mentioned again later. It takes no mutex, so it must run before other threads use the table. On
// an error it returns with no entries in the table.
uint32_t SrvCfgLoad() {
  SrvCfgFreeEntries();
  SettingsDefaults();
  memset(gSrvAreaTable.entries, 0, sizeof gSrvAreaTable.entries);
  gSrvAreaTable.nextId = 0;
  gSrvAreaTable.alertTest = 0;
  AlertDefaults();

  tSysHandle h = kSysNullHandle;
  const int opened = SysFileOpen(&h, SrvCfgPath(), kOpenFlags);
  if (opened < 0) return kSrvCfgErrOpen;
  uint32_t rc = 0;
  bool rewrite = false;
  if (opened == 1) {   // new (or empty): an empty table, written at once
    gSrvAreaTable.nextId = 1;
    if (!SrvCfgPasswordRead("", &gSrvAreaTable.password)) rc = kSrvCfgErrMemory;
    rewrite = true;
  } else {
    uint8_t magic[4];
    // The first four bytes decide on the reader. A file shorter than that cannot be the old form
    // and goes to the text reader.
    const bool legacy = SysFileReadAt(h, magic, 4, 0) == 4 && Le32(magic) == kSrvCfgLegacyMagic;
    // The text reader starts at the handle's current position, so the file is put back to its
    // beginning after the look at the magic.
    SysFileSeek(h, 0);
    rc = legacy ? SrvCfgReadLegacy(h) : SrvCfgRead(h);
    rewrite = legacy;
  }
  // Must come before SrvCfgSave, which opens the same file with the deny flags and would be kept
  // out by this handle.
  SysFileClose(h);
  if (rc != 0) {
    SrvCfgFreeEntries();
    return rc;
  }
  // The table is loaded; a failed rewrite keeps the old file, and the next
  // change tries again.
  if (rewrite) SrvCfgSave(0);
  return 0;
}

// Makes the mutex once and loads the table. After a failed load the mutex is closed and its handle
// set to null again, so a later call starts from the beginning.
uint32_t SrvAreaTableInit() {
  if (!gSrvAreaTable.mutex) {
    gSrvAreaTable.mutex = SysMutexCreate();
    if (!gSrvAreaTable.mutex) return kSrvCfgErrMemory;
  }
  const uint32_t rc = SrvCfgLoad();
  if (rc != 0) {
    SysFileClose(gSrvAreaTable.mutex);
    gSrvAreaTable.mutex = kSysNullHandle;
    return rc;
  }
  // Waits until the load has succeeded. The flag is cleared so that the message is written once
  // per load.
  if (gSrvAreaTable.alertTest) {
    SrvLogError(nullptr, kSrvMsgAlertTest);
    gSrvAreaTable.alertTest = 0;
  }
  return 0;
}

// No other thread may still use the table or wait for its mutex. The null handle lets
// SrvAreaTableInit make a new mutex later.
void SrvAreaTableFree() {
  SrvCfgFreeEntries();
  SysFileClose(gSrvAreaTable.mutex);
  gSrvAreaTable.mutex = kSysNullHandle;
}
