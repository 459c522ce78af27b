// reqif.cpp - ReqExecute, the status mapping and the wrappers.
// Owns: nothing beyond the session fields ownUserId, ownSlot (read),
// lockHolderId and transDepth (kept).
//
// Invariants
// 1. A request is sent as it was built: a repeat after 251 restores the
//    saved request first, never the reply the first send left behind.
// 2. After ReqRecRead's follow-up the buffer is the reply of 169, restored
//    by a guard, so an unwind of 164 leaves no mix of both replies.
// 3. Nothing here holds a lock; the handlers take theirs.
#include "dataobjects/reqif.h"

#include <algorithm>
#include <cstring>

#include "engine/btree.h"
#include "engine/treenode.h"
#include "foundation/byteorder.h"
#include "foundation/errreport.h"
#include "server/config.h"
#include "server/dispatch.h"
#include "server/sessions.h"
#include "srvcore/abort.h"
#include "srvcore/session.h"

namespace {

// Builds each request in place in the session's own message buffer, runs it through the dispatcher
// and turns the reply into a small result code. Data such as a key entry has to stand at ReqData
// first; a wrapper then fills the header with Put and calls ReqExecute, which adds user, slot,
// option word, length and command and reads the status. As request and reply share one buffer,
// whatever is wanted from a reply is taken after ReqExecute and before the next request. The
// transaction level is changed before the send and set to 0 when an unwind or an error byte ends
// the request.
constexpr uint32_t kDataMax = kSrvMsgBufSize - kSrvHeaderSize;
// Bytes in front of an entry's body: the key length in byte 0, the body length (key plus data) in
// bytes 1 and 2, then two more bytes. A key of 7 bytes therefore ends at offset 12.
constexpr uint32_t kEntryHead = 5;
constexpr uint8_t kErrorLowFirst = 10, kErrorLowLast = 15;
constexpr uint32_t kReportWarning = 1, kReportError = 4;
// Bit 16 lies above the two bytes that ReqRecRead passes on as a and b, so those casts drop it.
constexpr uint32_t kRecFollowUp = 1u << 16;   // the caller's flag, never sent

SrvReqHeader* Hdr(SrvSession* s) { return SrvHdr(s->con.buf); }

// Clears transDepth when an abort or a thread end passes through: the
// frame it reaches ends the request or the session, which rolls every
// level back.
struct DepthOnUnwind {
  SrvSession* s;
  // Set before each normal return of ReqExecute; still false in the destructor means the call is
  // being unwound.
  bool done = false;
  ~DepthOnUnwind() {
    if (!done) s->transDepth = 0;
  }
};

// The request's fields in the header; the rest of the header is cleared,
// so nothing of an earlier reply is sent along.
void Put(SrvSession* s, uint16_t file, uint16_t key, int32_t value, int32_t value2, uint8_t a = 0,
         uint8_t b = 0) {
  SrvReqHeader* h = Hdr(s);
  // Clears the header alone. The key or entry the caller placed behind it has to survive until
  // ReqExecute measures and sends it.
  std::memset(h, 0, sizeof *h);
  h->file = file;
  h->key = key;
  h->value = uint32_t(value);
  h->value2 = uint32_t(value2);
  h->a = a;
  h->b = b;
}

// Request and reply use the same field, so this is the server's value only after ReqExecute;
// before that it is what Put stored.
int32_t Value(SrvSession* s) { return int32_t(Hdr(s)->value); }

// For the data part only: some replies carry big-endian numbers there, while this interface's
// header is in host order.
uint32_t GetBe32(const uint8_t* p) { return SysGetBE32(p); }
uint16_t GetBe16(const uint8_t* p) { return SysGetBE16(p); }

// The data after a key entry: the entry's end.
uint8_t* AfterKey(SrvSession* s) { return ReqData(s) + ReqData(s)[0] + kEntryHead; }

}  // namespace

uint8_t* ReqData(SrvSession* s) { return s->con.buf + kSrvHeaderSize; }

