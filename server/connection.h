// connection.h - client connections: listeners, the connection table, the
// connection thread, the message rules (length, CRC) and interim and
// progress replies.
// Owns: SrvConListener, the table of at most 512 connections and its mutex,
// the connection counter, the transport settings, and the hooks through
// which the connection thread hands requests to the database manager and to
// an area's dispatcher.
// Not here: the transports themselves (tcptrans.h, pipetrans.h,
// shmtrans.h), what a request does (the manager, the dispatcher).
//
// Life of a connection: an accept path calls SrvConCreate, which enters the
// record in the table and starts its thread; the thread receives, hands the
// request on, sends the reply, and at its end detaches the session, closes
// the connection and frees the record. Only that thread frees the record and
// closes its socket; any thread may close the transport (SrvConCloseTransport,
// the listener close), which only wakes the connection thread.
//
// Lock order: the table mutex, then a connection's send lock (shared
// memory). The table mutex is never held while a reply is sent or a request
// waited for.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/pf_handle.h"
#include "srvcore/session.h"

struct SrvInstance;
struct SrvTcpTransport;
struct SrvPipeTransport;
struct SrvShmTransport;

inline constexpr int kSrvConMax = 512;
inline constexpr uint32_t kSrvConThreadStack = 16 * 1024;
inline constexpr uint16_t kSrvTcpPortDefault = 4722;

// Where the transports listen. The defaults are the product's; tests use
// their own port and named-object directory so that servers run side by
// side.
struct SrvTransportConfig {
  uint16_t tcpPort = kSrvTcpPortDefault;   // 0: a free port (SrvConTcpPort tells which)
  uint32_t tcpAddr = 0;                     // IPv4, network order; 0 = every local address
  bool tcp = true;                          // offer TCP
  bool pipe = true;                         // offer the pipe
  const char* objectDir = nullptr;          // named objects and the pipe; null: /dev/shm
  int64_t objectGroup = -1;                 // their group; -1: the server's own
};

// Sets what the next server listener uses (copied). Before SrvStart, from
// its thread.
void SrvConSetTransportConfig(const SrvTransportConfig& config);
const SrvTransportConfig& SrvConTransportConfig();

// A listener: the server listener owns the transports (and the table);
// each open area has one without transports, under which the area's
// connections are closed when it closes.
struct SrvConListener {
  bool server;                     // the server listener
  std::atomic<bool> closing;       // set once by the close; refuses new connections
  SrvInstance* area;               // the area of an area's listener
  SrvTcpTransport* tcp;            // null when TCP is not offered
  SrvPipeTransport* pipe;          // null when the pipe is not offered
  SrvShmTransport* shm;            // the shared-memory transport (required)
};

// ---- hooks of the parts that handle requests ----

// Handles the request in s->con.msg and leaves the reply there (its length
// in host order in the header): 0 send the reply and go on, 1 send it then
// close, 2 close without a reply.
using tSrvConRequestHook = int (*)(SrvSession* s);
// Ends the session of a connection whose thread ends (logout, detach).
using tSrvConEndHook = void (*)(SrvSession* s);

// The database manager (SrvMgrCommand): every request of a connection whose
// database flag is 0. Not installed: every request gets status 19, the
// answer to a command nobody knows, and the connection goes on.
void SrvConSetManagerHook(tSrvConRequestHook fn);
// The database path (SrvDbaRequest): requests of a connection moved into an
// area. Not installed: such a connection is closed.
void SrvConSetDatabaseHook(tSrvConRequestHook fn);
void SrvConSetEndHook(tSrvConEndHook fn);

// ---- listeners ----

// area null: the server listener: the table (empty, counter 0) and its
// mutex, the named-object place of the transport settings, then the
// transports: shared memory (required: null when it cannot start, also when
// another server's status block exists), the pipe and TCP (optional: a
// failure leaves them off). A second server listener in one process gets
// null. With an area: that area's listener (needs the server listener).
SrvConListener* SrvConListenerCreate(SrvInstance* area);
// Sets the closing flag; a server listener stops its accept paths; then the
// transport of every connection of listener is closed, so their threads
// end: of every connection when listener is null or the server listener
// (which owns the table, so that the stop's wait for an empty table ends).
void SrvConListenerClose(SrvConListener* listener);
// Closes, waits in 50 ms steps until the listener's connections (for the
// server listener: every connection) have ended, cleans the transports up
// (the status block and the pipe's name go) and frees the listener.
void SrvConListenerDestroy(SrvConListener* listener);

