// msgexc_test.cpp - "XEMS" frames: the wire layout, typed items, damaged
// and cut frames, and messages over real loopback TCP connections (one
// pair with a sending and a receiving thread, many peers of one listener).
#include "foundation/msgexc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/appsocksvc.h"
#include "foundation/chartab.h"
#include "foundation/crc32.h"
#include "foundation/heap.h"
#include "foundation/scklisten.h"
#include "foundation/socket.h"
#include "foundation/syserr.h"
#include "testing/sckpair.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A sender that keeps every frame it sends.
class cMemSend : public cMsgExcSend {
 public:
  std::vector<Bytes> frames;
  Bytes All() const {
    Bytes b;
    for (const Bytes& f : frames) b.insert(b.end(), f.begin(), f.end());
    return b;
  }

 protected:
  int WriteBytes(const void* p, uint32_t n) override {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    frames.emplace_back(b, b + n);
    return 0;
  }
};

// A receiver over a byte string; reading past its end is a closed socket.
class cMemRecv : public cMsgExcRecv {
 public:
  Bytes in;
  size_t pos = 0;

 protected:
  int ReadBytes(void* p, uint32_t n) override {
    if (in.size() - pos < n) return -kSysErrSckReceive;
    std::memcpy(p, in.data() + pos, n);
    pos += n;
    return 0;
  }
};

// r over wire, positioned in list `list` of message `id`: 0 or the error.
int OpenList(cMemRecv* r, const Bytes& wire, uint32_t id, uint32_t list, uint32_t options = 0) {
  r->SetBuffer(65536, options);   // any frame of these tests fits
  r->in = wire;
  if (int rc = r->ExpectMsg(id)) return rc;
  return r->ExpectList(list);
}

MsgExcFrameHeader Header(const Bytes& frame) {
  MsgExcFrameHeader h{};
  MsgExcHeaderGet(frame.data(), &h);
  return h;
}

// One list 1 holding a u32 7: the smallest useful message.
Bytes Seven(uint32_t options = 0) {
  cMemSend s;
  s.SetBuffer(2048, options);
  s.BeginMsg(5);
  s.BeginList(1);
  s.PutU32(7);
  EXPECT_EQ(0, s.EndMsg());
  return s.All();
}

uint32_t RecvSeven(const Bytes& wire, uint32_t size = 2048) {
  cMemRecv r;
  r.SetBuffer(size, 0);
  r.in = wire;
  uint32_t id = 0;
  if (int rc = r.BeginMsg(&id)) return uint32_t(rc);
  if (int rc = r.ExpectList(1)) return uint32_t(rc);
  uint32_t v = r.GetU32();
  if (r.Error()) return uint32_t(r.Error());
  if (int rc = r.EndMsg()) return uint32_t(rc);
  return v;
}

}  // namespace

