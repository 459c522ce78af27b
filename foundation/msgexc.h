// msgexc.h - typed messages in "XEMS" frames over a byte stream.
// Owns: MsgExcFrameHeader, the sender (cMsgExcSend) and receiver
// (cMsgExcRecv) state machines, their socket bindings and cMsgExcSck.
// Not here: what the messages mean (their users: hot standby, debugger).
//
// A message is a sequence of lists; a list is a nonzero u32 code, typed
// items and a 0 byte; a u32 0 ends the message. The payload is cut into
// frames of at most the buffer size, each behind a 24-byte little-endian
// header. Every call returns 0 (or a value) or a negative code: -1 no
// buffer, -12 no memory, -1401 to -1414 below, or a socket code of the
// transport, passed through unchanged. The first error of a message
// sticks: later calls do nothing and return it, until the next BeginMsg.
//
// Input from the peer is never trusted: a frame length outside 24 and the
// receive buffer is refused (-1412) before anything is read into the
// buffer, every item length is checked against the caller's buffer, a
// blob's block grows only with bytes actually received (and never beyond
// kMsgExcBlobMax, -1413), and every string handed out is terminated.
//
// Threads: a sender or a receiver belongs to one thread at a time; the
// two halves of a cMsgExcSck share only the socket, so one thread may send
// while another receives.
#pragma once

#include <cstddef>
#include <cstdint>

class cSckStd;

inline constexpr uint32_t kMsgExcMagic = 0x534D4558;   // "XEMS" little-endian
inline constexpr uint32_t kMsgExcHeaderSize = 24;
inline constexpr uint32_t kMsgExcMinBuffer = 512;
// Largest block GetBlob and GetStringAlloc hand out.
inline constexpr uint32_t kMsgExcBlobMax = 16u << 20;

// Options of SetBuffer.
inline constexpr uint32_t kMsgExcOptCrc = 2;        // send frames with a CRC
inline constexpr uint32_t kMsgExcOptFromAnsi = 4;   // received strings: ANSI -> program set
inline constexpr uint32_t kMsgExcOptToAnsi = 8;     // received strings: program set -> ANSI

// Frame flags.
inline constexpr uint16_t kMsgExcFlagMore = 1;   // more frames of this message follow
inline constexpr uint16_t kMsgExcFlagCrc = 2;    // the CRC field is valid

// Item types: values by range; 1 to 3 byte strings with a u8, u16 or u32
// length; 0 closes a list.
inline constexpr uint8_t kMsgExcU8 = 16;     // 16-31: 1 byte
inline constexpr uint8_t kMsgExcU16 = 32;    // 32-47: 2 bytes
inline constexpr uint8_t kMsgExcU32 = 64;    // 64-79: 4 bytes
inline constexpr uint8_t kMsgExcU64 = 128;   // 128-143: 8 bytes
inline constexpr uint8_t kMsgExcBytes = 0;   // any type <= 15 given to PutItem: a byte string

// Error codes (returned negated).
inline constexpr int kMsgExcErrMagic = 1401;       // bad magic
inline constexpr int kMsgExcErrNoMsg = 1402;       // no message active
inline constexpr int kMsgExcErrNoList = 1403;      // no list open
inline constexpr int kMsgExcErrOtherMsg = 1404;    // frame of another message
inline constexpr int kMsgExcErrFragment = 1405;    // fragment out of order
inline constexpr int kMsgExcErrCrc = 1406;         // CRC mismatch
inline constexpr int kMsgExcErrPastEnd = 1407;     // read beyond the last frame
inline constexpr int kMsgExcErrMsgId = 1408;       // unexpected message id
inline constexpr int kMsgExcErrListCode = 1409;    // unexpected list code
inline constexpr int kMsgExcErrItemType = 1410;    // item type not the expected one (or invalid)
inline constexpr int kMsgExcErrTooLong = 1411;     // item longer than the caller's buffer
inline constexpr int kMsgExcErrFrameLen = 1412;    // frame length below 24 or above the buffer
inline constexpr int kMsgExcErrBlobLen = 1413;     // item longer than kMsgExcBlobMax
inline constexpr int kMsgExcErrItemLen = 1414;     // item length the message does not allow

