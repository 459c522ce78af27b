// reqnet.cpp - ReqNetExecute, the cursor and the network-order wrappers.
// Owns: nothing beyond the block the caller gives.
//
// Invariants
// 1. The cursor never leaves the data part (puts) or the entry it holds
//    (gets); the first error sticks until the next reset, and a block with
//    a pending error is never sent.
// 2. A request is sent as it was built: a resend after 251 restores the
//    saved request first, never the reply that replaced it.
// 3. Mode 2 never sends; 254/255 switch to it, 251 keeps the mode.
#include "dataobjects/reqnet.h"

#include <algorithm>
#include <cstring>

#include "dataobjects/stocon.h"
#include "engine/btree.h"
#include "engine/treenode.h"
#include "foundation/byteorder.h"
#include "foundation/errreport.h"

namespace {

// Sends requests in network byte order through a connection object, from a block the caller owns.
// The data part is filled either with the cursor, whose puts append behind the 5-byte entry head
// and are closed by the two length setters, or directly by a wrapper. The wrapper then fills the
// header with Put and calls ReqNetExecute, which adds user, slot and option word, transmits, and
// loops while the server asks for patience. Afterwards value 1 is in host order, while value 2,
// the word and the length still need converting. A delivered entry is read with the gets after a
// cursor reset.
constexpr uint32_t kReportWarning = 1, kReportError = 4;
constexpr uint16_t kLockNone = 4;   // the record-lock mode "no lock"

// Serves both directions, as applying the conversion twice gives the value back.
uint32_t Be32(uint32_t v) { return SrvBe32(v); }
uint16_t Be16(uint16_t v) { return SrvBe16(v); }
// The request's header fields in big-endian; the rest of the header is
// cleared, so nothing of an earlier reply is sent along.
void Put(DbaReqBlock* b, uint16_t file, uint16_t key, int32_t value, int32_t value2, uint8_t a = 0,
         uint8_t bb = 0) {
  SrvReqHeader* h = ReqNetHdr(b);
  std::memset(h, 0, sizeof *h);
  h->file = Be16(file);
  h->key = Be16(key);
  h->value = Be32(uint32_t(value));
  h->value2 = Be32(uint32_t(value2));
  h->a = a;
  h->b = bb;
}

// ReqNetExecute converts value 1 alone, so value 2 still stands in the reply's byte order.
int32_t Value2(DbaReqBlock* b) { return int32_t(Be32(ReqNetHdr(b)->value2)); }

// Where a get may go: the entry's end, at most the data part.
uint32_t GetLimit(const DbaReqBlock* b) {
  const uint8_t* d = b->msg + kSrvHeaderSize;
  // The length comes from the entry itself: a body of 40 allows gets up to offset 45, while a
  // claimed 65535 is cut to the data part.
  return std::min<uint32_t>(TreeGet16(d + 1) + kReqNetEntryHead, kReqNetDataMax);
}

// Room for n more bytes below limit: else the sticky error.
bool Room(DbaReqBlock* b, uint32_t n, uint32_t limit) {
  if (b->error) return false;
  // Written as a subtraction because cursor + n could wrap for a large n; the first test keeps
  // limit - cursor from going below 0.
  if (b->cursor > limit || n > limit - b->cursor) {
    b->error = kReqNetErrCursor;
    return false;
  }
  return true;
}

int PutRaw(DbaReqBlock* b, const void* p, uint32_t n) {
  // A put that does not fit writes nothing and leaves the cursor alone. Later puts fail as well,
  // even small ones, so no value goes missing in the middle of an entry.
  if (!Room(b, n, kReqNetDataMax)) return b->error;
  if (n) std::memcpy(ReqNetData(b) + b->cursor, p, n);
  b->cursor += n;
  return 0;
}

int GetRaw(DbaReqBlock* b, void* p, uint32_t n) {
  if (!Room(b, n, GetLimit(b))) {
    // A failed get yields zeros, so a caller may do several gets and ask ReqNetError once without
    // having used uninitialized values.
    if (n) std::memset(p, 0, n);
    return b->error;
  }
  if (n) std::memcpy(p, ReqNetData(b) + b->cursor, n);
  b->cursor += n;
  return 0;
}

template <typename T>
T Reverse(T v) {
  T r = 0;
  // Takes the bytes from the lowest up and pushes each in at the bottom: 0x01020304 becomes
  // 0x04030201.
  for (size_t i = 0; i < sizeof v; ++i) r = T(r << 8 | ((v >> (8 * i)) & 0xFF));
  return r;
}

}  // namespace

