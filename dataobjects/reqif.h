// reqif.h - the in-process request interface: server-side code sends a
// client's request, in host order, through the dispatcher on its own
// session (SrvReqCall) and gets a small result code back.
// Owns: ReqExecute (completes the header, sends, waits out a locked file,
// maps the status), the status mapping, the error report of a refused
// request, and one wrapper per command.
// Not here: what the commands do (their handlers in engine/ and server/),
// the network-order twin (its own block and connection).
//
// The request block is the session's own message buffer s->con.buf: the
// 32-byte header (SrvReqHeader, every field in host order) and up to 2048
// bytes of data from offset 32 (ReqData). A wrapper's caller places what
// the table below calls "already in the buffer" there first, and must not
// keep pointers into a reply across the next request.
//
// Every call runs on the thread that owns s (its connection, job or
// internal session thread), never inside a handler that still needs the
// buffer. An aborting error inside a request does not come back: it
// unwinds on to the caller's request frame (which ends the outer request
// or the job); on the way it clears s->transDepth, as the session's levels
// are then rolled back by that frame's end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/systime.h"

struct SrvSession;

// ---- results ----
inline constexpr int kReqDone = 0;
inline constexpr int kReqLocked = 1;       // record locked by another user: lockHolderId
inline constexpr int kReqNotFound = 2;     // 0x100: not the exact key
inline constexpr int kReqGroup200 = 3;     // 0x100 with 0x200
inline constexpr int kReqGroup4000 = 4;    // 0x100 with 0x4000
inline constexpr int kReqNothing = 5;      // 0x100 with 0x800 or 0x8000; no such user or file
inline constexpr int kReqExists = 6;       // 0x400
inline constexpr int kReqNotOwn = 7;       // 0x2000
inline constexpr int kReqAborted = 10;     // the server rolled every level back
// Error classes 10-15 of a status's low byte give -820..-825; any other
// nonzero low byte -826.
inline constexpr int kReqErrClassFirst = -820;
inline constexpr int kReqErrOther = -826;
// ReqServerTime with the set-clock flag: refused, as a clock set without
// the privilege is (minus the Windows error "access denied").
inline constexpr int kReqErrClockRefused = -5;

// ---- length modes of ReqExecute (any other value is the data length) ----
inline constexpr uint32_t kReqLenNone = 0;    // no data
inline constexpr uint32_t kReqLenKey = 1;     // a key entry: key length byte + 5
inline constexpr uint32_t kReqLenEntry = 2;   // a whole entry: the u16 at data offset 1 + 5

// Statuses ReqExecute handles itself.
inline constexpr uint16_t kReqStFileLocked = 251;   // waited out, then sent again
inline constexpr uint16_t kReqStProgress = 253;
inline constexpr uint32_t kReqFileLockWaitMs = 3000;

// The most a key entry copied by the follow-up of ReqRecRead takes.
inline constexpr size_t kReqKeyEntryMax = 255 + 5;

// The data part of s's message buffer.
uint8_t* ReqData(SrvSession* s);
// The data length of the data part d by lenMode (kReqLen*, else the
// length itself), cut to the 2048 data bytes.
uint32_t ReqDataLength(const uint8_t* d, uint32_t lenMode);

// Sends the request that stands in s's buffer as command (its data length
// from lenMode) with the option word options, and returns a result code.
// mode 0 maps the first reply's status at once (no wait, no error report);
// any other mode waits out status 251 in steps of kReqFileLockWaitMs,
// sending the request again each time as it was first built, until the
// server answers otherwise. A session marked closing meanwhile (area
// close, server stop, 0x6D) ends there (SrvSesAbort). Then: 253 gives 0; a
// nonzero low byte is reported once (SysErrReport: kind 4 for error byte
// 0xFF, else kind 1, with value 1 of the reply) and gives its code, or 10
// when the error byte is set; an error byte alone gives 10; otherwise
// ReqStatusResult. The header of the reply stays in the buffer.
// Data longer than the buffer's 2048 bytes is cut to them.
int ReqExecute(SrvSession* s, uint8_t command, uint32_t lenMode, int mode, uint16_t options);

// The result of a status whose low byte is 0 (the table in the results
// above); for 1 the reply word (offset 24) becomes s->lockHolderId.
int ReqStatusResult(SrvSession* s, uint16_t status);
// Low byte 10..15 to -820..-825, anything else to -826.
int ReqErrorCode(uint16_t status);
// Copies the NUL-terminated text at src (ending at end at the latest) into
// field of size bytes (at most size - 1 characters, always terminated);
// the position after its terminator (end when it has none).
const uint8_t* ReqReplyText(const uint8_t* src, const uint8_t* end, char* field, size_t size);

// ---- the wrappers ----
// Numbers in and out are host order; each returns the result code unless
// said otherwise.

// 130: read by key; the key entry at ReqData, the entry found there after.
int ReqKeyRead(SrvSession* s, uint16_t file, uint16_t lockMode);
// 131: the entry step entries after (> 0) or before (< 0) the key entry at
// ReqData, delivered there.
int ReqKeyReadNext(SrvSession* s, uint16_t file, int32_t step, uint16_t lockMode);

// 169: read through key keyNo of file (flags: the low two bytes go as A
// and B) with the key entry at ReqData and the prefix (prefixLen bytes)
// after it. With bit 0 and bit 16 of flags, keyNo above 0 and keyOut, a
// result 0-5 is followed by 164, whose key entry goes to keyOut (room for
// kReqKeyEntryMax bytes); the buffer then holds the reply of 169 again,
// also when 164 unwinds. *matched (may be null): value 1 of the reply > 0.
int ReqRecRead(SrvSession* s, uint16_t file, uint16_t keyNo, int32_t value2, int16_t count,
               uint32_t flags, uint16_t lockMode, const uint8_t* prefix, uint8_t prefixLen,
               uint8_t* keyOut, int* matched);
