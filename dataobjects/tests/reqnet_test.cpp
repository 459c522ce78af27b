// The network-order request builder: the cursor's bounds and its sticky
// error; the exchange with a scripted connection (interim replies, 251 in
// either mode, errors); and on the real server, in a job, every wrapper
// through the in-process connection against the same request in host
// order and against a TCP client, the in-process refusal of mode 2, and
// new ids from the counter.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dataobjects/reqnet.h"
#include "dataobjects/stocon.h"
#include "dataobjects/tests/reqtest.h"
#include "engine/treenode.h"
#include "foundation/crc32.h"
#include "server/dispatch.h"

namespace {

using namespace reqtest;
using namespace testdb;

// A connection that answers from a script and records what it was asked.
class Scripted : public cDbaStoConBase {
 public:
  // The defaults make an empty `Reply{}` a plain success with value 0. Cases fill the members by
  // position, so their order (status, value, error, rc) is part of how every script below reads.
  struct Reply {
    uint16_t status = 0;
    uint32_t value = 0;   // host order; sent big-endian
    uint8_t error = 0;
    int rc = 0;           // nonzero: the exchange fails
  };
  // Taken on entry to Transmit, before the scripted reply is written over the same header, so it
  // holds what the caller sent and not what came back.
  struct Call {
    int mode;
    uint8_t command;
    uint32_t len;
    uint32_t value;   // value 1 of what was sent (host order)
  };
  Scripted() : cDbaStoConBase(9) {}
  // Request and reply share one block, as on a real connection. A send stamps length and command
  // into the header; the reply then overwrites status, value and error only. The length, the other
  // header fields and the data part keep what the request put there, and several checks below rely
  // on that.
  int Transmit(DbaReqBlock* b, uint8_t command, uint32_t dataLen, int mode) override {
    SrvReqHeader* h = ReqNetHdr(b);
    calls.push_back({mode, command, dataLen, SrvBe32(h->value)});
    // A wait for the next reply sends nothing, so the header is not stamped again.
    if (mode != kReqNetNext) {
      h->length = SrvBe32(kSrvHeaderSize + dataLen);
      h->command = command;
    }
    // One exchange more than scripted gives a result that no case expects, and it keeps front()
    // from being called on an empty deque.
    if (script.empty()) return -77;
    const Reply r = script.front();
    script.pop_front();
    // A failed exchange leaves the header without any reply in it; the caller has only the return
    // code to go by.
    if (r.rc) return r.rc;
    // The status goes in unswapped while the value is turned to big-endian, which is why scripts
    // write 0x0300 where the wrapper is to return 3.
    h->status = r.status;
    h->value = SrvBe32(r.value);
    h->error = r.error;
    return 0;
  }
  // Fixed values, so the tests can find them again in the block and, in network order, in the
  // header. The last two outputs are left as the caller had them.
  void GetIdentity(uint16_t* userId, uint16_t* slot, const char** text, int32_t*,
                   int32_t*) override {
    *userId = 0x1234;
    *slot = 7;
    *text = "scripted";
  }
  // Counts instead of waiting: the retry cases run without delay and can check how often a pause
  // was asked for.
  int Pause(uint32_t) override {
    ++pauses;
    return 0;
  }
  std::deque<Reply> script;
  std::vector<Call> calls;
  int pauses = 0;
};

// ---- the cursor ----

TEST(ReqNetCursor, PutsAndGetsKeepToTheDataPartAndTheEntry) {
  // One block is used for all parts of this test. Each part rewinds the cursor, puts, sets the
  // entry length, rewinds again and reads back; the length has to be set before the gets, because
  // they are bounded by it.
  Scripted con;
  DbaReqBlock b;
  ReqNetInit(&b, &con);
  EXPECT_EQ(0x1234, b.userId);
  EXPECT_EQ(7, b.slot);

  // Key of 6 bytes, data of 6 more: the lengths the entry gets.
  ReqNetCursorReset(&b);
  // A rewound cursor stands behind the entry head, so puts start at byte 5 of the data part and
  // the head is filled in by the two length calls.
  ASSERT_EQ(0, ReqNetPutBytes(&b, "keyabc", 6));
  // The key length is whatever has been put so far, so this must come after the key's bytes and
  // before the data's.
  EXPECT_EQ(6, ReqNetSetKeyLength(&b));
  ASSERT_EQ(0, ReqNetPutLongBE(&b, 0x01020304));
  ASSERT_EQ(0, ReqNetPutWord(&b, 0x0605));
  // Counts key and data together but not the head: 6 + 4 + 2 = 12.
  EXPECT_EQ(12, ReqNetSetEntryLength(&b));
  const uint8_t* d = ReqNetData(&b);
  // Head and content, 5 + 12 = 17 bytes: key length 06, entry length 0c 00 with the low byte
  // first, two zero bytes, the key, then the long high byte first and the word low byte first
  // (0x0605 gives 05 06).
  EXPECT_EQ(0, std::memcmp(d, "\x06\x0c\x00\x00\x00keyabc\x01\x02\x03\x04\x05\x06", 17));
  // Read back: key, data, the end; the entry's data in one piece.
  ReqNetCursorReset(&b);
  char key[7] = {};
  ASSERT_EQ(0, ReqNetGetBytes(&b, key, 6));
  EXPECT_STREQ("keyabc", key);
  uint32_t l = 0;
  ASSERT_EQ(0, ReqNetGetLongBE(&b, &l));
  EXPECT_EQ(0x01020304u, l);
  // 6 + 4 = 10 of the 12 bytes are read, so the word is still to come.
  EXPECT_EQ(0, ReqNetAtEnd(&b));
  uint16_t w = 0;
  ASSERT_EQ(0, ReqNetGetWord(&b, &w));
  EXPECT_EQ(0x0605, w);
  EXPECT_EQ(1, ReqNetAtEnd(&b));
  uint8_t data[16];
  // Works from the lengths in the head and not from the cursor, which is already at the end here:
  // 12 - 6 = 6 bytes of data behind the key.
  EXPECT_EQ(6, ReqNetGetEntryData(&b, data, sizeof data));
  EXPECT_EQ(0, std::memcmp(data, "\x01\x02\x03\x04\x05\x06", 6));
  EXPECT_EQ(kReqNetErrCursor, ReqNetGetEntryData(&b, data, 5)) << "does not fit";

  // Texts: a 4-byte field takes 3 characters, the cursor skips the text;
  // a limit of 3 puts 3 characters without terminator.
  ReqNetCursorReset(&b);
  // A limit of 0 means no limit, and the terminator is stored too: 7 bytes.
  ASSERT_EQ(0, ReqNetPutText(&b, "abcdef", 0));
  ASSERT_EQ(0, ReqNetPutText(&b, "ghijkl", 3));
  // Supplies the terminator that the limited put left out, so that the second text can be read
  // back as a text. The entry is now 7 + 3 + 1 = 11 bytes.
  ASSERT_EQ(0, ReqNetPutByte(&b, 0));
  ReqNetSetEntryLength(&b);
  ReqNetCursorReset(&b);
  char f4[4];
  ASSERT_EQ(0, ReqNetGetText(&b, f4, sizeof f4));
  EXPECT_STREQ("abc", f4);
  // The field was too short for the text, yet the cursor moved over all 7 stored bytes. Had it
  // stopped after 3, the next get would return "def" instead of "ghi".
  EXPECT_EQ(kReqNetEntryHead + 7, b.cursor);
  char f8[8];
  ASSERT_EQ(0, ReqNetGetText(&b, f8, sizeof f8));
  EXPECT_STREQ("ghi", f8);
  EXPECT_EQ(1, ReqNetAtEnd(&b));

  // 64-bit values: as in memory, and reversed.
  ReqNetCursorReset(&b);
  ReqNetPutQuad(&b, 0x1122334455667788ull);
  ReqNetPutQuadBE(&b, 0x1122334455667788ull);
  ReqNetSetEntryLength(&b);
  // The first quad fills d[5] to d[12] with its lowest byte in front; the second begins at d[13]
  // with its highest byte.
  EXPECT_EQ(0x88, d[5]);
  EXPECT_EQ(0x11, d[13]);
  ReqNetCursorReset(&b);
  uint64_t q1 = 0, q2 = 0;
  ReqNetGetQuad(&b, &q1);
  ReqNetGetQuadBE(&b, &q2);
  EXPECT_EQ(0x1122334455667788ull, q1);
  EXPECT_EQ(0x1122334455667788ull, q2);
}

// Every case provokes one fault on the same block, then checks that the error blocks further
// cursor calls and the next request, and that this one refused request clears it for the next
// case.
TEST(ReqNetCursor, TheFirstErrorSticksAndIsNeverSent) {
  Scripted con;
  DbaReqBlock b;
  ReqNetInit(&b, &con);
  struct Case {
    const char* what;
    std::function<int(DbaReqBlock*)> fault;
  } const kCases[] = {
      {"a put past 2048 bytes",
       [](DbaReqBlock* x) {
         // Fills the data part to its last byte behind the head. This put must still succeed, so
         // the bound is exact, and the single byte after it is the one that fails.
         std::string big(kReqNetDataMax - kReqNetEntryHead, 'x');
         EXPECT_EQ(0, ReqNetPutBytes(x, big.data(), uint32_t(big.size())));
         return ReqNetPutByte(x, 1);
       }},
      {"a text past the data part",
       [](DbaReqBlock* x) {
         // As long as the whole data part, so it can't fit behind the head even before its
         // terminator is counted.
         std::string big(kReqNetDataMax, 'y');
         return ReqNetPutText(x, big.c_str(), 0);
       }},
      {"a get past the entry",
       [](DbaReqBlock* x) {
         // The entry is 4 bytes long. The word takes 2 of them, and the long then needs 4 where
         // only 2 are left.
         ReqNetPutLong(x, 5);
         ReqNetSetEntryLength(x);
         ReqNetCursorReset(x);
         uint32_t v = 0;
         EXPECT_EQ(0, ReqNetGetWord(x, reinterpret_cast<uint16_t*>(&v)));
         const int r = ReqNetGetLong(x, &v);
         // The word get left 5 in v, so a 0 here shows that the failed get wrote its output and
         // did not just leave it alone.
         EXPECT_EQ(0u, v) << "a failed get gives 0";
         return r;
       }},
      {"a text without its terminator in the entry",
       [](DbaReqBlock* x) {
         // The limit of 4 stores "abcd" without a terminator, and the entry ends right there. The
         // get must not run on into the bytes behind the entry to look for one.
         ReqNetPutText(x, "abcdef", 4);
         ReqNetSetEntryLength(x);
         ReqNetCursorReset(x);
         char f[16];
         const int r = ReqNetGetText(x, f, sizeof f);
         EXPECT_STREQ("abcd", f) << "what is there, terminated";
         EXPECT_EQ(kReqNetEntryHead + 4, x->cursor) << "stops at the entry's end";
         return r;
       }},
      {"an entry length beyond the data part",
       [](DbaReqBlock* x) {
         // With this length in the head the entry's own bound would let the get through. It starts
         // 5 bytes in and asks for the full size of the data part, so the second bound, the end of
         // the data part, has to stop it.
         TreePut16(ReqNetData(x) + 1, 0xFFFF);
         std::vector<uint8_t> sink(4000);
         return ReqNetGetBytes(x, sink.data(), kReqNetDataMax);
       }},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    // Removes the lengths and data of the previous case; a fault must come from its own steps.
    std::memset(b.msg, 0, sizeof b.msg);
    ReqNetCursorReset(&b);
    EXPECT_EQ(kReqNetErrCursor, k.fault(&b));
    // Where the failing call left the cursor. The calls that follow must not move it, whether they
    // put or get.
    const uint32_t at = b.cursor;
    // Later calls do nothing and return it.
    EXPECT_EQ(kReqNetErrCursor, ReqNetPutByte(&b, 1));
    EXPECT_EQ(kReqNetErrCursor, ReqNetSetEntryLength(&b));
    uint8_t v = 9;
    EXPECT_EQ(kReqNetErrCursor, ReqNetGetByte(&b, &v));
    EXPECT_EQ(at, b.cursor);
    // A block in error reports its end, so a loop that reads until the end also stops after a
    // failed get.
    EXPECT_EQ(1, ReqNetAtEnd(&b));
    // The block is not sent; the error is then gone.
    con.calls.clear();
    // A success is waiting in the script, so a request that did go out would return 0 and leave an
    // entry in calls. Both checks below would show it.
    con.script = {Scripted::Reply{}};
    EXPECT_EQ(kReqNetErrCursor, ReqNetKeyInsert(&b, 50, 0));
    EXPECT_TRUE(con.calls.empty());
    // The refused request has used the error up. Without that, one bad build would block every
    // later request made with this block.
    EXPECT_EQ(0, ReqNetError(&b));
  }
}

// ---- the exchange ----

TEST(ReqNetExchange, InterimRepliesRetriesAndErrors) {
  using R = Scripted::Reply;
  // Each script is played through one counter request. Statuses 254 and 255 make the exchange wait
  // for the next reply in mode 2. 251 makes it pause and repeat the mode it is in: mode 1 before
  // an interim reply was seen, mode 2 after one. Other statuses end the exchange.
  struct Case {
    const char* what;
    std::vector<R> script;
    // What the wrapper returns. A failed exchange passes its own code through, here -705.
    // Otherwise the result comes from the reply's status and error byte: status 12 with error 0xFF
    // gives -822, and status 32 with error 1 gives kReqAborted.
    int want;
    // Repeating a send after an interim reply would run the request twice, so the order of modes
    // matters and not just their number.
    std::vector<int> modes;   // the modes Transmit saw
    // A pause belongs to a 251 only; waiting after 254 or 255 takes none.
    int pauses;
  } const kCases[] = {
      {"an interim, then the reply: sent once", {{254}, {0x0300}}, 3, {1, 2}, 0},
      {"both interims", {{254}, {255}, {0}}, 0, {1, 2, 2}, 0},
      {"251 after an interim takes the next reply", {{254}, {251}, {0}}, 0, {1, 2, 2}, 1},
      {"251 in mode 1 sends again", {{251}, {251}, {0x4300}}, 4, {1, 1, 1}, 2},
      {"a progress reply", {{253, 42}}, 0, {1}, 0},
      {"a failed exchange", {{0, 0, 0, -705}}, -705, {1}, 0},
      {"an aborting error", {{12, 0, 0xFF}}, -822, {1}, 0},
      {"a refused request", {{0x0110}}, -826, {1}, 0},
      {"an unwound request", {{32, 0, 1}}, kReqAborted, {1}, 0},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    Scripted con;
    DbaReqBlock b;
    ReqNetInit(&b, &con);
    // The connection is new for each case, so its calls, pauses and script start clean.
    con.script.assign(k.script.begin(), k.script.end());
    int32_t v = 1234;
    // 126 carries value 1: every resend must carry it as built.
    const int r = ReqNetFileCounter(&b, 50, 0, &v);
    EXPECT_EQ(k.want, r);
    std::vector<int> modes;
    for (const Scripted::Call& c : con.calls) {
      modes.push_back(c.mode);
      // The waiting calls carry the command and length of the request too, although they send
      // nothing.
      EXPECT_EQ(0x7E, c.command);
      EXPECT_EQ(0u, c.len);
      // Only sends are compared, since in a mode 2 call the header holds the value of the interim
      // reply. For a resend the check is strict: the scripted 251 wrote 0 over the value, so 1234
      // can be there only if the request's header was put back first.
      if (c.mode == kReqNetSend) {
        EXPECT_EQ(1234u, c.value) << "the request as built";
      }
    }
    EXPECT_EQ(k.modes, modes);
    EXPECT_EQ(k.pauses, con.pauses);
    // Nothing is left over, so the exchange did not stop before the final reply.
    EXPECT_TRUE(con.script.empty());
    const SrvReqHeader* h = ReqNetHdr(&b);
    // The identity from the block is placed in the header in network order, and the scripted
    // replies leave these two fields alone.
    EXPECT_EQ(0x1234, SrvBe16(h->user));
    EXPECT_EQ(7, SrvBe16(h->slot));
    if (k.want == 0 && k.script.back().status == 253) {
      EXPECT_EQ(42, v) << "the progress value stays";
    }
  }
}

// The wire layout of the selection and block wrappers, as a protocol
// client sends them (testing/dbclient.cpp).
TEST(ReqNetExchange, SelectionAndBlockRequestsHaveTheClientsLayout) {
  Scripted con;
  DbaReqBlock b;
  ReqNetInit(&b, &con);
  // Read after the call, this is still the request, apart from status, value and error, which the
  // scripted reply has overwritten. Header value 1 is therefore not checked through it.
  auto sent = [&] { return ReqNetHdr(&b); };
  const uint8_t widths[32] = {3, 4};
  con.script = {Scripted::Reply{}};
  EXPECT_EQ(0, ReqNetSelListCreate(&b, 81, 66, 2, widths));
  EXPECT_EQ(0xAA, con.calls.back().command);
  // A 2-byte count and all 32 width bytes, whatever the count is: 2 + 32 = 34.
  EXPECT_EQ(34u, con.calls.back().len);
  EXPECT_EQ(81, SrvBe16(sent()->file));
  EXPECT_EQ(66u, SrvBe32(sent()->value2));
  // The count is big-endian (00 02), and the widths follow it directly.
  EXPECT_EQ(0, std::memcmp(ReqNetData(&b), "\x00\x02\x03\x04", 4));

  con.script = {Scripted::Reply{}};
  const uint8_t val[] = {'A', 'B'};
  EXPECT_EQ(0, ReqNetSelListAdd(&b, 2, 1, 3, val, 2));
  EXPECT_EQ(0xAB, con.calls.back().command);
  // The condition's value travels like a key, with the 5-byte head in front: 5 + 2 = 7.
  EXPECT_EQ(7u, con.calls.back().len);
  EXPECT_EQ(std::string(TestKey("AB")), std::string(reinterpret_cast<char*>(ReqNetData(&b)), 7));
  EXPECT_EQ(1, sent()->a);
  EXPECT_EQ(3, sent()->b);

  con.script = {Scripted::Reply{0, 17}};
  // Goes both ways: 5 is sent in the data, and the reply's value 17 replaces it.
  int32_t count = 5;
  const uint8_t from[] = {'a'}, to[] = {'z', 'z'};
  EXPECT_EQ(0, ReqNetSelScan(&b, 900, 901, 256, 1, 0, 0x0300, &count, from, 1, to, 2));
  EXPECT_EQ(17, count);
  EXPECT_EQ(0xAC, con.calls.back().command);
  // The count, then each bound with a length byte before it: 4 + (1 + 1) + (1 + 2) = 9.
  EXPECT_EQ(4u + 2 + 3, con.calls.back().len);
  // The literal is split after \x01 because the next letter, a, is also a hex digit; written in
  // one piece it would be read as part of the escape.
  EXPECT_EQ(0, std::memcmp(ReqNetData(&b), "\0\0\0\x05\x01" "a\x02zz", 9));
  EXPECT_EQ(256, SrvBe16(sent()->key));
  EXPECT_EQ(0x0300, SrvBe16(sent()->word));

  con.script = {Scripted::Reply{0, 3}};
  int32_t c1 = 1, c2 = 2;
  EXPECT_EQ(0, ReqNetSelCombine(&b, 900, 901, 2, 0, &c1, &c2));
  EXPECT_EQ(0xAF, con.calls.back().command);
  // Both counts, 4 bytes each.
  EXPECT_EQ(8u, con.calls.back().len);
  EXPECT_EQ(3, c1);
  // c1 was sent as 1 at the start of the data, big-endian, and is still there when the wrapper
  // takes c2 from the reply.
  EXPECT_EQ(1, c2) << "the reply's first data u32 (the scripted reply kept the data)";

  con.script = {Scripted::Reply{}};
  EXPECT_EQ(0, ReqNetBlockWrite(&b, 77, 3));
  EXPECT_EQ(0xC8, con.calls.back().command);
  EXPECT_EQ(kReqNetBlockRecord, con.calls.back().len);
  EXPECT_EQ(kBlockWrite, sent()->a);
  EXPECT_EQ(77u, SrvBe32(sent()->value2));
  // Records count from 0 in the wrapper and from 1 in the request: index 3 goes out as 4.
  EXPECT_EQ(4, SrvBe16(sent()->word));

  con.calls.clear();
  // The script is empty at this point, so a request that went out would return -77 and not 0.
  EXPECT_EQ(0, ReqNetTreeDelete(&b, 65400, 0));
  EXPECT_TRUE(con.calls.empty()) << "root 0: nothing sent";
}

// ---- on the real server ----

constexpr uint16_t kNetFile = 50, kHostFile = 60;

// What a request left: result, status, value 1, value 2, reply data.
struct Seen {
  // No request gives this result, so a case that did not run stands out.
  int result = -9999;
  uint16_t status = 0;
  int32_t value = 0;
  int32_t value2 = 0;
  std::string data;
};
// The request is the second argument, so it has run by the time the body reads the header. What is
// taken has to be copied here, because the next request reuses the block.
Seen FromNet(DbaReqBlock* b, int r) {
  const SrvReqHeader* h = ReqNetHdr(b);
  Seen x;
  x.result = r;
  x.status = h->status;
  x.value = ReqNetValue(b);
  x.value2 = int32_t(SrvBe32(h->value2));
  const uint32_t len = SrvBe32(h->length);
  // A reply of just the header has no data and leaves the string empty. The lower bound also keeps
  // the unsigned subtraction from wrapping, and the upper one keeps the copy inside the buffer.
  if (len > kSrvHeaderSize && len <= kSrvMsgBufSize)
    x.data.assign(reinterpret_cast<const char*>(ReqNetData(b)), len - kSrvHeaderSize);
  return x;
}
// The counterpart of FromNet for the session's own buffer. Values are in host order there, so
// nothing is swapped, and the two results can be compared member by member.
Seen FromHost(SrvSession* s, int r) {
  const SrvReqHeader* h = SrvHdr(s->con.buf);
  Seen x;
  x.result = r;
  x.status = h->status;
  x.value = int32_t(h->value);
  x.value2 = int32_t(h->value2);
  if (h->length > kSrvHeaderSize && h->length <= kSrvMsgBufSize)
    x.data.assign(reinterpret_cast<const char*>(ReqData(s)), h->length - kSrvHeaderSize);
  return x;
}

// The same request in host order, through ReqExecute.
struct HostReq {
  // Arguments are positional with defaults, so a case lists them only as far as the last one it
  // needs: {0x76, f} is a complete request without data.
  HostReq(uint8_t c, uint16_t f = 0, int32_t v = 0, int32_t v2 = 0, uint8_t pa = 0, uint8_t pb = 0,
          uint16_t k = 0, uint32_t lm = kReqLenNone, uint16_t o = 0, std::string d = "")
      : command(c), file(f), value(v), value2(v2), a(pa), b(pb), key(k), lenMode(lm), options(o),
        data(std::move(d)) {}
  uint8_t command;
  uint16_t file;
  int32_t value;
  int32_t value2;
  uint8_t a, b;
  uint16_t key;
  // One of the kReqLen constants or a plain byte count, as the batch (its size) and the combine
  // request (8) use it.
  uint32_t lenMode;
  uint16_t options;
  std::string data;
};
Seen Host(SrvSession* s, const HostReq& q) {
  SrvReqHeader* h = SrvHdr(s->con.buf);
  // The buffer still holds the previous reply, and a field left over from it would become part of
  // this request.
  std::memset(h, 0, sizeof *h);
  h->file = q.file;
  h->value = uint32_t(q.value);
  h->value2 = uint32_t(q.value2);
  h->a = q.a;
  h->b = q.b;
  h->key = q.key;
  // The data must be in place behind the header before the request runs. Nothing bounds the copy,
  // so a case's data has to fit the buffer.
  std::memcpy(ReqData(s), q.data.data(), q.data.size());
  return FromHost(s, ReqExecute(s, q.command, q.lenMode, 1, q.options));
}

// Writes a ready-made entry, head included, at the start of the data part. It bypasses the cursor
// and its bounds, so the entry has to fit. It must be repeated before each request, as a reply can
// overwrite the data.
void PutNet(DbaReqBlock* b, const std::string& e) { std::memcpy(ReqNetData(b), e.data(), e.size()); }

class ReqNet : public ReqServer {
 protected:
  // Two files with the same content, one per side, so that an insert or delete by one side doesn't
  // change what the other finds. A failed ASSERT leaves only this helper; the test itself goes on.
  void Twins(TestDbClient& c) {
    for (uint16_t f : {kNetFile, kHostFile}) {
      ASSERT_EQ(kOk, c.CreateFile(f).status);
      for (const char* k : {"b", "d", "f"}) ASSERT_EQ(kOk, c.Insert(f, k, std::string("=") + k).status);
    }
  }
};

// What of a case must agree: value 1, value 2, the reply data.
constexpr int kSame = 7, kNoValue = 6, kNoValue2 = 5, kNoData = 3, kResultOnly = 0;
// The bits that the masks above are made of: kNoValue2 is 5 = 1 + 4, so value 1 and the data are
// compared and value 2 is not.
constexpr int kCmpValue = 1, kCmpValue2 = 2, kCmpData = 4;

// The cases form one sequence and can't be reordered or left out singly: "e" is inserted, refused
// as a duplicate, stored over, read and deleted; the batch brings the "g" that the level deletes
// and its rollback restores; the tree cases need the tree created before them.
TEST_F(ReqNet, EveryWrapperAgreesWithTheSameRequestInHostOrder) {
  TestDbClient& c = Client();
  Twins(c);
  ASSERT_EQ(kOk, c.CreateFile(kEmptyFile).status);
  struct Case {
    const char* what;
    // Returns the wrapper's result, or -1 where the wrapper reported success but its output
    // parameters are not as expected.
    std::function<int(DbaReqBlock*, uint16_t file)> net;
    // A function and not a finished request, because the tree cases need a root that is known only
    // after an earlier case has run.
    std::function<HostReq(uint16_t file)> host;
    int compare;
    // The expected result on the wrapper side. The host side is held to it indirectly, through the
    // equal status.
    int want;
  };
  // Both keys sort behind "f" and are new in either file.
  const std::string batch = TestEntry("g", "=g") + TestEntry("h", "=h");
  // The temporary tree each side made, by file.
  std::map<uint16_t, uint32_t> roots;
  const std::vector<Case> cases = {
      {"read the exact key", [](DbaReqBlock* b, uint16_t f) { PutNet(b, TestKey("d")); return ReqNetKeyRead(b, f, 4); },
       [](uint16_t f) { return HostReq{0x82, f, 0, 0, 0, 0, 0, kReqLenKey, 4, TestKey("d")}; }, kSame, 0},
      {"read a missing key", [](DbaReqBlock* b, uint16_t f) { PutNet(b, TestKey("c")); return ReqNetKeyRead(b, f, 4); },
       [](uint16_t f) { return HostReq{0x82, f, 0, 0, 0, 0, 0, kReqLenKey, 4, TestKey("c")}; }, kSame, 3},
      {"read past the end", [](DbaReqBlock* b, uint16_t f) { PutNet(b, TestKey("z")); return ReqNetKeyRead(b, f, 4); },
       [](uint16_t f) { return HostReq{0x82, f, 0, 0, 0, 0, 0, kReqLenKey, 4, TestKey("z")}; }, kSame, 4},
      {"step forward", [](DbaReqBlock* b, uint16_t f) { PutNet(b, TestKey("b")); return ReqNetKeyReadNext(b, f, 1, 4); },
       [](uint16_t f) { return HostReq{0x83, f, 1, 0, 0, 0, 0, kReqLenKey, 4, TestKey("b")}; }, kSame, 0},
      {"step before the first", [](DbaReqBlock* b, uint16_t f) { PutNet(b, TestKey("b")); return ReqNetKeyReadNext(b, f, -1, 4); },
       [](uint16_t f) { return HostReq{0x83, f, -1, 0, 0, 0, 0, kReqLenKey, 4, TestKey("b")}; }, kSame, 5},
      {"the file exists", [](DbaReqBlock* b, uint16_t f) { return ReqNetFileExists(b, f); },
       [](uint16_t f) { return HostReq{0x76, f}; }, kSame, 1},
      {"counter query", [](DbaReqBlock* b, uint16_t f) { int32_t v = 0; return ReqNetFileCounter(b, f, 0, &v); },
       [](uint16_t f) { return HostReq{0x7E, f}; }, kSame, 0},
      {"counter: a running number", [](DbaReqBlock* b, uint16_t f) { int32_t v = 0; return ReqNetFileCounter(b, f, 8, &v); },
       [](uint16_t f) { return HostReq{0x7E, f, 0, 0, 8}; }, kSame, 0},
      {"insert", [](DbaReqBlock* b, uint16_t f) { PutNet(b, TestEntry("e", "x")); return ReqNetKeyInsert(b, f, 0); },
       [](uint16_t f) { return HostReq{0x84, f, 0, 0, 0, 0, 0, kReqLenEntry, 0, TestEntry("e", "x")}; }, kSame, 0},
      {"insert an existing key", [](DbaReqBlock* b, uint16_t f) { PutNet(b, TestEntry("e", "x")); return ReqNetKeyInsert(b, f, 0); },
       [](uint16_t f) { return HostReq{0x84, f, 0, 0, 0, 0, 0, kReqLenEntry, 0, TestEntry("e", "x")}; }, kSame, 6},
      {"store", [](DbaReqBlock* b, uint16_t f) { PutNet(b, TestEntry("e", "yy")); return ReqNetKeyStore(b, f, 0); },
       [](uint16_t f) { return HostReq{0x84, f, 0, 0, 2, 0, 0, kReqLenEntry, 0, TestEntry("e", "yy")}; }, kSame, 0},
      {"replace a missing key", [](DbaReqBlock* b, uint16_t f) { PutNet(b, TestEntry("q", "1")); return ReqNetKeyReplace(b, f, 0); },
       [](uint16_t f) { return HostReq{0x84, f, 0, 0, 1, 0, 0, kReqLenEntry, 0, TestEntry("q", "1")}; }, kSame, 3},
      {"read what store wrote", [](DbaReqBlock* b, uint16_t f) { PutNet(b, TestKey("e")); return ReqNetKeyRead(b, f, 4); },
       [](uint16_t f) { return HostReq{0x82, f, 0, 0, 0, 0, 0, kReqLenKey, 4, TestKey("e")}; }, kSame, 0},
      {"delete", [](DbaReqBlock* b, uint16_t f) { PutNet(b, TestKey("e")); return ReqNetKeyDelete(b, f); },
       [](uint16_t f) { return HostReq{0x85, f, 0, 0, 0, 0, 0, kReqLenKey, 4, TestKey("e")}; }, kSame, 0},
      {"insert a batch", [&](DbaReqBlock* b, uint16_t f) { PutNet(b, batch); return ReqNetKeyInsertBatch(b, f, 0, uint16_t(batch.size())); },
       [&](uint16_t f) { return HostReq{0x86, f, 0, 0, 0, 0, uint16_t(batch.size()), uint32_t(batch.size()), 4, batch}; }, kSame, 2},
      {"begin", [](DbaReqBlock* b, uint16_t) { return ReqNetTransBegin(b); }, [](uint16_t) { return HostReq{0x96}; }, kSame, 0},
      {"delete in the level", [](DbaReqBlock* b, uint16_t f) { PutNet(b, TestKey("g")); return ReqNetKeyDelete(b, f); },
       [](uint16_t f) { return HostReq{0x85, f, 0, 0, 0, 0, 0, kReqLenKey, 4, TestKey("g")}; }, kSame, 0},
      {"roll the level back", [](DbaReqBlock* b, uint16_t) { return ReqNetTransEnd(b, 1); }, [](uint16_t) { return HostReq{0x98}; }, kSame, 0},
      {"the delete is undone", [](DbaReqBlock* b, uint16_t f) { PutNet(b, TestKey("g")); return ReqNetKeyRead(b, f, 4); },
       [](uint16_t f) { return HostReq{0x82, f, 0, 0, 0, 0, 0, kReqLenKey, 4, TestKey("g")}; }, kSame, 0},
      {"begin again", [](DbaReqBlock* b, uint16_t) { return ReqNetTransBegin(b); }, [](uint16_t) { return HostReq{0x96}; }, kSame, 0},
      {"commit", [](DbaReqBlock* b, uint16_t) { return ReqNetTransEnd(b, 0); }, [](uint16_t) { return HostReq{0x97}; }, kSame, 0},
      {"create a file", [](DbaReqBlock* b, uint16_t f) { return ReqNetFileCreate(b, uint16_t(f + 20), 0); },
       [](uint16_t f) { return HostReq{0x78, uint16_t(f + 20)}; }, kNoValue, 0},
      {"the file's status", [](DbaReqBlock* b, uint16_t f) { uint16_t t = 0; int p = 0; const int r = ReqNetFileStatus(b, f, 0, &t, &p); return r == 0 && t == f ? p : -1; },
       [](uint16_t f) { return HostReq{0x7F, f}; }, kNoData, 1},
      {"a temporary tree", [&](DbaReqBlock* b, uint16_t f) { uint32_t r = 0; const int x = ReqNetTreeCreate(b, kTempTree, &r); roots[f] = r; return r != 0 ? x : -1; },
       [](uint16_t) { return HostReq{0x79, kTempTree}; }, kResultOnly, 0},
      {"store into it", [&](DbaReqBlock* b, uint16_t f) { PutNet(b, TestEntry("k", "v")); return ReqNetTreeKeyStore(b, kTempTree, roots[f], 0); },
       [&](uint16_t f) { return HostReq{0x8E, kTempTree, 0, int32_t(roots[f]), 0, 0, 0, kReqLenEntry, 4, TestEntry("k", "v")}; }, kNoValue2, 0},
      {"read from it", [&](DbaReqBlock* b, uint16_t f) { PutNet(b, TestKey("k")); return ReqNetTreeKeyRead(b, kTempTree, roots[f]); },
       [&](uint16_t f) { return HostReq{0x8C, kTempTree, 0, int32_t(roots[f]), 0, 0, 0, kReqLenKey, 4, TestKey("k")}; }, kNoValue2, 0},
      {"delete from it", [&](DbaReqBlock* b, uint16_t f) { PutNet(b, TestKey("k")); return ReqNetTreeKeyDelete(b, kTempTree, roots[f]); },
       [&](uint16_t f) { return HostReq{0x8F, kTempTree, 0, int32_t(roots[f]), 0, 0, 0, kReqLenKey, 4, TestKey("k")}; }, kNoValue2, 0},
      {"combine two empty sets", [&](DbaReqBlock* b, uint16_t f) { int32_t c1 = 0, c2 = 0; return ReqNetSelCombine(b, int32_t(roots[f]), int32_t(roots[f]), 1, 0, &c1, &c2); },
       [&](uint16_t f) { return HostReq{0xAF, 0, int32_t(roots[f]), int32_t(roots[f]), 1, 0, 0, 8, 0, std::string(8, '\0')}; }, kNoValue2, 0},
      {"clear it", [&](DbaReqBlock* b, uint16_t f) { return ReqNetTreeClear(b, kTempTree, roots[f]); },
       [&](uint16_t f) { return HostReq{0x7D, kTempTree, 0, int32_t(roots[f])}; }, kNoValue2, 0},
      {"delete it", [&](DbaReqBlock* b, uint16_t f) { return ReqNetTreeDelete(b, kTempTree, roots[f]); },
       [&](uint16_t f) { return HostReq{0x7B, kTempTree, 0, int32_t(roots[f])}; }, kNoValue2, 0},
      {"no such user", [](DbaReqBlock* b, uint16_t) { ReqUserRec u; return ReqNetUserInfo(b, 65000, 0, &u); },
       [](uint16_t) { return HostReq{0x6C, 0, 65000}; }, kSame, 5},
  };
  // Sized before the job starts, so the job only fills elements. They are compared after it, on
  // the test's own side.
  std::vector<Seen> net(cases.size()), host(cases.size());
  Job(c, [&](SrvSession* s) {
    cDbaStoConCClient con(0, s);
    DbaReqBlock b;
    ReqNetInit(&b, &con);
    // Both sides take each case in turn within one session. The begin cases thus open a level for
    // each side, and the case that ends the level has to run for both before the session is back
    // where it was.
    for (size_t i = 0; i < cases.size(); ++i) {
      net[i] = FromNet(&b, cases[i].net(&b, kNetFile));
      // The host side's own objects, made by the same steps.
      HostReq q = cases[i].host(kHostFile);
      host[i] = Host(s, q);
      // The wrapper case stores its own root; the host side's root is in value 2 of the reply and
      // has to be saved before the next case builds its request. The two roots differ, which is
      // why the tree cases leave value 2 out of the comparison.
      if (q.command == 0x79) roots[kHostFile] = uint32_t(host[i].value2);
    }
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.what);
    // Status, values and data are compared between the sides only, so this is the check that
    // catches both being wrong in the same way.
    EXPECT_EQ(k.want, net[i].result);
    EXPECT_EQ(host[i].status, net[i].status);
    if (k.compare & kCmpValue) {
      EXPECT_EQ(host[i].value, net[i].value);
    }
    if (k.compare & kCmpValue2) {
      EXPECT_EQ(host[i].value2, net[i].value2);
    }
    if (k.compare & kCmpData) {
      EXPECT_EQ(host[i].data, net[i].data);
    }
  }
  // The reads found what each side wrote.
  for (const char* key : {"g", "h"})
    EXPECT_EQ(c.Read(kHostFile, key).payload, c.Read(kNetFile, key).payload) << key;
}

// A block object made, read, resized, copied and deleted through the
// wrappers, and the same steps of a TCP client: the same answers, and the
// client reads the records the job wrote.
std::string BlockRecord(uint32_t id, char fill) {
  // A record is a checksum in bytes 0 to 3, the object's id in bytes 4 to 7, and the fill
  // character behind them.
  std::string r(kBlockSize, fill);
  auto put32 = [&](size_t at, uint32_t v) {
    // Low byte first, whatever the host's own order is.
    for (int i = 0; i < 4; ++i) r[at + i] = char(v >> (8 * i));
  };
  // The id goes in before the checksum, because the checksum covers everything from byte 4 on.
  put32(4, id);
  put32(0, SysCrc32(r.data() + 4, kBlockSize - 4));
  return r;
}

TEST_F(ReqNet, BlockWrappersAgreeWithATcpClient) {
  TestDbClient& c = Client();
  ASSERT_EQ(kOk, c.CreateFile(65012).status);
  // Filled inside the job and checked after it.
  struct Got {
    std::vector<int> results;
    uint32_t id = 0, count = 0, copy = 0;
    std::string read0, read1;
  } net;
  Job(c, [&](SrvSession* s) {
    cDbaStoConCClient con(0, s);
    DbaReqBlock b;
    ReqNetInit(&b, &con);
    // The results are later compared with the client's list by position, so both sides must take
    // the same steps in the same order.
    auto step = [&](int r) { net.results.push_back(r); };
    step(ReqNetBlockCreate(&b, 2, &net.id));
    for (uint32_t n = 0; n < 2; ++n) {
      // The record holds the object's id, so it can be built only after the create has returned
      // one.
      PutNet(&b, BlockRecord(net.id, char('a' + n)));
      step(ReqNetBlockWrite(&b, net.id, n));
    }
    // The object has two records, 0 and 1. This is the fourth step, the one that results.at(3)
    // looks up at the end.
    step(ReqNetBlockWrite(&b, net.id, 2));   // beyond the count
    step(ReqNetBlockCommit(&b, net.id));
    step(ReqNetBlockOpen(&b, net.id, &net.count));
    step(ReqNetBlockRead(&b, net.id, 0));
    // Copied out at once: the next read puts its record into the same data part.
    net.read0.assign(reinterpret_cast<char*>(ReqNetData(&b)), kBlockSize);
    step(ReqNetBlockRead(&b, net.id, 1));
    net.read1.assign(reinterpret_cast<char*>(ReqNetData(&b)), kBlockSize);
    step(ReqNetBlockRead(&b, net.id, 2));    // past the count: the read ends
    step(ReqNetBlockAbort(&b, net.id));      // nothing open any more
    // The copy gets an id of its own. Shrinking and deleting it must leave the original whole,
    // which the client's reads below confirm.
    step(ReqNetBlockCopy(&b, net.id, 0, &net.copy));
    step(ReqNetBlockResize(&b, net.copy, 1));
    step(ReqNetBlockCommit(&b, net.copy));
    step(ReqNetBlockDelete(&b, net.copy));
    step(ReqNetBlockCommit(&b, net.copy));
  });
  EXPECT_NE(0u, net.id);
  EXPECT_EQ(2u, net.count);
  EXPECT_EQ(BlockRecord(net.id, 'a'), net.read0);
  EXPECT_EQ(BlockRecord(net.id, 'b'), net.read1);
  EXPECT_NE(0u, net.copy);
  EXPECT_NE(net.id, net.copy);
  // The client reads what the job wrote.
  ASSERT_EQ(kBlockDone, c.BlockOpen(net.id).value);
  EXPECT_EQ(BlockRecord(net.id, 'a'), c.BlockRead(net.id, 0).payload);
  EXPECT_EQ(BlockRecord(net.id, 'b'), c.BlockRead(net.id, 1).payload);
  ASSERT_EQ(kBlockDone, c.BlockAbort().value);
  // The client's same steps answer the same.
  std::vector<int> tcp;
  // A block request's outcome is in value 1. The reply is passed on so that the caller can also
  // take the new id from value 2.
  auto step = [&](const TestDbReply& r) { tcp.push_back(int(r.value)); return r; };
  const uint32_t id = step(c.BlockCreate(2)).value2;
  for (uint32_t n = 0; n < 2; ++n) step(c.BlockWrite(id, n, BlockRecord(id, char('a' + n))));
  // Here a proper record is sent, so the index alone can be the ground for the refusal.
  step(c.BlockWrite(id, 2, BlockRecord(id, 'c')));
  step(c.BlockCommit());
  step(c.BlockOpen(id));
  for (uint32_t n = 0; n < 3; ++n) step(c.BlockRead(id, n));
  step(c.BlockAbort());
  const uint32_t copy = step(c.BlockCopy(id, 0)).value2;
  step(c.BlockResize(copy, 1));
  step(c.BlockCommit());
  step(c.BlockDelete(copy));
  step(c.BlockCommit());
  // Only outcomes are compared. The ids can't be, since each side made its own objects.
  EXPECT_EQ(tcp, net.results);
  EXPECT_EQ(int(kBlockBadBlock), net.results.at(3));
}

// The selection wrappers on the real handlers, and the same requests of a
// TCP client on a twin file: list A with a condition built into a result
// set (an id from each entry's last four bytes), a second set, their
// intersection, a list freed unused.
TEST_F(ReqNet, SelectionWrappersAgreeWithATcpClient) {
  TestDbClient& c = Client();
  for (uint16_t f : {kNetFile, kHostFile}) {
    ASSERT_EQ(kOk, c.CreateFile(f).status);
    // Starts again for each file, so both hold the same ids: "id01" at "b" up to "id05" at "j".
    int n = 0;
    for (const char* k : {"b", "d", "f", "h", "j"})
      ASSERT_EQ(kOk, c.Insert(f, k, std::string("id0") + char('1' + n++)).status);
  }
  const uint8_t widths[32] = {0};
  const uint8_t c1[] = {'c'}, g[] = {'g'};
  struct Step {
    int result;
    uint16_t status;
    int32_t value;
  };
  std::vector<Step> net;
  // Starting at -1 shows a job that did not get this far, as a real count can't be negative.
  int32_t builtA = -1, builtB = -1, both = -1;
  Job(c, [&](SrvSession* s) {
    cDbaStoConCClient con(0, s);
    DbaReqBlock b;
    ReqNetInit(&b, &con);
    // The request runs while the argument is evaluated, so status and value are read from its
    // reply.
    auto step = [&](int r) { net.push_back({r, ReqNetStatus(&b), ReqNetValue(&b)}); };
    uint32_t r1 = 0, r2 = 0;
    step(ReqNetTreeCreate(&b, kTempTree, &r1));
    step(ReqNetTreeCreate(&b, kTempTree, &r2));
    step(ReqNetSelListCreate(&b, kNetFile, 0, 1, widths));
    step(ReqNetSelListAdd(&b, 1, 0, 1, c1, 1));   // field 1 >= c
    // The count is sent with the request as well as returned, so the marker -1 has to go before
    // the scan.
    builtA = 0;
    // No bounds are given, so the condition alone selects: d, f, h and j are >= c, which makes 4.
    step(ReqNetSelScan(&b, int32_t(r1), 0, 0, 0, 0, 0, &builtA, nullptr, 0, nullptr, 0));
    step(ReqNetSelListCreate(&b, kNetFile, 0, 1, widths));
    step(ReqNetSelListAdd(&b, 1, 2, 1, g, 1));    // field 1 < g
    builtB = 0;
    // Below g are b, d and f: 3 entries.
    step(ReqNetSelScan(&b, int32_t(r2), 0, 0, 0, 0, 0, &builtB, nullptr, 0, nullptr, 0));
    // Combining overwrites both counts; the copies keep builtA and builtB for the checks after the
    // job.
    int32_t countA = builtA, countB = builtB;
    step(ReqNetSelCombine(&b, int32_t(r2), int32_t(r1), 2, 0, &countA, &countB));
    // Both sets contain d and f, so the intersection has 2 entries.
    both = countA;
    step(ReqNetSelListCreate(&b, kNetFile, 0, 1, widths));
    step(ReqNetSelListFree(&b));
  });
  EXPECT_EQ(4, builtA);
  EXPECT_EQ(3, builtB);
  EXPECT_EQ(2, both);
  std::vector<Step> tcp;
  // A TCP reply has no wrapper result, so 0 is filled in; the loop below checks the wrapper's
  // results against 0 directly.
  auto step = [&](const TestDbReply& r) {
    tcp.push_back({0, r.status, int32_t(r.value)});
    return r;
  };
  // Declarators are evaluated from left to right, so the two creations are steps 0 and 1 here as
  // in the job.
  const uint32_t r1 = step(c.NewResultSet()).value2, r2 = step(c.NewResultSet()).value2;
  step(c.SelCreate(kSelCreateA, kHostFile, std::vector<uint8_t>(32, 0)));
  step(c.SelAdd(kSelAddA, 1, 0, 1, "c"));
  step(c.SelBuild(r1, 0, 0));
  step(c.SelCreate(kSelCreateA, kHostFile, std::vector<uint8_t>(32, 0)));
  step(c.SelAdd(kSelAddA, 1, 2, 1, "g"));
  step(c.SelBuild(r2, 0, 0));
  // The counts 4 and 3 are those the two builds are expected to give.
  step(c.SelCombine(r1, r2, 2, 4, 3));
  step(c.SelCreate(kSelCreateA, kHostFile, std::vector<uint8_t>(32, 0)));
  step(c.SelFree(kSelFreeA));
  // The steps are paired by index, so a list of another length would make the loop compare
  // different requests or run past the end.
  ASSERT_EQ(tcp.size(), net.size());
  for (size_t i = 0; i < tcp.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0, net[i].result);
    EXPECT_EQ(tcp[i].status, net[i].status);
    if (i >= 2) {   // the first two are roots
      EXPECT_EQ(tcp[i].value, net[i].value);
    }
  }
}

