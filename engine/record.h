// record.h - records of user files: the parts a record is stored in (the
// leaf entries of the file's data tree), their assembly from request parts,
// the unpacking into the session's record buffer by the data structure,
// the key entries kept in the file's key trees, and the record commands
// insert, update and delete (0x99-0x9E).
// Owns: the session's record state (SrvSession::rec*) and its assembly in
// SrvSession::asmBuf.
// Not here: the key encoding (reckey.h), the record locks (reclock.h), the
// structure (structdict.h).
//
// A record part: u8 key length 5, u16 LE body length (5 + 1 + data), two
// reserved bytes, the 4-byte record id, the part number, 1 when another
// part follows, then the data: at most 2014 bytes, so that the body never
// passes the 2020 a tree holds (a longer part is refused with kRecErrTooLong). The record's data (its parts'
// data in order, unscrambled for a file with option 0x01) is a sequence of
// subrecord blocks: u16 LE subrecord number, u16 LE field count, the
// fields (text: u8 length and bytes; decimal: the record form; long text:
// u16 LE length and bytes; any other type: its size).
//
// Invariants
// 1. Every length of a part or a block is checked against the bytes that
//    are there and against the structure before it is used; a part that
//    fails is refused whole, before anything of it is written.
// 2. A record and its key entries change in one transaction level: an
//    insert or update that meets a duplicate of a unique key rolls the
//    level back, so no part or key of it stays.
// 3. An update replaces only the key entries whose encoded form changed
//    and deletes the stored parts beyond its new last part, so the key
//    trees hold exactly one entry per key and record.
#pragma once

#include <cstdint>

#include "engine/structdict.h"
#include "srvcore/errcode.h"

struct SrvSession;

// ---- the stored form ----

inline constexpr uint32_t kRecPartKeyLen = 5;     // id + part number
inline constexpr uint32_t kRecPartHead = 11;      // entry head, key, more flag
inline constexpr uint32_t kRecPartDataMax = 2014;
inline constexpr uint32_t kRecLongTextMax = 4096;
inline constexpr uint8_t kRecStateIdle = 0, kRecStateInserting = 1, kRecStateUpdating = 2;

// Results of RecPartAppend, RecUnpack and RecReadParts (0: whole).
inline constexpr int kRecBadId = 1;         // a part of another record
inline constexpr int kRecBadKeyLen = 2;     // key length not 5
inline constexpr int kRecBadLength = 3;     // body too short or too long, or data ending in a block
inline constexpr int kRecBadPartNo = 4;     // not the part expected
inline constexpr int kRecBadSubrec = 5;     // subrecord number outside the file's
inline constexpr int kRecTooManyFields = 6;
inline constexpr int kRecFieldTooLong = 7;

// ---- codes ----

inline constexpr SrvErrCode kRecErrFile = 0x10330222;       // "Invalid file number received (%d)"
inline constexpr SrvErrCode kRecErrSequence = 0x10330223;   // "Record fragment sequence error (file %d)"
inline constexpr SrvErrCode kRecErrRequest = 0x10330230;    // + result: the request's part or record
inline constexpr SrvErrCode kRecErrTooLong = 0x10330216;    // "Data block length overflow (%d)"
inline constexpr SrvErrCode kRecErrStored = 0x10420230;     // + result: a stored record
inline constexpr SrvErrCode kRecErrKeyMissing = 0x10420312; // "Key not found (file %d, key %d)"
inline constexpr SrvErrCode kRecErrWrite = 0x10420313;      // "Unexpected record write error (file %d result %04x)"

// The record id value (the request's and reply's value 1) as stored, and back.
void RecIdBytes(int32_t value, uint8_t out[4]);
int32_t RecIdValue(const uint8_t id[4]);
// The data-tree key of part of record id: 5 bytes.
void RecPartKey(const uint8_t id[4], uint8_t part, uint8_t out[kRecPartKeyLen]);

// ---- assembly and unpacking ----
// s holds its structure (StructHold); f is a file of it.

// Checks the request part in s's payload (the leaf-entry form above,
// received bytes counted) against s's record state and appends its data,
// unscrambled, to s's assembly: 0, or kRecBadId (not the id of s->recId;
// part 0 of an insert is not checked), kRecBadKeyLen, kRecBadLength (body
// below 11 for part 0, below 7 later, above the bytes received or the
// assembly's room), kRecBadPartNo (not s->recNextPart). Nothing is
// appended for a refused part.
int RecPartAppend(SrvSession* s, const StructFileRec* f);
// Unpacks len bytes of record data into the record buffer out (zeroed
// first; only fields with a place are kept): 0, kRecBadSubrec,
// kRecTooManyFields, kRecFieldTooLong (a text above its size - 2, a long
// text above 4096, a decimal above its size), kRecBadLength (the data end
// inside a block or field).
int RecUnpack(const StructDict* st, const StructFileRec* f, const uint8_t* data, uint32_t len,
              uint8_t* out);

// Reads every part of stored record id of file f (part 0 by key with
// lockType, the others by read next while the more flag is set) into s's
// assembly, unscrambles and unpacks it into out. *status gets the status
// of the read of part 0 (nothing else is done when it is not 0), *parts
// the number of parts. Returns 0 or a result above (a stored part that is
// not the next of the record, or that does not unpack). Uses s's payload;
// keeps the fixes.
int RecReadParts(SrvSession* s, const StructFileRec* f, const uint8_t id[4], int lockType,
                 uint8_t* out, uint32_t* parts, uint16_t* status);

// ---- commands ----
// Request: file = the file number in the structure, value = record id (0
// for a new record), A = part number, B = 1 when more parts follow,
// options = record-lock type, payload = the part. The second code of each
// pair commits with the direct publish.

// 0x99, 0x9C: value := the record id; status 0, or 0x0400 with value :=
// the number of the unique key that refused it.
void RecInsert(SrvSession* s, uint16_t options, int direct);
// 0x9A, 0x9D: the record must hold the session's exclusive lock (else the
// lock test's status); options 0 releases it at the end. Status 0 or
// 0x0400 with value := the key number.
void RecUpdate(SrvSession* s, uint16_t options, int direct);
// 0x9B, 0x9E: locks the record (type 1) and deletes its keys and parts;
// the status of the lock or read when it fails.
void RecDelete(SrvSession* s, uint16_t options, int direct);
// The dispatcher's entry for 0x99-0x9E (by s->command).
void RecCommand(SrvSession* s, uint16_t options);

// The record state of s is dropped (the detach, a rollback of its level).
void RecSessionReset(SrvSession* s);