// ---- the block ----

DbaReqBlock* ReqNetInit(DbaReqBlock* b, cDbaStoConBase* con) {
  std::memset(b->msg, 0, sizeof b->msg);
  b->con = con;
  b->userId = b->slot = 0;
  const char* text = nullptr;
  int32_t v1 = 0, v2 = 0;
  // Only user and slot are kept in the block; the text and the two values are dropped.
  con->GetIdentity(&b->userId, &b->slot, &text, &v1, &v2);
  // Also clears the error, which ReqNetExecute tests before anything else.
  ReqNetCursorReset(b);
  return b;
}

// Releases nothing: the block merely points to the connection given to ReqNetInit, which stays the
// caller's.
void ReqNetDestroy(DbaReqBlock*) {}

int ReqNetStatusResult(uint16_t status) { return TreeStatusClass(status); }
int ReqNetErrorCode(uint16_t status) { return ReqErrorCode(status); }

const uint8_t* ReqNetReplyText(DbaReqBlock*, const uint8_t* src, const uint8_t* end, char* field,
                               size_t size) {
  return ReqReplyText(src, end, field, size);
}

int ReqNetExecute(DbaReqBlock* b, uint8_t command, uint32_t lenMode, int mode, uint16_t options) {
  // An error left by the puts comes out here in place of a send. It is cleared on the way, so the
  // next call on this block does send; the cursor stays where it was.
  if (b->error) {
    const int e = b->error;
    b->error = 0;
    return e;
  }
  SrvReqHeader* h = ReqNetHdr(b);
  uint32_t len = 0;
  // The request as built, for a resend after 251 (the reply replaced it).
  uint8_t saved[kSrvMsgBufSize];
  // With kReqNetNext there is no request to complete, so the header is left alone, nothing is
  // saved and len stays 0.
  if (mode != kReqNetNext) {
    h->user = Be16(b->userId);
    h->slot = Be16(b->slot);
    h->word = Be16(options);
    len = ReqDataLength(ReqNetData(b), lenMode);
    // Taken after user, slot and options are set, so a restore brings them back too; command and
    // length are handed to Transmit each time.
    std::memcpy(saved, b->msg, kSrvHeaderSize + len);
  }
  for (;;) {
    const int rc = b->con->Transmit(b, command, len, mode);
    // A nonzero return means there is no reply to interpret, so it is passed on unchanged without
    // looking at the status.
    if (rc != 0) {
      SysErrReport(kReportError, rc, 0);
      return rc;
    }
    const uint16_t status = h->status;
    // Leaves before value 1 is converted and before any wait or error report.
    if (mode == kReqNetSendOnly) return ReqNetStatusResult(status);
    if (status == kReqStFileLocked) {
      // A nonzero Pause ends the wait, and the caller gets 10 although no reply said so.
      if (b->con->Pause(kReqFileLockWaitMs)) return kReqAborted;
      // Only a sending mode needs the request back; after a switch to kReqNetNext the loop just
      // takes the following reply.
      if (mode == kReqNetSend) std::memcpy(b->msg, saved, kSrvHeaderSize + len);
      continue;
    }
    // Done once for a final reply. A 251 has already left the loop body above, so a restored
    // request keeps its big-endian value.
    h->value = Be32(h->value);
    if (status == kReqNetStWaiting || status == kReqNetStWaitEnded) {
      // The request has been sent and its real answer is still to come; another send would issue
      // it a second time.
      mode = kReqNetNext;
      continue;
    }
    break;
  }
  const uint16_t status = h->status;
  // Must precede the low-byte test, which would take 253 for an error.
  if (status == kReqStProgress) return ReqNetStatusResult(status);
  if (uint8_t(status) != 0) {
    const int code = ReqNetErrorCode(status);
    if (h->error == kSrvReplyAborted) {
      SysErrReport(kReportError, code, int32_t(h->value));
      return code;
    }
    SysErrReport(kReportWarning, code, int32_t(h->value));
    // A refusal is never a success; an unwound request is 10.
    if (h->error == 0) return code;
  }
  if (h->error != 0) return kReqAborted;
  return ReqNetStatusResult(status);
}

