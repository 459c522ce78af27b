// pf_pipe.h - the named pipe stand-in: a message socket in the named-object
// directory.
// Owns: the path a pipe name stands for, the listening socket (AF_UNIX,
// SOCK_SEQPACKET: message boundaries are kept, as in a message-mode pipe),
// and whole-message sends and receives.
// A pipe name "\\.\PIPE\<rest>" becomes PfNamedDir() + "/PIPE.<rest>" (any
// further '\' or '/' turned into '_'). The socket file gets the named-object mode (PfNamedMode) and
// the named-object group (pf_shm.h) before it is visible under its name.
// Accepting, shutting down and closing are the socket calls of pf_socket.h
// (PfSckAccept, PfSckShutdown from any thread, PfSckClose by the owner).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pf_socket.h"

// The socket path of pipeName into buf: 0, or -kWinErrInvalidName when the
// name is not of the form "\\.\PIPE\<rest>" with a rest, or does not fit.
int PfPipePath(const char* pipeName, char* buf, size_t size);

// Listens on pipeName with the given backlog. A socket file left at the path
// by a dead server is replaced; anything else there that is not a socket
// fails the call (183). 0 with *out set and *ident naming the file made, or
// minus a Windows error.
int PfPipeListen(const char* pipeName, int backlog, tSysSocket* out, uint64_t* ident);

// Removes the socket file of pipeName when it is still the file that the
// listen with this ident made (a newer server's file is left alone).
void PfPipeRemove(const char* pipeName, uint64_t ident);

// Connects to pipeName: 0 with *out set, or minus a Windows error (2 when
// nobody listens there).
int PfPipeConnect(const char* pipeName, tSysSocket* out);

// Receives one whole message of at most n bytes: its size (> 0), 0 when the
// peer closed, -kSysErrSckBuffer when the message was longer than n (its
// rest is lost), -kSysErrSckReceive on failure or after a shutdown.
int PfPipeRecv(tSysSocket s, void* p, size_t n);

// Sends p as one message: n, or -kSysErrSckSend.
int PfPipeSend(tSysSocket s, const void* p, size_t n);
