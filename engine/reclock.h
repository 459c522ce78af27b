// reclock.h - record locks: locks that clients take on the keys of a file
// by the options field of reads, steps, inserts, deletes and the record
// commands. They last until the session releases them or detaches, apart
// from transactions. The server never waits on one: a conflict is a status
// (0x1000 with the holder's user id in the reply's option word), a failed
// test another (0x2000).
// Owns: RecLockIndex (one per file-table entry, FileTabEntry::recLocks),
// its RecLockNode elements and each session's list of them
// (SrvSession::lockHead/lockTail).
// Not here: where the tree commands call the locks (btree.h, through its
// record-lock hook), the file table (filetab.h).
//
// Invariants
// 1. The index of a file is a red-black tree ordered by key (bytewise over
//    the shorter length, then by length) and then by owner, so ascending
//    keys never make it a list and several owners can share a key.
// 2. An exclusive node is the only node of its key; shared nodes of one
//    key belong to different owners.
// 3. Every node is in exactly one index and in its owner's list; both are
//    changed together under the area's file-table mutex, the only lock the
//    nodes are touched under. Nodes are allocated before that mutex is
//    taken, so an allocation failure never aborts while it is held.
#pragma once

#include <cstdint>

#include "srvcore/errcode.h"

struct SrvSession;
class RecLockIndex;

// "Out of memory (%d)" with this place: a lock node could not be made.
inline constexpr SrvErrCode kRecLockErrMemory = 0x10350502;
inline constexpr int kRecLockPlaceNode = 131;

// Lock types (the request's options field).
inline constexpr int kRecLockRelease = 0;     // release own lock on the key
inline constexpr int kRecLockExclusive = 1;   // own shared lock upgraded when alone
inline constexpr int kRecLockTakeOver = 2;    // another's exclusive lock is taken over
inline constexpr int kRecLockTestOwn = 3;     // must hold it exclusively (else 0x2000)
inline constexpr int kRecLockNone = 4;
inline constexpr int kRecLockTestOthers = 5;  // only other sessions' locks conflict
inline constexpr int kRecLockShared = 6;      // own exclusive lock becomes shared
inline constexpr int kRecLockSole = 7;        // exclusive; also the own lock conflicts
inline constexpr int kRecLockTestAny = 8;     // must hold it in either kind (else 0x2000)

// Applies lock type to key (klen bytes, 1-255) of file's tree for s, under
// the area's file-table mutex. Returns the status bits (0, 0x1000 locked by
// another session, or for type 7 by s itself; 0x2000 the test failed); on
// 0x1000 *holder (may be null) gets the holder's user id. Nothing for type
// 4, an empty key, or a file without a tree as s sees it. A node that
// cannot be allocated aborts the request (kRecLockErrMemory, place 131).
uint16_t RecLock(SrvSession* s, uint16_t file, const uint8_t* key, uint32_t klen, int type,
                 uint16_t* holder);

// Removes every lock of s from its file's index (the detach).
void RecLockReleaseAll(SrvSession* s);

// Locks s holds, and locks in the index of file (tests, statistics).
uint32_t RecLockCount(SrvSession* s);
uint32_t RecLockFileCount(SrvSession* s, uint16_t file);

// Frees an index and its nodes (area close, when no session holds any).
void RecLockIndexFree(RecLockIndex* index);

// Installs RecLock as the trees' record-lock hook. At start, before any
// area opens.
void RecLockInstall();