// ---- the cursor ----

void ReqNetCursorReset(DbaReqBlock* b) {
  // Starts behind the entry head, as the lengths stored there are known only after the puts. For
  // gets the same position is the first byte of the key.
  b->cursor = kReqNetEntryHead;
  b->error = 0;
}

int ReqNetError(const DbaReqBlock* b) { return b->error; }

int ReqNetSetKeyLength(DbaReqBlock* b) {
  if (b->error) return b->error;
  // Belongs between the key's puts and those of the data: a cursor at 12 gives a key length of 7.
  // The length is a single byte, so a key may have at most 255 bytes.
  const uint8_t n = uint8_t(b->cursor - kReqNetEntryHead);
  ReqNetData(b)[0] = n;
  return n;
}

int ReqNetSetEntryLength(DbaReqBlock* b) {
  if (b->error) return b->error;
  // Comes after the last put, as it covers key and data: a key of 7 and 20 bytes of data leave the
  // cursor at 32 and give 27. The gets take their limit from this number.
  const uint32_t n = b->cursor - kReqNetEntryHead;
  TreePut16(ReqNetData(b) + 1, n);
  return int(n);
}

int ReqNetPutByte(DbaReqBlock* b, uint8_t v) { return PutRaw(b, &v, 1); }
int ReqNetGetByte(DbaReqBlock* b, uint8_t* v) { return GetRaw(b, v, 1); }
int ReqNetPutWord(DbaReqBlock* b, uint16_t v) { return PutRaw(b, &v, 2); }
int ReqNetGetWord(DbaReqBlock* b, uint16_t* v) { return GetRaw(b, v, 2); }
int ReqNetPutWordBE(DbaReqBlock* b, uint16_t v) { return ReqNetPutWord(b, Be16(v)); }
int ReqNetGetWordBE(DbaReqBlock* b, uint16_t* v) {
  // After a failed get the value is 0, which the swap leaves at 0.
  const int r = ReqNetGetWord(b, v);
  *v = Be16(*v);
  return r;
}
int ReqNetPutLong(DbaReqBlock* b, uint32_t v) { return PutRaw(b, &v, 4); }
int ReqNetGetLong(DbaReqBlock* b, uint32_t* v) { return GetRaw(b, v, 4); }
int ReqNetPutLongBE(DbaReqBlock* b, uint32_t v) { return ReqNetPutLong(b, Be32(v)); }
int ReqNetGetLongBE(DbaReqBlock* b, uint32_t* v) {
  const int r = ReqNetGetLong(b, v);
  *v = Be32(*v);
  return r;
}
int ReqNetPutQuad(DbaReqBlock* b, uint64_t v) { return PutRaw(b, &v, 8); }
int ReqNetGetQuad(DbaReqBlock* b, uint64_t* v) { return GetRaw(b, v, 8); }
int ReqNetPutQuadBE(DbaReqBlock* b, uint64_t v) { return ReqNetPutQuad(b, Reverse(v)); }
int ReqNetGetQuadBE(DbaReqBlock* b, uint64_t* v) {
  const int r = ReqNetGetQuad(b, v);
  *v = Reverse(*v);
  return r;
}

int ReqNetPutText(DbaReqBlock* b, const char* text, uint32_t limit) {
  const uint32_t whole = uint32_t(std::strlen(text)) + 1;
  // A limit of 0 means none. "ABC" takes 4 bytes with its terminator; a limit of 3 puts the
  // letters alone, and a later ReqNetGetText would read on to the next zero byte.
  const uint32_t n = limit > 0 && limit < whole ? limit : whole;
  return PutRaw(b, text, n);
}

