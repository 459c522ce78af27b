// stoobj_test.cpp - object content in the content file on a job session of
// the running server: chunk entries at sizes around multiples of 2004 read
// by a TCP client and decoded on their own, a shorter rewrite, compressed
// content and Compact inflated by zlib, a write that fails half-way rolled
// back, the object's header record, exports of stored objects.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dataobjects/stocontent.h"
#include "dataobjects/stoflat.h"
#include "dataobjects/tests/stodecode.h"
#include "dataobjects/tests/stotest.h"
#include "engine/filetab.h"

namespace {

using namespace reqtest;
using namespace stotest;
using stodecode::Item;

// Puts items into stored objects with Write and checks them by two routes: Read, through the same
// object interface on a job session, and Pieces, which fetches the raw content entries over TCP
// for stodecode to parse or inflate. Store and the objects live only inside a Job callback, so a
// test carries the object id out of it and looks at the file after that job. Later jobs find the
// object again by name in the root. kVersion is part of the content key, so writer, reader and
// Pieces must use the same one.
constexpr uint32_t kVersion = 546;

// The seed makes the bytes repeatable, so a test can build the wanted content again instead of
// keeping a copy.
std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng() % 7);   // compressible
  return s;
}

// Results of the item calls are not looked at here: a store that fails in the middle is reported
// by Close, as AFailedWriteLeavesTheOldContent shows. When the open fails, nothing is closed.
int Write(cDbaStoObj& o, const std::vector<Item>& items, bool compressed, uint16_t type = 9) {
  int r = o.OpenWrite(kVersion, type, 0, compressed);
  if (r != 0) return r;
  for (const Item& it : items) {
    o.ItemBegin(it.key, it.type);
    o.ItemData(const_cast<char*>(it.data.data()), uint32_t(it.data.size()));
    o.ItemEnd();
  }
  return o.Close(true);
}

// rc holds the open's code when the open fails, with an empty list returned, and otherwise the
// code of Close.
std::vector<Item> Read(cDbaStoObj& o, int* rc, uint16_t* type) {
  std::vector<Item> out;
  *rc = o.OpenRead(kVersion, type, 0);
  if (*rc != 0) return out;
  for (;;) {
    Item it{};
    // A nonzero answer ends the loop whatever its reason, so a read that breaks off shows as
    // missing items in the caller's comparison.
    if (o.ItemNext(&it.key, &it.type, &it.level) != 0) break;
    // Smaller than a chunk of 2004 bytes, so longer items need several ItemData calls and the
    // pieces must join without loss.
    char buf[1000];
    int n;
    while ((n = o.ItemData(buf, sizeof buf)) > 0) it.data.append(buf, size_t(n));
    out.push_back(it);
  }
  *rc = o.Close(true);
  return out;
}

// The object name in the root reads back as items, compressed or not.
void ExpectContent(Store& st, const char* name, const std::vector<Item>& items, bool compressed) {
  // A new object found by name, so flags and content come from the store and not from the object
  // that wrote them. A failed ASSERT leaves only this helper; the calling test goes on.
  cDbaStoObj o(0, name);
  ASSERT_EQ(0, StoDirFind(&st.root, &o, 0));
  EXPECT_EQ(compressed ? kStoFlagCompressed : 0u, o.flags & kStoFlagCompressed);
  int rc;
  uint16_t type;
  EXPECT_TRUE(Read(o, &rc, &type) == items);
  EXPECT_EQ(0, rc);
}

// The content entries of object id in key order, by a TCP client.
std::vector<std::string> Pieces(TestDbClient& c, uint32_t id) {
  std::vector<std::string> out;
  // Entries returns a map sorted by key bytes. As id, version and chunk number are big-endian,
  // that order is also the numeric order of the chunks.
  for (const auto& [key, data] : Entries(c, kStoFileContent)) {
    // The length is tested first because Be32 reads at fixed offsets without a check of its own.
    if (key.size() != 12 || Be32(key, 0) != id) continue;
    EXPECT_EQ(kVersion, Be32(key, 4));
    EXPECT_EQ(out.size(), Be32(key, 8)) << "numbered from 0 without gaps";
    out.push_back(data);
  }
  return out;
}

class StoObj : public ReqServer {};

