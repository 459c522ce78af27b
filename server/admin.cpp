// admin.cpp - the administration requests 0x6B-0x70 and the area-size
// commands 0x74/0x75.
// Owns: the reply layouts of 0x6E, 0x6F and 0x6C, the parse of the
// identification texts, the steps of ending another session.
//
// Invariants
// 1. A request reads only the bytes it carried: texts end within the
//    payload and within their size, a password shorter than its 24 bytes
//    is a wrong one, a missing size of 't' is 0.
// 2. Texts from a client are stored with their control characters blanked,
//    so that neither the user log nor a 0x6C reply can carry a line break
//    of theirs.
// 3. A session found under the users mutex stays alive while it is held
//    (its detach clears the slot under that mutex first); 0x6D only closes
//    the victim's transport, marks it closing and wakes it. The victim's
//    own thread unwinds, detaches and frees it.
#include "server/admin.h"

#include <algorithm>
#include <cstring>

#include "engine/areafile.h"
#include "engine/engarea.h"
#include "engine/freespace.h"
#include "engine/segcache.h"
#include "engine/txlog.h"
#include "foundation/file.h"
#include "foundation/heap.h"
#include "foundation/systime.h"
#include "foundation/thread.h"
#include "server/arearun.h"
#include "server/config.h"
#include "server/connection.h"
#include "server/dispatch.h"
#include "server/manager.h"
#include "server/sessions.h"
#include "srvcore/areaentry.h"
#include "srvcore/instance.h"
#include "srvcore/logfile.h"
#include "srvcore/session.h"
#include "srvcore/userlog.h"

namespace {

constexpr uint64_t kSplit = 1000000000ull;
constexpr int kHeapInUseKb = 0x81, kHeapPeakKb = 0x82;
constexpr uint8_t kIdentLogin = 1, kIdentLoginFailed = 2;

void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
uint32_t Clamp32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v); }

uint8_t* Payload(SrvSession* s) { return s->con.buf + kSrvHeaderSize; }
uint32_t Avail(const SrvSession* s) {
  return s->reqLen > kSrvHeaderSize ? s->reqLen - kSrvHeaderSize : 0;
}

// Identification text i (0-6) of s; its size is kSrvIdTextSizes[i].
char* IdText(SrvSession* s, int i) {
  char* const texts[kSrvIdTextCount] = {s->userName, s->computerName, s->idText3, s->idText4,
                                        s->idText5,  s->idText6,      s->idText7};
  return texts[i];
}

// The session of a with user number n, or null. Users mutex held.
SrvSession* FindUser(SrvInstance* a, uint32_t n) {
  for (int i = 0; i < kSrvUserSlots; ++i) {
    SrvSession* o = a->sessions[i].load(std::memory_order_relaxed);
    if (o != nullptr && o->userId == n) return o;
  }
  return nullptr;
}
// The session with the smallest user number above n, or null. Users mutex
// held.
SrvSession* NextUser(SrvInstance* a, uint32_t n) {
  SrvSession* best = nullptr;
  for (int i = 0; i < kSrvUserSlots; ++i) {
    SrvSession* o = a->sessions[i].load(std::memory_order_relaxed);
    if (o != nullptr && o->userId > n && (best == nullptr || o->userId < best->userId)) best = o;
  }
  return best;
}

// Seconds from then to now on the area clock (0 when then is later).
uint32_t SecondsSince(uint64_t now, uint64_t then) {
  return now > then ? Clamp32((now - then) / kSysTimePerSec) : 0;
}
uint32_t UnixSeconds(uint64_t t) {
  const int64_t u = SysTimeToUnix(t);
  return u > 0 ? Clamp32(uint64_t(u)) : 0;
}

// KB of the three transaction logs (their counts change inside the flush,
// under the checkpoint mutex).
uint32_t LogKb(EngArea* g) {
  cSysMutexGuard k(g->muCheckpoint);
  if (g->txlog == nullptr) return 0;
  uint64_t kb = 0;
  for (uint32_t n : g->txlog->kbWritten) kb += n;
  return Clamp32(kb);
}

