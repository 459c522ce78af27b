// pipetrans.h - the pipe transport: "\\.\PIPE\T52_SERV" as a message
// socket (pf_pipe.h) with its accept thread, and each pipe connection's
// receive, send and close. A message is one socket message of at most 2076
// bytes, its length field equal to its size.
// Called by connection.cpp only, as the TCP transport is.
#pragma once

#include <cstdint>

#include "server/connection.h"

inline constexpr const char* kSrvPipeName = "\\\\.\\PIPE\\T52_SERV";

// Listens on the pipe (mode 0660, the named-object group) and starts the
// accept thread (8 KB). 1 ok (l->pipe set), 0 failed: the pipe is off.
int SrvPipeStart(SrvConListener* l);
// Sets the stop flag under the pipe mutex, shuts the listening socket down
// and waits in 20 ms steps until the accept thread has ended.
void SrvPipeStop(SrvConListener* l);
// Removes the pipe's socket file and frees what the start made.
void SrvPipeCleanup(SrvConListener* l);

// One message into dst (2080 bytes): 1 when it has 32 to 2076 bytes and its
// length field equals its size (converted to host order in place); else 0.
int SrvPipeReceive(SrvSession* s, uint8_t* dst);
// Sends msg as one message: 1, or 0 (the connection is then marked closed).
int SrvPipeSend(SrvSession* s, const uint8_t* msg, uint32_t len);
// Wakes the connection's thread (both directions shut down).
void SrvPipeWake(SrvSession* s);