TEST_F(StoObj, ChunksInTheContentFile) {
  TestDbClient& c = Client();
  // With 19 bytes ahead of the data, 1985 ends exactly at 2004 and 3989 at 4008, two full chunks;
  // 1986 runs one byte over. The other sizes lie away from these edges.
  for (size_t n : {1, 1985, 1986, 2004, 3989, 5000, 9000}) {
    SCOPED_TRACE(n);
    // The short second item shows whether the reader finds the right place after an item that ends
    // on or near a chunk edge.
    const std::vector<Item> items = {{1, 1, 0, Bytes(n, uint32_t(n))}, {2, 2, 0, "end"}};
    uint32_t id = 0;
    Job(c, [&](SrvSession* s) {
      Store st(s, kStoFileObjects, kStoFileContent);
      cDbaStoObj o(0, ("o" + std::to_string(n)).c_str());
      ASSERT_EQ(0, StoDirCreateObj(&st.root, &o, 0));
      id = o.id;
      ASSERT_EQ(0, Write(o, items, false));
      int rc;
      uint16_t type = 0;
      EXPECT_TRUE(Read(o, &rc, &type) == items);
      EXPECT_EQ(0, rc);
      EXPECT_EQ(9, type);
      // itemBytes counts item data only: n for the first item and 3 for "end", no headers.
      EXPECT_EQ(n + 3, o.itemBytes);
    });
    const std::vector<std::string> chunks = Pieces(c, id);
    const stodecode::Content got = stodecode::ParseChunks(chunks, kVersion);
    EXPECT_EQ("", got.error);
    EXPECT_TRUE(got.items == items);
    EXPECT_EQ(9, got.contentType);
  }
}

TEST_F(StoObj, RewritesCompressionAndCompact) {
  TestDbClient& c = Client();
  const std::vector<Item> big = {{1, 1, 0, Bytes(9000, 1)}};
  const std::vector<Item> small = {{2, 2, 0, "small"}};
  uint32_t id = 0, id2 = 0;
  std::string plainChunks;
  Job(c, [&](SrvSession* s) {
    Store st(s, kStoFileObjects, kStoFileContent);
    cDbaStoObj o(0, "obj");
    ASSERT_EQ(0, StoDirCreateObj(&st.root, &o, 0));
    id = o.id;
    ASSERT_EQ(0, Write(o, big, false));
  });
  // 9000 bytes and the 19 ahead of them make 9019, which is four chunks of 2004 and a fifth of
  // 1003.
  EXPECT_EQ(5u, Pieces(c, id).size());
  // The joined plain chunks are the reference for both compressed forms below.
  for (const std::string& p : Pieces(c, id)) plainChunks += p;
  Job(c, [&](SrvSession* s) {   // shorter: the higher chunks go
    Store st(s, kStoFileObjects, kStoFileContent);
    cDbaStoObj o(0, "obj");
    ASSERT_EQ(0, StoDirFind(&st.root, &o, 0));
    ASSERT_EQ(0, Write(o, small, false));
  });
  // Chunks 1 to 4 of the longer content must be gone; overwriting chunk 0 alone would leave them
  // in the file.
  EXPECT_EQ(1u, Pieces(c, id).size());

  // Compressed: the pieces inflate to the chunks.
  Job(c, [&](SrvSession* s) {
    Store st(s, kStoFileObjects, kStoFileContent);
    cDbaStoObj o(0, "obj");
    ASSERT_EQ(0, StoDirFind(&st.root, &o, 0));
    // Same items and same content type as the first write, so the stream before compression must
    // equal plainChunks.
    ASSERT_EQ(0, Write(o, big, true));
    EXPECT_EQ(kStoFlagCompressed, o.flags & kStoFlagCompressed);
    ExpectContent(st, "obj", big, true);
  });
  std::string packed, inflated;
  const std::vector<std::string> pieces = Pieces(c, id);
  // Only the last piece may be short. Compression runs over the whole stream and its output is cut
  // at 2004 bytes, so a piece does not match one plain chunk and they are joined before inflating.
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i + 1 < pieces.size()) {
      EXPECT_EQ(2004u, pieces[i].size());
    }
    packed += pieces[i];
  }
  ASSERT_TRUE(stodecode::Inflate(packed, &inflated));
  EXPECT_EQ(plainChunks, inflated);

  // Compact: an uncompressed object becomes compressed, the short last
  // chunk kept.
  Job(c, [&](SrvSession* s) {
    Store st(s, kStoFileObjects, kStoFileContent);
    cDbaStoObj o(0, "other");
    ASSERT_EQ(0, StoDirCreateObj(&st.root, &o, 0));
    id2 = o.id;
    ASSERT_EQ(0, Write(o, big, false));
    // Compact takes no version argument, so it is set on the object before the call.
    o.version = kVersion;
    ASSERT_EQ(0, o.Compact());
    ExpectContent(st, "other", big, true);
  });
  packed.clear();
  inflated.clear();
  for (const std::string& p : Pieces(c, id2)) packed += p;
  ASSERT_TRUE(stodecode::Inflate(packed, &inflated));
  // The reference came from another object: neither name nor id enters the chunk bytes.
  EXPECT_EQ(plainChunks, inflated);
}

