// segtrans.h - transaction levels of a session on the segment cache:
// begin, commit of the innermost level (publishing at the outermost),
// rollback of one or all levels, and the client commands 0x96-0x98.
// Owns: SegBOT, SegEOT, SegEOTDirect, SegRBT, the transaction serial of the
// area and the session.
// Not here: the private copies themselves (segcache.h), waiting for other
// transactions (seglock.h).
//
// A session's changes are private copies in the cache that belong to its
// current level (1-255). Committing an inner level hands its copies to the
// level outside (or, direct, publishes them when no outer level holds the
// same segments); committing level 1 publishes every copy to all sessions,
// after the fixes of the old shared images have drained; a rollback drops
// the copies of the levels it ends. Published images reach the area only
// through the checkpoint flush and its log (txlog.h).
//
// Lock order: commit mutex, then cache mutex. Commits publish one at a
// time, each in one hold of the cache mutex; one that must wait for fixes
// to drain takes the commit mutex first and waits holding it only, so
// drains run one at a time and the others' commits go on meanwhile. Every call here runs on the session's own
// thread, except SegRBT for a deadlock victim (seglock.cpp).
#pragma once

#include <cstdint>

struct SrvSession;

inline constexpr uint8_t kSegMaxLevel = 255;

// Begins a level: at level 0 the session takes its transaction serial (a
// serial kept from a restarted request, else the area's next one); the
// level grows by one, at most to 255. Takes the serial through the cache
// mutex's gate (engarea.h), the mutex only while a holder is in the way.
void SegBOT(SrvSession* s);
// Commits the innermost level (nothing at level 0); with direct an inner
// level is published at once when SegEOTDirect can. Returns after the
// record counters of the level were committed. May wait for fixes of other
// sessions to drain (outermost level); a wait ended by the area's close
// ends the session. Takes the cache mutex.
void SegEOT(SrvSession* s, int direct);
// For SegEOT with direct at an inner level: publishes the level's copies
// when no level from 1 up to the one outside holds a copy of the same
// segments. 1 done (the level is left), 0 when it cannot (nothing changed).
int SegEOTDirect(SrvSession* s);

// A changing command's own transaction level: begun at construction,
// committed by Commit when the handler returns. A write conflict rolls it
// back inside the handler and restarts the request, which begins it again;
// an abort leaves it to the request's end (the detach rolls the session's
// levels back).
class cSegOwnLevel {
 public:
  explicit cSegOwnLevel(SrvSession* s) : s_(s) { SegBOT(s_); }
  void Commit() { SegEOT(s_, 0); }

 private:
  SrvSession* s_;
};
// Rolls back the innermost level, or all levels. mutexHeld: the caller
// holds the cache mutex (the work counter then stays). Aborts on a private
// list that is not the session's (0x30560628, 0x30560629, 0x3056062A).
void SegRBT(SrvSession* s, int all, int mutexHeld);

// Command handlers (the dispatcher calls them): 0x96 begin, 0x97 commit
// (not direct), 0x98 roll back (all levels when allLevels, the request's
// parameter A, is not 0). The reply status is 0.
void SegCmdBegin(SrvSession* s);
void SegCmdCommit(SrvSession* s);
void SegCmdRollback(SrvSession* s, uint8_t allLevels);
