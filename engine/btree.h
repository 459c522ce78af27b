// btree.h - the B+ trees of an area: read by key, step, insert, replace,
// delete, insert list, key position; splits, redistribution, merges and the
// root that never moves; the tree commands of the dispatcher.
// Not here: the node layout (treenode.h), segments and transactions (the
// segment cache), the file table and record locks (reached through the
// hooks below).
//
// Every call runs on the thread of the session's request. A call fixes the
// segments it reads through the cache (a shared lock each) and keeps them
// until the operation ends, so a concurrent commit cannot swap a node under
// a descent; TreeCommand releases them when the command ends, the
// in-process forms leave that to their caller. A change is computed in
// work images first and written to the session's private copies only when
// it is whole, so an abort on the way (damaged node, free space exhausted)
// leaves no half-split tree behind.
//
// Aborts (the request ends, srvcore/abort.h): a damaged node
// (kTreeErrDamaged), a root that is none (kTreeErrBadRoot), a file without
// tree (kTreeErrNoTree), a segment of another tree (kTreeErrForeign), an
// entry body beyond 2025 bytes on read (kTreeErrTooLarge).
#pragma once

#include <cstdint>

#include "engine/treenode.h"
#include "srvcore/errcode.h"

struct SrvSession;
struct SrvInstance;

// ---- statuses (the request's status field) ----

inline constexpr uint16_t kTreeOk = 0;
inline constexpr uint16_t kTreeNotFound = 0x0300;    // read: next greater given; replace: none
inline constexpr uint16_t kTreeExists = 0x0400;      // insert: the key exists
inline constexpr uint16_t kTreeEmpty = 0x0B00;       // read: the tree is empty
inline constexpr uint16_t kTreeNoGreater = 0x4300;   // read: not found, nothing greater
inline constexpr uint16_t kTreeEnd = 0x8300;         // step: no further entry
inline constexpr uint16_t kTreeRecLocked = 0x1000;   // record locked by another session
inline constexpr uint16_t kTreeRecNotOwn = 0x2000;   // record-lock test failed
inline constexpr uint16_t kTreeWouldWait = 60;       // the read would wait; asked not to
inline constexpr uint16_t kTreeFileLocked = 251;     // file locked by an older transaction
// Insert refused: the key is longer than kTreeMaxKey or the body than
// kTreeMaxBody, so the tree never holds what the diagnosis calls damaged.
// Its class is that of a refused insert (6).
inline constexpr uint16_t kTreeTooLong = 0x0C00;

// The class of a status for callers that loop over results (they go on
// while it is below 4): 0 for 0; with 0x0100: 5 when 0x0800 or 0x8000,
// else 4 when 0x4000, else 3 when 0x0200, else 2; without 0x0100: 1 when
// 0x1000, 6 when 0x0400, 7 when 0x2000, else 0.
int TreeStatusClass(uint32_t status);

// ---- aborting codes ----

inline constexpr SrvErrCode kTreeErrDamaged = 0x10420321;    // "Segment structure damaged %s"
inline constexpr SrvErrCode kTreeErrBadRoot = 0x10420323;    // "Invalid tree root %s"
inline constexpr SrvErrCode kTreeErrNoTree = 0x10330221;     // "Invalid tree number received (%d)"
inline constexpr SrvErrCode kTreeErrForeign = 0x10420324;    // "Invalid tree segment %s"
inline constexpr SrvErrCode kTreeErrTooLarge = 0x10420325;   // "Segment data block too large %s"
// "Invalid data key length received (%d %d)"
inline constexpr SrvErrCode kTreeErrKeyLen = 0x10330215;
inline constexpr SrvErrCode kTreeErrDataLen = 0x10330216;    // "Data block length overflow (%d)"

// ---- modes and flags ----

// TreeStore / parameter A of 0x84: 0 insert, 1 replace, 2 and more either.
inline constexpr int kTreeModeInsert = 0;
inline constexpr int kTreeModeReplace = 1;
inline constexpr int kTreeModeEither = 2;
inline constexpr int kTreeModeDelete = 3;    // TreeUpdateTx only

// TreeUpdateTx looks at a locked file again after this long.
inline constexpr uint32_t kTreeFileLockWaitMs = 2000;

// TreeGetRoot flags.
inline constexpr int kTreeRootFileLock = 1;   // a file locked by an older transaction: 251
inline constexpr int kTreeRootAbort = 2;      // no tree or a bad root aborts the request
inline constexpr int kTreeRootChange = 0x200;  // with kTreeFromClient: the request changes it

// The request comes from a client (the handlers' flags, and TreeGetRoot):
// a tree named by root segment must be a temporary tree (number 65400 and
// up) and never segment 2, and file 0 (the directory) is not changed, so a
// client cannot edit the directory or pass by file and record locks.
inline constexpr int kTreeFromClient = 0x100;

// TreeRead flags.
inline constexpr int kTreeReadNoWait = 1;     // status 60 instead of waiting for a writer
inline constexpr int kTreeReadKeepFix = 2;    // keep the segment fixes
inline constexpr int kTreeReadByRatio = 4;    // position by ratio instead of key

