// msgexc.cpp - the "XEMS" frame sender and receiver.
// The sender fills one buffer (header first) and sends it as a frame each
// time it is full and bytes remain, and at the end of the message. The
// receiver holds one frame at a time; reading past its payload fetches the
// next frame of the message when the more-frames flag allows.
#include "foundation/msgexc.h"

#include <algorithm>
#include <cstring>

#include "foundation/chartab.h"
#include "foundation/crc32.h"
#include "foundation/heap.h"
#include "foundation/socket.h"
#include "foundation/syserr.h"

namespace {

// Bytes are assembled by shifting, so the result does not depend on host byte order or on p being
// aligned. The casts come before the shifts because a promoted int shifted by 24 could run into
// its sign bit.
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// Must stay the offset at which MsgExcHeaderPut and MsgExcHeaderGet place the crc field. Sender
// and receiver both patch that field directly in the frame buffer.
constexpr uint32_t kCrcOffset = 20;

// Value bytes of a type byte above 15: 1, 2, 4 or 8 in the four ranges,
// none outside them.
uint32_t ValueWidth(uint8_t type) {
  // The high four bits select the range: 0x4F gives 4 bytes, while 0x50 falls between the ranges
  // and gives 0.
  switch (type >> 4) {
    case 1: return 1;
    case 2: return 2;
    case 4: return 4;
    case 8: return 8;
    default: return 0;
  }
}

}  // namespace

void MsgExcHeaderGet(const uint8_t* p, MsgExcFrameHeader* h) {
  h->magic = Get32(p);
  h->msgId = Get32(p + 4);
  h->flags = Get16(p + 8);
  h->fragment = Get16(p + 10);
  h->length = Get32(p + 12);
  h->counter = Get32(p + 16);
  h->crc = Get32(p + 20);
}

void MsgExcHeaderPut(const MsgExcFrameHeader& h, uint8_t* p) {
  Put32(p, h.magic);
  Put32(p + 4, h.msgId);
  Put16(p + 8, h.flags);
  Put16(p + 10, h.fragment);
  Put32(p + 12, h.length);
  Put32(p + 16, h.counter);
  Put32(p + 20, h.crc);
}

// ---- common ----

cMsgExcBase::~cMsgExcBase() { SysMemFree(buf_); }

int cMsgExcBase::SetBuffer(uint32_t size, uint32_t options) {
  options_ = options;
  // The raised size is what gets compared with size_, so asking for 100 twice allocates 512 bytes
  // once and keeps them. A kept buffer also keeps the message state; only a replacement drops it.
  const uint32_t want = std::max(size, kMsgExcMinBuffer);
  if (buf_ && want == size_) return 0;
  SysMemFree(buf_);
  buf_ = static_cast<uint8_t*>(SysMemAlloc(want));
  // The old block is already gone here, so a failed allocation must leave size 0 beside the null
  // pointer. Both BeginMsg methods test buf_ before they use it.
  size_ = buf_ ? want : 0;
  cur_ = kMsgExcHeaderSize;
  active_ = listOpen_ = false;
  return buf_ ? 0 : -kSysErrNoMemory;
}

// ---- sending ----

void cMsgExcSend::BeginMsg(uint32_t id) {
  // The object stays inactive without a buffer, so the calls that follow report -1402 instead of
  // writing through null.
  if (!buf_) return;
  msgId_ = id;
  fragment_ = 0;
  cur_ = kMsgExcHeaderSize;
  err_ = 0;
  active_ = true;
  listOpen_ = false;
}

int cMsgExcSend::BeginList(uint32_t code) {
  if (err_) return err_;
  if (!active_) return err_ = -kMsgExcErrNoMsg;
  if (code == 0) return err_ = -kMsgExcErrListCode;   // 0 is the end mark
  // EndList and Write return nothing; a failure in either lands in err_, turns the later writes
  // into no-ops and comes back through the final return.
  EndList();
  uint8_t b[4];
  Put32(b, code);
  Write(b, 4);
  listOpen_ = true;
  return err_;
}

void cMsgExcSend::EndList() {
  if (!listOpen_ || err_) return;
  const uint8_t zero = 0;
  Write(&zero, 1);
  listOpen_ = false;
}

