// dispatch.cpp - the database path, the two frames, the in-process entries
// and the command table.
// Owns: the table (one handler per command code; listed codes without a
// handler yet are those of later parts) and the handlers of this layer.
//
// A request's parameters are copied into the session in host order and
// back into the header after it; what a pass of the restart frame left is
// never seen by the next pass, which starts from the parameters received.
#include "server/dispatch.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/binobj.h"
#include "engine/btree.h"
#include "engine/engarea.h"
#include "engine/filetab.h"
#include "engine/reckey.h"
#include "engine/record.h"
#include "engine/recsel.h"
#include "engine/seglock.h"
#include "engine/segtrans.h"
#include "engine/structdict.h"
#include "foundation/systime.h"
#include "foundation/thread.h"
#include "server/arearun.h"
#include "server/connection.h"
#include "server/startup.h"
#include "srvcore/abort.h"
#include "srvcore/areaentry.h"
#include "srvcore/errlog.h"
#include "srvcore/instance.h"
#include "srvcore/logfile.h"
#include "srvcore/userlog.h"
#include "server/sessions.h"

namespace {

constexpr uint32_t kEchoMin = 32, kEchoMax = 2072;
constexpr uint32_t kLoginNameLen = 20;         // bytes 0-20: exactly 20 characters
constexpr uint32_t kLoginComputerAt = 21;      // bytes 21-84
constexpr uint32_t kLoginComputerSize = 64;
constexpr uint32_t kTimeReplyData = 6;         // local date and time at payload 0-5
constexpr uint8_t kCharsetOpenOffset = 50;

// The codes the table lists. A listed code without a handler belongs to a
// later part and answers as an invalid command until it is plugged in.
constexpr uint8_t kListed[] = {
    0x4E, 0x4F, 0x51, 0x65, 0x66, 0x67, 0x68, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71,
    0x72, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F, 0x80,
    0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x8C, 0x8D, 0x8E, 0x8F, 0x96, 0x97, 0x98,
    0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6,
    0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAF, 0xB3, 0xB4, 0xB5, 0xB7, 0xBC, 0xBD,
    0xBE, 0xC1, 0xC3, 0xC5, 0xC6, 0xC8,
};

bool Listed(uint8_t code) {
  return std::find(std::begin(kListed), std::end(kListed), code) != std::end(kListed);
}

std::atomic<tSrvReqHandler> gTable[256];

// ---- this layer's handlers ----

void ProtocolCrc(SrvInstance*, SrvSession* s, uint16_t) {
  s->value = int32_t(gSrvSettings.protocolCrc.load());
}

void CrcMode(SrvInstance*, SrvSession* s, uint16_t) { SrvConSetCrcMode(s, s->paramA); }

void Echo(SrvInstance*, SrvSession* s, uint16_t) {
  const uint32_t n = std::clamp(uint32_t(s->value), kEchoMin, kEchoMax);
  s->replyLen = n - kSrvHeaderSize;
  s->value = s->paramA;
}

void Logout(SrvInstance*, SrvSession* s, uint16_t) {
  if (s->loginState == kSrvLoginIn) s->loginState = kSrvLoginOut;
  s->noReply = 1;
}

void Reserve(SrvInstance* a, SrvSession* s, uint16_t) {
  SrvAreaEntry* e = a->entry;
  cSysMutexGuard u(a->run->muUsers);
  if (s->paramA == 0) {
    e->flags.fetch_and(~kSrvEntryExclusive);
    s->reserved = 0;
  } else if (e->attached.load() == 1 && a->sessions[s->slot].load() == s) {
    e->flags.fetch_or(kSrvEntryExclusive);
    s->reserved = 1;
  } else {
    s->status = kSrvStReserveRefused;
  }
}

void Charset(SrvInstance* a, SrvSession* s, uint16_t) {
  EngArea* g = a->eng;
  cSysMutexGuard h(g->muHeader);
  g->charset = s->paramA;
  g->charsetOpen = uint8_t(s->paramA + kCharsetOpenOffset);
}

void Accepted(SrvInstance*, SrvSession*, uint16_t) {}

// Copies a text of at most n bytes from p with trailing blanks removed and
// control characters blanked, so that it cannot break a log line.
void TakeText(char* out, size_t size, const uint8_t* p, size_t n) {
  n = std::min(n, size - 1);
  while (n > 0 && p[n - 1] == ' ') --n;
  std::memcpy(out, p, n);
  out[n] = 0;
  SrvLogCleanText(out, out, size);
}

void Login(SrvInstance* a, SrvSession* s, uint16_t) {
  const uint8_t* p = s->con.buf + kSrvHeaderSize;
  const uint32_t avail = s->reqLen > kSrvHeaderSize ? s->reqLen - kSrvHeaderSize : 0;
  // The texts change under the users mutex, where 0x6C reads them.
  cSysMutexGuard u(a->run->muUsers);
  // Only bytes the request carried count: a field past its end is absent.
  if (avail > kLoginNameLen) {
    const size_t n = strnlen(reinterpret_cast<const char*>(p), kLoginNameLen + 1);
    if (n == kLoginNameLen) TakeText(s->userName, sizeof s->userName, p, n);
  }
  if (avail > kLoginComputerAt) {
    const uint32_t room = std::min(kLoginComputerSize, avail - kLoginComputerAt);
    const size_t n = strnlen(reinterpret_cast<const char*>(p + kLoginComputerAt), room);
    if (n < room) TakeText(s->computerName, sizeof s->computerName, p + kLoginComputerAt, n);
  }
  if (s->paramA == 0) {
    s->loginState = kSrvLoginIn;
    SrvUserLog(a, s, kSrvUlLogin, nullptr);
  } else {
    s->loginState = kSrvLoginNone;
    SrvUserLog(a, s, kSrvUlLoginFailed, nullptr);
  }
}

void ClientCount(SrvInstance* a, SrvSession* s, uint16_t) {
  s->value = int32_t(SrvSesCountClient(a, s, uint32_t(s->value)));
}

void Tree(SrvInstance* a, SrvSession* s, uint16_t options) {
  switch (s->command) {
    case 0x84:
    case 0x8E:
      SrvReqCheckKey(a, s, 1);
      break;
    case 0x86:   // a list: TreeInsertList checks each entry
      if (kSrvHeaderSize + uint32_t(s->key) > s->reqLen)
        SrvLogErrorArgs(a, kSrvMsgDataLength, s->key, -1);
      break;
    default:
      SrvReqCheckKey(a, s, 0);
      break;
  }
  TreeCommand(s, options);
}

// 0x76-0x81: the file table's commands (the changing ones in a level of
// their own, begun and committed by FileCommand).
void File(SrvInstance*, SrvSession* s, uint16_t) { FileCommand(s); }

void Begin(SrvInstance*, SrvSession* s, uint16_t) { SegCmdBegin(s); }
void Commit(SrvInstance*, SrvSession* s, uint16_t) { SegCmdCommit(s); }
void Rollback(SrvInstance*, SrvSession* s, uint16_t) { SegCmdRollback(s, s->paramA); }

void Job(SrvInstance* a, SrvSession* s, uint16_t) { s->value = SrvJobStart(a, s); }

// 0x9F: the area's data structure is loaded anew from file 30.
void ReloadStructure(SrvInstance*, SrvSession* s, uint16_t) { StructReload(s); }

// 0xC8: the session's binary-object job.
void BlockCommand(SrvInstance*, SrvSession* s, uint16_t) { BinObjCommand(s); }

// 0x99-0x9E: records, each in a transaction level of its own.
void Record(SrvInstance*, SrvSession* s, uint16_t options) { RecCommand(s, options); }

// 0xA0-0xAD, 0xAF: condition lists, filtered reads, result sets (build
// and combine each in a transaction level of their own).
void Selection(SrvInstance*, SrvSession* s, uint16_t options) { RecSelCommand(s, options); }

void NoOp1024(SrvInstance*, SrvSession* s, uint16_t) { s->status = kSrvStNoOp; }
void MinusOne(SrvInstance*, SrvSession* s, uint16_t) { s->value = -1; }

void Backup(SrvInstance* a, SrvSession* s, uint16_t) {
  const uint32_t minutes = uint32_t(s->value);
  if (minutes > kSrvBackupMaxMinutes || a->run->backupRequest.load() != 0) {
    s->status = kSrvStBackupRefused;
    return;
  }
  SrvAreaBackupRequest(a, minutes);
}

void ServerTime(SrvInstance*, SrvSession* s, uint16_t) {
  const int64_t utc = SysTimeNowUnixUtc();
  s->value = int32_t(s->paramA != 0 ? SysTimeNowUnix(0) : utc);
  SysDate d{};
  SysClock c{};
  SysTimeUnixSplit(utc, &d, &c, 0);
  uint8_t* p = s->con.buf + kSrvHeaderSize;
  p[0] = d.year;
  p[1] = d.month;
  p[2] = d.day;
  p[3] = c.hour;
  p[4] = c.minute;
  p[5] = c.second;
  s->replyLen = kTimeReplyData;
}

struct Builtin {
  uint8_t code;
  tSrvReqHandler fn;
};
constexpr Builtin kBuiltins[] = {
    {0x4E, ProtocolCrc}, {0x4F, CrcMode},  {0x51, Echo},     {0x65, Logout},
    {0x66, Reserve},     {0x67, Charset},  {0x68, Accepted}, {0x71, Login},
    {0x72, ClientCount}, {0x76, File},     {0x77, File},     {0x78, File},
    {0x79, File},        {0x7A, File},     {0x7B, File},     {0x7C, File},
    {0x7D, File},        {0x7E, File},     {0x7F, File},     {0x80, File},
    {0x81, File},        {0x82, Tree},     {0x83, Tree},     {0x84, Tree},
    {0x85, Tree},        {0x86, Tree},     {0x87, Tree},     {0x8C, Tree},
    {0x8D, Tree},        {0x8E, Tree},     {0x8F, Tree},     {0x96, Begin},
    {0x97, Commit},      {0x98, Rollback}, {0xB3, Job},      {0xB4, NoOp1024},
    {0xBC, MinusOne},    {0xBE, Backup},   {0xC1, ServerTime},
};

struct TableInit {
  TableInit() {
    for (const Builtin& b : kBuiltins) gTable[b.code].store(b.fn);
  }
};
const TableInit gTableInit;

// ---- parameters in and out ----

struct Params {
  int32_t value, value2;
  uint16_t file, key;
  uint8_t a, b;
};

Params Take(const SrvSession* s) {
  return Params{s->value, s->value2, s->file, s->key, s->paramA, s->paramB};
}
void Put(SrvSession* s, const Params& p) {
  s->value = p.value;
  s->value2 = p.value2;
  s->file = p.file;
  s->key = p.key;
  s->paramA = p.a;
  s->paramB = p.b;
}

// The request fields of header h into s (net: h is big-endian, except
// for the length, which the caller gives); the option word.
uint16_t FromHeader(SrvSession* s, const SrvReqHeader* h, bool net, uint32_t length) {
  auto v32 = [net](uint32_t v) { return net ? SrvBe32(v) : v; };
  auto v16 = [net](uint16_t v) { return net ? SrvBe16(v) : v; };
  s->reqLen = length;
  s->command = h->command;
  s->paramA = h->a;
  s->paramB = h->b;
  s->value = int32_t(v32(h->value));
  s->value2 = int32_t(v32(h->value2));
  s->file = v16(h->file);
  s->key = v16(h->key);
  s->status = 0;
  s->word = 0;
  s->replyLen = 0;
  s->noReply = 0;
  if (s->reqCountOn) ++s->reqCount;
  return v16(h->word);
}

uint32_t ReplyLength(const SrvSession* s) {
  if (s->noReply) return 0;
  return std::min(kSrvHeaderSize + s->replyLen, kSrvMsgBufSize);
}

// The in-process forms: a frame of their own around the dispatch, whose
// abort goes on to the caller's frame.
void Call(SrvSession* s, bool net) {
  SrvReqHeader* h = SrvHdr(s->con.buf);
  const uint16_t options = FromHeader(s, h, net, net ? SrvBe32(h->length) : h->length);
  h->error = 0;
  // Ended by another session (0x6D) or the area's close: it ends here, on
  // its own thread.
  if (s->closing.load()) SrvSesAbort(s);
  // A hold taken by this request ends with it; inside an outer request
  // that holds the structure, the outer one keeps it.
  struct Hold {
    SrvSession* s;
    bool outer;
    ~Hold() {
      if (outer) StructRelease(s);
    }
  } hold{s, s->structHeld == 0};
  try {
    SrvDispatch(s->con.area, s, options);
  } catch (const cSrvAbort& e) {
    if (e.value == kSrvUnwindAbort) throw;
    h->error = kSrvReplyUnwound;
    s->status = uint16_t(e.value);
    s->replyLen = 0;
  }
  auto v32 = [net](uint32_t v) { return net ? SrvBe32(v) : v; };
  auto v16 = [net](uint16_t v) { return net ? SrvBe16(v) : v; };
  h->value = v32(uint32_t(s->value));
  h->value2 = v32(uint32_t(s->value2));
  h->word = v16(s->word);
  h->status = v16(s->status);
  h->length = v32(ReplyLength(s));
}

}  // namespace