// The frame header, little-endian on the wire.
struct MsgExcFrameHeader {
  uint32_t magic;      // kMsgExcMagic
  uint32_t msgId;      // the same in every frame of a message
  uint16_t flags;      // kMsgExcFlag*
  uint16_t fragment;   // 0, 1, 2, ... within the message
  uint32_t length;     // frame bytes, header included
  uint32_t counter;    // frames the sender object sent before this one
  uint32_t crc;        // CRC-32 of the frame with this field 0; 0 without kMsgExcFlagCrc
};
static_assert(sizeof(MsgExcFrameHeader) == kMsgExcHeaderSize);

// Header <-> its 24 wire bytes.
void MsgExcHeaderGet(const uint8_t* p, MsgExcFrameHeader* h);
void MsgExcHeaderPut(const MsgExcFrameHeader& h, uint8_t* p);

// The state both directions share.
class cMsgExcBase {
 public:
  cMsgExcBase() = default;
  virtual ~cMsgExcBase();   // frees the buffer
  cMsgExcBase(const cMsgExcBase&) = delete;
  cMsgExcBase& operator=(const cMsgExcBase&) = delete;

  // Stores options; when size differs from the current size the buffer is
  // replaced by one of max(size, 512) bytes: 0, or -12 (no buffer then).
  int SetBuffer(uint32_t size, uint32_t options);

  uint32_t BufferSize() const { return size_; }
  uint32_t Options() const { return options_; }
  int Error() const { return err_; }
  uint32_t MsgId() const { return msgId_; }
  uint32_t FrameCounter() const { return counter_; }

 protected:
  bool active_ = false;      // a message is being built or read
  bool listOpen_ = false;
  uint32_t msgId_ = 0;
  uint32_t counter_ = 0;     // frames handled by this object, never reset
  uint16_t fragment_ = 0;    // next fragment number
  uint32_t options_ = 0;
  uint8_t* buf_ = nullptr;   // the frame, header first
  uint32_t cur_ = 0;         // cursor (offset into buf_)
  uint32_t size_ = 0;
  int err_ = 0;              // first error of the message (negative)
};

// Builds messages and sends them frame by frame through WriteBytes.
class cMsgExcSend : public cMsgExcBase {
 public:
  // Starts message id (frame 0, error cleared); nothing without a buffer.
  void BeginMsg(uint32_t id);
  // Closes an open list and opens list code: 0, -1402 without a message.
  int BeginList(uint32_t code);
  // Writes the closing 0 byte when a list is open.
  void EndList();
  // An item: type > 15 is the type byte and its value by range (value
  // points to a little-endian value of that width; outside the ranges the
  // byte alone); type <= 15 is a byte string of len bytes (null value:
  // length 0) with the smallest length code. 0, -1402, -1403.
  int PutItem(uint8_t type, const void* value, uint32_t len);
  // A NUL-terminated string, its NUL included (null: length 0).
  int PutString(const char* s);
  int PutU8(uint8_t v) { return PutItem(kMsgExcU8, &v, 1); }
  int PutU16(uint16_t v) { return PutItem(kMsgExcU16, &v, 2); }
  int PutU32(uint32_t v) { return PutItem(kMsgExcU32, &v, 4); }
  int PutU64(uint64_t v) { return PutItem(kMsgExcU64, &v, 8); }
  int PutBytes(const void* p, uint32_t n) { return PutItem(kMsgExcBytes, p, n); }
  // Closes the open list, writes the end mark and sends the last frame:
  // 0 or the message's error; the message is no longer active.
  int EndMsg();

 protected:
  // Sends n bytes: 0 or an error code.
  virtual int WriteBytes(const void* p, uint32_t n) = 0;

 private:
  void Write(const void* p, uint32_t n);
  void SendFrame(bool more);
};