int cMsgExcSend::PutItem(uint8_t type, const void* value, uint32_t len) {
  if (err_) return err_;
  if (!active_) return err_ = -kMsgExcErrNoMsg;
  if (!listOpen_) return err_ = -kMsgExcErrNoList;
  if (type > 15) {
    Write(&type, 1);
    const uint32_t w = ValueWidth(type);
    if (w > 0) {
      // The width comes from the type alone and len is ignored, so value must point to at least w
      // readable bytes. A null value sends zeros, which keeps the item as long as the receiver
      // expects.
      uint8_t v[8] = {};
      if (value) std::memcpy(v, value, w);   // the host is little-endian
      Write(v, w);
    }
    return err_;
  }
  if (!value) len = 0;
  uint8_t head[5];
  uint32_t n;
  // The first byte names the width of the length field: 255 bytes give 01 FF, 256 give 02 00 01,
  // and 65536 give 03 00 00 01 00.
  if (len < 256) {
    head[0] = 1;
    head[1] = uint8_t(len);
    n = 2;
  } else if (len <= 0xFFFF) {
    head[0] = 2;
    Put16(head + 1, uint16_t(len));
    n = 3;
  } else {
    head[0] = 3;
    Put32(head + 1, len);
    n = 5;
  }
  Write(head, n);
  if (len > 0) Write(value, len);
  return err_;
}

int cMsgExcSend::PutString(const char* s) {
  // Null and "" differ on the wire, as length 0 and as length 1 with just the NUL. GetStringAlloc
  // returns null for both.
  return PutItem(kMsgExcBytes, s, s ? uint32_t(std::strlen(s) + 1) : 0);
}

int cMsgExcSend::EndMsg() {
  if (!active_) return err_ ? err_ : -kMsgExcErrNoMsg;
  if (!err_) {
    EndList();
    const uint8_t mark[4] = {};
    Write(mark, 4);
    // Write never sends a frame it has just filled, so at least one byte of the end mark is still
    // in the buffer. The last frame is therefore never empty and can go out without the
    // more-frames flag.
    SendFrame(false);
  }
  active_ = false;
  listOpen_ = false;
  return err_;
}

void cMsgExcSend::Write(const void* p, uint32_t n) {
  const uint8_t* src = static_cast<const uint8_t*>(p);
  while (n > 0 && !err_) {
    // A full buffer is sent only once another byte needs room, because only then is it certain
    // that more follows. With a 512-byte buffer, 500 bytes put into an empty frame fill its 488
    // payload bytes, send it and leave 12 in the next.
    if (cur_ == size_) {
      SendFrame(true);
      continue;
    }
    const uint32_t k = std::min(n, size_ - cur_);
    std::memcpy(buf_ + cur_, src, k);
    cur_ += k;
    src += k;
    n -= k;
  }
}

void cMsgExcSend::SendFrame(bool more) {
  if (err_ || cur_ <= kMsgExcHeaderSize) return;
  MsgExcFrameHeader h{};
  h.magic = kMsgExcMagic;
  h.msgId = msgId_;
  h.flags = more ? kMsgExcFlagMore : 0;
  h.fragment = fragment_++;
  h.length = cur_;
  h.counter = counter_++;
  if (options_ & kMsgExcOptCrc) h.flags |= kMsgExcFlagCrc;
  MsgExcHeaderPut(h, buf_);
  // The CRC covers the header too, so the header must be in the buffer first, with its crc field
  // still 0 from the initialisation of h. The result is then patched in.
  if (options_ & kMsgExcOptCrc) Put32(buf_ + kCrcOffset, SysCrc32(buf_, cur_));
  int rc = WriteBytes(buf_, cur_);
  if (rc < 0) err_ = rc;
  cur_ = kMsgExcHeaderSize;
}

// ---- receiving ----

int cMsgExcRecv::Fail(int code) {
  // Returns the stored error, which may be an earlier one than code.
  if (!err_) err_ = code;
  return err_;
}

// The frame counter is left alone because it runs across messages. The message id and fragment
// number are set by the next first frame.
void cMsgExcRecv::Reset() {
  active_ = listOpen_ = itemRead_ = end_ = more_ = false;
  left_ = 0;
  err_ = 0;
}

