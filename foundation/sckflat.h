// sckflat.h - the flat socket calls of the mail client and the interpreter.
// Owns: SysSck* over a cSckBuf connection with 512-byte buffers, kind 3
// (waits before each send and receive, linger on close), no connect
// time-out. Every call returns 0 or a negative socket code; a null
// connection gives -708.
#pragma once

#include <cstdint>

#include "foundation/socket.h"

// The host's full name: 0 or -702.
int SysSckGetHostName(char* buf, uint32_t size);

// Connects to host:portText (a number or a TCP service name) and hands
// out the connection in *out (null on failure): 0 or a code; -12 when the
// connection object cannot be made. waitMs is its wait time-out.
int SysSckOpen(cSckBuf** out, const char* host, const char* portText, uint32_t waitMs);
// The same through a SOCKS proxy (type kSckProxySocks4/4a/5).
int SysSckOpenProxy(cSckBuf** out, const char* host, const char* portText,
                    const char* proxyHost, uint16_t proxyPort, int type, uint32_t waitMs);

// One line without its line end into buf: 0 or a code.
int SysSckReadLine(cSckBuf* c, char* buf, uint32_t size);
// Unbuffered send of n bytes (what Write buffered is not sent first).
int SysSckSend(cSckBuf* c, const void* p, uint32_t n);
// Buffered write, and the flush of the write buffer.
int SysSckWrite(cSckBuf* c, const void* p, uint32_t n);
int SysSckFlush(cSckBuf* c);
// Bytes received plus bytes sent (the low 32 bits of each); 0 for null.
uint32_t SysSckGetByteCount(cSckBuf* c);
// Closes and deletes the connection (null is fine): 0.
int SysSckClose(cSckBuf* c);