// 153/156 (bit 0 of flags): inserts the record part at ReqData (a whole
// entry); *recordId in (0 for the first part of a new record) and out.
// Lock mode 0 sends 4.
int ReqRecInsert(SrvSession* s, uint16_t file, uint32_t* recordId, uint32_t flags,
                 uint16_t lockMode);
// 154/157: updates the record part at ReqData.
int ReqRecUpdate(SrvSession* s, uint16_t file, uint32_t recordId, uint32_t flags,
                 uint16_t lockMode);
// 155/158: deletes the record part at ReqData.
int ReqRecDelete(SrvSession* s, uint16_t file, uint32_t recordId, uint32_t flags);
// 168: counts (or steps) from the key entry at ReqData to the target key
// (targetLen bytes); tail follows as a host-order u32. *count: value 1 in,
// value 1 of the reply out.
int ReqRecCount(SrvSession* s, uint16_t file, int32_t value2, int32_t* count, uint8_t mode,
                const uint8_t* target, uint8_t targetLen, uint32_t tail);
// 135: the position of the key entry at ReqData scaled to total: the
// position when the result is 0, else the result.
int ReqKeyPosition(SrvSession* s, uint16_t file, int32_t value2, uint32_t total);

// 150, 151, 152: transaction levels, counted in s->transDepth before the
// request is sent (begin +1; commit -1 above 0; rollback -1, or to 0 with
// all, above 0).
int ReqTransBegin(SrvSession* s);
int ReqTransCommit(SrvSession* s);
int ReqTransRollback(SrvSession* s, int all);

// 193: the server's clock as packed date and time (seconds only with
// withSec). setClock: refused with kReqErrClockRefused before anything is
// sent (a server does not move the machine's clock for a procedure).
int ReqServerTime(SrvSession* s, SysDate* date, SysClock* clock, int withSec, int setClock,
                  int waitNextSecond);
// 190: a backup window of minutes (above 720, or one pending: 2).
int ReqBackupStart(SrvSession* s, uint32_t minutes);
// 111: area file number (1-8) with A: a nonzero result as it is; a status
// that maps to 0 gives 5; else *value = value 1 of the reply and the name
// into name (nameSize bytes, terminated).
int ReqAreaFileInfo(SrvSession* s, uint32_t number, uint8_t a, uint32_t* value, char* name,
                    size_t nameSize);

// 110: the server information record: 33 cells of 4 bytes in host order,
// reordered from the reply (cell 24 keeps the 4 single bytes of reply
// cell 25).
inline constexpr int kReqServerInfoCells = 33;
struct ReqServerInfoRec {
  uint32_t cell[kReqServerInfoCells];
};
int ReqServerInfo(SrvSession* s, ReqServerInfoRec* out);

// 108: the user userId (next 0) or the one with the next higher number.
struct ReqUserRec {
  uint32_t userId;
  uint16_t slotPlusOne;
  uint8_t kind;               // session kind (connection kind)
  uint32_t loginTime;         // seconds since 1970
  uint32_t sinceLogin;        // seconds
  uint32_t lastRequest;       // seconds since 1970
  uint32_t sinceRequest;      // seconds
  char text1[24], text2[64], text3[64], text4[24], text5[24], text6[64], text7[64];
};
// The user record of a 108 reply's data (big-endian numbers, the texts
// from offset 23), read no further than end.
void ReqUserRecUnpack(const uint8_t* data, const uint8_t* end, ReqUserRec* out);
// 5 when the server knows no such user.
int ReqUserInfo(SrvSession* s, uint32_t userId, uint8_t next, ReqUserRec* out);
// 109: ends the session of userId at slot (counted from 0) with the
// administrator's password text (null or empty: none): the server's answer
// code when the result is 0 (0 ended, 310 wrong password, 311 itself, 313
// other slot, 314 no such user, 315 shared memory), else the result.
int ReqUserKill(SrvSession* s, uint32_t userId, uint16_t slot, const char* password);

// 124: clears file.
int ReqFileClear(SrvSession* s, uint16_t file);
// 126: counter operation op (0..9) on file's counter; *value in and out.
int ReqFileCounter(SrvSession* s, uint16_t file, uint8_t op, int32_t* value);

// 165, 166, 167: the condition list listId of the key tree file: created
// with count key fields of the given widths (32 bytes), a condition on
// field (from 1) with operator and flag and the value (len bytes), freed.
int ReqFilterCreate(SrvSession* s, uint16_t file, uint32_t listId, uint16_t count,
                    const uint8_t widths[32]);
int ReqFilterAdd(SrvSession* s, uint8_t field, uint8_t op, uint8_t flag, uint32_t listId,
                 const uint8_t* value, uint8_t len);
int ReqFilterFree(SrvSession* s, uint32_t listId);

// 179: starts the server job whose block (length field, call text,
// arguments) the caller placed at ReqData, len bytes (at least 4 are
// sent). *jobUser: the job session's user number, 0 when it did not start.
int ReqServerJob(SrvSession* s, uint32_t len, uint32_t* jobUser);
// 188: *value in and out (the server answers -1).
int ReqCmd188(SrvSession* s, uint16_t file, int32_t* value);
