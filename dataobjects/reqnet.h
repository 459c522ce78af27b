// reqnet.h - the network-order request builder: a request block of its
// own (DbaReqBlock) whose header is big-endian, as a client sends it, a
// cursor that composes and takes apart its data part, ReqNetExecute that
// sends it through a storage connection (stocon.h) and maps the reply, and
// one wrapper per command.
// Owns: the block's layout, the cursor and its sticky error, the interim
// and retry handling of the protocol.
// Not here: carrying the block (the connections), what the commands do
// (their handlers), the status mapping itself (reqif.h, shared).
//
// A block belongs to one user and one thread at a time; it holds no
// resources. Every call runs on the thread that owns the connection's
// session (for an in-process connection) or on any thread (the local
// store serialises itself).
#pragma once

#include <cstddef>
#include <cstdint>

#include "dataobjects/reqif.h"
#include "srvcore/reqheader.h"

class cDbaStoConBase;

inline constexpr uint32_t kReqNetDataMax = kSrvMsgBufSize - kSrvHeaderSize;   // 2048
inline constexpr uint32_t kReqNetEntryHead = 5;   // key length, u16 body, 2 reserved
// The size of a block record of the block command (200).
inline constexpr uint32_t kReqNetBlockRecord = 2020;

// Transmit modes.
inline constexpr int kReqNetSendOnly = 0;   // send, keep no reply
inline constexpr int kReqNetSend = 1;       // send, take the reply
inline constexpr int kReqNetNext = 2;       // take the next reply without sending

// Interim statuses: the server works or waits (254, 255), a progress reply
// (253, kReqStProgress), a locked file (251, kReqStFileLocked).
inline constexpr uint16_t kReqNetStWaiting = 254;
inline constexpr uint16_t kReqNetStWaitEnded = 255;

// A cursor operation left the data part (or, for a get, the entry the
// data part holds), or a text had no terminator there: nothing is moved,
// and every later cursor call and ReqNetExecute returns this until the
// next ReqNetCursorReset.
inline constexpr int kReqNetErrCursor = -1;

struct DbaReqBlock {
  // Header (SrvReqHeader) big-endian; the connection returns the status
  // in host order. Data part from offset 32.
  alignas(16) uint8_t msg[kSrvMsgBufSize];
  uint32_t cursor;          // offset in the data part of the next put or get
  int error;                // first cursor error since the reset, or 0
  cDbaStoConBase* con;      // not owned
  uint16_t userId;          // from the connection's identity
  uint16_t slot;
};

// ---- the block ----

// Binds b to con and takes its identity; the cursor at data offset 5.
DbaReqBlock* ReqNetInit(DbaReqBlock* b, cDbaStoConBase* con);
// Nothing to release.
void ReqNetDestroy(DbaReqBlock* b);

inline SrvReqHeader* ReqNetHdr(DbaReqBlock* b) { return SrvHdr(b->msg); }
inline uint8_t* ReqNetData(DbaReqBlock* b) { return b->msg + kSrvHeaderSize; }
// The reply's status (host order) and value 1 (host order after
// ReqNetExecute in mode 1 or 2).
inline uint16_t ReqNetStatus(DbaReqBlock* b) { return ReqNetHdr(b)->status; }
inline int32_t ReqNetValue(DbaReqBlock* b) { return int32_t(ReqNetHdr(b)->value); }

// Sends the request in b as command through b's connection and returns a
// result code (reqif.h's results, -820..-826, 10, or the connection's
// negative code). lenMode as ReqExecute's (kReqLen*, else the data length,
// cut to 2048). mode: kReqNetSend (every wrapper), kReqNetNext (take the
// next reply: an interim or progress loop), kReqNetSendOnly. A pending
// cursor error is returned (and cleared) without sending. 251 waits 3000 ms
// (the connection's Pause) and repeats in the same mode, a resend sending
// the request as it was built; 254 and 255 take the next reply; 253 gives 0
// and leaves the progress reply in b. A failed exchange and a refused
// request are reported once (SysErrReport).
int ReqNetExecute(DbaReqBlock* b, uint8_t command, uint32_t lenMode, int mode, uint16_t options);

// reqif's mapping, without a lock holder: 0; 2-5 for the 0x100 group; 1
// for 0x1000; 6 for 0x400; 7 for 0x2000.
int ReqNetStatusResult(uint16_t status);
// Low byte 10..15 to -820..-825, else -826.
int ReqNetErrorCode(uint16_t status);
// The next NUL-terminated text of a reply (src, ending at end) into field.
const uint8_t* ReqNetReplyText(DbaReqBlock* b, const uint8_t* src, const uint8_t* end,
                               char* field, size_t size);

