// hsbproto_test.cpp - the hot-standby messages over a real loopback
// connection (every message with its reply, a standby answering in its own
// thread), their exact bytes, malformed contents, the header rules, the log
// keys and the lookups.
#include "server/hsbproto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/tests/engtest.h"
#include "foundation/heap.h"
#include "foundation/msgexc.h"
#include "foundation/syserr.h"
#include "server/config.h"
#include "server/startup.h"
#include "srvcore/areaentry.h"
#include "srvcore/errlog.h"
#include "srvcore/tests/logtest.h"
#include "testing/sckpair.h"

namespace {

// Tests the hot-standby protocol from the pure rules on headers, flags and segment lengths,
// through the messages, to the log and the lookups. In the round trip a thread plays the standby:
// it takes each request apart, answers where a reply is due and notes what it found, while the
// main thread sends the requests in order and reads each reply before going on. The byte test
// reads the raw socket instead, and the malformed test gives wrong contents to the readers. The
// builders here supply the known headers and images that the results are compared with.
SrvAreaHeader SomeHeader(uint64_t stamp = 0x01D9000011112222ull) {
  AreaBuildSpec spec;
  spec.segments = 700;
  spec.stamp = stamp;
  SrvAreaHeader h = AreaBuildHeader(spec);
  h.format = 'F';
  h.lastUserId = 0x1234;
  std::strcpy(reinterpret_cast<char*>(h.prot), "plain text");
  return h;
}

// A whole segment filled with one byte value, with the segment header written into it afterwards.
// used is taken as given, so tests can ask for counts that do not fit, such as 2026 or 0xFFFF.
std::vector<uint8_t> Image(uint16_t used, uint8_t fill) {
  std::vector<uint8_t> img(kSegSize, fill);
  SegHeader h{};
  h.used = used;
  h.type = kSegTypeLeaf;
  h.tree = 41;
  SegHeaderPut(img.data(), h);
  return img;
}

// Both ends of one connection with their message exchange.
struct Link {
  // Declared first so that it is destroyed last: both exchanges are gone before the sockets they
  // were attached to.
  TestSckPair pair;
  cMsgExcSck master, standby;
  bool Make() {
    return pair.Make() && master.Attach(pair.client.get(), 65536, 2048, 0, 10000) == 0 &&
           standby.Attach(pair.server.get(), 2048, 65536, 0, 10000) == 0;
  }
};

}  // namespace

