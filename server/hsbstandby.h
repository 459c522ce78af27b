// hsbstandby.h - the hot-standby standby side: the listener that accepts
// the masters of this server's partners, and one served connection per
// master, which reports the local copy, writes a full copy into the
// area's files, opens the copy when asked and applies every update to the
// open copy as one transaction of the session "<standby>".
// Owns: the listener (cSrvSlaveMain), the served connections
// (cSrvSlaveInst) with their image set and "<standby>" session, the
// received file-table entries of an update (cSrvMsTree).
// Not here: the messages and the header rules (hsbproto.h), the image
// (hsbimage.h), the area thread that opens the copy (arearun.h), the
// master (its own header).
//
// Who may be served: a login is answered only for a peer whose address is
// one that the host part of the entry's HsbAddress resolves to; any other
// peer gets status 7 and a warning line, and is never admitted to prepare,
// copy or activate. Those three also need a login that found the copy
// (status 0, 4 or 5).
//
// Every value of an update is checked before it is used: a segment image
// for 2 <= s <= the copy's size with 22 to 2048 bytes, a file entry for a
// file <= 65535 whose root is 0 or inside the copy, a header of exactly
// 132 bytes, a segment count within kHsbSegmentLimit (a failed growth
// fails the update). A bad value rolls the whole update back, answers 2
// and ends the connection; the copy stays as it was before the update.
//
// Lock order: area-table mutex, then the copy's users mutex (the binding
// of the copy to its connection), then what the engine takes. The binding
// is set and cleared by the connection's own thread under the copy's users
// mutex; the copy's run loop and its statistics read it under that mutex,
// so neither reaches a connection that is gone.
#pragma once

#include <cstdint>

#include "engine/areafmt.h"

class cSrvSlaveInst;

// The largest segment count a copy can grow to: segment numbers stay
// below the end mark of the last area file.
inline constexpr uint32_t kHsbSegmentLimit = kAreaLastFile - 1;
// Waits of a prepare for the copy to close, and the connection's wait for
// the next message until the login.
inline constexpr int kHsbPrepareWaits = 31;
inline constexpr uint32_t kHsbLoginWaitMs = 900000;
inline constexpr uint32_t kHsbStandbySendBuffer = 2048;
inline constexpr uint32_t kHsbStandbyRecvBuffer = 64 * 1024;

// Where the listener listens: port (0: a free one, which HsbListenPort
// tells), addr (IPv4 in network order, 0 = every local address). Before
// HsbListenStart; the default is kHsbPort on every address.
void HsbSetListenConfig(uint16_t port, uint32_t addr);
// The port listened on now, 0 when not listening.
uint16_t HsbListenPort();

// Makes the listener and listens: 1, or 0 (nothing is left). Service start.
int HsbListenStart();
// Stops listening, shuts every served connection down and deletes the
// listener. Service stop, first.
void HsbListenStop();
// Shuts every served connection down; the listener stays.
void HsbListenShutdown();
// Served connections now (0 without a listener).
int HsbStandbyCount();

// Closes the connection's socket, so that its thread ends the connection
// (the run loop of an open copy, at its close). Null does nothing. The
// caller holds the copy's users mutex.
void HsbStandbyClose(cSrvSlaveInst* c);
// Bytes received plus sent on the connection's socket (as of its last
// message; 0 for null), for the copy's statistics. Users mutex held.
uint64_t HsbStandbyBytes(cSrvSlaveInst* c);

// Test seams. The clock setter of TimeSync (null: the system clock) and
// the pause between the prepare's waits (default 1000 ms).
using tHsbSetClock = int (*)(uint64_t fileTime);
void HsbStandbySetClock(tHsbSetClock fn);
void HsbStandbySetWaitStep(uint32_t ms);