TEST_F(StoObj, AFailedWriteLeavesTheOldContent) {
  TestDbClient& c = Client();
  const std::vector<Item> old = {{1, 1, 0, Bytes(3000, 3)}};
  uint32_t id = 0;
  Job(c, [&](SrvSession* s) {
    Store st(s, kStoFileObjects, kStoFileContent);
    cDbaStoObj o(0, "obj");
    ASSERT_EQ(0, StoDirCreateObj(&st.root, &o, 0));
    id = o.id;
    ASSERT_EQ(0, Write(o, old, false));
    // Nothing written: -1012, and nothing changes.
    cDbaStoObj e(0, "obj");
    ASSERT_EQ(0, StoDirFind(&st.root, &e, 0));
    ASSERT_EQ(0, e.OpenWrite(kVersion, 1, 0, false));
    EXPECT_EQ(kStoErrEmpty, e.Close(true));
  });
  const std::vector<std::string> before = Pieces(c, id);
  // 3000 bytes plus 19 fill one chunk and part of a second. The count also shows that the empty
  // write above removed nothing.
  ASSERT_EQ(2u, before.size());
  Job(c, [&](SrvSession* s) {
    Store st(s, kStoFileObjects, kStoFileContent);
    cDbaStoObj o(0, "obj");
    ASSERT_EQ(0, StoDirFind(&st.root, &o, 0));
    ASSERT_EQ(0, o.OpenWrite(kVersion, 1, 0, false));
    ASSERT_EQ(0, o.ItemBegin(5, 5));
    std::string data = Bytes(7000, 9);
    // Of 3019 bytes, 2004 go out as chunk 0 over the old one and 1015 stay buffered. The next 4000
    // fill the buffer again and force a store, which then meets the wrong file number.
    o.ItemData(data.data(), 3000);   // one chunk stored
    st.h.contentFile[0] = 77;        // a file that does not exist: the next store fails
    allowedLog_.insert(kFileErrNoTree);
    o.ItemData(data.data() + 3000, 4000);
    // Put back before Close, so that its nonzero result stems from the earlier failure and not
    // from Close itself reaching for file 77.
    st.h.contentFile[0] = kStoFileContent;
    EXPECT_NE(0, o.Close(true));
  });
  // Chunk 0 had already been replaced when the write failed, so equal bytes mean that it was
  // restored.
  EXPECT_EQ(before, Pieces(c, id));
  Job(c, [&](SrvSession* s) {
    Store st(s, kStoFileObjects, kStoFileContent);
    ExpectContent(st, "obj", old, false);
  });
}

TEST_F(StoObj, HeaderRecordAndStamps) {
  TestDbClient& c = Client();
  Job(c, [&](SrvSession* s) {
    Store st(s, kStoFileObjects, kStoFileContent);
    cDbaStoObj o(0, "stamped");
    // Attributes are set before the create; Write passes none of them, yet they must still be
    // there after it.
    o.attrA = 273;
    o.attrB = 5;
    const uint8_t attrC[16] = {1, 2, 3};
    o.SetAttributeC(attrC);
    ASSERT_EQ(0, StoDirCreateObj(&st.root, &o, 0));
    ASSERT_EQ(0, Write(o, {{1, 1, 0, "x"}}, false));
    cDbaStoObj back(0, "stamped");
    ASSERT_EQ(0, StoDirFind(&st.root, &back, 0));
    DbaStoObjInfo info;
    back.GetInfo(&info);
    EXPECT_STREQ("stamped", info.name);
    EXPECT_EQ(273u, info.attrA);
    EXPECT_EQ(5u, info.attrB);
    EXPECT_EQ(1u, info.itemBytes);
    // 32 bytes for one byte of data: storedBytes counts overhead too, where itemBytes above is 1.
    // The 12 equals the length of a content key.
    EXPECT_EQ(12u + 10u + 9u + 1u, info.storedBytes);
    EXPECT_EQ(0, std::memcmp(attrC, info.attrC, 16));
    EXPECT_NE(0, info.createDate.year);
    SysDate d;
    SysClock t;
    char user[24];
    back.GetStamp(false, &d, &t, user);
    // With false, GetStamp gives the change stamp; the four bytes compared are the whole date.
    EXPECT_EQ(0, std::memcmp(&d, &info.changeDate, 4));
    cDbaStoObj copy;
    // 768 differs from kVersion, which shows that the version comes from the argument and not from
    // the info.
    copy.SetInfo(info, 768);
    EXPECT_EQ(768u, copy.version);
    EXPECT_STREQ("stamped", copy.name);
    EXPECT_EQ(273u, copy.attrA);
  });
}