// The key reads of a job through the in-process connection give what a
// TCP client's same requests give, also with the identity it sends.
TEST_F(ReqNet, KeyReadsAgreeWithATcpClient) {
  TestDbClient& c = Client();
  Twins(c);
  // A 0 reads the key itself, any other number steps from it. Covered are keys that exist, a gap
  // ("c"), a place before the first key ("a") and one behind the last ("g"), and steps that run
  // off the end or start from a missing key.
  const std::vector<std::pair<std::string, int32_t>> kReads = {
      {"a", 0}, {"b", 0}, {"c", 0}, {"f", 0}, {"g", 0}, {"b", 1}, {"d", -1}, {"f", 1}, {"c", 1}, {"c", -1}};
  std::vector<Seen> seen;
  uint16_t user = 0;
  Job(c, [&](SrvSession* s) {
    cDbaStoConCClient con(0, s);
    DbaReqBlock b;
    ReqNetInit(&b, &con);
    // The identity that ReqNetInit took from the in-process connection.
    user = b.userId;
    for (const auto& [key, step] : kReads) {
      PutNet(&b, TestKey(key));
      seen.push_back(FromNet(&b, step == 0 ? ReqNetKeyRead(&b, kNetFile, kLockNone)
                                          : ReqNetKeyReadNext(&b, kNetFile, step, kLockNone)));
    }
  });
  EXPECT_NE(0, user);
  EXPECT_NE(c.user(), user) << "the job's own session";
  ASSERT_EQ(kReads.size(), seen.size());
  for (size_t i = 0; i < kReads.size(); ++i) {
    SCOPED_TRACE(kReads[i].first + "/" + std::to_string(kReads[i].second));
    // Nothing is written between the job and these reads, so both sides see the same file and one
    // file is enough.
    TestDbReply r = kReads[i].second == 0 ? c.Read(kNetFile, kReads[i].first)
                                          : c.Step(kNetFile, kReads[i].first, kReads[i].second);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.status, seen[i].status);
    EXPECT_EQ(r.payload, seen[i].data);
    EXPECT_EQ(int32_t(r.value), seen[i].value);
  }
}