// Modes 1 and 2 take the length out of the entry head, so the head must be filled before this
// runs. A key length byte of 6 gives 11; a body length of 40 gives 45.
uint32_t ReqDataLength(const uint8_t* d, uint32_t lenMode) {
  uint32_t n;
  switch (lenMode) {
    case kReqLenNone:
      n = 0;
      break;
    case kReqLenKey:
      n = d[0] + kEntryHead;
      break;
    case kReqLenEntry:
      n = TreeGet16(d + 1) + kEntryHead;
      break;
    default:
      // A literal length of 1 or 2 cannot be asked for, as those values already mean key and
      // entry.
      n = lenMode;
      break;
  }
  // An entry head can claim up to 65535 + 5 bytes, while the saved copy in ReqExecute holds one
  // message buffer; the cut keeps header plus data within it.
  return std::min(n, kDataMax);
}

// Status 0x010C has the low byte 12 and gives -820 - 2 = -822; low byte 16 gives -826. A low byte
// of 0 would give -826 too, so callers test for a nonzero one first.
int ReqErrorCode(uint16_t status) {
  const uint8_t low = uint8_t(status);
  if (low >= kErrorLowFirst && low <= kErrorLowLast) return kReqErrClassFirst - (low - kErrorLowFirst);
  return kReqErrOther;
}

int ReqStatusResult(SrvSession* s, uint16_t status) {
  const int r = TreeStatusClass(status);
  // Taken now because the next Put clears the header, and the holder's number with it.
  if (r == kReqLocked) s->lockHolderId = Hdr(s)->word;
  return r;
}

// The returned position lies behind the whole text even when the field takes less, so texts can be
// read in a chain: "ABCDE" into a field of 4 stores "ABC" and returns src + 6. With src already at
// end the field becomes empty and end comes back.
const uint8_t* ReqReplyText(const uint8_t* src, const uint8_t* end, char* field, size_t size) {
  const uint8_t* nul = std::find(src, end, uint8_t(0));
  // For a size of 0, size - 1 would wrap to a huge count and the terminator would have no place.
  if (size > 0) {
    const size_t n = std::min(size_t(nul - src), size - 1);
    std::memcpy(field, src, n);
    field[n] = 0;
  }
  return nul == end ? end : nul + 1;
}

int ReqExecute(SrvSession* s, uint8_t command, uint32_t lenMode, int mode, uint16_t options) {
  SrvReqHeader* h = Hdr(s);
  const uint32_t len = ReqDataLength(ReqData(s), lenMode);
  // The request as built, for every repeat.
  uint8_t saved[kSrvMsgBufSize];
  std::memcpy(saved, s->con.buf, kSrvHeaderSize + len);
  // Covers both the dispatcher call and the wait, since SrvSesAbort leaves the loop by unwinding
  // as well.
  DepthOnUnwind depth{s};
  for (;;) {
    // Filled on each pass: the saved request was taken before these five fields were set, so
    // restoring it removes them again.
    h->user = s->ownUserId;
    h->slot = s->ownSlot;
    h->word = options;
    h->length = kSrvHeaderSize + len;
    h->command = command;
    SrvReqCall(s);
    const uint16_t status = h->status;
    if (mode == 0) {
      depth.done = true;
      return ReqStatusResult(s, status);
    }
    if (status != kReqStFileLocked) break;
    // Another session's transaction holds a file lock: look again later,
    // unless the session is to end.
    if (SrvSesPause(s, kReqFileLockWaitMs)) SrvSesAbort(s);
    std::memcpy(s->con.buf, saved, kSrvHeaderSize + len);
  }
  depth.done = true;
  const uint16_t status = h->status;
  // 253 has a nonzero low byte, so it must leave here, or the test below would report it and turn
  // it into -826.
  if (status == kReqStProgress) return ReqStatusResult(s, status);
  // The low byte holds the error class. Results such as 0x100 (not found) sit in the high byte and
  // go on to ReqStatusResult.
  if (uint8_t(status) != 0) {
    const int code = ReqErrorCode(status);
    const bool aborted = h->error == kSrvReplyAborted;
    SysErrReport(aborted ? kReportError : kReportWarning, code, int32_t(h->value));
    if (aborted) return code;
    // An error status with error byte 0 or kSrvReplyAborted returns its class code; with another
    // error byte it falls through to 10. Low byte 12 thus gives -822 or 10, depending on that
    // byte.
    if (h->error == 0) return code;
  }
  if (h->error != 0) {
    // The levels no longer exist on the server; a count left standing would make later commits and
    // rollbacks count down from nothing.
    s->transDepth = 0;
    return kReqAborted;
  }
  return ReqStatusResult(s, status);
}

