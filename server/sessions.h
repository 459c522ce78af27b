// sessions.h - sessions and the user slots of an open area: the attach of
// a client connection (command 'd') and of internal sessions, binding a
// session's thread to its slot, the detach, internal sessions, server jobs
// (command 0xB3) and their thread, the length checks of the key commands.
// Owns: the slot table of SrvInstance (sessions[], threadIds[]) and the
// entry's attached and internal counts (under the area's users mutex), the
// user numbers (the last one handed out lives in the area header), the
// server-job thread, and the session step of the area close.
// Not here: the connection record and its thread (connection.h), what a
// request does (dispatch.h), the engine's per-session state (segcache.h:
// SegSessionInit makes it at the attach).
//
// A session is used by one thread at a time, the one bound to its slot,
// whose id the error log looks for. A session that is ended from inside a
// request (SrvSesAbort) is detached at its thread's frame, after the unwind
// has given back every lock, fix and transaction state on the way.
//
// Lock order: users mutex, then the cache mutex (the close's wake), then
// the header mutex (user numbers, character set).
#pragma once

#include <cstdint>

#include "srvcore/errcode.h"

struct SrvInstance;
struct SrvSession;

// Statuses of a refused attach.
inline constexpr uint16_t kSrvAttachNotAttach = 19;   // the first request was not 'd'
inline constexpr uint16_t kSrvAttachRefused = 25;     // character set, or the area is reserved
inline constexpr uint16_t kSrvAttachNoRoom = 50;      // slot, buffers, cache or procedure limit

// The character-set code whose clients and areas must agree (attach rule).
inline constexpr uint8_t kSrvCharsetStrict = 47;
// Work buffers of a session.
inline constexpr uint32_t kSrvWorkBufSize = 4096;
inline constexpr uint32_t kSrvWorkBuf2Size = 2048;
// The most of a server job's block that is copied (length field included).
inline constexpr uint32_t kSrvJobBlockMax = 2044;

// Codes raised here.
inline constexpr SrvErrCode kSrvMsgKeyLength = 0x10330215;    // "Invalid data key length received (%d %d)"
inline constexpr SrvErrCode kSrvMsgDataLength = 0x10330216;   // "Data block length overflow (%d)"
inline constexpr int kSrvNoMemoryAttach = 121;                // argument of 0x350501

// ---- attach and detach ----

// Kinds of attach: a client's 'd', an internal session (server code and
// jobs, counted against ProcedureLimit), the hot-standby apply session of
// an open copy (a user like a client's, not counted as internal).
inline constexpr int kSrvAttachClient = 0;
inline constexpr int kSrvAttachInternal = 1;
inline constexpr int kSrvAttachStandby = 2;
inline constexpr const char* kSrvStandbyUser = "<standby>";

// Attaches s to a user slot of area a. A client attach (internal 0) takes
// the request in s->con.msg (command 'd'; value client number, value2
// client key, A and B the client's character sets), writes the reply
// header (user number, slot + 1, status; length 32) and binds the calling
// thread (SrvSesMarkAttached). An internal attach (internal 1) checks the
// entry's ProcedureLimit instead and binds nothing; a standby attach
// (internal 2) binds nothing and checks no limit. 0 attached; 1 refused
// with the status in s->status (and the reply header of a client): 19 not
// 'd', 25 character sets differ or the area is reserved, 50 no slot, no
// memory, the cache too small or the procedure limit reached.
int SrvSesAttach(SrvInstance* a, SrvSession* s, int internal);

// Binds the calling thread to s's slot: the error log finds s from it, and
// the area counts it among its running threads until the full detach.
void SrvSesMarkAttached(SrvInstance* a, SrvSession* s);

// Gives s's slot back: nothing when it holds none. Full (connection and
// job ends): off the progress list, its segment fixes released, every
// transaction level rolled back, its file locks released, and its thread no
// longer counted as running. Then the per-session objects of later parts go,
// the exclusive reservation s holds is released, the counts drop, user-log
// event 3 is written by the login state, and the slot, the thread id, the
// engine state and the buffers are freed. s's own thread, outside any
// request.
void SrvSesDetach(SrvSession* s, int full);

// The connections' end hook: the full detach of a connection's session.
void SrvSesEnd(SrvSession* s);

// ---- internal sessions ----