int ReqNetGetText(DbaReqBlock* b, char* field, uint32_t size) {
  // Set first, so the field is a terminated string even when a pending error ends the call at
  // once.
  if (size > 0) field[0] = 0;
  if (b->error) return b->error;
  const uint32_t limit = GetLimit(b);
  const uint8_t* d = ReqNetData(b);
  // The cursor may lie behind the limit when the entry is shorter than what was already read; the
  // search range is then empty.
  const uint8_t* p = d + std::min(b->cursor, limit);
  const uint8_t* end = d + limit;
  const uint8_t* nul = std::find(p, end, uint8_t(0));
  const uint32_t len = uint32_t(nul - p);
  if (size > 0) {
    const uint32_t n = std::min(len, size - 1);
    std::memcpy(field, p, n);
    field[n] = 0;
  }
  // No terminator before the entry's end: the field keeps what was there, but the call fails and
  // the error sticks.
  if (nul == end) {
    b->cursor = limit;
    b->error = kReqNetErrCursor;
    return b->error;
  }
  // Moves past the terminator even when the field took only part of the text, so the next get
  // starts at the next value.
  b->cursor = uint32_t(nul + 1 - d);
  return 0;
}

int ReqNetPutBytes(DbaReqBlock* b, const void* p, uint32_t n) { return PutRaw(b, p, n); }
int ReqNetGetBytes(DbaReqBlock* b, void* p, uint32_t n) { return GetRaw(b, p, n); }

int ReqNetGetEntryData(DbaReqBlock* b, void* buf, uint32_t size) {
  if (b->error) return b->error;
  const uint8_t* d = ReqNetData(b);
  const uint32_t key = d[0];
  const uint32_t body = TreeGet16(d + 1);
  // The body includes the key, so a body shorter than its key is malformed. A buffer that is too
  // small gets nothing rather than a part.
  if (body < key || body + kReqNetEntryHead > kReqNetDataMax || body - key > size) {
    b->error = kReqNetErrCursor;
    return b->error;
  }
  // A key of 7 and a body of 27 give 20 bytes from offset 12. The cursor takes no part and does
  // not move.
  const uint32_t n = body - key;
  if (n) std::memcpy(buf, d + kReqNetEntryHead + key, n);
  return int(n);
}

int ReqNetAtEnd(const DbaReqBlock* b) {
  // A pending error counts as the end, so a loop that reads until the end stops.
  if (b->error) return 1;
  const uint32_t body = TreeGet16(b->msg + kSrvHeaderSize + 1);
  // The subtraction cannot wrap, as a reset puts the cursor at 5 and the puts and gets only move
  // it forward from there.
  return body <= b->cursor - kReqNetEntryHead ? 1 : 0;
}

// ---- administration ----

int ReqNetUserInfo(DbaReqBlock* b, uint32_t userId, uint8_t next, ReqUserRec* out) {
  Put(b, 0, 0, int32_t(userId), 0, next);
  const int r = ReqNetExecute(b, 0x6C, kReqLenNone, kReqNetSend, 0);
  if (r != 0) return r;
  if (ReqNetValue(b) != 0) return kReqNothing;
  // The lower bound matters as well: a length below the header size would make the subtraction
  // wrap and put the end far behind the block.
  const uint32_t len = std::clamp<uint32_t>(Be32(ReqNetHdr(b)->length), kSrvHeaderSize, kSrvMsgBufSize);
  const uint8_t* d = ReqNetData(b);
  ReqUserRecUnpack(d, d + (len - kSrvHeaderSize), out);
  return 0;
}

// ---- files and trees ----

int ReqNetFileCreate(DbaReqBlock* b, uint16_t file, uint8_t a) {
  Put(b, file, 0, 0, 0, a);
  const int r = ReqNetExecute(b, 0x78, kReqLenNone, kReqNetSend, 0);
  // Success is reported by value 2 of the reply, so the return is not a plain result code.
  return r != 0 ? r : Value2(b);
}