int SrvDispatchSetHandler(uint8_t code, tSrvReqHandler fn) {
  if (!Listed(code)) return 0;
  gTable[code].store(fn);
  return 1;
}

tSrvReqHandler SrvDispatchGetHandler(uint8_t code) {
  return Listed(code) ? gTable[code].load() : nullptr;
}

void SrvDispatch(SrvInstance* a, SrvSession* s, uint16_t options) {
  const Params received = Take(s);
  // However the request ends, waiters queued behind it for a segment it
  // was handed go on.
  struct HandOn {
    SrvSession* s;
    ~HandOn() { SegHandOn(s); }
  } handOn{s};
  for (;;) {
    s->status = 0;
    s->replyLen = 0;
    s->noReply = 0;
    const uint8_t code = s->command;
    tSrvReqHandler fn = code >= kSrvCmdFirst && code <= kSrvCmdLast ? gTable[code].load() : nullptr;
    try {
      if (fn == nullptr) {
        SrvLogErrorArgs(a, kSrvMsgBadCommand, code, -1);   // aborts the request
        return;
      }
      fn(a, s, options);
      return;
    } catch (const cSrvAbort& e) {
      if (e.value != kSrvUnwindRestart) throw;
    }
    // The engine rolled back the innermost level and waited: the same
    // request again, as it was received. A session whose area closes
    // meanwhile ends instead.
    Put(s, received);
    if (s->closing.load()) SrvSesAbort(s);
  }
}