int cMsgExcRecv::ReadFrame(bool first) {
  // ReadBytes must deliver everything or fail, so a positive result counts as a failure too and
  // becomes the generic code.
  if (int rc = ReadBytes(buf_, kMsgExcHeaderSize)) return Fail(rc < 0 ? rc : -kSysErrGeneric);
  MsgExcFrameHeader h;
  MsgExcHeaderGet(buf_, &h);
  if (h.magic != kMsgExcMagic) return Fail(-kMsgExcErrMagic);
  // Checked before a byte of payload is read: the buffer bounds the frame.
  if (h.length < kMsgExcHeaderSize || h.length > size_) return Fail(-kMsgExcErrFrameLen);
  if (first) {
    if (h.fragment != 0) return Fail(-kMsgExcErrFragment);
    msgId_ = h.msgId;
    fragment_ = 0;
  } else {
    if (h.msgId != msgId_) return Fail(-kMsgExcErrOtherMsg);
    if (h.fragment != fragment_) return Fail(-kMsgExcErrFragment);
  }
  // Wraps from 65535 to 0 just as the sender's 16-bit number does, so the comparison still holds
  // in very long messages.
  ++fragment_;
  const uint32_t payload = h.length - kMsgExcHeaderSize;
  if (payload > 0) {
    if (int rc = ReadBytes(buf_ + kMsgExcHeaderSize, payload))
      return Fail(rc < 0 ? rc : -kSysErrGeneric);
  }
  if (h.flags & kMsgExcFlagCrc) {
    // The sender computed the CRC with this field 0, so the same bytes must be restored first. The
    // received value survives in h.crc.
    Put32(buf_ + kCrcOffset, 0);
    if (SysCrc32(buf_, h.length) != h.crc) return Fail(-kMsgExcErrCrc);
  }
  ++counter_;
  cur_ = kMsgExcHeaderSize;
  left_ = payload;
  more_ = (h.flags & kMsgExcFlagMore) != 0;
  return 0;
}

int cMsgExcRecv::Take(const void** p, uint32_t* n) {
  // A loop, not a single test, because a frame may carry the more-frames flag and no payload at
  // all. Fetching a frame overwrites buf_, so a pointer handed out earlier is valid only until the
  // next call.
  while (left_ == 0) {
    if (!more_) return Fail(-kMsgExcErrPastEnd);
    if (int rc = ReadFrame(false)) return rc;
  }
  *n = std::min(*n, left_);
  *p = buf_ + cur_;
  cur_ += *n;
  left_ -= *n;
  return 0;
}

int cMsgExcRecv::Read(void* p, uint32_t n) {
  uint8_t* dst = static_cast<uint8_t*>(p);
  while (n > 0) {
    if (err_) return err_;
    const void* src;
    uint32_t k = n;
    if (int rc = Take(&src, &k)) return rc;
    // A null p discards the bytes but still walks through the frames; Skip relies on this.
    if (dst) {
      std::memcpy(dst, src, k);
      dst += k;
    }
    n -= k;
  }
  return err_;
}

int cMsgExcRecv::Skip(uint64_t n) {
  while (n > 0 && !err_) {
    // Read takes a 32-bit count, so the 64-bit length is cut into pieces of at most 1 GiB. A
    // length of 0xFFFFFFFF takes three full pieces and one of 0x3FFFFFFF.
    const uint32_t k = uint32_t(std::min<uint64_t>(n, 0x40000000u));
    Read(nullptr, k);
    n -= k;
  }
  return err_;
}

int cMsgExcRecv::BeginMsg(uint32_t* id) {
  if (!buf_) return -kSysErrGeneric;
  // Whatever is left of a previous message is not skipped here. If frames of it are still in the
  // stream, the next one is taken for a first frame and refused for its nonzero fragment number,
  // so finish a message with EndMsg first.
  Reset();
  active_ = true;
  if (int rc = ReadFrame(true)) return rc;
  if (id) *id = msgId_;
  return 0;
}

int cMsgExcRecv::ExpectMsg(uint32_t id) {
  uint32_t got = 0;
  if (int rc = BeginMsg(&got)) return rc;
  return got == id ? 0 : Fail(-kMsgExcErrMsgId);
}

int cMsgExcRecv::NextList(uint32_t* code) {
  *code = 0;
  if (err_) return err_;
  if (!active_) return Fail(-kMsgExcErrNoMsg);
  if (end_) return 0;
  // List codes can only be found by walking over the unread items. If that fails, the Read below
  // returns the stored error without consuming anything.
  SkipList();
  uint8_t b[4];
  if (int rc = Read(b, 4)) return rc;
  *code = Get32(b);
  if (*code == 0) end_ = true;
  else listOpen_ = true;
  return 0;
}

