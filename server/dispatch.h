// dispatch.h - the request dispatcher of an open area: the database path
// of a connection, the command table 0x4E-0xC8, the request frame and the
// restart frame, and the in-process entries for server-side code.
// Owns: the command table and its handlers of this layer (settings, echo,
// logout, reservation, character set, login, client count, the tree and
// transaction commands, server jobs, backup windows, server time).
// Not here: the sessions and their slots (sessions.h), what the engine's
// commands do (engine/btree.h, engine/segtrans.h).
//
// Frames (srvcore/abort.h): the request frame catches cSrvAbort around
// the whole dispatch and ends the request with its value: 64, an aborting
// error (error 0xFF, the connection closes after the reply), any other
// (error 1, the value as status: 32 ends a deadlock victim's request). The
// restart frame, inside it, catches only the value 16 (a write conflict,
// after the engine rolled back the innermost level and waited) and runs the
// same request again with its parameters as received. cSrvThreadEnd passes
// both frames: it ends the thread.
#pragma once

#include <cstdint>

#include "srvcore/errcode.h"

struct SrvInstance;
struct SrvSession;

inline constexpr uint8_t kSrvCmdFirst = 0x4E;
inline constexpr uint8_t kSrvCmdLast = 0xC8;

// "Invalid command received (%d)": a command without a handler.
inline constexpr SrvErrCode kSrvMsgBadCommand = 0x10330212;

// Statuses of this layer's handlers.
inline constexpr uint16_t kSrvStReserveRefused = 32768;   // 0x66: other sessions attached
inline constexpr uint16_t kSrvStNoOp = 1024;              // 0xB4
inline constexpr uint16_t kSrvStBackupRefused = 256;      // 0xBE
inline constexpr uint32_t kSrvBackupMaxMinutes = 720;

// A handler: runs the request in s (parameters in host order, payload in
// s->con.buf after the header) with the option word. Results: s->status,
// s->value, s->value2, s->word, s->replyLen (reply bytes after the header,
// in the buffer), or s->noReply.
using tSrvReqHandler = void (*)(SrvInstance* a, SrvSession* s, uint16_t options);

// Plugs fn in as the handler of code (null: back to none, which answers as
// an invalid command). 1, or 0 when code is not one of the table's
// commands. At start, before any area opens.
int SrvDispatchSetHandler(uint8_t code, tSrvReqHandler fn);
// The handler plugged in for code; null for none or a code outside the
// table. Lets a caller that plugs in its own put back what was there.
tSrvReqHandler SrvDispatchGetHandler(uint8_t code);

// The database path of a connection moved into an area (the connections'
// database hook): the request in s->con.msg, the reply left there.
// 0 send the reply, 1 send it then close, 2 close without a reply. The
// request's hold on the data structure ends after it (engine/structdict.h).
int SrvDbaRequest(SrvSession* s);

// Runs the request in s under the restart frame: an invalid command logs
// kSrvMsgBadCommand with the command byte (an aborting error).
void SrvDispatch(SrvInstance* a, SrvSession* s, uint16_t options);

// In-process requests on s (the calling thread's own session): the block
// is s's message buffer, its header in host order (SrvReqCall) or in
// network order (SrvReqCallNet). The results are written back into the
// header in the same order. An aborting error unwinds on to the caller's
// request frame; another unwinding sets error 1 and the value as status.
// A hold on the data structure that the request took ends with it; one of
// an outer request of s stays.
void SrvReqCall(SrvSession* s);
void SrvReqCallNet(SrvSession* s);

// Installs SrvDbaRequest as the connections' database hook, the session
// calls (SrvSesInstall), the reload 0x9F, the block command 0xC8, the records and the
// condition-list commands. At
// start, before any area opens.
void SrvDispatchInstall();