// The TCP port the server listener listens on; 0 when TCP is off.
uint16_t SrvConTcpPort();
// Connections in the table (under the table mutex).
int SrvConCount();
// s's index in the table, -1 when it is not in it (under the table mutex:
// a close elsewhere moves the last entry into the freed index).
int SrvConIndex(const SrvSession* s);
// Connections of listener (an area's: those moved into the area), under the
// table mutex.
int SrvConListenerCount(const SrvConListener* listener);

// ---- connections ----

// From an accept path: a new connection of kind on listener with its
// transport handle (TCP and pipe: the socket; shared memory: none) and the
// peer's IPv4 address. Enters it in the table and starts its thread (16 KB,
// highest priority). Null when the table holds 512 connections, when the
// listener is closing, or on failure (out of memory logs 0x350501 with
// 126); the caller then still owns the socket and closes it. *shmName (may
// be null) gets a shared-memory connection's name number: the record itself
// belongs to its thread once this returns.
SrvSession* SrvConCreate(SrvConListener* listener, uint8_t kind, tSysSocket sock, uint32_t peer,
                         uint32_t* shmName = nullptr);

// Receives the next message into s->con.msg: 1 with a message of 32 to the
// transport's limit bytes (the length field in host order and equal to the
// bytes received) and, with a CRC mode, its CRC checked (mode 1: a mismatch
// logs 0x10330213 and fails; mode 2: A = 1 on a mismatch, 0 on a match).
// 0 when the connection failed, ended, or sent a malformed message. The
// connection's own thread (or its progress thread) only.
int SrvConReceive(SrvSession* s);

// Sends msg (len bytes, 32 to 2080; interim and progress replies at most 52)
// with interim set for interim and progress replies: the length is stored,
// the CRC too under a CRC mode, then the length goes big-endian. 1 sent,
// 0 failed (a failed TCP interim send closes the transport).
int SrvConSend(SrvSession* s, uint8_t* msg, uint32_t len, int interim);

// At the end of the connection thread: closes the transport, removes the
// record from the table (the last entry moves into its index) and frees
// it. tableHeld: the caller holds the table mutex.
void SrvConClose(SrvSession* s, int tableHeld);
// Any thread: closes s's transport so that its thread wakes and ends
// (TCP and pipe: both directions shut down; shared memory: connected 0 and
// the waits signalled). takeTableMutex: s is only touched while it is still
// in the table.
void SrvConCloseTransport(SrvSession* s, int takeTableMutex);

// Moves s onto listener (an area's) with its area, and its database flag
// to 1: from its next request on it goes to the area's dispatcher. Under the
// table mutex, so a listener close sees either side. s's own thread (the
// manager's 'c').
void SrvConJoin(SrvSession* s, SrvConListener* listener);

// The CRC mode of s becomes mode when mode < 3 (manager 'O', database 0x4F).
void SrvConSetCrcMode(SrvSession* s, uint8_t mode);

// A 32-byte interim reply: status 254 while the request waits (waiting
// set), 255 when the wait ended. A failed send closes the transport.
void SrvConSendInterim(SrvSession* s, int waiting);
// A 44-byte progress reply: status 253, value = progress counter 1, payload
// bytes 32-43 counters 2-4; under the area's progress mutex unless the
// caller holds it (takeMutex 0).
void SrvConSendProgress(SrvInstance* area, SrvSession* s, int takeMutex);

// The connection thread (started by SrvConCreate).
uint32_t SrvConThread(void* arg);
// The progress thread of a key rebuild (command 0xC5): started for the
// rebuild's duration, it sends the job's state, takes the client's answers
// (0xC6 with the cancel byte in A) and signals jobEnded at its end.
uint32_t SrvConProgressThread(void* arg);

// The CRC-32 of a message as sender and receiver compute it: over its first
// len bytes with the crc field 0 (restored afterwards) and the length field
// as it is, which callers have in host order. msg holds at least len bytes,
// len >= 32, so the CRC never reads past the message.
uint32_t SrvConMsgCrc(uint8_t* msg, uint32_t len);