int ReqNetTreeCreate(DbaReqBlock* b, uint16_t tree, uint32_t* root) {
  Put(b, tree, 0, 0, 0);
  const int r = ReqNetExecute(b, 0x79, kReqLenNone, kReqNetSend, 0);
  *root = uint32_t(Value2(b));
  return r;
}

int ReqNetFileExists(DbaReqBlock* b, uint16_t file) {
  Put(b, file, 0, 0, 0);
  const int r = ReqNetExecute(b, 0x76, kReqLenNone, kReqNetSend, 0);
  // A failed request gives 0 just like a missing file; the two cannot be told apart here.
  return r == 0 && ReqNetValue(b) != 0 ? 1 : 0;
}

int ReqNetFileCounter(DbaReqBlock* b, uint16_t file, uint8_t op, int32_t* value) {
  Put(b, file, 0, *value, 0, op);
  const int r = ReqNetExecute(b, 0x7E, kReqLenNone, kReqNetSend, 0);
  *value = ReqNetValue(b);
  return r;
}

int ReqNetFileStatus(DbaReqBlock* b, uint16_t file, uint32_t root, uint16_t* tree,
                     int* positive) {
  Put(b, file, 0, 0, int32_t(root));
  // The word carried the options out and brings the tree number back, still big-endian.
  const int r = ReqNetExecute(b, 0x7F, kReqLenNone, kReqNetSend, 0);
  *tree = Be16(ReqNetHdr(b)->word);
  *positive = ReqNetValue(b) > 0;
  return r;
}

int ReqNetTreeDelete(DbaReqBlock* b, uint16_t tree, uint32_t root) {
  // Root 0 is answered with success and nothing is sent. ReqNetTreeClear has no such test and
  // sends it.
  if (root == 0) return 0;
  Put(b, tree, 0, 0, int32_t(root));
  return ReqNetExecute(b, 0x7B, kReqLenNone, kReqNetSend, 0);
}

int ReqNetTreeClear(DbaReqBlock* b, uint16_t tree, uint32_t root) {
  Put(b, tree, 0, 0, int32_t(root));
  return ReqNetExecute(b, 0x7D, kReqLenNone, kReqNetSend, 0);
}

// ---- keys ----

int ReqNetKeyRead(DbaReqBlock* b, uint16_t file, uint16_t lockMode) {
  Put(b, file, 0, 0, 0);
  return ReqNetExecute(b, 0x82, kReqLenKey, kReqNetSend, lockMode);
}

int ReqNetTreeKeyRead(DbaReqBlock* b, uint16_t tree, uint32_t root) {
  // The tree is addressed by its root in value 2, which ReqNetKeyRead leaves at 0.
  Put(b, tree, 0, 0, int32_t(root));
  return ReqNetExecute(b, 0x8C, kReqLenKey, kReqNetSend, kLockNone);
}

int ReqNetKeyReadNext(DbaReqBlock* b, uint16_t file, int32_t step, uint16_t lockMode) {
  Put(b, file, 0, step, 0);
  return ReqNetExecute(b, 0x83, kReqLenKey, kReqNetSend, lockMode);
}

namespace {
int Store(DbaReqBlock* b, uint16_t file, uint8_t mode, uint16_t lockMode) {
  // The mode in a is what separates the three callers: 0 insert, 1 replace, 2 store. The whole
  // entry is sent, so key length and entry length must both be set beforehand.
  Put(b, file, 0, 0, 0, mode);
  return ReqNetExecute(b, 0x84, kReqLenEntry, kReqNetSend, lockMode);
}
}  // namespace

int ReqNetKeyInsert(DbaReqBlock* b, uint16_t file, uint16_t lockMode) {
  return Store(b, file, 0, lockMode);
}
int ReqNetKeyStore(DbaReqBlock* b, uint16_t file, uint16_t lockMode) {
  return Store(b, file, 2, lockMode);
}
int ReqNetKeyReplace(DbaReqBlock* b, uint16_t file, uint16_t lockMode) {
  return Store(b, file, 1, lockMode);
}