uint32_t SwapKb(EngArea* g) {
  cSysMutexGuard sw(g->muSwap);
  if (!g->trs) return 0;
  const uint64_t size = SysFileSize64(g->trs);
  return size == UINT64_MAX ? 0 : Clamp32((size + 1023) / 1024);
}

// Offsets 128-139: the entry's flags, the character set and the seconds
// left in the backup window (0 outside one), read together under the
// backup mutex, so that the window's flag and its seconds agree.
void PutWindowState(SrvInstance* a, uint8_t* at) {
  cSysMutexGuard b(a->run->muBackup);
  Put32(at + 128, a->entry->flags.load());
  {
    cSysMutexGuard h(a->eng->muHeader);
    at[132] = a->eng->charset;
  }
  const int64_t end = a->run->windowEnd;
  const int64_t now = SysTimeNowUnixUtc();
  Put32(at + 136, end > now ? Clamp32(uint64_t(end - now)) : 0);
}

}  // namespace

void SrvAdmPut64(uint8_t* p, uint64_t v) {
  Put32(p, Clamp32(v / kSplit));
  Put32(p + 4, uint32_t(v % kSplit));
}

void SrvAdmServerInfo(SrvInstance* a, SrvSession* s) {
  EngArea* g = a->eng;
  SrvAreaRun* r = a->run;
  SrvAreaEntry* e = a->entry;
  uint8_t* at = s->con.buf;   // offsets as in the reply
  std::memset(at + kSrvHeaderSize, 0, kSrvAdmServerInfoLen - kSrvHeaderSize);

  uint32_t segments = 0, freeSegs = 0;
  SegFreeMgrGetCounts(g->freeMgr, &segments, &freeSegs);
  Put32(at + 32, Clamp32(uint64_t(segments) * 2));
  Put32(at + 36, Clamp32(uint64_t(freeSegs) * 2));
  Put32(at + 40, LogKb(g));
  Put32(at + 44, SwapKb(g));
  Put32(at + 48, Clamp32(SysMemQuery(kHeapInUseKb)));
  Put32(at + 52, Clamp32(SysMemQuery(kHeapPeakKb)));
  Put32(at + 56, e->attached.load());
  SrvAdmPut64(at + 60, r->requests.load());
  Put32(at + 92, g->cfg.cacheKb);
  {
    // One snapshot of the cache's counters and of the rates made of them.
    cEngCacheGuard c(g);
    const SegCache& k = g->cache;
    SrvAdmPut64(at + 68, k.waits);
    SrvAdmPut64(at + 76, k.longWaits);
    SrvAdmPut64(at + 84, k.deadlocks);
    const uint64_t areaWrites = g->segWrites.load();
    const uint64_t fixes = SegCacheFixCount(a);
    SrvAdmPut64(at + 96, fixes * 2);
    SrvAdmPut64(at + 104, k.misses * 2);
    SrvAdmPut64(at + 112, k.cacheWrites * 2);
    SrvAdmPut64(at + 120, areaWrites * 2);
    at[134] = SrvCacheReadRate(fixes, k.misses);
    at[135] = SrvCacheWriteRate(k.cacheWrites, areaWrites);
  }
  PutWindowState(a, at);
  for (int perMinute = 0; perMinute < 2; ++perMinute) {
    uint64_t req = 0, kb = 0, fileKb = 0, hsbKb = 0;
    SrvAreaStatDelta(a, &req, &kb, &fileKb, &hsbKb, perMinute);
    uint8_t* f = at + (perMinute ? 152 : 140);
    Put32(f, Clamp32(req));
    Put32(f + 4, Clamp32(kb));
    Put32(f + 8, Clamp32(fileKb));
    Put32(at + (perMinute ? 176 : 172), Clamp32(hsbKb));
  }
  Put32(at + 168, SrvAreaHsbState(a));
  s->replyLen = kSrvAdmServerInfoLen - kSrvHeaderSize;
}

