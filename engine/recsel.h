// recsel.h - record reading with condition lists: the session's three
// lists of conditions on key fields, the filtered read, skip and count
// through a key tree, and the result sets built from a list and combined
// (commands 0xA0-0xAD and 0xAF).
// Owns: RecSelList and RecSelCond, the session's lists (SrvSession::selA,
// selB, the chain selC) and its saved key entry (SrvSession::selKey).
// Not here: the trees (btree.h), the record parts (record.h), the record
// locks (reclock.h).
//
// A result set is a temporary tree (number 65400 and up) whose root the
// client keeps; each entry's key is a record id (4 bytes as stored) or a
// chosen key field, without data.
//
// Invariants
// 1. Every count and length a request carries (field widths, condition
//    values, prefixes, from- and to-keys, counts) is checked against the
//    list's sizes and the bytes received before it is used; a request that
//    fails is refused (0x10330242) with nothing changed.
// 2. A result set a client names (a read over a set, a list of chain C for
//    a set, the target and the filter set of a build, both sets of a
//    combine) must be the root of a temporary tree, never segment 2 and
//    never a file's root; a build or combine that names another changes
//    nothing and answers a count of 0.
// 3. A session holds at most one list A, one list B and kRecSelMaxChain
//    lists in chain C; all of them go at the detach.
// 4. Build and combine change the target only in a transaction level of
//    their own; each insert or delete is one update of its own inside it,
//    so a write conflict repeats that update, never the request.
#pragma once

#include <cstdint>

#include "srvcore/errcode.h"

struct SrvSession;

inline constexpr SrvErrCode kRecSelErrNotActive = 0x10330241;   // "Pre-selection not active"
inline constexpr SrvErrCode kRecSelErrBadData = 0x10330242;     // "Invalid filter data received"
inline constexpr SrvErrCode kRecSelErrTooMany = 0x10330243;     // "Too many filter items specified"
inline constexpr SrvErrCode kRecSelErrNoRecord = 0x10420311;    // "Key without record %s"

inline constexpr uint32_t kRecSelMaxFields = 32;
inline constexpr uint32_t kRecSelMaxConds = 100;
inline constexpr uint32_t kRecSelMaxChain = 256;   // lists of chain C per session
inline constexpr uint16_t kRecSelSetFile = 0xFFFF;  // chain C: the list is for a result set

// Field widths: 0 a text ending at its first 0 byte, 255 a descending
// text ending at its first 0xFF byte (the end byte belongs to the field),
// any other value a fixed width.
inline constexpr int32_t kRecSelWidthText = 0, kRecSelWidthDesc = 255;

// Tests of a condition (others leave the running test result unchanged).
enum : uint32_t {
  kRecSelGe = 0, kRecSelGt = 1, kRecSelLt = 2, kRecSelLe = 3,
  kRecSelContains = 4, kRecSelMatch = 5, kRecSelEq = 6,
};
// Combinations with the list's result r (it starts true) and test result
// c (others ignore c).
enum : uint32_t {
  kRecSelAnd = 1, kRecSelOr = 2, kRecSelXor = 3,
  kRecSelGroup = 7,      // remember c
  kRecSelOrGroup = 8,    // r := r OR (remembered AND c)
  kRecSelXorGroup = 9,   // r := r XOR (remembered AND c)
};

struct RecSelCond {
  uint32_t field;          // 0-based
  uint32_t test;
  uint32_t combination;
  uint32_t len;            // value bytes
  uint8_t value[256];      // the value, a 0 byte after it
};

struct RecSelList {
  uint16_t file;           // the key tree; kTreeFirstTemp for a result set
  uint32_t root;           // the result set's root, 0 for a file's tree
  int32_t fieldCount;
  int32_t widths[kRecSelMaxFields];
  int32_t condCount;
  RecSelCond* conds[kRecSelMaxConds];
  int32_t id;
  RecSelList* next;        // the next list of the same chain
};

// ---- lists without a session (the commands build on these) ----

// A list for key tree file (root 0) or the result set at root with n
// widths (at most kRecSelMaxFields); null when memory cannot hold it.
RecSelList* RecSelListMake(uint16_t file, uint32_t root, const uint8_t* widths, uint32_t n);
void RecSelListFree(RecSelList* list);
// Adds a condition on field (1-based). 0, kRecSelErrBadData (field 0 or
// beyond the list's fields, value above 255 bytes, no memory) or
// kRecSelErrTooMany (a 101st condition). excludeTerminator: a value that
// ends in its text field's end byte (0 or 0xFF) is kept without it.
SrvErrCode RecSelListAdd(RecSelList* list, uint32_t field, uint32_t test, uint32_t combination,
                         const uint8_t* value, uint32_t len, int excludeTerminator);

// 1 when key (klen bytes) passes list (a null list passes). With
// takeField n (1-based) the bytes of field n go to out (room for 255) and
// their number to *outLen (0 when the key has no such field).
int RecSelEval(const RecSelList* list, const uint8_t* key, uint32_t klen, uint32_t takeField,
               uint8_t* out, uint32_t* outLen);

// ---- the session ----

// The dispatcher's entry for 0xA0-0xAD and 0xAF (by s->command, options =
// the option word). Request: file, key (key field), value, value2, A, B;
// payload after the header.
// - 0xAA/0xA1/0xA5 create list A, B, or the list of chain C with id value
//   (file 0xFFFF: for the result set at root value2): payload u16 BE field
//   count, one byte per width. An existing list of the chain (of that id)
//   goes first; file 0 only frees.
// - 0xAB/0xA2/0xA6 add a condition: file = field (1-based), A = test,
//   B = combination, payload = u8 value length, 4 bytes, the value.
// - 0xAD frees list A, 0xA7 the list of chain C with id value (0: all).
// - 0xA0/0xA9 read (0xA0 with B = 0), 0xA3/0xA8 skip or count, 0xA4 the
//   saved key entry, 0xAC build, 0xAF combine: see recsel.cpp.
// Refusals abort the request: 0x10330241 no list A (0xAB, 0xAC) or B
// (0xA2, a skip over list B), 0x10330242, 0x10330243.
void RecSelCommand(SrvSession* s, uint16_t options);

// Frees every list of s (the detach).
void RecSelFreeAll(SrvSession* s);

// The lists s holds in chain 0 (A), 1 (B) or 2 (C) (tests).
uint32_t RecSelListCount(const SrvSession* s, int chain);