// A copy is in step when its stamp is exactly one below the master's and its size, free count,
// free table start and file ends agree: 999 goes with 1000, but 1000 and 998 do not. Flags and the
// last user id may differ.
TEST(HsbRules, InStepAndCurrentCopy) {
  const SrvAreaHeader m = SomeHeader(1000);
  SrvAreaHeader c = m;
  c.stamp = 999;
  EXPECT_EQ(1, HsbInStep(m, c));
  struct Case {
    const char* what;
    void (*change)(SrvAreaHeader*);
    int inStep;
  };
  const Case kCases[] = {
      {"stamp equal", [](SrvAreaHeader* h) { h->stamp = 1000; }, 0},
      {"stamp two below", [](SrvAreaHeader* h) { h->stamp = 998; }, 0},
      {"size", [](SrvAreaHeader* h) { h->size++; }, 0},
      {"free count", [](SrvAreaHeader* h) { h->freeCount--; }, 0},
      {"free table", [](SrvAreaHeader* h) { h->freeStart = 9; }, 0},
      {"file end", [](SrvAreaHeader* h) { h->ends[7] = 5; }, 0},
      {"flags differ", [](SrvAreaHeader* h) { h->flags = kAreaFlagLocked; }, 1},
      {"user id differs", [](SrvAreaHeader* h) { h->lastUserId = 9; }, 1},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    SrvAreaHeader x = c;
    k.change(&x);
    EXPECT_EQ(k.inStep, HsbInStep(m, x));
  }
  // A master one close later no longer matches.
  SrvAreaHeader later = m;
  later.stamp = 1001;
  EXPECT_EQ(0, HsbInStep(later, c));

  struct Cur {
    uint64_t local, remote;
    uint32_t localKind, remoteKind, mode;
    int current;
  };
  // The higher stamp wins, and on a tie the side with mode 0 is current. A nonzero kind turns that
  // side's stamp into 0, so a local 9 with kind 1 loses to a remote 5, and 9 against 9 with kind 2
  // on both sides becomes a tie at 0 that the mode settles.
  const Cur kCur[] = {
      {5, 4, 0, 0, 1, 1},  {4, 5, 0, 0, 0, 0},  {5, 5, 0, 0, 0, 1},  {5, 5, 0, 0, 1, 0},
      {1ull << 63, 5, 0, 0, 1, 1},   // unsigned
      {9, 5, 1, 0, 0, 0},  // a copy being written counts as 0
      {9, 5, 0, 2, 1, 1},  // an unreadable partner counts as 0
      {9, 9, 2, 2, 0, 1},  {9, 9, 2, 2, 1, 0},
  };
  for (const Cur& k : kCur) {
    SrvAreaHeader l{}, r{};
    l.stamp = k.local;
    r.stamp = k.remote;
    l.flags = k.localKind;
    r.flags = k.remoteKind;
    EXPECT_EQ(k.current, HsbLocalIsCurrent(l, r, k.mode))
        << k.local << " " << k.remote << " " << k.mode;
  }

  SrvAreaHeader copying = HsbCopyingHeader(m);
  EXPECT_EQ(kAreaKindRefused, copying.flags);
  EXPECT_EQ(999u, copying.stamp);
  EXPECT_EQ(0, std::memcmp(m.prot, copying.prot, sizeof m.prot));
  // Zero must stay zero: taking one off would wrap around to the highest possible stamp and make
  // this header look the newest.
  SrvAreaHeader zero = m;
  zero.stamp = 0;
  EXPECT_EQ(0u, HsbCopyingHeader(zero).stamp);

  SrvAreaEntry e;
  struct Flags { uint32_t activate, recover, want; };
  // Without automatic activation the copy is locked, and without automatic recovery it gets the
  // no-recover bit. The two settings are independent, so all four combinations are tried.
  for (const Flags& f : {Flags{1, 1, 0}, Flags{0, 1, kAreaFlagLocked},
                         Flags{1, 0, kAreaFlagNoRecover},
                         Flags{0, 0, kAreaFlagLocked | kAreaFlagNoRecover}}) {
    e.hsbAutoActivate = f.activate;
    e.hsbAutoDiagRecover = f.recover;
    EXPECT_EQ(f.want, HsbCopyFlags(e));
    // An update changes only these two bits of the copy: 0x400 stays.
    const uint32_t other = kAreaFlagSyncOff | kAreaFlagOpen;
    // Starting once with both bits set and once with neither shows that the update clears them as
    // well as sets them.
    EXPECT_EQ(other | f.want, HsbUpdateFlags(other | kAreaFlagLocked | kAreaFlagNoRecover, e));
    EXPECT_EQ(other | f.want, HsbUpdateFlags(other, e));
  }
  struct Master { uint32_t recover, sync, want; };
  // The activate setting is still 0 from the loop above, yet no row expects the locked bit: that
  // one belongs to the copy's flags, not the master's.
  for (const Master& m : {Master{1, 1, 0}, Master{0, 1, kAreaFlagNoRecover},
                          Master{1, 0, kAreaFlagSyncOff},
                          Master{0, 0, kAreaFlagNoRecover | kAreaFlagSyncOff}}) {
    e.hsbAutoDiagRecover = m.recover;
    e.hsbAutoSync = m.sync;
    EXPECT_EQ(m.want, HsbMasterFlags(e));
  }
}

// An image travels as 23 bytes plus its used count, so 100 gives 123 and 2025 just fills the 2048.
// One more, 2026, no longer fits and gives 0, the sign of a damaged segment.
TEST(HsbRules, SegmentImageLength) {
  struct Case { uint32_t seg; uint16_t used; uint32_t len; };
  const Case kCases[] = {
      {2, 0, 23}, {2, 100, 123}, {4, 2025, 2048}, {4, 2026, 0}, {9, 0xFFFF, 0},
      {3, 0, 2048}, {3, 5000, 2048},   // the number bitmap always travels whole
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.len, HsbSegmentImageLen(c.seg, Image(c.used, 1).data())) << c.seg << " " << c.used;
  }
}