// ---- key commands ----

int ReqKeyRead(SrvSession* s, uint16_t file, uint16_t lockMode) {
  Put(s, file, 0, 0, 0);
  return ReqExecute(s, 0x82, kReqLenKey, 1, lockMode);
}

int ReqKeyReadNext(SrvSession* s, uint16_t file, int32_t step, uint16_t lockMode) {
  Put(s, file, 0, step, 0);
  return ReqExecute(s, 0x83, kReqLenKey, 1, lockMode);
}

// The total goes out in value 1 and the position comes back in the same field, so it is read only
// when the result is 0.
int ReqKeyPosition(SrvSession* s, uint16_t file, int32_t value2, uint32_t total) {
  Put(s, file, 0, int32_t(total), value2);
  const int r = ReqExecute(s, 0x87, kReqLenKey, 1, 0);
  return r == 0 ? Value(s) : r;
}

// ---- records ----

int ReqRecRead(SrvSession* s, uint16_t file, uint16_t keyNo, int32_t value2, int16_t count,
               uint32_t flags, uint16_t lockMode, const uint8_t* prefix, uint8_t prefixLen,
               uint8_t* keyOut, int* matched) {
  // The count is sign-extended into value 1, so a negative one stays negative. Flags 0x10001 send
  // a = 1 and b = 0.
  Put(s, file, keyNo, count, value2, uint8_t(flags), uint8_t(flags >> 8));
  uint8_t* p = AfterKey(s);
  const uint32_t keyLen = uint32_t(p - ReqData(s));
  // One byte is kept for the prefix's own length. The key entry takes at most 255 + 5 = 260 bytes,
  // so at least 2048 - 261 = 1787 remain.
  const uint32_t room = kDataMax - keyLen - 1;
  prefixLen = uint8_t(std::min<uint32_t>(prefixLen, room));
  p[0] = prefixLen;
  if (prefixLen) std::memcpy(p + 1, prefix, prefixLen);
  // The length is given outright because the key entry no longer ends the data: a key of 4 and a
  // prefix of 3 bytes give 9 + 1 + 3 = 13.
  const int r = ReqExecute(s, 0xA9, keyLen + 1 + prefixLen, 1, lockMode);
  if (r >= 0 && r <= kReqNothing && (flags & 1) && (flags & kRecFollowUp) && keyNo > 0 && keyOut) {
    // The caller sees the reply of 169 afterwards, whatever 164 does.
    struct Restore {
      SrvSession* s;
      uint8_t copy[kSrvMsgBufSize];
      ~Restore() { std::memcpy(s->con.buf, copy, kSrvMsgBufSize); }
    } keep;
    keep.s = s;
    // Has to be filled before the next request, as the destructor writes the whole copy back
    // however this block is left.
    std::memcpy(keep.copy, s->con.buf, kSrvMsgBufSize);
    SrvReqHeader* h = Hdr(s);
    // Put is not used here: only user, slot, command and length are set, and the other header
    // fields stay as the reply of 169 left them.
    h->user = s->ownUserId;
    h->slot = s->ownSlot;
    h->command = 0xA4;
    h->length = kSrvHeaderSize;
    // Sent past ReqExecute, so a 251 is not waited out, no error is reported and the status does
    // not change r.
    SrvReqCall(s);
    const uint8_t* e = ReqData(s);
    // Copies head and key without the data behind them. A key length of 255 gives 260 bytes,
    // exactly kReqKeyEntryMax.
    std::memcpy(keyOut, e, std::min<size_t>(e[0] + kEntryHead, kReqKeyEntryMax));
  }
  // The guard's block has ended, so value 1 is that of 169 again. It is set for failed results
  // too.
  if (matched) *matched = Value(s) > 0;
  return r;
}