int cMsgExcRecv::ExpectList(uint32_t code) {
  uint32_t got = 0;
  if (int rc = NextList(&got)) return rc;
  // A return of 0 does not prove that the list is open, since the end mark gives 0 as well. AtEnd
  // tells the two apart.
  if (end_) return err_;
  return got == code ? 0 : Fail(-kMsgExcErrListCode);
}

// Reads the next item's type and length; a 0 byte closes the list instead.
int cMsgExcRecv::ItemHeader() {
  uint8_t t;
  if (int rc = Read(&t, 1)) return rc;
  if (t == 0) {
    listOpen_ = false;
    return 0;
  }
  if (t > 15) {
    itemLen_ = ValueWidth(t);
  } else if (t >= 1 && t <= 3) {
    // Zeroed so that Get32 can decode all three widths: a type 2 length of 2C 01 reads as 2C 01 00
    // 00, which is 300.
    uint8_t b[4] = {};
    const uint32_t w = t == 1 ? 1 : t == 2 ? 2 : 4;
    if (int rc = Read(b, w)) return rc;
    itemLen_ = Get32(b);
  } else {
    return Fail(-kMsgExcErrItemType);   // no sender writes 4 to 15
  }
  itemType_ = t;
  itemRead_ = true;
  return 0;
}

// The next item's header read (once): 0, or -1403 when no list is open
// or the list ends before an item.
int cMsgExcRecv::NextItem() {
  if (err_) return err_;
  if (!listOpen_) return Fail(-kMsgExcErrNoList);
  // The header stays pending until a getter clears itemRead_. That lets GetString look at the type
  // and then call GetItem for the same item.
  if (!itemRead_) {
    if (int rc = ItemHeader()) return rc;
    if (!listOpen_) return Fail(-kMsgExcErrNoList);
  }
  return 0;
}

void cMsgExcRecv::SkipList() {
  while (listOpen_ && !err_) {
    // A pending item has its header consumed already, so only its value is left to skip; reading a
    // header again would take value bytes for a type.
    if (!itemRead_ && ItemHeader()) return;
    if (!listOpen_) return;
    itemRead_ = false;
    Skip(itemLen_);
  }
}

int cMsgExcRecv::GetItem(uint8_t* type, void* buf, uint32_t size, uint32_t* len, uint8_t wanted) {
  if (len) *len = 0;
  if (int rc = NextItem()) return rc;
  if (type) *type = itemType_;
  if (wanted != 0 && itemType_ != wanted) return Fail(-kMsgExcErrItemType);
  // Checked before any value byte is copied, so buf is never overrun. The length passed on also
  // fits 32 bits, as size does.
  if (itemLen_ > size) return Fail(-kMsgExcErrTooLong);
  itemRead_ = false;
  if (int rc = Read(buf, uint32_t(itemLen_))) return rc;
  if (len) *len = uint32_t(itemLen_);
  return 0;
}

// The next item's bytes into a new block that grows with the bytes that
// arrive, never on the strength of the length field alone; extra bytes of
// room are kept behind them (a terminator).
int cMsgExcRecv::GetBlob(uint8_t** out, uint32_t* len) {
  *out = nullptr;
  if (len) *len = 0;
  if (int rc = NextItem()) return rc;
  if (itemLen_ > kMsgExcBlobMax) return Fail(-kMsgExcErrBlobLen);
  itemRead_ = false;
  const uint32_t n = uint32_t(itemLen_);
  if (n == 0) return 0;
  uint8_t* block = nullptr;
  uint32_t cap = 0, got = 0;
  while (got < n) {
    const void* src;
    uint32_t k = n - got;
    // Yields at most the rest of one frame, so a large announced length costs no memory until the
    // data is there.
    if (int rc = Take(&src, &k)) {
      SysMemFree(block);
      return rc;
    }
    if (got + k + 1 > cap) {
      // Capacity doubles but stops at n + 1, the one extra byte being for the terminator. For n =
      // 3000 arriving in pieces of 488, the blocks are 489, 978, 1956 and finally 3001 bytes.
      const uint32_t want = std::min(n + 1, std::max(got + k + 1, cap * 2));
      auto* grown = static_cast<uint8_t*>(SysMemAlloc(want));
      if (!grown) {
        SysMemFree(block);
        return Fail(-kSysErrNoMemory);
      }
      if (got) std::memcpy(grown, block, got);
      SysMemFree(block);
      block = grown;
      cap = want;
    }
    std::memcpy(block + got, src, k);
    got += k;
  }
  block[n] = 0;
  *out = block;
  if (len) *len = n;
  return 0;
}