// Every message and reply over one connection; the standby side answers
// in a thread of its own, as its served connection will.
TEST(HsbMessages, EveryMessageRoundTripsOverTcp) {
  Link l;
  ASSERT_TRUE(l.Make());
  const SrvAreaHeader master = SomeHeader(), copy = SomeHeader(0x01D9000011112221ull);
  // A used count of 5000 passes only for segment 3, which travels whole whatever its count says.
  // Segment 9 sends just 123 of its 2048 bytes.
  const std::vector<uint8_t> seg3 = Image(5000, 3), seg9 = Image(100, 9);
  // The values with their top bit set, 0xFFFFFFF0 and 0x81, must come out as 4294967280 and 129,
  // which a signed reading would not give.
  const HsbFileEntry fe{65001, 77, 123456, 0xFFFFFFF0u, 0x81};
  constexpr int kThroughputLists = 5;

  std::vector<std::string> seen;   // what the standby took out of each message
  std::thread standby([&] {
    cMsgExcRecv& r = l.standby.Receiver();
    cMsgExcSend& s = l.standby.Sender();
    for (;;) {
      uint32_t id = 0;
      if (r.BeginMsg(&id)) return;
      std::string got = std::to_string(id) + ":";
      switch (id) {
        case kHsbMsgHello:
          r.EndMsg();
          HsbSendHelloReply(s, kHsbRelease, 0xCAFE);
          break;
        case kHsbMsgLogin: {
          char name[kHsbAreaNameMax];
          // Preset to a value the master does not send, so a mode left unread would show up as 9
          // in the note.
          uint8_t mode = 9;
          if (HsbRecvLogin(r, name, &mode)) return;
          got += std::string(name) + "/" + std::to_string(mode);
          HsbSendLoginReply(s, kHsbLoginOk, &copy, 4);
          break;
        }
        case kHsbMsgPrepareCopy: {
          SrvAreaHeader h;
          if (HsbRecvPrepareCopy(r, &h)) return;
          got += std::memcmp(&h, &master, sizeof h) == 0 ? "header" : "other header";
          HsbSendStatus(s, kHsbPrepareOk);
          break;
        }
        // Copy and update share one reader, since both are a run of lists that ends with code 0.
        // The note keeps the lists in their order of arrival, so a swapped or missing one fails
        // the final comparison.
        case kHsbMsgCopy:
        case kHsbMsgUpdate: {
          uint32_t code = 0;
          while (r.NextList(&code) == 0 && code != 0) {
            uint8_t img[kSegSize];
            uint32_t n = 0;
            uint64_t t = 0;
            SrvAreaHeader h;
            HsbFileEntry e{};
            switch (code) {
              case kHsbListSegment:
                if (HsbGetSegment(r, &n, img) == 0) {
                  const std::vector<uint8_t>& want = n == 3 ? seg3 : seg9;
                  const uint32_t len = HsbSegmentImageLen(n, want.data());
                  bool same = std::memcmp(img, want.data(), len) == 0;
                  // The bytes past the sent length must be zeros. For segment 9 these are the 1925
                  // after the first 123; as img starts out uninitialised, the receiver has to
                  // clear them.
                  for (uint32_t i = len; i < kSegSize; ++i) same = same && img[i] == 0;
                  got += " seg" + std::to_string(n) + (same ? "" : "!");
                }
                break;
              case kHsbListCounts:
                HsbGetCounts(r, &n, &t);
                got += " counts" + std::to_string(n) + "/" + std::to_string(t);
                break;
              case kHsbListHeader:
                HsbGetHeader(r, &h);
                got += std::memcmp(&h, &master, sizeof h) == 0 ? " header" : " other";
                break;
              case kHsbListFileEntry:
                HsbGetFileEntry(r, &e);
                got += " file" + std::to_string(e.file) + "/" + std::to_string(e.root) + "/" +
                       std::to_string(e.counter1) + "/" + std::to_string(e.counter2) + "/" +
                       std::to_string(e.flags);
                break;
              case kHsbListStatus:
                got += " result" + std::to_string(r.GetU32());
                break;
              default:
                got += " ?";
            }
          }
          // The reads of counts, header and file entry are not checked above, because a bad item
          // also makes EndMsg fail. The reply goes out only once the whole message has been
          // accepted.
          if (r.EndMsg()) return;
          HsbSendStatus(s, id == kHsbMsgCopy ? kHsbCopyOk : kHsbUpdateOk);
          break;
        }
        case kHsbMsgActivate: {
          uint64_t t = 0;
          if (HsbRecvActivate(r, &t)) return;
          got += std::to_string(t);
          HsbSendStatus(s, kHsbActivateOk);
          break;
        }
        case kHsbMsgStop:
          r.EndMsg();
          HsbSendStatus(s, 0);
          break;
        case kHsbMsgThroughput: {
          uint32_t code = 0;
          int lists = 0;
          uint64_t bytes = 0;
          while (r.NextList(&code) == 0 && code == kHsbListThroughput) {
            uint8_t* b = nullptr;
            uint32_t n = 0;
            // GetBlob hands over a heap buffer that the caller must free. Its bytes count toward
            // the total only if all of them are zero, so a wrong payload makes the sum come out
            // short.
            if (r.GetBlob(&b, &n)) break;
            bool zeros = true;
            for (uint32_t i = 0; i < n; ++i) zeros = zeros && b[i] == 0;
            SysMemFree(b);
            if (zeros) bytes += n;
            ++lists;
          }
          r.EndMsg();
          got += std::to_string(lists) + "x" + std::to_string(bytes);
          break;   // no reply
        }
        default:
          r.EndMsg();
      }
      // Noted after the reply has gone, so the main thread may already be ahead. It therefore
      // reads the list only after joining this thread.
      seen.push_back(got);
      if (id == kHsbMsgThroughput) return;
    }
  });

  cMsgExcSend& s = l.master.Sender();
  cMsgExcRecv& r = l.master.Receiver();
  uint16_t release = 0;
  uint32_t instance = 0, status = 99, state = 0;
  ASSERT_EQ(0, HsbSendHello(s));
  ASSERT_EQ(0, HsbRecvHelloReply(r, &release, &instance));
  EXPECT_EQ(1812, release);
  EXPECT_EQ(0xCAFEu, instance);
  ASSERT_EQ(0, HsbSendLogin(s, "Demo Area", 1));
  SrvAreaHeader got;
  ASSERT_EQ(0, HsbRecvLoginReply(r, &status, &got, &state));
  EXPECT_EQ(kHsbLoginOk, status);
  EXPECT_EQ(0, std::memcmp(&copy, &got, sizeof got));   // plain protected field and all
  EXPECT_EQ(4u, state);
  ASSERT_EQ(0, HsbSendPrepareCopy(s, master));
  ASSERT_EQ(0, HsbRecvStatus(r, &status));
  EXPECT_EQ(kHsbPrepareOk, status);
  s.BeginMsg(kHsbMsgCopy);
  HsbPutSegment(s, 3, seg3.data());
  HsbPutSegment(s, 9, seg9.data());
  // The refused segment leaves the open message intact: the standby still gets segments 3 and 9
  // and the result, with no trace of 10.
  EXPECT_EQ(-kSysErrGeneric, HsbPutSegment(s, 10, Image(2026, 1).data()));   // damaged: not sent
  HsbPutResult(s, kHsbResultOk);
  ASSERT_EQ(0, s.EndMsg());
  ASSERT_EQ(0, HsbRecvStatus(r, &status));
  ASSERT_EQ(0, HsbSendActivate(s, 0x01DA0000ABCDEF01ull));
  ASSERT_EQ(0, HsbRecvStatus(r, &status));
  s.BeginMsg(kHsbMsgUpdate);
  HsbPutCounts(s, 700, 0);
  HsbPutHeader(s, master);
  HsbPutSegment(s, 9, seg9.data());
  HsbPutFileEntry(s, fe);
  HsbPutResult(s, 0);
  ASSERT_EQ(0, s.EndMsg());
  ASSERT_EQ(0, HsbRecvStatus(r, &status));
  EXPECT_EQ(kHsbUpdateOk, status);
  ASSERT_EQ(0, HsbSendStop(s));
  ASSERT_EQ(0, HsbRecvStatus(r, &status));
  // No status is read after this message, since the standby does not reply to it; waiting for one
  // would hang or fail.
  s.BeginMsg(kHsbMsgThroughput);
  for (int i = 0; i < kThroughputLists; ++i) HsbPutThroughput(s);
  ASSERT_EQ(0, s.EndMsg());
  standby.join();

  const std::vector<std::string> want = {
      "1:",
      "2:Demo Area/1",
      "3:header",
      "4: seg3 seg9 result0",
      "5:" + std::to_string(0x01DA0000ABCDEF01ull),
      "6: counts700/0 header seg9 file65001/77/123456/4294967280/129 result0",
      "8:",
      "9:5x" + std::to_string(5 * kHsbThroughputBytes),
  };
  EXPECT_EQ(want, seen);
}