int ReqRecInsert(SrvSession* s, uint16_t file, uint32_t* recordId, uint32_t flags,
                 uint16_t lockMode) {
  const uint8_t* d = ReqData(s);
  // Data bytes 9 and 10, the fifth and sixth of the entry's body, go along as a and b, so the
  // entry must be in the buffer before this call. *recordId is later overwritten from the reply
  // whatever the result.
  Put(s, file, 0, int32_t(*recordId), 0, d[9], d[10]);
  const int r = ReqExecute(s, (flags & 1) ? 0x9C : 0x99, kReqLenEntry, 1, lockMode ? lockMode : 4);
  *recordId = uint32_t(Value(s));
  return r;
}

int ReqRecUpdate(SrvSession* s, uint16_t file, uint32_t recordId, uint32_t flags,
                 uint16_t lockMode) {
  const uint8_t* d = ReqData(s);
  Put(s, file, 0, int32_t(recordId), 0, d[9], d[10]);
  // A lock mode of 0 is sent as 0 here, whereas ReqRecInsert turns it into 4.
  return ReqExecute(s, (flags & 1) ? 0x9D : 0x9A, kReqLenEntry, 1, lockMode);
}

int ReqRecDelete(SrvSession* s, uint16_t file, uint32_t recordId, uint32_t flags) {
  Put(s, file, 0, int32_t(recordId), 0);
  return ReqExecute(s, (flags & 1) ? 0x9E : 0x9B, kReqLenEntry, 1, 0);
}

int ReqRecCount(SrvSession* s, uint16_t file, int32_t value2, int32_t* count, uint8_t mode,
                const uint8_t* target, uint8_t targetLen, uint32_t tail) {
  Put(s, file, 0, *count, value2, mode);
  uint8_t* p = AfterKey(s);
  const uint32_t keyLen = uint32_t(p - ReqData(s));
  // Keeps room for the target's length byte and the 4 bytes of tail behind it.
  targetLen = uint8_t(std::min<uint32_t>(targetLen, kDataMax - keyLen - 1 - 4));
  p[0] = targetLen;
  if (targetLen) std::memcpy(p + 1, target, targetLen);
  // Copied bytewise because the place behind the target has no fixed alignment. After a key entry
  // of 9 bytes a target of 3 puts tail at offset 13, for 17 bytes in all.
  std::memcpy(p + 1 + targetLen, &tail, 4);
  const int r = ReqExecute(s, 0xA8, keyLen + 1 + targetLen + 4, 1, 0);
  *count = Value(s);
  return r;
}

// ---- transactions ----

int ReqTransBegin(SrvSession* s) {
  // Counted before the send because ReqExecute may set the depth to 0; adding 1 afterwards would
  // leave a level that does not exist.
  ++s->transDepth;
  Put(s, 0, 0, 0, 0);
  return ReqExecute(s, 0x96, kReqLenNone, 1, 0);
}

int ReqTransCommit(SrvSession* s) {
  // The depth may already be 0 after an aborted request. It never goes below that, but the commit
  // is still sent and the server's answer is returned.
  if (s->transDepth > 0) --s->transDepth;
  Put(s, 0, 0, 0, 0);
  return ReqExecute(s, 0x97, kReqLenNone, 1, 0);
}

int ReqTransRollback(SrvSession* s, int all) {
  // With three levels open, all = 0 leaves 2 and all = 1 leaves 0; the same choice goes to the
  // server in a.
  if (s->transDepth > 0) s->transDepth = all ? 0 : s->transDepth - 1;
  Put(s, 0, 0, 0, 0, all ? 1 : 0);
  return ReqExecute(s, 0x98, kReqLenNone, 1, 0);
}

// ---- server commands ----

