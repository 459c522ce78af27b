// cfglist.cpp - setting lists: the payloads of the administration commands
// that read and change an area entry or the global settings.
//
// A list from a client is checked whole before anything is applied, so a
// refused list leaves the entry and the settings as they were, and the
// walk never reads past the bytes received: an item whose length runs
// beyond the message is refused like an unknown key.
#include <cstring>

#include "foundation/sysstr.h"
#include "server/alertmgr.h"
#include "server/cfgintern.h"
#include "server/config.h"
#include "srvcore/errlog.h"

namespace {

constexpr size_t kListStart = kSrvReqHeader + kSrvListOffset;   // 56 in requests
constexpr size_t kTextMaxInList = 254;   // + NUL = 255, the most a length byte says
constexpr int kBackupUsable = kSrvBackupSlots - 1;

uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// One item of a received list.
struct Item {
  const SrvCfgKey* key;
  const uint8_t* value;
  size_t len;
};

// Walks the list of msg, calling fn(item) for each item until the end byte.
// 0 at the end byte; kSrvCfgBadItem for an item that names no key, has the
// wrong length for its type or runs past the message (or a missing end
// byte); fn's result when that is not 0.
template <typename Fn>
int Walk(const uint8_t* msg, size_t msgLen, Fn fn) {
  if (msgLen < kListStart) return kSrvCfgBadItem;
  const uint8_t* p = msg + kListStart;
  const uint8_t* end = msg + msgLen;
  for (;;) {
    if (p >= end) return kSrvCfgBadItem;   // no end byte within the message
    const size_t len = *p;
    if (len == 0) return 0;
    if (size_t(end - p) < 3 + len) return kSrvCfgBadItem;
    Item it{SrvCfgKeyById(uint16_t(p[1] << 8 | p[2])), p + 3, len};
    if (!it.key) return kSrvCfgBadItem;
    const uint16_t t = it.key->type;
    if ((t == kSrvKeyDecimal || t == kSrvKeyHex) && len != 4) return kSrvCfgBadItem;
    if (t == kSrvKeyBackup && len != 7) return kSrvCfgBadItem;
    if (int rc = fn(it)) return rc;
    p += 3 + len;
  }
}

// The text of an item: up to its NUL or its length, cut to the key's length.
void ItemText(const Item& it, char* out, size_t size) {
  size_t n = strnlen(reinterpret_cast<const char*>(it.value), it.len);
  const size_t keep = size_t(it.key->max) < size - 1 ? size_t(it.key->max) : size - 1;
  if (n > keep) n = keep;
  memcpy(out, it.value, n);
  out[n] = 0;
}

int32_t ItemNumber(const Item& it) { return SrvCfgKeyRange(it.key, int32_t(Be32(it.value))); }

struct Window {
  SysClock start;
  uint16_t minutes;
  uint8_t days;
};
Window ItemWindow(const Item& it) {
  const uint8_t* v = it.value;
  return Window{SysClock{v[0], v[1], v[2], v[3]}, uint16_t(v[4] << 8 | v[5]), v[6]};
}

// The check of a whole list: texts the file cannot keep, windows it cannot
// hold or has no slot for.
int Check(const uint8_t* msg, size_t msgLen, bool area) {
  int windows = 0;
  return Walk(msg, msgLen, [&](const Item& it) -> int {
    const uint16_t id = it.key->id;
    if (it.key->type == kSrvKeyText && id != kSrvKeyAlertMailPassword) {
      // The mail password is written scrambled, so any text keeps.
      char text[256];
      ItemText(it, text, sizeof text);
      if (!SrvCfgTextWritable(text)) return kSrvCfgSaveWrite;
    }
    if (area && it.key->type == kSrvKeyBackup) {
      const Window w = ItemWindow(it);
      if (w.minutes == 0) return 0;   // an unused slot: nothing to keep
      if (!SrvCfgBackupValid(w.start, w.minutes) || ++windows > kBackupUsable)
        return kSrvCfgSaveWrite;
    }
    return 0;
  });
}

void ApplyProtocolCrc(const Item& it) {
  const uint32_t v = uint32_t(ItemNumber(it));
  if (SrvCfgSetProtocolCrc(v)) SrvLogError(nullptr, v ? kSrvCfgMsgCrcOn : kSrvCfgMsgCrcOff);
}

// The check of a list, with the log of a bad item.
int CheckAndLog(const uint8_t* msg, size_t msgLen, bool area) {
  const int rc = Check(msg, msgLen, area);
  if (rc == kSrvCfgBadItem) SrvLogError(nullptr, kSrvCfgMsgBadItem);   // unwinds under a frame
  return rc;
}

bool IsAlertKey(uint16_t id) { return id >= kSrvKeyAlertMailServer && id <= kSrvKeyAlertMailPassword; }

}  // namespace