// A handler that answers as an interim reply would: in process nothing
// sends the next reply, so the exchange fails at once.
std::atomic<int> gInterimCalls{0};
// The count shows how often the request reached the server; a status alone would not tell one send
// from several.
void InterimHandler(SrvInstance*, SrvSession* s, uint16_t) {
  ++gInterimCalls;
  s->status = kReqNetStWaiting;
}
// A counter that the server refuses (a deadlock victim's unwinding).
void RefusedCounter(SrvInstance*, SrvSession* s, uint16_t) {
  // Looks like a good first id, so code that took value 1 without checking the status would be
  // caught.
  s->value = 1;
  s->status = 0x0400;
}


TEST_F(ReqNet, InProcessModeTwoFailsAtOnce) {
  TestDbClient& c = Client();
  Plugged plug(0xA0, InterimHandler);
  ASSERT_EQ(1, plug.set);
  // The counter is global and would keep its count if the test ran more than once in the process.
  gInterimCalls = 0;
  int next = 0, interim = 0;
  Job(c, [&](SrvSession* s) {
    cDbaStoConCClient con(0, s);
    DbaReqBlock b;
    ReqNetInit(&b, &con);
    // Asks for a next reply although nothing was sent.
    next = ReqNetExecute(&b, 0, kReqLenNone, kReqNetNext, 0);
    // Clears what the first attempt left in the header, so the second request starts from zeros.
    std::memset(b.msg, 0, kSrvHeaderSize);
    // The handler's waiting status moves the exchange from mode 1 to mode 2, and there it ends
    // with the same error as the direct attempt above.
    interim = ReqNetExecute(&b, 0xA0, kReqLenNone, kReqNetSend, 0);
  });
  EXPECT_EQ(kStoConErrNoReply, next);
  EXPECT_EQ(kStoConErrNoReply, interim);
  EXPECT_EQ(1, gInterimCalls.load()) << "sent once, no loop";
}

TEST_F(ReqNet, NewIdsComeFromTheCounterAndARefusalFails) {
  TestDbClient& c = Client();
  ASSERT_EQ(kOk, c.CreateFile(kNetFile).status);
  std::vector<uint32_t> got;
  int refused = -9999;
  // Not 0, so that the final check proves the output was cleared and not just left alone.
  uint32_t refusedId = 99;
  Job(c, [&](SrvSession* s) {
    cDbaStoConCClient con(0, s);
    DbaReqBlock b;
    ReqNetInit(&b, &con);
    for (int i = 0; i < 3; ++i) {
      uint32_t id = 0;
      EXPECT_EQ(0, StoNewId(&b, kNetFile, &id));
      got.push_back(id);
    }
    // Put in place after the three ids are drawn, so those come from the server's own counter.
    Plugged plug(0x7E, RefusedCounter);
    refused = StoNewId(&b, kNetFile, &refusedId);
  });
  // The file is new, so its counter starts at 1.
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), got);
  EXPECT_EQ(kReqExists, refused);
  EXPECT_EQ(0u, refusedId) << "value 1 of a refusal is never an id";
}

}  // namespace