int ReqServerTime(SrvSession* s, SysDate* date, SysClock* clock, int withSec, int setClock,
                  int waitNextSecond) {
  (void)waitNextSecond;   // only a clock set waits for the next second
  if (setClock) return kReqErrClockRefused;
  // Asked once and used both for the request and for the conversion, so the two agree on the time
  // zone.
  const int needTz = SysTimeNeedTz();
  Put(s, 0, 0, 0, 0, uint8_t(needTz));
  const int r = ReqExecute(s, 0xC1, kReqLenNone, 1, 0);
  if (r != 0) return r;
  // Widened through uint32_t: a time from 2038 on is negative as int32_t and would otherwise
  // become a date before 1970.
  SysTimeUnixToDateClock(date, clock, int64_t(uint32_t(Value(s))), withSec, needTz);
  return 0;
}

int ReqBackupStart(SrvSession* s, uint32_t minutes) {
  Put(s, 0, 0, int32_t(minutes), 0);
  return ReqExecute(s, 0xBE, kReqLenNone, 1, 0);
}

int ReqAreaFileInfo(SrvSession* s, uint32_t number, uint8_t a, uint32_t* value, char* name,
                    size_t nameSize) {
  Put(s, 0, 0, int32_t(number), 0, a);
  const int r = ReqExecute(s, 0x6F, kReqLenNone, 1, 0);
  if (r != 0) return r;
  // ReqExecute also returns 0 for 253, so the status itself decides whether the reply holds a
  // value and a name.
  if (Hdr(s)->status != 0) return kReqNothing;
  *value = uint32_t(Value(s));
  const uint8_t* d = ReqData(s);
  // The name's own length stands in front as two big-endian bytes and could claim 65535; the cut
  // stops at the end of the data part. A name of 30 into a field of 16 then stores 15 characters.
  const size_t n = std::min<size_t>(GetBe16(d), kDataMax - 2);
  if (nameSize > 0) {
    const size_t k = std::min(n, nameSize - 1);
    std::memcpy(name, d + 2, k);
    name[k] = 0;
  }
  return 0;
}

int ReqServerInfo(SrvSession* s, ReqServerInfoRec* out) {
  Put(s, 0, 0, 0, 0);
  const int r = ReqExecute(s, 0x6E, kReqLenNone, 1, 0);
  if (r != 0) return r;
  // Record cell i comes from reply cell kFrom[i]; cell 24 keeps its bytes.
  static constexpr uint8_t kFrom[kReqServerInfoCells] = {
      0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 18,
      19, 16, 17, 22, 23, 20, 21, 25, 24, 26, 27, 28, 29, 30, 31, 32};
  const uint8_t* d = ReqData(s);
  for (int i = 0; i < kReqServerInfoCells; ++i) {
    // Record cell 16 takes reply cell 18, at offset 72.
    const uint8_t* c = d + 4 * kFrom[i];
    // Single bytes have no byte order, so converting this cell as a number could reverse them.
    if (i == 24) {
      std::memcpy(&out->cell[i], c, 4);
    } else {
      out->cell[i] = GetBe32(c);
    }
  }
  return 0;
}

void ReqUserRecUnpack(const uint8_t* d, const uint8_t* end, ReqUserRec* out) {
  *out = ReqUserRec{};
  // The fixed part is five 4-byte numbers, a u16 at 20 and a byte at 22. A shorter reply leaves
  // the record all zero instead of partly read.
  if (end - d < 23) return;
  out->userId = GetBe32(d);
  out->slotPlusOne = GetBe16(d + 20);
  out->kind = d[22];
  out->loginTime = GetBe32(d + 4);
  out->sinceLogin = GetBe32(d + 8);
  out->lastRequest = GetBe32(d + 12);
  out->sinceRequest = GetBe32(d + 16);
  const uint8_t* p = d + 23;
  char* fields[] = {out->text1, out->text2, out->text3, out->text4,
                    out->text5, out->text6, out->text7};
  const size_t sizes[] = {sizeof out->text1, sizeof out->text2, sizeof out->text3,
                          sizeof out->text4, sizeof out->text5, sizeof out->text6,
                          sizeof out->text7};
  // The texts have no offsets of their own: each starts where the one before ended, so the order
  // is fixed. Once p reaches end, the remaining fields come out empty.
  for (int i = 0; i < 7; ++i) p = ReqReplyText(p, end, fields[i], sizes[i]);
}