// The bytes on the wire: lists, item types and the smallest length codes.
TEST(HsbMessages, ExactBytes) {
  Link l;
  ASSERT_TRUE(l.Make());
  // Reads exactly n bytes from the socket and drops the 24 in front of the contents. A failed read
  // gives an empty result, which then fails the comparison, so n must be at least 24.
  auto Payload = [&](size_t n) {
    std::vector<uint8_t> b(n);
    if (l.pair.server->ReceiveAll(b.data(), uint32_t(n))) return std::vector<uint8_t>();
    return std::vector<uint8_t>(b.begin() + 24, b.end());
  };
  ASSERT_EQ(0, HsbSendLogin(l.master.Sender(), "area", 1));
  // Each list is a four-byte code, its items and a zero byte, and four more zeros close the
  // message. Here list 4 holds the name as type 1 with length 5, counting the final zero, and list
  // 5 holds the mode as type 16.
  const std::vector<uint8_t> login = {4, 0, 0, 0, 1, 5, 'a', 'r', 'e', 'a', 0, 0,
                                      5, 0, 0, 0, 16, 1, 0, 0, 0, 0, 0};
  EXPECT_EQ(login, Payload(24 + login.size()));
  ASSERT_EQ(0, HsbSendHello(l.master.Sender()));
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), Payload(28));
  ASSERT_EQ(0, HsbSendHelloReply(l.master.Sender(), 1812, 0x01020304));
  // Type 32 is a two-byte and type 64 a four-byte number, low byte first: 0x14 0x07 is 0x0714,
  // which is 1812, and 4 3 2 1 is 0x01020304.
  const std::vector<uint8_t> hello = {1, 0, 0, 0, 64, 0, 0, 0, 0, 0, 3, 0, 0, 0, 32, 0x14, 0x07,
                                      64, 4, 3, 2, 1, 0, 0, 0, 0, 0};
  EXPECT_EQ(hello, Payload(24 + hello.size()));
  // The header: 132 bytes in host order behind a one-byte length code.
  const SrvAreaHeader h = SomeHeader();
  ASSERT_EQ(0, HsbSendPrepareCopy(l.master.Sender(), h));
  // After the 24 bytes in front come 4 for the list code, 2 for type and length, the 132 of the
  // header, 1 to end the list and 4 to end the message.
  const std::vector<uint8_t> prep = Payload(24 + 4 + 2 + 132 + 1 + 4);
  ASSERT_EQ(4u + 2 + 132 + 1 + 4, prep.size());
  EXPECT_EQ(6, prep[0]);
  EXPECT_EQ(1, prep[4]);
  EXPECT_EQ(132, prep[5]);
  EXPECT_EQ(0, std::memcmp(&h, prep.data() + 6, 132));
  EXPECT_EQ(0x22, prep[6 + 16]);   // the stamp's low byte first
  EXPECT_EQ('p', prep[6 + 68]);    // the protected field in plain form
  // A segment image of used 100: 123 bytes.
  cMsgExcSend& s = l.master.Sender();
  s.BeginMsg(kHsbMsgCopy);
  HsbPutSegment(s, 2, Image(100, 7).data());
  ASSERT_EQ(0, s.EndMsg());
  // Between the list code and the image stand 5 bytes for the segment number, type included, and 2
  // for the image's own type and length; 123 still fits the one-byte length.
  const std::vector<uint8_t> seg = Payload(24 + 4 + 5 + 2 + 123 + 1 + 4);
  ASSERT_EQ(4u + 5 + 2 + 123 + 1 + 4, seg.size());
  EXPECT_EQ(7, seg[0]);
  EXPECT_EQ(64, seg[4]);
  EXPECT_EQ(2, seg[5]);
  EXPECT_EQ(1, seg[9]);
  EXPECT_EQ(123, seg[10]);
}