int ReqNetTreeKeyStore(DbaReqBlock* b, uint16_t tree, uint32_t root, uint8_t mode) {
  Put(b, tree, 0, 0, int32_t(root), mode);
  return ReqNetExecute(b, 0x8E, kReqLenEntry, kReqNetSend, kLockNone);
}

int ReqNetKeyInsertBatch(DbaReqBlock* b, uint16_t file, uint32_t root, uint16_t bytes) {
  // The byte count travels twice: in the key field, and as the literal data length of the send.
  Put(b, file, bytes, 0, int32_t(root));
  const int r = ReqNetExecute(b, 0x86, bytes, kReqNetSend, kLockNone);
  return r == 0 ? ReqNetValue(b) : r;
}

int ReqNetKeyDelete(DbaReqBlock* b, uint16_t file) {
  Put(b, file, 0, 0, 0);
  return ReqNetExecute(b, 0x85, kReqLenKey, kReqNetSend, kLockNone);
}

int ReqNetTreeKeyDelete(DbaReqBlock* b, uint16_t tree, uint32_t root) {
  Put(b, tree, 0, 0, int32_t(root));
  return ReqNetExecute(b, 0x8F, kReqLenKey, kReqNetSend, kLockNone);
}

// ---- transactions ----

int ReqNetTransBegin(DbaReqBlock* b) {
  Put(b, 0, 0, 0, 0);
  return ReqNetExecute(b, 0x96, kReqLenNone, kReqNetSend, 0);
}
int ReqNetTransCommit(DbaReqBlock* b) {
  Put(b, 0, 0, 0, 0);
  return ReqNetExecute(b, 0x97, kReqLenNone, kReqNetSend, 0);
}
int ReqNetTransRollback(DbaReqBlock* b, int all) {
  Put(b, 0, 0, 0, 0, all ? 1 : 0);
  return ReqNetExecute(b, 0x98, kReqLenNone, kReqNetSend, 0);
}
int ReqNetTransEnd(DbaReqBlock* b, int failed) {
  // A failure gives up one level only, as all is 0; outer levels are left to their own callers.
  return failed ? ReqNetTransRollback(b, 0) : ReqNetTransCommit(b);
}

// ---- selections ----

int ReqNetSelListCreate(DbaReqBlock* b, uint16_t file, int32_t value2, uint16_t count,
                        const uint8_t widths[32]) {
  Put(b, file, 0, 0, value2);
  uint8_t* d = ReqNetData(b);
  d[0] = uint8_t(count >> 8);
  d[1] = uint8_t(count);
  std::memcpy(d + 2, widths, 32);
  return ReqNetExecute(b, 0xAA, 34, kReqNetSend, 0);
}

int ReqNetSelListAdd(DbaReqBlock* b, uint16_t field, uint8_t op, uint8_t flag,
                     const uint8_t* value, uint8_t len) {
  Put(b, field, 0, 0, 0, op, flag);
  uint8_t* d = ReqNetData(b);
  d[0] = len;
  TreePut16(d + 1, len);
  d[3] = d[4] = 0;
  if (len) std::memcpy(d + kReqNetEntryHead, value, len);
  // With no data behind the value the body length equals the key length, so this sends the same
  // len + 5 bytes as kReqLenKey would.
  return ReqNetExecute(b, 0xAB, kReqLenEntry, kReqNetSend, 0);
}