// ---- the cursor ----
// Puts stay inside the 2048-byte data part, gets inside the entry (its
// u16 at offset 1 + 5, at most the data part). Each returns 0 or the
// sticky error (a get then gives 0 / an empty field).

void ReqNetCursorReset(DbaReqBlock* b);   // cursor to offset 5; clears the error
int ReqNetError(const DbaReqBlock* b);
// Data offset 0 = bytes put since the reset (mod 256), returned.
int ReqNetSetKeyLength(DbaReqBlock* b);
// u16 at data offset 1 (host order) = bytes put since the reset, returned.
int ReqNetSetEntryLength(DbaReqBlock* b);

int ReqNetPutByte(DbaReqBlock* b, uint8_t v);
int ReqNetGetByte(DbaReqBlock* b, uint8_t* v);
int ReqNetPutWord(DbaReqBlock* b, uint16_t v);     // host order
int ReqNetGetWord(DbaReqBlock* b, uint16_t* v);
int ReqNetPutWordBE(DbaReqBlock* b, uint16_t v);
int ReqNetGetWordBE(DbaReqBlock* b, uint16_t* v);
int ReqNetPutLong(DbaReqBlock* b, uint32_t v);     // host order
int ReqNetGetLong(DbaReqBlock* b, uint32_t* v);
int ReqNetPutLongBE(DbaReqBlock* b, uint32_t v);
int ReqNetGetLongBE(DbaReqBlock* b, uint32_t* v);
int ReqNetPutQuad(DbaReqBlock* b, uint64_t v);     // 8 bytes as in memory
int ReqNetGetQuad(DbaReqBlock* b, uint64_t* v);
int ReqNetPutQuadBE(DbaReqBlock* b, uint64_t v);
int ReqNetGetQuadBE(DbaReqBlock* b, uint64_t* v);
// The text and its NUL; with 0 < limit < length + 1 only limit bytes
// (then without terminator).
int ReqNetPutText(DbaReqBlock* b, const char* text, uint32_t limit);
// The text at the cursor into field: with 0 < size < length + 1 its first
// size - 1 bytes and a NUL. The cursor skips the whole text. A text
// without its NUL inside the entry: the field gets what is there,
// terminated, the cursor stops at the entry's end and the error is set.
int ReqNetGetText(DbaReqBlock* b, char* field, uint32_t size);
int ReqNetPutBytes(DbaReqBlock* b, const void* p, uint32_t n);
int ReqNetGetBytes(DbaReqBlock* b, void* p, uint32_t n);
// The entry's data (body minus key, from offset 5 + key length) into buf
// (size bytes): the count, or the error when it is damaged or does not
// fit. The cursor does not move.
int ReqNetGetEntryData(DbaReqBlock* b, void* buf, uint32_t size);
// 1 when the cursor has passed the entry's key and data (or an error is
// pending), else 0.
int ReqNetAtEnd(const DbaReqBlock* b);

// ---- the wrappers ----
// Numbers in and out host order; each returns the result code unless said.

// 108: the user record (reqif.h's); 5 when the server knows no such user.
int ReqNetUserInfo(DbaReqBlock* b, uint32_t userId, uint8_t next, ReqUserRec* out);
// 120: creates file (a = 0: exactly this number): value 2 of the reply
// when the request succeeded, else the result.
int ReqNetFileCreate(DbaReqBlock* b, uint16_t file, uint8_t a);
// 121: a new tree root for tree; *root = value 2 of the reply.
int ReqNetTreeCreate(DbaReqBlock* b, uint16_t tree, uint32_t* root);
// 118: 1 when file has a tree, else 0 (also when the request failed).
int ReqNetFileExists(DbaReqBlock* b, uint16_t file);
// 126: counter operation op (0..9); *value in, value 1 of the reply out.
// The result: a refusal of the server is returned, never 0 for it.
int ReqNetFileCounter(DbaReqBlock* b, uint16_t file, uint8_t op, int32_t* value);
// 127: *tree = the reply word, *positive = value 1 of the reply > 0.
int ReqNetFileStatus(DbaReqBlock* b, uint16_t file, uint32_t root, uint16_t* tree,
                     int* positive);
// 123: deletes the tree at root (root 0: nothing sent, 0).
int ReqNetTreeDelete(DbaReqBlock* b, uint16_t tree, uint32_t root);
// 125: clears the tree at root.
int ReqNetTreeClear(DbaReqBlock* b, uint16_t tree, uint32_t root);