void SrvAdmFileInfo(SrvInstance* a, SrvSession* s) {
  EngArea* g = a->eng;
  uint8_t* p = Payload(s);
  const int32_t n = s->value;
  s->value = 0;
  if (s->paramA != 0) {
    // The configured name of file n.
    char name[kAreaNameSize];
    uint16_t len = 0;
    if (n >= 1 && n <= kAreaMaxFiles && AreaFileName(a, n - 1, name, sizeof name) >= 0)
      len = uint16_t(std::strlen(name));
    Put16(p, len);
    std::memcpy(p + 2, name, len);
    s->replyLen = 2u + len;
    return;
  }
  uint32_t begin = 0, end = 0;
  {
    cSysMutexGuard h(g->muHeader);
    bool exists = n >= 1 && n <= kAreaMaxFiles;
    for (int i = 0; exists && i < n - 1; ++i) exists = g->hdr.ends[i] != kAreaLastFile;
    if (!exists) {
      s->status = kSrvAdmNoFile;
      return;
    }
    begin = n > 1 ? g->hdr.ends[n - 2] : 0;
    end = g->hdr.ends[n - 1] == kAreaLastFile ? g->hdr.size : g->hdr.ends[n - 1];
  }
  s->value = int32_t(Clamp32(end > begin ? uint64_t(end - begin) * 2 : 0));
  // The path as opened; the names are fixed while the area is open.
  const char* path = a->fileNames[n - 1];
  const uint16_t len = uint16_t(strnlen(path, kSrvAreaNameSize - 1));
  Put16(p, len);
  std::memcpy(p + 2, path, len);
  s->replyLen = 2u + len;
}

void SrvAdmUserSlot(SrvInstance* a, SrvSession* s) {
  cSysMutexGuard u(a->run->muUsers);
  SrvSession* o = FindUser(a, uint32_t(s->value));
  s->value = o != nullptr ? int32_t(o->slot + 1) : 0;
}

void SrvAdmUserInfo(SrvInstance* a, SrvSession* s) {
  uint8_t* at = s->con.buf;   // offsets as in the reply
  cSysMutexGuard u(a->run->muUsers);
  SrvSession* o = s->paramA == 0 ? FindUser(a, uint32_t(s->value)) : NextUser(a, uint32_t(s->value));
  if (o == nullptr) {
    s->value = 1;
    return;
  }
  s->value = 0;
  uint64_t now, attached, last;
  {
    cSysMutexGuard st(a->run->muStat);
    now = a->run->clock.load();
    attached = o->attachTime;
    last = o->lastRequest.load(std::memory_order_relaxed);
  }
  Put32(at + 32, o->userId);
  Put32(at + 36, UnixSeconds(attached));
  Put32(at + 40, SecondsSince(now, attached));
  Put32(at + 44, UnixSeconds(last));
  Put32(at + 48, SecondsSince(now, last));
  Put16(at + 52, uint16_t(o->slot + 1));
  at[54] = o->con.kind;
  uint32_t len = kSrvAdmUserTextsAt;
  for (int i = 0; i < kSrvIdTextCount; ++i) {
    const char* t = IdText(o, i);
    const size_t n = strnlen(t, size_t(kSrvIdTextSizes[i]) - 1);
    std::memcpy(at + len, t, n);
    at[len + n] = 0;
    len += uint32_t(n) + 1;
  }
  s->replyLen = len - kSrvHeaderSize;
}