// A zeroed record for an internal session of a: kind 0, connected, on the
// database path, user name "<internal>", the machine's computer name, the
// area clock as attach and last-request time. Null without memory.
SrvSession* SrvSesCreateInternal(SrvInstance* a);
// Creates, attaches (internal) and binds an internal session on the
// calling thread: 0 with *out, -1 when it was refused (nothing is left).
int SrvSesOpenInternal(SrvInstance* a, SrvSession** out);
// The same for the "<standby>" session that applies a master's updates to
// an open copy: user name "<standby>", not counted as internal, no
// ProcedureLimit; -1 when no slot (or no memory) is left.
int SrvSesOpenStandby(SrvInstance* a, SrvSession** out);
// The pseudo session "<system>" of the automatic diagnosis runs: like the
// "<standby>" session (first free slot, not counted as internal); -1 when
// no slot or no memory is left.
inline constexpr const char* kSrvSystemUser = "<system>";
int SrvSesOpenSystem(SrvInstance* a, SrvSession** out);
// Full detach, then the record is freed.
void SrvSesCloseInternal(SrvSession* s);

// Ends the calling session from inside a request (the engine's lock waits
// when the area closes): closes its connection and ends its thread; the
// thread's frame detaches it once the unwind has released what the request
// held. Never returns.
[[noreturn]] void SrvSesAbort(SrvSession* s);

// Command 0x72: s's client number becomes value; the number of a's
// sessions with that client number (under the users mutex).
uint32_t SrvSesCountClient(SrvInstance* a, SrvSession* s, uint32_t value);

// Marks s closing and wakes it with wake status 128: a lock wait of s then
// ends the session on its own thread, as does its next in-process request
// or restart (the area close, command 0x6D). Users mutex held, so s stays
// attached meanwhile.
void SrvSesWakeClosing(SrvInstance* a, SrvSession* s);

// Sleeps up to ms on the calling session's own thread, woken early by the
// wake that marks it closing (the area's close, the server's stop, 0x6D):
// 1 when s is closing (it must end: SrvSesAbort), 0 after the full time.
// Outside any request of s.
int SrvSesPause(SrvSession* s, uint32_t ms);

// The area close: every session of a is marked closing and woken with
// wake status 128, so that a session waiting for a lock ends. The close
// calls it while it waits for the sessions to detach (a session that began
// a wait since is woken the next time).
void SrvSesWakeForClose(SrvInstance* a);

// ---- server jobs ----

// Command 0xB3 on session s: a job session is created and attached
// (internal), the request payload copied as its block (at most the length
// field's bytes, 2044 and what the request carries; a NUL follows the
// copied bytes, so the call text always ends inside them), and its thread
// started. The job session's user number, 0 when it could not start.
uint16_t SrvJobStart(SrvInstance* a, SrvSession* s);

// The job thread (arg: the job session): binds itself, runs the procedure
// hook, then the full detach, and the record is freed.
uint32_t SrvJobThread(void* arg);

// Runs the procedure named by callText (a name, optionally ":" and a
// sub-function) with the job block as argument block, on job session s.
// The interpreter installs it; null: the job ends at once.
using tSrvJobRunHook = void (*)(SrvSession* s, const char* callText, const uint8_t* block,
                                uint32_t len);
void SrvJobSetRunHook(tSrvJobRunHook fn);

// ---- the per-session objects of later parts ----

// Each may be null. attach: after the slot is taken (the binary-object
// job); 0 ok, else the attach is refused with 50. release: at the detach,
// before the slot goes (a running diagnosis, filter lists, the data
// structure, the binary-object job, a job's execution context).
// recordLocks: under the users mutex (the record locks). Installed at
// start, before any area opens.
struct SrvSesPartHooks {
  int (*attach)(SrvSession* s);
  void (*release)(SrvSession* s, int full);
  void (*recordLocks)(SrvSession* s);
};
void SrvSesSetPartHooks(const SrvSesPartHooks* hooks);

// ---- requests ----

// The length checks of the key commands: the payload starts with a u8 key
// length and a u16 little-endian data length. Without data a key length of
// 0, and a key beyond the bytes received, raise kSrvMsgKeyLength. With
// data the key length must be non-zero and not above the data length
// (kSrvMsgKeyLength); a data length above 2020, or data beyond the bytes
// received, raise kSrvMsgDataLength. Both abort the request.
void SrvReqCheckKey(SrvInstance* a, SrvSession* s, int withData);

// Installs the session calls of the engine (the abort of a session whose
// wait ends because the area closes, the interim replies of lock waits),
// the parts' attach (the binary-object job) and release, and the
// connections' end hook. At start, before any area opens.
void SrvSesInstall();