// Contents that the frames carry correctly but the messages do not allow.
TEST(HsbMessages, MalformedContentsFailTheMessage) {
  const std::vector<uint8_t> img = Image(100, 5);
  const std::string longName(200, 'n');
  // Plain function pointers accept only lambdas without captures, so the image and the long name
  // are handed to each sender as arguments.
  struct Case {
    const char* what;
    void (*send)(cMsgExcSend&, const std::vector<uint8_t>&, const std::string&);
    int (*read)(cMsgExcRecv&);
    int rc;
  };
  auto ReadHeader = [](cMsgExcRecv& r) {
    SrvAreaHeader h;
    return HsbRecvPrepareCopy(r, &h);
  };
  auto ReadSegment = [](cMsgExcRecv& r) {
    uint32_t seg;
    uint8_t buf[kSegSize];
    if (int rc = r.ExpectList(kHsbListSegment)) return rc;
    // The result can be dropped here: the error stays with the receiver and EndMsg returns it.
    HsbGetSegment(r, &seg, buf);
    return r.EndMsg();
  };
  auto ReadLogin = [](cMsgExcRecv& r) {
    char name[kHsbAreaNameMax];
    uint8_t mode;
    int rc = HsbRecvLogin(r, name, &mode);
    return rc ? rc : name[0] == 0 ? -1 : 0;
  };
  auto ReadEntry = [](cMsgExcRecv& r) {
    HsbFileEntry e;
    if (int rc = r.ExpectList(kHsbListFileEntry)) return rc;
    HsbGetFileEntry(r, &e);
    return r.EndMsg();
  };
  const Case kCases[] = {
      {"header of 131 bytes",
       [](cMsgExcSend& s, const std::vector<uint8_t>& img, const std::string&) {
         s.BeginList(kHsbListHeader);
         s.PutBytes(img.data(), 131);
       },
       ReadHeader, -kMsgExcErrItemLen},
      {"header as a number",
       [](cMsgExcSend& s, const std::vector<uint8_t>&, const std::string&) {
         // The value 132 matches the header's length, but a number is not a byte string, so the
         // type check is what fails.
         s.BeginList(kHsbListHeader);
         s.PutU32(132);
       },
       ReadHeader, -kMsgExcErrItemType},
      {"header list missing", [](cMsgExcSend&, const std::vector<uint8_t>&, const std::string&) {},
       ReadHeader, -kMsgExcErrNoList},
      {"segment shorter than its used count",
       [](cMsgExcSend& s, const std::vector<uint8_t>& img, const std::string&) {
         s.BeginList(kHsbListSegment);
         s.PutU32(2);
         s.PutBytes(img.data(), 60);
       },
       ReadSegment, -kMsgExcErrItemLen},
      {"segment longer than 2048 bytes",
       [](cMsgExcSend& s, const std::vector<uint8_t>& img, const std::string&) {
         std::vector<uint8_t> big(img);
         big.resize(3000);
         s.BeginList(kHsbListSegment);
         s.PutU32(2);
         s.PutBytes(big.data(), 3000);
       },
       ReadSegment, -kMsgExcErrTooLong},
      {"segment 1 (the area header)",
       [](cMsgExcSend& s, const std::vector<uint8_t>& img, const std::string&) {
         // HsbPutSegment does not stop segment 1 from going out, so the refusal has to come from
         // the receiving side.
         HsbPutSegment(s, 1, img.data());
       },
       ReadSegment, -kMsgExcErrItemLen},
      {"segment 3 not whole",
       [](cMsgExcSend& s, const std::vector<uint8_t>& img, const std::string&) {
         // 123 bytes would do for an ordinary segment with this used count, but segment 3 must
         // arrive with all 2048.
         s.BeginList(kHsbListSegment);
         s.PutU32(3);
         s.PutBytes(img.data(), 123);
       },
       ReadSegment, -kMsgExcErrItemLen},
      {"area name of 200 bytes",
       [](cMsgExcSend& s, const std::vector<uint8_t>&, const std::string& name) {
         s.BeginList(kHsbListArea);
         s.PutString(name.c_str());
         s.BeginList(kHsbListMode);
         s.PutU8(0);
       },
       ReadLogin, -kMsgExcErrTooLong},
      {"mode as u16",
       [](cMsgExcSend& s, const std::vector<uint8_t>&, const std::string&) {
         s.BeginList(kHsbListArea);
         s.PutString("a");
         s.BeginList(kHsbListMode);
         s.PutU16(0);
       },
       ReadLogin, -kMsgExcErrItemType},
      {"file entry cut short",
       [](cMsgExcSend& s, const std::vector<uint8_t>&, const std::string&) {
         // Only two numbers of the entry are sent, so the read of the next one meets the end of
         // the list.
         s.BeginList(kHsbListFileEntry);
         s.PutU32(40);
         s.PutU32(9);
       },
       ReadEntry, -kMsgExcErrNoList},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Link l;   // a failed message ends its connection
    ASSERT_TRUE(l.Make());
    cMsgExcSend& s = l.master.Sender();
    cMsgExcRecv& r = l.standby.Receiver();
    s.BeginMsg(3);
    c.send(s, img, longName);
    // Sending succeeds in every case, as the framing is right; only the reader can find the fault.
    ASSERT_EQ(0, s.EndMsg());
    uint32_t id;
    ASSERT_EQ(0, r.BeginMsg(&id));
    EXPECT_EQ(c.rc, c.read(r));
    // Asking again must give the same code, which shows that the first error stays with the
    // message and is not lost by a later call.
    EXPECT_EQ(c.rc, r.EndMsg());
  }
}