void SrvAdmKillUser(SrvInstance* a, SrvSession* s) {
  const uint32_t victim = uint32_t(s->value);
  if (victim == s->userId) {
    s->value = kSrvAdmKillSelf;
    return;
  }
  // Compared through the verifier in constant time; a wrong one slows the
  // next down, with no lock held.
  if (Avail(s) < kSrvPasswordSize || SrvCfgPasswordCheck(Payload(s)) != 1) {
    SrvMgrPasswordWrong();
    s->value = kSrvAdmKillBadPassword;
    return;
  }
  SrvMgrPasswordRight();
  cSysMutexGuard u(a->run->muUsers);
  SrvSession* o = FindUser(a, victim);
  if (o == nullptr) {
    s->value = kSrvAdmKillNoUser;
    return;
  }
  if (uint32_t(o->slot) + 1 != s->file) {
    s->value = kSrvAdmKillSlotDiffers;
    return;
  }
  if (o->con.kind == kSrvConShm) {
    s->value = kSrvAdmKillShm;
    return;
  }
  // An internal session has no transport: it ends at its next wait or
  // in-process request.
  if (o->con.kind != kSrvConInternal) SrvConCloseTransport(o, 1);
  SrvSesWakeClosing(a, o);
  s->value = 0;
}

void SrvAdmIdentify(SrvInstance* a, SrvSession* s) {
  const uint8_t* p = Payload(s);
  const uint32_t avail = Avail(s);
  cSysMutexGuard u(a->run->muUsers);
  uint32_t at = 0;
  for (int i = 0; i < kSrvIdTextCount; ++i) {
    const size_t size = size_t(kSrvIdTextSizes[i]);
    // Each text ends at its NUL or at the end of the bytes received, and
    // is cut to its size.
    const uint8_t* t = p + std::min(at, avail);
    size_t n = 0;
    if (at < avail) {
      n = strnlen(reinterpret_cast<const char*>(t), avail - at);
      at += uint32_t(n) + 1;
    }
    char text[kSrvComputerNameSize];
    const size_t take = std::min(n, size - 1);
    std::memcpy(text, t, take);
    text[take] = 0;
    SrvLogCleanText(IdText(s, i), text, size);
  }
  if (s->paramA == kIdentLogin) {
    s->loginState = kSrvLoginIn;
    SrvUserLog(a, s, kSrvUlLogin, nullptr);
  } else if (s->paramA == kIdentLoginFailed) {
    s->loginState = kSrvLoginNone;
    SrvUserLog(a, s, kSrvUlLoginFailed, nullptr);
  }
}

int AreaFileName(SrvInstance* a, int index, char* out, size_t size) {
  if (size == 0) return -1;
  out[0] = 0;
  if (index < 0 || index >= kAreaMaxFiles) return -1;
  const AreaSettings& cfg = a->eng->cfg;
  if (AreaFileName(cfg, index + 1, out, size) != 0) {
    out[0] = 0;
    return -1;
  }
  return index == 0 || cfg.ca[index][0] != 0 ? 1 : 0;
}

void SrvAdmInstall() {
  struct Entry {
    uint8_t code;
    tSrvReqHandler fn;
  };
  static constexpr Entry kHandlers[] = {
      {0x6B, [](SrvInstance* a, SrvSession* s, uint16_t) { SrvAdmIdentify(a, s); }},
      {0x6C, [](SrvInstance* a, SrvSession* s, uint16_t) { SrvAdmUserInfo(a, s); }},
      {0x6D, [](SrvInstance* a, SrvSession* s, uint16_t) { SrvAdmKillUser(a, s); }},
      {0x6E, [](SrvInstance* a, SrvSession* s, uint16_t) { SrvAdmServerInfo(a, s); }},
      {0x6F, [](SrvInstance* a, SrvSession* s, uint16_t) { SrvAdmFileInfo(a, s); }},
      {0x70, [](SrvInstance* a, SrvSession* s, uint16_t) { SrvAdmUserSlot(a, s); }},
      {0x74, [](SrvInstance*, SrvSession* s, uint16_t) { AreaCmdGrowFile(s); }},
      {0x75, [](SrvInstance*, SrvSession* s, uint16_t) { AreaCmdAddFile(s); }},
  };
  for (const Entry& h : kHandlers) SrvDispatchSetHandler(h.code, h.fn);
}