int SrvDbaRequest(SrvSession* s) {
  SrvInstance* a = s->con.area;
  uint8_t* m = s->con.msg;
  SrvReqHeader* h = SrvHdr(m);
  const uint32_t received = h->length;   // host order, as the receive left it
  // Counters and the clock are atomics: no area-wide mutex per request,
  // which every session of the area would take twice.
  a->run->requests.fetch_add(1, std::memory_order_relaxed);
  s->lastRequest.store(a->run->clock.load(std::memory_order_relaxed), std::memory_order_relaxed);
  if (a->closing.load()) {
    a->run->msgBytes.fetch_add(received, std::memory_order_relaxed);
    return 2;
  }
  h->error = 0;
  h->length = kSrvHeaderSize;
  s->replyLen = 0;
  s->noReply = 0;
  int rc = 0;
  if (!s->slotHeld) {
    s->command = h->command;
    rc = SrvSesAttach(a, s, 0);
  } else {
    const uint16_t options = FromHeader(s, h, true, received);
    try {
      SrvDispatch(a, s, options);
    } catch (const cSrvAbort& e) {
      // The unwind has given back the request's locks; the pause slows a
      // client that keeps provoking errors.
      s->replyLen = 0;
      s->noReply = 0;
      if (e.value == kSrvUnwindAbort) {
        h->error = kSrvReplyAborted;
        if (s->loginState != kSrvLoginNone) s->loginState = kSrvLoginError;
        rc = 1;
      } else {
        h->error = kSrvReplyUnwound;
        s->status = uint16_t(e.value);
      }
      if (e.pauseMs) SysSleep(e.pauseMs);
    }
    // The request's hold on the data structure ends; an outdated one goes.
    StructRelease(s);
    h->value = SrvBe32(uint32_t(s->value));
    h->value2 = SrvBe32(uint32_t(s->value2));
    h->word = SrvBe16(s->word);
    h->status = SrvBe16(s->status);
    h->length = ReplyLength(s);
  }
  a->run->msgBytes.fetch_add(uint64_t(received) + h->length, std::memory_order_relaxed);
  if (h->length == 0) return 2;
  return rc;
}

void SrvReqCall(SrvSession* s) { Call(s, false); }
void SrvReqCallNet(SrvSession* s) { Call(s, true); }

void SrvDispatchInstall() {
  SrvSesInstall();
  SrvDispatchSetHandler(0x9F, ReloadStructure);
  SrvDispatchSetHandler(0xC8, BlockCommand);
  for (uint8_t code = 0x99; code <= 0x9E; ++code) SrvDispatchSetHandler(code, Record);
  for (uint8_t code = 0xA0; code <= 0xAD; ++code) SrvDispatchSetHandler(code, Selection);
  SrvDispatchSetHandler(0xAF, Selection);
  // Keys normalise their texts through "t52.lct" when start-up read one.
  RecSetCharTable(SrvCharTable());
  SrvConSetDatabaseHook(SrvDbaRequest);
}