TEST_F(StoObj, TheFlatObjectStore) {
  TestDbClient& c = Client();
  Job(c, [&](SrvSession* s) {
    int rc = 0;
    EXPECT_EQ(nullptr, StoObjStoreOpen(s, 40, &rc));
    EXPECT_EQ(-1, rc);
    // Number 41 stands for \dialog: the same call succeeds below once that directory exists.
    EXPECT_EQ(nullptr, StoObjStoreOpen(s, 41, &rc)) << "no directory \\dialog yet";
    EXPECT_EQ(-1, rc);
    Store st(s, kStoFileObjects, kStoFileContent);
    cDbaStoDir dialog("dialog");
    ASSERT_EQ(0, StoDirCreateDir(&st.root, &dialog, 0));
    // A source object whose raw chunks the store takes over.
    cDbaStoObj src(0, "src");
    ASSERT_EQ(0, StoDirCreateObj(&st.root, &src, 0));
    const std::vector<Item> items = {{1, 1, 0, Bytes(3000, 5)}};
    ASSERT_EQ(0, Write(src, items, false));

    DbaStoObjStore* fs = StoObjStoreOpen(s, 41, &rc);
    ASSERT_NE(nullptr, fs);
    DbaStoObjInfo info = {};
    std::strcpy(info.name, "Form");
    info.attrA = 273;
    info.createDate = {99, 12, 31, 0};
    info.changeDate = {100, 1, 2, 0};
    std::strcpy(info.createdBy, "someone");
    EXPECT_EQ(0, StoObjStorePut(fs, &info, false));
    // Without the replace argument a name already present is refused; the next call with true
    // takes it.
    EXPECT_EQ(kStoOtherKind, StoObjStorePut(fs, &info, false));
    EXPECT_EQ(0, StoObjStorePut(fs, &info, true));
    // Two rounds because 3000 bytes make two chunks. The write call takes no name: the chunks go
    // to the object of the last Put, so Put must come first.
    for (uint32_t n = 0; n < 2; ++n) {
      uint8_t entry[2100];
      ASSERT_EQ(0, src.ReadRawChunk(kVersion, n, entry, sizeof entry));
      ASSERT_EQ(0, StoObjStoreWriteRawChunk(fs, entry));
    }
    char name[8];
    size_t len = 0;
    // The search ignores case and hands back the stored spelling; len leaves out the terminator.
    EXPECT_EQ(0, StoObjStoreFind(fs, "form", 4, kStoFindExact, name, sizeof name, &len));
    EXPECT_STREQ("Form", name);
    EXPECT_EQ(4u, len);
    DbaStoObjInfo back;
    // A buffer size too small for the info record is refused.
    EXPECT_EQ(-1, StoObjStoreGetInfo(fs, &back, 100));
    ASSERT_EQ(0, StoObjStoreGetInfo(fs, &back, sizeof back));
    EXPECT_EQ(0, std::memcmp(&info.createDate, &back.createDate, 4)) << "stamps kept";
    EXPECT_STREQ("someone", back.createdBy);
    EXPECT_EQ(SysTimeDateToDays(info.changeDate), StoObjStoreChangeDay(fs));
    uint8_t raw[2100];
    EXPECT_EQ(0, StoObjStoreReadRawChunk(fs, 1, raw, sizeof raw));

    // Convert compacts every object of the directory.
    EXPECT_EQ(0, StoObjStoreConvert(fs));
    // Looked up anew after the conversion, since the flag has to come from the directory. The
    // items must equal those of src, whose chunks were copied raw.
    cDbaStoObj conv(0, "Form");
    ASSERT_EQ(0, StoDirFind(&dialog, &conv, 0));
    EXPECT_EQ(kStoFlagCompressed, conv.flags & kStoFlagCompressed);
    int r;
    uint16_t type;
    EXPECT_TRUE(Read(conv, &r, &type) == items);
    EXPECT_EQ(0, r);

    // The wanted answer is 1 here, not 0 as for the calls around it.
    EXPECT_EQ(1, StoObjStoreClear(fs));
    EXPECT_EQ(kStoNone, StoObjStoreFind(fs, nullptr, 0, kStoFindFirst, name, sizeof name, &len));
    EXPECT_EQ(0u, len);
    StoObjStoreClose(fs);
  });
}

}  // namespace