// Record-lock types of the options field.
inline constexpr int kTreeLockRelease = 0;
inline constexpr int kTreeLockTest = 3;
inline constexpr int kTreeLockNone = 4;

// ---- hooks of the parts built on the trees ----
// Installed once at start, before any area opens; null = the part is absent.

// The file table: the root segment of file for s (0: no tree). With
// testLock, *locked is set to 1 when another session holds a file lock
// older than s's transaction (else 0).
using tTreeFileRootHook = uint32_t (*)(SrvSession* s, uint16_t file, int testLock, int* locked);
// The record locks: applies lock type to (file, key) for s; returns the
// status bits it sets (0, kTreeRecLocked, kTreeRecNotOwn) and, on a
// conflict, the holder's user id in *holder.
using tTreeRecLockHook = uint16_t (*)(SrvSession* s, uint16_t file, const uint8_t* key,
                                      uint32_t klen, int type, uint16_t* holder);

void TreeSetFileRootHook(tTreeFileRootHook fn);
void TreeSetRecLockHook(tTreeRecLockHook fn);

// ---- the root ----

// Fixes the root of the request's tree: the file s->file (s->value2 = 0)
// or the explicit root segment s->value2 (2 .. area size), and returns its
// frame, or -1: no tree, a root that is no root (type 0 or 3), or with
// kTreeRootFileLock a file locked by an older transaction of another
// session (status 251). With kTreeRootAbort no tree aborts with
// kTreeErrNoTree and a bad root with kTreeErrBadRoot. Sets the session's
// expected tree number, so misses of other trees' segments abort.
int32_t TreeGetRoot(SrvSession* s, int flags);

// ---- request handlers ----
// The request's fields in s: file, value2 (root), value, paramA, key; the
// payload in the request buffer s->con.buf after the 32-byte header: an
// entry, or a key as a leaf entry head and the key. Results: s->status,
// s->value, s->word (the holder of a record lock), s->replyLen with the
// reply payload in s->con.buf. The handlers keep their fixes.

// Read by key (flags kTreeRead*, kTreeFromClient): the entry, or the next
// greater one with 0x0300; 0x4300 past the end, 0x0B00 for an empty tree.
// With kTreeReadByRatio the payload's u32 BE at offsets 5 and 9 are a
// position and a total, and the entry at about that share is delivered.
void TreeRead(SrvSession* s, int lockType, int flags);
// The entry after (value >= 0) or before (value < 0) the payload's key;
// 0x8300 at the end. A key that no longer exists steps to its next
// greater, or the greatest below it, entry.
void TreeReadNext(SrvSession* s, int lockType, int flags);
// Insert (paramA 0), replace (1) or either (2 and up) the payload entry:
// 0, 0x0400 exists, 0x0300 missing for replace, kTreeTooLong.
void TreeInsert(SrvSession* s, int lockType, int flags);
// Deletes the payload key: 0, or 0x0300 when it does not exist.
void TreeDelete(SrvSession* s, int flags);
// Inserts the entries of the payload (s->key bytes, at most 2025) in turn;
// value := the number inserted with status 0.
void TreeInsertList(SrvSession* s, int flags);
// value := the approximate ordinal of the payload key among value entries.
void TreeKeyPosition(SrvSession* s, int flags);

// The dispatcher's entry for the client commands 0x82-0x87 and 0x8C-0x8F
// (by s->command; the option word is the lock type): the handler with
// kTreeFromClient, then the fixes released. The changing commands (0x84,
// 0x85, 0x86, 0x8E, 0x8F) run in a transaction level that this entry
// begins and commits, so the dispatcher adds none; after a write conflict
// it unwinds with the restart value (16) for the dispatcher to run the
// request again.
void TreeCommand(SrvSession* s, uint16_t options);

// ---- in-process forms ----
// tree = a file number with root 0, else any number with the explicit
// root. The payload is in s->con.buf as for the requests. They keep the
// fixes and return the status.

int TreeFind(SrvSession* s, uint16_t tree, uint32_t root, int lockType);
int TreeFindNext(SrvSession* s, uint16_t tree, uint32_t root, int lockType, int step);
// mode kTreeModeInsert, kTreeModeReplace or kTreeModeEither; no record locks.
int TreeStore(SrvSession* s, uint16_t tree, uint32_t root, int mode);
int TreeRemove(SrvSession* s, uint16_t tree, uint32_t root);

// One insert (mode kTreeModeInsert, kTreeModeReplace, kTreeModeEither) or
// delete (kTreeModeDelete) with record-lock type lockType, in a
// transaction level of its own that it commits. A write conflict repeats
// only this update (its own restart point; the caller's is in force again
// when it returns); a file locked by an older transaction (251) is looked
// at again every 2000 ms, with interim replies to the client. Returns the
// status; the fixes are kept.
int TreeUpdateTx(SrvSession* s, uint16_t tree, uint32_t root, int lockType, int mode);
int TreeDeleteTx(SrvSession* s, uint16_t tree, uint32_t root, int lockType);