TEST(HsbLog, EveryKeyWithItsClassAndText) {
  TestTempDir dir;
  const std::string base = dir.File("area");
  // Static because the hook is a lambda without captures. It is set to 0 again below, so a
  // repeated run in the same process starts afresh.
  static std::atomic<int> alerts{0};
  alerts = 0;
  SrvLogSetAlertHook([](const char*, uint32_t) { ++alerts; });
  struct Case {
    uint32_t key;
    int32_t a1, a2;
    const char* text;
    const char* want;   // class and message
  };
  const Case kCases[] = {
      {kHsbLogConnectTo, -1, -1, "10.0.0.2", "i   master  Connect to 10.0.0.2"},
      {kHsbLogConnectFrom, -1, -1, "10.0.0.1", "i   master  Connect from 10.0.0.1"},
      {kHsbLogDisconnect, -1, -1, "host", "i   master  Disconnect from host"},
      {kHsbLogInStep, -1, -1, nullptr, "i   master  Synchronous data area"},
      {kHsbLogSyncStarted, -1, -1, nullptr, "i   master  Synchronization started"},
      {kHsbLogSyncDone, 3, -1, nullptr, "i   master  Synchronization completed (3 seconds)"},
      {kHsbLogOpened, -1, -1, nullptr, "i   master  Data area opened"},
      {kHsbLogClosed, -1, -1, nullptr, "i   master  Data area closed"},
      {kHsbLogConnectFailed, -707, -1, "p", "w   master  Connect to p failed (-707)"},
      {kHsbLogUnknownArea, -1, -1, nullptr, "w   master  Data area is unknown"},
      {kHsbLogNoAddress, -1, -1, nullptr, "w   master  Server address not specified"},
      {kHsbLogModeMismatch, -1, -1, nullptr, "w   master  Server mode mismatch"},
      {kHsbLogRelease, 1812, 1711, nullptr, "w   master  Release mismatch (1812 / 1711)"},
      {kHsbLogReadOnly, -1, -1, nullptr, "w   master  Data area is read-only"},
      {kHsbLogLoopback, -1, -1, nullptr, "w   master  Loopback connect refused"},
      {kHsbLogTransfer, -5, -1, nullptr, "E1  master  unspecified error 3147552"},
      {kHsbLogCommFault, -710, -1, nullptr, "E1  master  Communication fault (-710)"},
      {kHsbLogFormat, -1412, -1, nullptr, "E1  master  Message format error (-1412)"},
      {kHsbLogLost, -1, -1, "p", "E1  master  Connection lost (p)"},
      {kHsbLogSyncFailed, 2, -1, nullptr, "E1  master  Synchronization failure (2)"},
      {kHsbLogDamaged, -1, -1, nullptr, "E1  master  Synchronization: damaged segment"},
      {kHsbLogReadFault, -1, -1, nullptr, "E1  master  Synchronization: area read fault"},
      {kHsbLogWriteFault, -1, -1, nullptr, "E1  master  Synchronization: area write fault"},
      {kHsbLogOpenFailed, 15, -1, nullptr, "E1  master  Data area open failure (15)"},
      {kHsbLogUpdateFailed, 2, -1, nullptr, "E1  master  Data area update failure (2)"},
      {kHsbLogNoMemory, -1, -1, nullptr, "E1  master  Out of memory"},
  };
  for (const Case& c : kCases) HsbLog(base.c_str(), 0x12, kHsbSideMaster, c.key, c.a1, c.a2, c.text);
  HsbLog(base.c_str(), 0x12, kHsbSideStandby, kHsbLogOpened);
  const auto lines = logtest::Lines(base + ".hsb");
  // Two more than the cases: the heading line in front and the standby's line at the end.
  ASSERT_EQ(std::size(kCases) + 2, lines.size());
  EXPECT_EQ(kSrvHsbHeader, lines[0]);
  for (size_t i = 0; i < std::size(kCases); ++i)
    EXPECT_EQ(std::string("012  ") + kCases[i].want, logtest::AfterStamp(lines[i + 1]));
  EXPECT_EQ("012  i   slave   Data area opened", logtest::AfterStamp(lines.back()));
  // These are 7 warnings and 11 errors; the 9 informational lines, the standby's among them, raise
  // no alert.
  EXPECT_EQ(18, alerts.load());   // the warnings and errors
  // Takes the hook out again, since it would otherwise stay in place for later tests in this
  // process.
  SrvLogSetAlertHook(nullptr);
}