uint8_t* SrvCfgListItem(uint8_t* pos, const uint8_t* end, uint16_t key, uint32_t number,
                        const char* text) {
  const SrvCfgKey* k = SrvCfgKeyById(key);
  if (!k) return nullptr;
  size_t len;
  if (k->type == kSrvKeyText) {
    len = text ? strnlen(text, kTextMaxInList) + 1 : 1;
  } else if (k->type == kSrvKeyBackup) {
    len = 7;
  } else {
    len = 4;
  }
  if (pos > end || size_t(end - pos) < 3 + len) return nullptr;
  pos[0] = uint8_t(len);
  pos[1] = uint8_t(key >> 8);
  pos[2] = uint8_t(key);
  uint8_t* v = pos + 3;
  if (k->type == kSrvKeyText) {
    if (len > 1) memcpy(v, text, len - 1);
    v[len - 1] = 0;
  } else if (k->type == kSrvKeyBackup) {
    memcpy(v, text, 7);
  } else {
    v[0] = uint8_t(number >> 24);
    v[1] = uint8_t(number >> 16);
    v[2] = uint8_t(number >> 8);
    v[3] = uint8_t(number);
  }
  return pos + 3 + len;
}

size_t SrvCfgListArea(uint8_t* msg, size_t cap, const SrvAreaEntry* e) {
  if (cap < kSrvReqHeader + 1) return 0;
  uint8_t* p = msg + kSrvReqHeader;
  const uint8_t* end = msg + cap - 1;   // room for the end byte
  auto num = [&](uint16_t key, uint32_t v) { return p && (p = SrvCfgListItem(p, end, key, v, nullptr)); };
  auto txt = [&](uint16_t key, const char* s) { return p && (p = SrvCfgListItem(p, end, key, 0, s)); };
  for (int f = 0; f < kSrvEntryFiles; ++f) txt(uint16_t(kSrvKeyCA1 + f), e->ca[f]);
  txt(kSrvKeyTempPath, e->tempPath);
  num(kSrvKeyCache, e->cache);
  num(kSrvKeyTransactionLog, e->transactionLog);
  num(kSrvKeyReadOnly, e->readOnly);
  num(kSrvKeyProtected, e->isProtected);
  num(kSrvKeyUpdateTime, e->updateTime);
  num(kSrvKeyCloseDelay, e->closeDelay);
  num(kSrvKeyProtocolCRC, gSrvSettings.protocolCrc);
  num(kSrvKeyProcedureLimit, e->procedureLimit);
  for (int s = 0; s < kSrvBackupSlots; ++s) {
    if (!e->backupMinutes[s] || !p) continue;
    const SysClock& c = e->backupStart[s];
    const char w[7] = {char(c.hour), char(c.minute), char(c.second), char(c.hundredths),
                       char(e->backupMinutes[s] >> 8), char(e->backupMinutes[s]),
                       char(e->backupDays[s])};
    p = SrvCfgListItem(p, end, kSrvKeyBackupEvent, 0, w);
  }
  num(kSrvKeyAreaSize, e->sizeKb);
  num(kSrvKeyAttached, e->attached);
  num(kSrvKeyFlagWord, e->flags);
  txt(kSrvKeyName, e->name);
  txt(kSrvKeyHsbAddress, e->hsbAddress);
  num(kSrvKeyHsbMode, e->hsbMode);
  num(kSrvKeyHsbAutoActivate, e->hsbAutoActivate);
  num(kSrvKeyHsbAutoSync, e->hsbAutoSync);
  num(kSrvKeyHsbAutoDiagRecover, e->hsbAutoDiagRecover);
  num(kSrvKeyHsbUpdateTime, e->hsbUpdateTime);
  num(kSrvKeyHsbConnectionTimeout, e->hsbConnectionTimeout);
  num(kSrvKeyHsbMessageTimeout, e->hsbMessageTimeout);
  num(kSrvKeyHsbConnectionRetry, e->hsbConnectionRetry);
  num(kSrvKeyAutoDiag, e->autoDiag);
  num(kSrvKeyAutoDiagStart, e->autoDiagStart);
  if (!p) return 0;
  *p++ = 0;
  return size_t(p - msg);
}