int ReqNetSelScan(DbaReqBlock* b, int32_t value2, int32_t value1, uint16_t second, uint8_t range,
                  uint8_t bByte, uint16_t options, int32_t* count, const uint8_t* from,
                  uint8_t fromLen, const uint8_t* to, uint8_t toLen) {
  Put(b, 0, second, value1, value2, range, bByte);
  uint8_t* d = ReqNetData(b);
  // Without a range exactly these 8 bytes are sent: the count and four zeros.
  std::memset(d, 0, 8);
  SysPutBE32(d, uint32_t(*count));
  uint32_t len = 8;
  if (range) {
    // The bounds start at offset 4, over the zeros, each behind its own length byte. Bounds of 3
    // and 5 bytes give 4 + 1 + 3 + 1 + 5 = 14; two of 255 give 516, which still fits the data
    // part.
    len = 4;
    d[len++] = fromLen;
    if (fromLen) std::memcpy(d + len, from, fromLen);
    len += fromLen;
    d[len++] = toLen;
    if (toLen) std::memcpy(d + len, to, toLen);
    len += toLen;
  }
  const int r = ReqNetExecute(b, 0xAC, len, kReqNetSend, options);
  *count = ReqNetValue(b);
  return r;
}

int ReqNetSelListFree(DbaReqBlock* b) {
  Put(b, 0, 0, 0, 0);
  return ReqNetExecute(b, 0xAD, kReqLenNone, kReqNetSend, 0);
}

int ReqNetSelCombine(DbaReqBlock* b, int32_t value2, int32_t value1, uint8_t a, uint8_t bByte,
                     int32_t* count1, int32_t* count2) {
  Put(b, 0, 0, value1, value2, a, bByte);
  uint8_t* d = ReqNetData(b);
  SysPutBE32(d, uint32_t(*count1));
  SysPutBE32(d + 4, uint32_t(*count2));
  // The counts do not come back where they were sent: the first returns in value 1, the second at
  // data offset 0 although it went out at offset 4.
  const int r = ReqNetExecute(b, 0xAF, 8, kReqNetSend, 0);
  *count1 = ReqNetValue(b);
  *count2 = int32_t(SysGetBE32(d));
  return r;
}

// ---- the block command ----

namespace {
int Block(DbaReqBlock* b, uint8_t sub, uint32_t id, uint32_t value, uint32_t len = 0) {
  // The id goes in value 2 and the subcommand's number in value 1. The reply may put something
  // else in value 2, which callers read afterwards with Value2.
  Put(b, 0, 0, int32_t(value), int32_t(id), sub);
  const int r = ReqNetExecute(b, 0xC8, len, kReqNetSend, kLockNone);
  return r == 0 ? ReqNetValue(b) : r;
}
}  // namespace

int ReqNetBlockOpen(DbaReqBlock* b, uint32_t id, uint32_t* count) {
  // Value 2 carries the id out and the count back.
  const int r = Block(b, 0, id, 0);
  *count = uint32_t(Value2(b));
  return r;
}
int ReqNetBlockCreate(DbaReqBlock* b, uint32_t count, uint32_t* id) {
  // The other way round from opening: the count goes out in value 1 and the new id returns in
  // value 2.
  const int r = Block(b, 1, 0, count);
  *id = uint32_t(Value2(b));
  return r;
}
int ReqNetBlockResize(DbaReqBlock* b, uint32_t id, uint32_t count) { return Block(b, 2, id, count); }
int ReqNetBlockDelete(DbaReqBlock* b, uint32_t id) { return Block(b, 3, id, 0); }
int ReqNetBlockCopy(DbaReqBlock* b, uint32_t source, uint32_t dest, uint32_t* destOut) {
  // The source takes the id's place in value 2 and the destination goes in value 1; the reply's
  // value 2 is then the destination.
  const int r = Block(b, 4, source, dest);
  *destOut = uint32_t(Value2(b));
  return r;
}
int ReqNetBlockRead(DbaReqBlock* b, uint32_t id, uint32_t block) { return Block(b, 5, id, block); }
int ReqNetBlockWrite(DbaReqBlock* b, uint32_t id, uint32_t block) {
  // The one subcommand here that sends data: the caller must have placed the record at the start
  // of the data part.
  return Block(b, 6, id, block, kReqNetBlockRecord);
}
int ReqNetBlockAbort(DbaReqBlock* b, uint32_t id) { return Block(b, 7, id, 0); }
int ReqNetBlockCommit(DbaReqBlock* b, uint32_t id) { return Block(b, 8, id, 0); }