// 130: read by key; the key entry at the data part, the entry found there
// after.
int ReqNetKeyRead(DbaReqBlock* b, uint16_t file, uint16_t lockMode);
// 140: read by key in the tree at root (options 4).
int ReqNetTreeKeyRead(DbaReqBlock* b, uint16_t tree, uint32_t root);
// 131: one step forward (step > 0) or back from the key entry.
int ReqNetKeyReadNext(DbaReqBlock* b, uint16_t file, int32_t step, uint16_t lockMode);
// 132 with A = 0 (insert), 2 (store: insert or replace), 1 (replace); the
// whole entry at the data part.
int ReqNetKeyInsert(DbaReqBlock* b, uint16_t file, uint16_t lockMode);
int ReqNetKeyStore(DbaReqBlock* b, uint16_t file, uint16_t lockMode);
int ReqNetKeyReplace(DbaReqBlock* b, uint16_t file, uint16_t lockMode);
// 142: the whole entry into the tree at root, mode as 132's A.
int ReqNetTreeKeyStore(DbaReqBlock* b, uint16_t tree, uint32_t root, uint8_t mode);
// 134: bytes of packed entries at the data part into file (root or 0):
// the count inserted when the result is 0, else the result.
int ReqNetKeyInsertBatch(DbaReqBlock* b, uint16_t file, uint32_t root, uint16_t bytes);
// 133: deletes the key entry's key (options 4).
int ReqNetKeyDelete(DbaReqBlock* b, uint16_t file);
// 143: deletes it from the tree at root.
int ReqNetTreeKeyDelete(DbaReqBlock* b, uint16_t tree, uint32_t root);

// 150, 151, 152; TransEnd commits (failed 0) or rolls back one level.
int ReqNetTransBegin(DbaReqBlock* b);
int ReqNetTransCommit(DbaReqBlock* b);
int ReqNetTransRollback(DbaReqBlock* b, int all);
int ReqNetTransEnd(DbaReqBlock* b, int failed);

// 170: selection list A of file with count key fields of the given widths.
int ReqNetSelListCreate(DbaReqBlock* b, uint16_t file, int32_t value2, uint16_t count,
                        const uint8_t widths[32]);
// 171: a condition (op, flag) on field with the encoded value (len bytes).
int ReqNetSelListAdd(DbaReqBlock* b, uint16_t field, uint8_t op, uint8_t flag,
                     const uint8_t* value, uint8_t len);
// 172: builds a result set: value 2, value 1 and the second number as
// given; with range (A) the from- and to-key follow the count. *count in
// (the data's u32) and out (value 1 of the reply).
int ReqNetSelScan(DbaReqBlock* b, int32_t value2, int32_t value1, uint16_t second, uint8_t range,
                  uint8_t bByte, uint16_t options, int32_t* count, const uint8_t* from,
                  uint8_t fromLen, const uint8_t* to, uint8_t toLen);
// 173: frees list A.
int ReqNetSelListFree(DbaReqBlock* b);
// 175: combines the result sets value2 and value1 with modes a and bByte;
// *count1 / *count2 in (the data's two u32) and out (value 1 of the reply
// and the reply's first data u32).
int ReqNetSelCombine(DbaReqBlock* b, int32_t value2, int32_t value1, uint8_t a, uint8_t bByte,
                     int32_t* count1, int32_t* count2);

// 200, the block command (options 4): the handler's answer (0 or
// 5501-5507) when the result is 0, else the result.
int ReqNetBlockOpen(DbaReqBlock* b, uint32_t id, uint32_t* count);
int ReqNetBlockCreate(DbaReqBlock* b, uint32_t count, uint32_t* id);
int ReqNetBlockResize(DbaReqBlock* b, uint32_t id, uint32_t count);
int ReqNetBlockDelete(DbaReqBlock* b, uint32_t id);
int ReqNetBlockCopy(DbaReqBlock* b, uint32_t source, uint32_t dest, uint32_t* destOut);
// The 2020-byte block record lands at the data part.
int ReqNetBlockRead(DbaReqBlock* b, uint32_t id, uint32_t block);
// The 2020-byte record at the data part is written.
int ReqNetBlockWrite(DbaReqBlock* b, uint32_t id, uint32_t block);
int ReqNetBlockAbort(DbaReqBlock* b, uint32_t id);
int ReqNetBlockCommit(DbaReqBlock* b, uint32_t id);