TEST(HsbLog, TransferErrorKeys) {
  struct Case { int code; uint32_t key; };
  // Codes from -701 to -798 count as communication faults and those from -1401 to -1498 as format
  // errors. The neighbours -700, -799 and -1499 fall outside and, like the small codes, get the
  // general transfer key.
  const Case kCases[] = {
      {-701, kHsbLogCommFault},  {-710, kHsbLogCommFault},  {-798, kHsbLogCommFault},
      {-799, kHsbLogTransfer},   {-700, kHsbLogTransfer},   {-1401, kHsbLogFormat},
      {-1412, kHsbLogFormat},    {-1498, kHsbLogFormat},    {-1499, kHsbLogTransfer},
      {-2, kHsbLogTransfer},     {-12, kHsbLogTransfer},    {-1, kHsbLogTransfer},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.key, HsbTransferKey(c.code)) << c.code;
  TestTempDir dir;
  const std::string base = dir.File("area");
  HsbLogTransfer(base.c_str(), 1, kHsbSideStandby, -kMsgExcErrFrameLen);
  const auto lines = logtest::Lines(base + ".hsb");
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("001  E1  slave   Message format error (-1412)", logtest::AfterStamp(lines[1]));
}

TEST(HsbLookups, FindAreaAndItsHeader) {
  EXPECT_EQ(uint32_t(SrvStartTick()), HsbInstanceId());
  // The table is global and is about to point at entries on this stack, so it has to be put back
  // before they go.
  SrvAreaTable saved = gSrvAreaTable;
  TestArea t;
  t.Build();
  SrvAreaEntry a, b, c;
  std::strcpy(a.name, "Area");
  std::strcpy(b.name, "area");
  std::strcpy(c.name, "area");
  std::strcpy(b.ca[0], t.Base().c_str());
  gSrvAreaTable.entries[0] = &a;
  gSrvAreaTable.entries[1] = &b;
  gSrvAreaTable.entries[2] = &c;
  gSrvAreaTable.count = 3;
  EXPECT_EQ(&a, HsbFindArea("Area"));
  EXPECT_EQ(&b, HsbFindArea("area"));   // exact, and the first of two
  EXPECT_EQ(nullptr, HsbFindArea("area "));
  EXPECT_EQ(nullptr, HsbFindArea(""));
  EXPECT_EQ(nullptr, HsbFindArea(nullptr));
  gSrvAreaTable = saved;

  SrvAreaHeader h;
  // b is not open yet, so its header comes from the area file that t built.
  ASSERT_EQ(kHsbLoginOk, HsbReadHeader(b, &h));
  EXPECT_EQ(kAreaBuildSegments, h.size);
  // An open area answers with its header in memory.
  ASSERT_EQ(kAreaOpenOk, t.Open());
  // Changed only in memory, so 4321 in the result proves that the header was not taken from the
  // file.
  t.eng()->hdr.lastUserId = 4321;
  b.area = t.a;
  b.state = kSrvAreaOpen;
  ASSERT_EQ(kHsbLoginOk, HsbReadHeader(b, &h));
  EXPECT_EQ(4321, h.lastUserId);
  b.state = kSrvAreaClosing;   // not open: the file, which the open area holds
  EXPECT_EQ(kHsbLoginBadHeader, HsbReadHeader(b, &h));
  // The area belongs to t, so the entry lets go of it and returns to closed before both leave
  // scope.
  b.area = nullptr;
  b.state = kSrvAreaClosed;
}