template <class T>
T cMsgExcRecv::GetValue(uint8_t type) {
  T v = 0;
  // A failure and a genuine 0 look alike to the caller, and only Error() separates them. T must
  // have the width that ValueWidth gives for type, as the bytes are copied straight into v.
  return GetItem(nullptr, &v, sizeof v, nullptr, type) ? 0 : v;
}

uint8_t cMsgExcRecv::GetU8() { return GetValue<uint8_t>(kMsgExcU8); }
uint16_t cMsgExcRecv::GetU16() { return GetValue<uint16_t>(kMsgExcU16); }
uint32_t cMsgExcRecv::GetU32() { return GetValue<uint32_t>(kMsgExcU32); }
uint64_t cMsgExcRecv::GetU64() { return GetValue<uint64_t>(kMsgExcU64); }

void cMsgExcRecv::Convert(char* s) const {
  if (options_ & kMsgExcOptFromAnsi) SysStrFromAnsi(s);
  if (options_ & kMsgExcOptToAnsi) SysStrToAnsi(s);
}

int cMsgExcRecv::GetString(char* buf, uint32_t size) {
  if (size > 0) buf[0] = 0;
  if (int rc = NextItem()) return rc;
  if (itemType_ < 1 || itemType_ > 3) return Fail(-kMsgExcErrItemType);
  uint32_t n = 0;
  if (int rc = GetItem(nullptr, buf, size, &n, 0)) {
    // A transport error can strike after part of the value was copied, so the buffer is emptied
    // again.
    if (size > 0) buf[0] = 0;
    return rc;
  }
  // A string without its NUL still ends inside the buffer, or not at all.
  if (n == 0 || buf[n - 1] != 0) {
    if (n == size) {
      buf[0] = 0;
      return Fail(-kMsgExcErrTooLong);
    }
    buf[n] = 0;
  }
  Convert(buf);
  return 0;
}

int cMsgExcRecv::GetStringAlloc(char** out) {
  *out = nullptr;
  if (int rc = NextItem()) return rc;
  if (itemType_ < 1 || itemType_ > 3) return Fail(-kMsgExcErrItemType);
  uint8_t* block = nullptr;
  uint32_t n = 0;
  if (int rc = GetBlob(&block, &n)) return rc;
  // GetBlob gives a null block for a zero-length item, hence the null test before the first byte
  // is looked at.
  if (!block || block[0] == 0) {   // no bytes, or the empty string
    SysMemFree(block);
    return 0;
  }
  char* s = reinterpret_cast<char*>(block);   // GetBlob keeps a NUL behind the bytes
  Convert(s);
  *out = s;
  return 0;
}

int cMsgExcRecv::EndMsg() {
  // NextList skips each list's items on the way to the end mark, which leaves the stream at the
  // next message. After an error nothing more is read, so the stream may still stand inside this
  // one.
  uint32_t code = 0;
  while (active_ && !end_ && !err_) NextList(&code);
  active_ = false;
  listOpen_ = false;
  return err_;
}

// ---- the socket bindings ----

int cMsgExcSendSck::WriteBytes(const void* p, uint32_t n) {
  return sock ? sock->Send(p, n) : -kSysErrSckNotConn;
}

int cMsgExcRecvSck::ReadBytes(void* p, uint32_t n) {
  return sock ? sock->ReceiveAll(p, n) : -kSysErrSckNotConn;
}

int cMsgExcSck::Attach(cSckStd* sock, uint32_t sendSize, uint32_t recvSize, uint32_t options,
                       uint32_t waitMs) {
  send_.sock = sock;
  recv_.sock = sock;
  if (sock) sock->SetWaitTimeout(waitMs);
  // The sender's buffer comes first; if it cannot be had, the receiver's buffer and options stay
  // as they were, although both halves already point to the new socket.
  if (int rc = send_.SetBuffer(sendSize, options)) return rc;
  return recv_.SetBuffer(recvSize, options);
}