size_t SrvCfgListGlobal(uint8_t* msg, size_t cap) {
  if (cap < kSrvReqHeader + 1) return 0;
  const SrvCfgAlert& a = gSrvAreaTable.alert;
  uint8_t* p = msg + kSrvReqHeader;
  const uint8_t* end = msg + cap - 1;
  auto num = [&](uint16_t key, uint32_t v) { return p && (p = SrvCfgListItem(p, end, key, v, nullptr)); };
  auto txt = [&](uint16_t key, const char* s) { return p && (p = SrvCfgListItem(p, end, key, 0, s)); };
  num(kSrvKeyProtocolCRC, gSrvSettings.protocolCrc);
  num(kSrvKeyMemoryLock, gSrvSettings.memoryLock);
  num(kSrvKeyTimeSync, gSrvSettings.timeSync);
  txt(kSrvKeyAlertMailServer, a.mailServer);
  txt(kSrvKeyAlertMailProxy, a.mailProxy);
  txt(kSrvKeyAlertMailFrom, a.mailFrom);
  txt(kSrvKeyAlertMailTo, a.mailTo);
  txt(kSrvKeyAlertMailToSMS, a.mailToSms);
  num(kSrvKeyAlertLines, a.lines);
  num(kSrvKeyAlertTimeframe, a.timeframe);
  num(kSrvKeyAlertInterval, a.interval);
  num(kSrvKeyAlertDelay, a.delay);
  txt(kSrvKeyAlertMailUser, a.mailUser);
  // Never the password itself: a reply is no place for it.
  txt(kSrvKeyAlertMailPassword, a.mailPassword[0] ? kSrvAlertPasswordShown : "");
  if (!p) return 0;
  *p++ = 0;
  return size_t(p - msg);
}

int SrvCfgApplyArea(const uint8_t* msg, size_t msgLen, SrvAreaEntry* e) {
  if (int rc = CheckAndLog(msg, msgLen, true)) return rc;
  for (int s = 0; s < kSrvBackupSlots; ++s) {
    e->backupStart[s] = SysClock{};
    e->backupMinutes[s] = 0;
    e->backupDays[s] = 0;
  }
  return Walk(msg, msgLen, [&](const Item& it) -> int {
    const uint16_t id = it.key->id;
    switch (it.key->type) {
      case kSrvKeyText: {
        char text[256];
        ItemText(it, text, sizeof text);
        SrvCfgStoreAreaText(e, id, text);   // global texts: not for an entry
        break;
      }
      case kSrvKeyBackup: {
        const Window w = ItemWindow(it);
        if (w.minutes) SrvCfgAddBackup(e, w.start, w.minutes, w.days);
        break;
      }
      default:
        if (id == kSrvKeyProtocolCRC) {
          ApplyProtocolCrc(it);
        } else if (id != kSrvKeyAreaWinPosX && id != kSrvKeyAreaWinPosY) {
          SrvCfgStoreAreaNumber(e, id, ItemNumber(it));   // others: not for an entry
        }
        break;
    }
    return 0;
  });
}

int SrvCfgApplyGlobal(const uint8_t* msg, size_t msgLen) {
  if (int rc = CheckAndLog(msg, msgLen, false)) return rc;
  return Walk(msg, msgLen, [&](const Item& it) -> int {
    const uint16_t id = it.key->id;
    if (IsAlertKey(id) && id != kSrvKeyAlertTest) {
      if (it.key->type == kSrvKeyText) {
        char text[256];
        ItemText(it, text, sizeof text);
        // The shown form sent back means "unchanged".
        if (id == kSrvKeyAlertMailPassword && strcmp(text, kSrvAlertPasswordShown) == 0) return 0;
        SrvCfgSetAlertText(id, text);
      } else {
        SrvCfgSetAlertNumber(id, uint32_t(ItemNumber(it)));
      }
    } else if (id == kSrvKeyMemoryLock) {
      gSrvSettings.memoryLock = uint32_t(ItemNumber(it));
    } else if (id == kSrvKeyTimeSync) {
      gSrvSettings.timeSync = uint32_t(ItemNumber(it));
    } else if (id == kSrvKeyProtocolCRC) {
      ApplyProtocolCrc(it);
    }
    return 0;
  });
}