TEST(MsgExcFrame, OneU32ItemIsA38ByteFrame) {
  cMemSend s;
  ASSERT_EQ(0, s.SetBuffer(2048, 0));
  s.BeginMsg(0x1234);
  ASSERT_EQ(0, s.BeginList(1));
  ASSERT_EQ(0, s.PutItem(64, "\x07\x00\x00\x00", 4));
  ASSERT_EQ(0, s.EndMsg());
  ASSERT_EQ(1u, s.frames.size());
  const Bytes& f = s.frames[0];
  ASSERT_EQ(38u, f.size());
  const Bytes head = {'X', 'E', 'M', 'S', 0x34, 0x12, 0, 0, 0, 0, 0, 0, 38, 0, 0, 0,
                      0,   0,   0,   0,   0,    0,    0, 0};
  EXPECT_EQ(head, Bytes(f.begin(), f.begin() + 24));
  const Bytes body = {1, 0, 0, 0, 64, 7, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(body, Bytes(f.begin() + 24, f.end()));

  // The frame counter counts on across messages; the CRC covers the frame
  // with its field zero.
  s.SetBuffer(2048, kMsgExcOptCrc);
  s.BeginMsg(2);
  s.BeginList(1);
  s.PutU32(7);
  ASSERT_EQ(0, s.EndMsg());
  MsgExcFrameHeader h = Header(s.frames[1]);
  EXPECT_EQ(1u, h.counter);
  EXPECT_EQ(0u, h.fragment);
  EXPECT_EQ(kMsgExcFlagCrc, h.flags);
  Bytes z = s.frames[1];
  std::memset(z.data() + 20, 0, 4);
  EXPECT_EQ(SysCrc32(z.data(), z.size()), h.crc);
  EXPECT_EQ(7u, RecvSeven(s.frames[1]));
}

TEST(MsgExcFrame, A5000ByteStringSpansThreeFrames) {
  std::string text(4999, 'a');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
  cMemSend s;
  s.SetBuffer(2048, kMsgExcOptCrc);
  s.BeginMsg(77);
  s.BeginList(9);
  s.PutString(text.c_str());   // 5000 bytes with the NUL
  ASSERT_EQ(0, s.EndMsg());
  ASSERT_EQ(3u, s.frames.size());
  for (uint16_t i = 0; i < 3; ++i) {
    MsgExcFrameHeader h = Header(s.frames[i]);
    EXPECT_EQ(kMsgExcMagic, h.magic);
    EXPECT_EQ(77u, h.msgId);
    EXPECT_EQ(i, h.fragment);
    EXPECT_EQ(i, h.counter);
    EXPECT_EQ(s.frames[i].size(), h.length);
    EXPECT_EQ(i < 2, (h.flags & kMsgExcFlagMore) != 0) << i;
  }
  EXPECT_EQ(2048u, s.frames[0].size());
  EXPECT_EQ(2048u, s.frames[1].size());
  // 4 code + 3 length head + 5000 + 1 close + 4 end mark, over 2024-byte payloads.
  EXPECT_EQ(24u + 5012u - 2u * 2024u, s.frames[2].size());

  cMemRecv r;
  ASSERT_EQ(0, OpenList(&r, s.All(), 77, 9));
  char* got = nullptr;
  ASSERT_EQ(0, r.GetStringAlloc(&got));
  ASSERT_NE(nullptr, got);
  EXPECT_EQ(text, std::string(got));
  SysMemFree(got);
  EXPECT_EQ(0, r.EndMsg());
  EXPECT_EQ(r.in.size(), r.pos);
}

TEST(MsgExcFrame, TypedItemsRoundTrip) {
  struct Case {
    uint8_t type;
    uint32_t len;        // byte strings: bytes; values: ignored
    uint32_t wireBytes;  // bytes of the item on the wire
    uint8_t wireType;    // type byte as sent
  };
  const Case kCases[] = {
      {16, 0, 2, 16},         {31, 0, 2, 31},          {32, 0, 3, 32},
      {47, 0, 3, 47},         {64, 0, 5, 64},          {79, 0, 5, 79},
      {128, 0, 9, 128},       {143, 0, 9, 143},
      {48, 0, 1, 48},         {200, 0, 1, 200},        {255, 0, 1, 255},   // no value
      {0, 0, 2, 1},           {5, 255, 257, 1},        {15, 256, 259, 2},
      {0, 65535, 65538, 2},   {0, 65536, 65541, 3},    {1, 100000, 100005, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(int(c.type) * 1000000 + int(c.len));
    Bytes value(c.type > 15 ? 8 : c.len);
    for (size_t i = 0; i < value.size(); ++i) value[i] = uint8_t(i * 7 + c.type + 1);
    cMemSend s;
    s.SetBuffer(4096, 0);
    s.BeginMsg(1);
    s.BeginList(3);
    ASSERT_EQ(0, s.PutItem(c.type, value.data(), c.len));
    ASSERT_EQ(0, s.EndMsg());
    const Bytes wire = s.All();
    size_t frames = s.frames.size();
    EXPECT_EQ(24u * frames + 4 + c.wireBytes + 1 + 4, wire.size());
    EXPECT_EQ(c.wireType, wire[28]);

    cMemRecv r;
    ASSERT_EQ(0, OpenList(&r, wire, 1, 3));
    Bytes out(value.size() + 1, 0xEE);
    uint8_t type = 0;
    uint32_t len = 99;
    ASSERT_EQ(0, r.GetItem(&type, out.data(), uint32_t(out.size()), &len, 0));
    EXPECT_EQ(c.wireType, type);
    const uint32_t want = c.type > 15 ? c.wireBytes - 1 : c.len;
    ASSERT_EQ(want, len);
    if (len > 0) {
      EXPECT_EQ(0, std::memcmp(value.data(), out.data(), len));
    }
    EXPECT_EQ(0xEE, out[len]);   // nothing written past the value
    EXPECT_EQ(0, r.EndMsg());
    EXPECT_EQ(wire.size(), r.pos);
  }
}

TEST(MsgExcFrame, TypedGettersWantTheirExactType) {
  cMemSend s;
  s.SetBuffer(512, 0);
  s.BeginMsg(1);
  s.BeginList(1);
  s.PutU8(0xAB);
  s.PutU16(0xBEEF);
  s.PutU32(0xDEADBEEF);
  s.PutU64(0x0123456789ABCDEFull);
  s.PutString("text");
  s.PutString(nullptr);
  s.PutItem(65, "\x01\x02\x03\x04", 4);   // in the u32 range, not 64 itself
  ASSERT_EQ(0, s.EndMsg());
  cMemRecv r;
  ASSERT_EQ(0, OpenList(&r, s.All(), 1, 1));
  EXPECT_EQ(0xAB, r.GetU8());
  EXPECT_EQ(0xBEEF, r.GetU16());
  EXPECT_EQ(0xDEADBEEFu, r.GetU32());
  EXPECT_EQ(0x0123456789ABCDEFull, r.GetU64());
  char buf[8];
  EXPECT_EQ(0, r.GetString(buf, sizeof buf));
  EXPECT_STREQ("text", buf);
  char* none = reinterpret_cast<char*>(1);
  EXPECT_EQ(0, r.GetStringAlloc(&none));   // the null string
  EXPECT_EQ(nullptr, none);
  EXPECT_EQ(0u, r.GetU32());   // type 65
  EXPECT_EQ(-kMsgExcErrItemType, r.Error());
  // The error sticks until the next message.
  EXPECT_EQ(-kMsgExcErrItemType, r.ExpectList(1));
  EXPECT_EQ(-kMsgExcErrItemType, r.EndMsg());
}

TEST(MsgExcFrame, ReceiverRefusals) {
  // Message 5 {list 1: u32 7; list 2: "hello"}.
  cMemSend s;
  s.SetBuffer(512, 0);
  s.BeginMsg(5);
  s.BeginList(1);
  s.PutU32(7);
  s.BeginList(2);
  s.PutString("hello");
  ASSERT_EQ(0, s.EndMsg());
  const Bytes wire = s.All();
  struct Case {
    const char* what;
    uint32_t id, list;
    uint32_t size;
    int rc;
  };
  const Case kCases[] = {
      {"right", 5, 2, 6, 0},
      {"other message id", 6, 2, 6, -kMsgExcErrMsgId},
      {"other list code", 5, 3, 6, -kMsgExcErrListCode},
      {"string one byte too long", 5, 2, 5, -kMsgExcErrTooLong},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    cMemRecv r;
    r.SetBuffer(512, 0);
    r.in = wire;
    int rc = r.ExpectMsg(c.id);
    if (rc == 0) rc = r.ExpectList(1);
    if (rc == 0 && r.GetU32() != 7) rc = 1;
    if (rc == 0) rc = r.ExpectList(c.list);
    char buf[8] = "xxxxxxx";
    const bool asked = rc == 0;
    if (asked) rc = r.GetString(buf, c.size);
    EXPECT_EQ(c.rc, rc);
    if (asked) {
      EXPECT_STREQ(rc == 0 ? "hello" : "", buf);   // nothing half copied
    }
    EXPECT_EQ(c.rc, r.EndMsg());
  }
  // Items beyond the list, lists beyond the end mark.
  cMemRecv r;
  ASSERT_EQ(0, OpenList(&r, wire, 5, 1));
  EXPECT_EQ(7u, r.GetU32());
  EXPECT_EQ(0u, r.GetU32());   // list 1 has one item only
  EXPECT_EQ(-kMsgExcErrNoList, r.Error());
  cMemRecv e;
  e.SetBuffer(512, 0);
  e.in = wire;
  ASSERT_EQ(0, e.ExpectMsg(5));
  uint32_t code = 0;
  EXPECT_EQ(0, e.NextList(&code));
  EXPECT_EQ(1u, code);
  EXPECT_EQ(0, e.NextList(&code));   // skips the rest of list 1
  EXPECT_EQ(2u, code);
  EXPECT_EQ(0, e.NextList(&code));
  EXPECT_EQ(0u, code);
  EXPECT_TRUE(e.AtEnd());
  EXPECT_EQ(0, e.ExpectList(4));   // at the end mark: the current error, no list
  EXPECT_EQ(0u, e.GetU32());
  EXPECT_EQ(-kMsgExcErrNoList, e.Error());
}

// Frames damaged, cut or out of bounds: each gives its code, and nothing
// is read, allocated or handed out beyond what arrived.
TEST(MsgExcFrame, DamagedFramesAreRefused) {
  cMemSend big;
  big.SetBuffer(512, kMsgExcOptCrc);
  big.BeginMsg(9);
  big.BeginList(1);
  std::string text(1200, 'q');
  big.PutString(text.c_str());
  ASSERT_EQ(0, big.EndMsg());
  ASSERT_EQ(3u, big.frames.size());
  const Bytes seven = Seven(kMsgExcOptCrc);

  auto Set32 = [](Bytes b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
    return b;
  };
  auto Cat = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  Bytes flipped = seven;
  flipped[30] ^= 0x01;
  Bytes bigLen = Set32(seven, 12, 4096);
  Bytes noCrcFlag = seven;   // a changed byte passes unseen only without the CRC flag
  noCrcFlag[8] = 0;
  noCrcFlag[29] = 8;
  // A frame that ends in the middle of an item, without the more flag.
  Bytes cutItem(big.frames[0]);
  cutItem[8] &= uint8_t(~kMsgExcFlagMore);
  cutItem[8] &= uint8_t(~kMsgExcFlagCrc);
  // Item type 5 cannot be sent; a length claiming 4 GB.
  Bytes badType = seven;
  badType[28] = 5;
  badType[8] = 0;
  Bytes hugeItem = {'X', 'E', 'M', 'S', 5, 0, 0, 0, 0, 0, 0, 0, 38, 0, 0, 0,
                    0,   0,   0,   0,   0, 0, 0, 0, 1, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF,
                    0,   0,   0,   0,   0};

  struct Case {
    const char* what;
    Bytes wire;
    int rc;
  };
  const Case kCases[] = {
      {"whole", seven, 7},
      {"bad magic", Set32(seven, 0, 0x534D4559), -kMsgExcErrMagic},
      {"length below the header", Set32(seven, 12, 23), -kMsgExcErrFrameLen},
      {"length above the buffer", bigLen, -kMsgExcErrFrameLen},
      {"payload byte changed", flipped, -kMsgExcErrCrc},
      {"CRC field changed", Set32(seven, 20, 0x12345678), -kMsgExcErrCrc},
      {"no CRC flag", noCrcFlag, 8},
      {"header cut", Bytes(seven.begin(), seven.begin() + 20), -kSysErrSckReceive},
      {"payload cut", Bytes(seven.begin(), seven.end() - 1), -kSysErrSckReceive},
      {"empty stream", Bytes(), -kSysErrSckReceive},
      {"first frame not fragment 0", big.frames[1], -kMsgExcErrFragment},
      {"fragment skipped", Cat({big.frames[0], big.frames[2]}), -kMsgExcErrFragment},
      {"fragment of another message", Cat({big.frames[0], Set32(big.frames[1], 4, 10)}),
       -kMsgExcErrOtherMsg},
      {"next frame missing", big.frames[0], -kSysErrSckReceive},
      {"read past the last frame", cutItem, -kMsgExcErrPastEnd},
      {"item type 5", badType, -kMsgExcErrItemType},
      {"item of 4 GB", hugeItem, -kMsgExcErrBlobLen},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    cMemRecv r;
    r.SetBuffer(2048, 0);
    r.in = c.wire;
    int rc = r.BeginMsg(nullptr);
    uint8_t* blob = nullptr;
    uint32_t len = 0;
    if (rc == 0) rc = r.ExpectList(1);
    if (rc == 0) rc = r.GetBlob(&blob, &len);
    if (rc == 0) rc = r.EndMsg();
    if (rc == 0) {
      ASSERT_NE(nullptr, blob);
      rc = len == 4 ? int(blob[0]) : len == text.size() + 1 ? 1 : -99999;
    } else {
      EXPECT_EQ(nullptr, blob);
      EXPECT_EQ(rc, r.EndMsg());   // the error sticks
    }
    SysMemFree(blob);
    EXPECT_EQ(c.rc, rc);
  }
}

TEST(MsgExcFrame, SenderStateAndBuffer) {
  cMemSend s;
  s.BeginMsg(1);   // no buffer: nothing happens
  EXPECT_EQ(-kMsgExcErrNoMsg, s.BeginList(1));
  EXPECT_EQ(-kMsgExcErrNoMsg, s.EndMsg());
  ASSERT_EQ(0, s.SetBuffer(100, 0));
  EXPECT_EQ(512u, s.BufferSize());   // at least 512
  s.BeginMsg(1);
  EXPECT_EQ(-kMsgExcErrNoList, s.PutU32(1));
  EXPECT_EQ(-kMsgExcErrNoList, s.BeginList(1));   // sticks
  EXPECT_EQ(-kMsgExcErrNoList, s.EndMsg());
  EXPECT_TRUE(s.frames.empty());
  // A new message clears it; a 0 list code would be the end mark.
  s.BeginMsg(2);
  EXPECT_EQ(-kMsgExcErrListCode, s.BeginList(0));
  s.BeginMsg(3);
  EXPECT_EQ(0, s.BeginList(1));
  EXPECT_EQ(0, s.BeginList(2));   // closes list 1
  EXPECT_EQ(0, s.EndMsg());
  ASSERT_EQ(1u, s.frames.size());
  const Bytes body = {1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(body, Bytes(s.frames[0].begin() + 24, s.frames[0].end()));
  // A message that fills its frame exactly is one frame without the more flag.
  cMemSend x;
  x.SetBuffer(512, 0);
  x.BeginMsg(4);
  x.BeginList(1);
  x.PutBytes(std::string(512 - 24 - 4 - 3 - 1 - 4, 'z').data(), 512 - 36);
  EXPECT_EQ(0, x.EndMsg());
  ASSERT_EQ(1u, x.frames.size());
  EXPECT_EQ(512u, x.frames[0].size());
  EXPECT_EQ(0, Header(x.frames[0]).flags);
  cMemRecv r;
  EXPECT_EQ(-kSysErrGeneric, r.BeginMsg(nullptr));   // no buffer
}

TEST(MsgExcFrame, StringConversionOptions) {
  // "Ä" is 0xC4 in ANSI and 0x93 in the program's set.
  const char ansi[] = "\xC4x";
  const char prog[] = "\x93x";
  ASSERT_EQ(uint8_t(0x93), kSysChFromAnsi[0xC4]);
  struct Case {
    uint32_t options;
    const char* sent;
    const char* want;
  };
  const Case kCases[] = {
      {0, ansi, ansi}, {kMsgExcOptFromAnsi, ansi, prog}, {kMsgExcOptToAnsi, prog, ansi}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.options);
    cMemSend s;
    s.SetBuffer(512, 0);
    s.BeginMsg(1);
    s.BeginList(1);
    s.PutString(c.sent);
    s.PutString(c.sent);
    ASSERT_EQ(0, s.EndMsg());
    cMemRecv r;
    ASSERT_EQ(0, OpenList(&r, s.All(), 1, 1, c.options));
    char buf[16];
    ASSERT_EQ(0, r.GetString(buf, sizeof buf));
    EXPECT_STREQ(c.want, buf);
    char* p = nullptr;
    ASSERT_EQ(0, r.GetStringAlloc(&p));
    EXPECT_STREQ(c.want, p);
    SysMemFree(p);
  }
}

// A string sent without its NUL is still handed out terminated.
TEST(MsgExcFrame, StringsAreTerminated) {
  cMemSend s;
  s.SetBuffer(512, 0);
  s.BeginMsg(1);
  s.BeginList(1);
  s.PutBytes("abcd", 4);
  s.PutBytes("abcd", 4);
  s.PutBytes("abcd", 4);
  ASSERT_EQ(0, s.EndMsg());
  cMemRecv r;
  ASSERT_EQ(0, OpenList(&r, s.All(), 1, 1));
  char buf[5] = "zzzz";
  ASSERT_EQ(0, r.GetString(buf, 5));
  EXPECT_STREQ("abcd", buf);
  char* p = nullptr;
  ASSERT_EQ(0, r.GetStringAlloc(&p));
  EXPECT_STREQ("abcd", p);
  SysMemFree(p);
  EXPECT_EQ(-kMsgExcErrTooLong, r.GetString(buf, 4));   // no room for the terminator
  EXPECT_STREQ("", buf);
}

// One connection, each end driven by two threads: one sends while the
// other receives, in both directions at once.
TEST(MsgExcSck, SenderAndReceiverThreadsOnOnePair) {
  TestSckPair p;
  ASSERT_TRUE(p.Make());
  cMsgExcSck a, b;
  ASSERT_EQ(0, a.Attach(p.client.get(), 2048, 2048, kMsgExcOptCrc, 10000));
  ASSERT_EQ(0, b.Attach(p.server.get(), 1024, 4096, kMsgExcOptCrc, 10000));
  EXPECT_EQ(10000u, p.client->WaitTimeout());
  constexpr int kMsgs = 200;
  auto Sender = [](cMsgExcSend* s, uint32_t base) {
    for (int i = 0; i < kMsgs; ++i) {
      s->BeginMsg(base + uint32_t(i));
      s->BeginList(1);
      s->PutU32(uint32_t(i));
      std::string text(size_t(i * 37 % 3000), char('a' + i % 26));
      s->PutString(text.c_str());
      if (s->EndMsg()) return false;
    }
    return true;
  };
  auto Receiver = [](cMsgExcRecv* r, uint32_t base, int* good) {
    for (int i = 0; i < kMsgs; ++i) {
      if (r->ExpectMsg(base + uint32_t(i)) || r->ExpectList(1) || r->GetU32() != uint32_t(i))
        return;
      char* text = nullptr;
      if (r->GetStringAlloc(&text)) return;
      std::string want(size_t(i * 37 % 3000), char('a' + i % 26));
      bool ok = want == (text ? text : "");
      SysMemFree(text);
      if (!ok || r->EndMsg()) return;
      ++*good;
    }
  };
  int goodA = 0, goodB = 0;
  bool sentA = false, sentB = false;
  std::thread t1([&] { sentA = Sender(&a.Sender(), 1000); });
  std::thread t2([&] { sentB = Sender(&b.Sender(), 5000); });
  std::thread t3([&] { Receiver(&a.Receiver(), 5000, &goodA); });
  std::thread t4([&] { Receiver(&b.Receiver(), 1000, &goodB); });
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  EXPECT_TRUE(sentA);
  EXPECT_TRUE(sentB);
  EXPECT_EQ(kMsgs, goodA);
  EXPECT_EQ(kMsgs, goodB);
  EXPECT_GT(a.Sender().FrameCounter(), uint32_t(kMsgs));   // longer texts took several frames
  // A peer that goes away mid-message: the receiver gets the socket's code.
  a.Sender().BeginMsg(1);
  a.Sender().BeginList(1);
  a.Sender().PutBytes(std::string(3000, 'x').data(), 3000);   // one full frame goes out
  p.client->Close();
  EXPECT_EQ(-kSysErrSckReceive, [&] {
    int rc = b.Receiver().ExpectMsg(1);
    if (rc == 0) rc = b.Receiver().EndMsg();
    return rc;
  }());
}

// A frame longer than the receiving side's buffer ends the exchange with
// its code over a real connection.
TEST(MsgExcSck, OversizedFrameOverTcp) {
  TestSckPair p;
  ASSERT_TRUE(p.Make());
  cMsgExcSck a, b;
  ASSERT_EQ(0, a.Attach(p.client.get(), 4096, 512, 0, 5000));
  ASSERT_EQ(0, b.Attach(p.server.get(), 512, 2048, 0, 5000));
  a.Sender().BeginMsg(3);
  a.Sender().BeginList(1);
  a.Sender().PutBytes(std::string(3000, 'x').data(), 3000);
  ASSERT_EQ(0, a.Sender().EndMsg());
  EXPECT_EQ(-kMsgExcErrFrameLen, b.Receiver().BeginMsg(nullptr));
}

namespace {

// Echo service: answers every message with id + 1 and the same string.
class cEchoSvc : public cSysAppSckSvc {
 protected:
  void Serve() override {
    cMsgExcSck x;
    if (x.Attach(Socket(), 2048, 2048, kMsgExcOptCrc, 10000)) return;
    for (;;) {
      uint32_t id = 0;
      if (x.Receiver().BeginMsg(&id) || x.Receiver().ExpectList(2)) return;
      char text[256];
      if (x.Receiver().GetString(text, sizeof text) || x.Receiver().EndMsg()) return;
      x.Sender().BeginMsg(id + 1);
      x.Sender().BeginList(2);
      x.Sender().PutString(text);
      if (x.Sender().EndMsg()) return;
    }
  }
};

class cEchoMgr : public cSysAppSckSvcMgr {
 protected:
  cSysAppSckSvc* CreateService() override { return new cEchoSvc; }
};

}  // namespace

// Many peers of one listener at once, each with its own exchange: no
// state passes between them.
TEST(MsgExcSck, ManyPeersOfOneListener) {
  cEchoMgr mgr;
  ASSERT_EQ(0, mgr.Listen(0, "127.0.0.1"));
  constexpr int kPeers = 24, kRounds = 40;
  std::atomic<int> good{0};
  std::vector<std::thread> peers;
  for (int k = 0; k < kPeers; ++k) {
    peers.emplace_back([&, k] {
      cSckConnect c(kSckKindWait, 5000);
      if (c.Connect("127.0.0.1", mgr.Port()) != 0) return;
      cSckStd sock(c);
      cMsgExcSck x;
      if (x.Attach(&sock, 512, 2048, kMsgExcOptCrc, 10000)) return;
      for (int i = 0; i < kRounds; ++i) {
        std::string text = "peer " + std::to_string(k) + " round " + std::to_string(i);
        text.append(size_t(k * 10), char('A' + k));
        const uint32_t id = uint32_t(k * 1000 + i * 2);
        x.Sender().BeginMsg(id);
        x.Sender().BeginList(2);
        x.Sender().PutString(text.c_str());
        if (x.Sender().EndMsg()) return;
        char back[256];
        if (x.Receiver().ExpectMsg(id + 1) || x.Receiver().ExpectList(2) ||
            x.Receiver().GetString(back, sizeof back) || x.Receiver().EndMsg() || text != back)
          return;
      }
      ++good;
    });
  }
  for (std::thread& t : peers) t.join();
  EXPECT_EQ(kPeers, good.load());
  mgr.Shutdown();
}