// Receives frames through ReadBytes and parses their messages.
class cMsgExcRecv : public cMsgExcBase {
 public:
  // No message, no list, no end mark, no error.
  void Reset();
  // Reads the first frame of the next message: 0 with *id, -1 without a
  // buffer, or a frame or transport error.
  int BeginMsg(uint32_t* id);
  // BeginMsg that wants id: -1408 for another id.
  int ExpectMsg(uint32_t id);
  // Skips the rest of an open list and reads the next list code into
  // *code; 0 there means the end mark (no list open then).
  int NextList(uint32_t* code);
  // NextList that wants code: -1409 for another code; at the end mark it
  // returns the current error code with no list open.
  int ExpectList(uint32_t code);
  // Skips the remaining items of the open list.
  void SkipList();
  // The next item: its type in *type and its value (strings: their bytes)
  // into buf of size bytes, the length in *len. wanted 0 takes any type;
  // else -1410 for another one. -1403 without an open list (or when the
  // list ends here), -1411 when the value does not fit.
  int GetItem(uint8_t* type, void* buf, uint32_t size, uint32_t* len, uint8_t wanted);
  // The next item's bytes in a new block of the own heap (free with
  // SysMemFree); a zero-length item gives null and length 0.
  int GetBlob(uint8_t** out, uint32_t* len);
  // The value of the next item, which must have exactly type 16, 32, 64 or
  // 128; 0 (and the error set) otherwise.
  uint8_t GetU8();
  uint16_t GetU16();
  uint32_t GetU32();
  uint64_t GetU64();
  // A byte-string item as a terminated string into buf (size bytes,
  // converted by options 4 and 8): -1410 not a byte string, -1411 when it
  // does not fit with its terminator.
  int GetString(char* buf, uint32_t size);
  // The same into a new block of the own heap (SysMemFree); an empty
  // string gives null.
  int GetStringAlloc(char** out);
  // Skips everything up to the end mark; the message is finished. 0 or
  // the message's error.
  int EndMsg();

  bool AtEnd() const { return end_; }
  // For the message's users, who check what the items say: makes code
  // (negative) the message's error unless one is set; returns the error.
  int SetError(int code) { return Fail(code); }

 protected:
  // Reads exactly n bytes: 0 or an error code.
  virtual int ReadBytes(void* p, uint32_t n) = 0;

 private:
  int Fail(int code);
  int ReadFrame(bool first);
  int Read(void* p, uint32_t n);
  int Skip(uint64_t n);
  int ItemHeader();
  int NextItem();
  int Take(const void** p, uint32_t* n);   // the current frame's next bytes
  void Convert(char* s) const;
  template <class T>
  T GetValue(uint8_t type);   // a value item of exactly this type

  uint32_t left_ = 0;         // payload bytes left in the current frame
  bool more_ = false;         // the current frame has the more-frames flag
  uint8_t itemType_ = 0;      // pending item, when itemRead_
  uint64_t itemLen_ = 0;
  bool itemRead_ = false;
  bool end_ = false;          // end mark reached
};

// The socket bindings.
class cMsgExcSendSck : public cMsgExcSend {
 public:
  cSckStd* sock = nullptr;

 protected:
  int WriteBytes(const void* p, uint32_t n) override;
};

class cMsgExcRecvSck : public cMsgExcRecv {
 public:
  cSckStd* sock = nullptr;

 protected:
  int ReadBytes(void* p, uint32_t n) override;
};

// A sender and a receiver on one socket, which stays the caller's.
class cMsgExcSck {
 public:
  cMsgExcSck() = default;
  virtual ~cMsgExcSck() = default;
  cMsgExcSck(const cMsgExcSck&) = delete;
  cMsgExcSck& operator=(const cMsgExcSck&) = delete;

  // Both halves get sock and a buffer; the socket's wait time-out becomes
  // waitMs. 0, or -12 when a buffer cannot be had.
  int Attach(cSckStd* sock, uint32_t sendSize, uint32_t recvSize, uint32_t options,
             uint32_t waitMs);

  cMsgExcSend& Sender() { return send_; }
  cMsgExcRecv& Receiver() { return recv_; }
  cSckStd* Socket() const { return send_.sock; }

 private:
  cMsgExcSendSck send_;
  cMsgExcRecvSck recv_;
};
