// sckflat.cpp - flat socket calls over cSckBuf.
#include "foundation/sckflat.h"

#include <new>

#include "foundation/syserr.h"

namespace {

constexpr int kFlatKind = kSckKindWait | kSckKindLinger;
constexpr uint32_t kFlatBuffer = 512;

// Wraps a connected socket; -12 when the object cannot be made (the
// connect object then still closes the socket).
int Wrap(cSckConnect& c, cSckBuf** out, uint32_t waitMs) {
  // Building the cSckBuf takes the socket out of c through Release, so c's destructor finds
  // nothing left to close when the caller returns.
  cSckBuf* b = new (std::nothrow) cSckBuf(c, kFlatBuffer, kFlatBuffer);
  if (b == nullptr) return -kSysErrNoMemory;
  // Set only once the connection stands, so waitMs governs later sends and receives, not the
  // connect or a proxy handshake.
  b->SetWaitTimeout(waitMs);
  *out = b;
  return 0;
}

}  // namespace

int SysSckGetHostName(char* buf, uint32_t size) {
  cSckBase b(0);
  return b.GetHostName(buf, size);
}

int SysSckOpen(cSckBuf** out, const char* host, const char* portText, uint32_t waitMs) {
  *out = nullptr;
  cSckConnect c(kFlatKind, 0);
  int rc = c.ConnectService(host, portText);
  return rc < 0 ? rc : Wrap(c, out, waitMs);
}

int SysSckOpenProxy(cSckBuf** out, const char* host, const char* portText,
                    const char* proxyHost, uint16_t proxyPort, int type, uint32_t waitMs) {
  *out = nullptr;
  cSckConnect c(kFlatKind, 0);
  int rc = c.ConnectProxyService(host, portText, proxyHost, proxyPort, type);
  return rc < 0 ? rc : Wrap(c, out, waitMs);
}

int SysSckReadLine(cSckBuf* c, char* buf, uint32_t size) {
  if (c == nullptr) return -kSysErrSckNotConn;
  int rc = c->ReadLine(buf, size);
  // ReadLine's length is folded to 0, so an empty line and a full one return the same; the caller
  // measures buf.
  return rc < 0 ? rc : 0;
}

int SysSckSend(cSckBuf* c, const void* p, uint32_t n) {
  return c == nullptr ? -kSysErrSckNotConn : c->Send(p, n);
}

int SysSckWrite(cSckBuf* c, const void* p, uint32_t n) {
  // A 0 may only mean the bytes are buffered; call SysSckFlush before waiting for an answer to
  // them.
  return c == nullptr ? -kSysErrSckNotConn : c->Write(p, n);
}

int SysSckFlush(cSckBuf* c) { return c == nullptr ? -kSysErrSckNotConn : c->Flush(); }

uint32_t SysSckGetByteCount(cSckBuf* c) {
  if (c == nullptr) return 0;
  // Unflushed bytes are not counted, and the 32-bit sum wraps.
  return uint32_t(c->BytesReceived()) + uint32_t(c->BytesSent());
}

int SysSckClose(cSckBuf* c) {
  delete c;
  return 0;
}