int ReqUserInfo(SrvSession* s, uint32_t userId, uint8_t next, ReqUserRec* out) {
  Put(s, 0, 0, int32_t(userId), 0, next);
  const int r = ReqExecute(s, 0x6C, kReqLenNone, 1, 0);
  if (r != 0) return r;
  if (Value(s) != 0) return kReqNothing;
  // The texts end inside the reply the server sent.
  const uint8_t* d = ReqData(s);
  // The length counts the header: 100 means 68 bytes of data.
  const uint8_t* end = d + std::min<uint32_t>(Hdr(s)->length, kSrvMsgBufSize) - kSrvHeaderSize;
  ReqUserRecUnpack(d, end, out);
  return 0;
}

int ReqUserKill(SrvSession* s, uint32_t userId, uint16_t slot, const char* password) {
  // The slot travels counted from 1 in the file field, so slot 0 is sent as 1.
  Put(s, uint16_t(slot + 1), 0, int32_t(userId), 0);
  SrvCfgPasswordField(password, ReqData(s));
  // The password field has a fixed size, so the same number of bytes is sent for a short password
  // or none.
  const int r = ReqExecute(s, 0x6D, kSrvPasswordSize, 1, 0);
  return r == 0 ? Value(s) : r;
}

// ---- files ----

int ReqFileClear(SrvSession* s, uint16_t file) {
  Put(s, file, 0, 0, 0);
  return ReqExecute(s, 0x7C, kReqLenNone, 1, 0);
}

int ReqFileCounter(SrvSession* s, uint16_t file, uint8_t op, int32_t* value) {
  Put(s, file, 0, *value, 0, op);
  const int r = ReqExecute(s, 0x7E, kReqLenNone, 1, 0);
  *value = Value(s);
  return r;
}

// ---- condition lists ----

int ReqFilterCreate(SrvSession* s, uint16_t file, uint32_t listId, uint16_t count,
                    const uint8_t widths[32]) {
  Put(s, file, 0, int32_t(listId), 0);
  uint8_t* d = ReqData(s);
  // The count goes high byte first, although the header is in host order. With the 32 widths it
  // makes the 34 bytes sent.
  d[0] = uint8_t(count >> 8);
  d[1] = uint8_t(count);
  std::memcpy(d + 2, widths, 32);
  return ReqExecute(s, 0xA5, 34, 1, 0);
}

int ReqFilterAdd(SrvSession* s, uint8_t field, uint8_t op, uint8_t flag, uint32_t listId,
                 const uint8_t* value, uint8_t len) {
  Put(s, field, 0, int32_t(listId), 0, op, flag);
  uint8_t* d = ReqData(s);
  d[0] = len;
  // The value is a key with no data behind it, so the body length equals the key length.
  TreePut16(d + 1, len);
  d[3] = d[4] = 0;
  if (len) std::memcpy(d + kEntryHead, value, len);
  return ReqExecute(s, 0xA6, kReqLenKey, 1, 0);
}

int ReqFilterFree(SrvSession* s, uint32_t listId) {
  Put(s, 0, 0, int32_t(listId), 0);
  return ReqExecute(s, 0xA7, kReqLenNone, 1, 0);
}

// ---- jobs and the rest ----

int ReqServerJob(SrvSession* s, uint32_t len, uint32_t* jobUser) {
  Put(s, 0, 0, 0, 0);
  // The minimum of 4 also keeps a len of 1 or 2 from being taken for a length mode.
  const int r = ReqExecute(s, 0xB3, std::max<uint32_t>(len, 4), 1, 0);
  *jobUser = uint32_t(Value(s));
  return r;
}

int ReqCmd188(SrvSession* s, uint16_t file, int32_t* value) {
  // The caller's value goes out here and is replaced by value 1 of the reply, also when the result
  // is an error.
  Put(s, file, 0, *value, 0);
  const int r = ReqExecute(s, 0xBC, kReqLenNone, 1, 0);
  *value = Value(s);
  return r;
}
