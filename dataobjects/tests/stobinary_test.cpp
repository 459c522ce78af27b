// stobinary_test.cpp - binaries and texts on a job session of the running
// server: block records (CRC, number, password), imports of 0, 1, 2000 and
// 1,000,000 bytes at levels 0 and 4 with and without a password, read back
// and exported byte for byte with the file time, level 4 inflated by zlib
// from the raw blocks, a wrong password, copy then clear of the source,
// texts, the binary's header record.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "dataobjects/stobin.h"
#include "dataobjects/stoflat.h"
#include "dataobjects/tests/stodecode.h"
#include "dataobjects/tests/stotest.h"
#include "foundation/cipher.h"
#include "foundation/file.h"
#include "foundation/fileinfo.h"

// Checks binaries from one encoded block record up to copies of whole contents. The record test
// works in memory with ciphers built here from a password; the others work on a server session
// inside Job. Their usual path is to create an element with kLockChange, import into it, find it
// again with kLockHold and export, so that the result comes from what was stored and not from the
// object that wrote it. The last test drives the flat store, which keeps a position between calls:
// a find picks the binary that is then read, and a put opens the one that the block writes and the
// finish complete.
SysCipher* StoCipherFor(int mode, const char* password);

namespace {

using namespace reqtest;
using namespace stotest;

// Lock modes travel in the flags argument of find and create, shifted up by kStoLockShift. The
// tests create and clear binaries with this one, and read or copy them with kLockHold.
constexpr uint32_t kLockChange = 1u << kStoLockShift;
constexpr uint32_t kLockHold = 6u << kStoLockShift;

// The same seed gives the same bytes on each run, since the sequence of mt19937 is fixed by the
// standard. The values run from 0 to spread - 1, so spread sets how well the data packs: 16 leaves
// 4 random bits in a byte, 256 leaves nothing for Deflate to gain.
std::string Bytes(size_t n, uint32_t seed, int spread) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng() % uint32_t(spread));
  return s;
}
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
// Gives 0 when the file cannot be opened.
uint64_t WriteTime(const std::string& path) {
  tSysHandle h = kSysNullHandle;
  if (SysFileOpen(&h, path.c_str(), kSysFileRead) < 0) return 0;
  uint64_t t = 0;
  SysFileGetTime64(h, &t, kSysFileTimeWrite);
  SysFileClose(h);
  return t;
}

// Layout as checked here: the CRC at 0 covers the 2016 bytes from offset 4, then come the object
// number at 4, the block number at 8, the used length at 12 and the data from 20. The CRC is
// compared with the record as encoded, so it holds for the enciphered bytes and damage shows
// without a password. The three numbers stay readable in an enciphered record.
TEST(StoBlock, RecordsAreChecked) {
  struct Free { void operator()(SysCipher* c) const { SysCipherFree(c); } };
  std::unique_ptr<SysCipher, Free> enc(StoCipherFor(kSysCipherEncipher, "pw"));
  std::unique_ptr<SysCipher, Free> dec(StoCipherFor(kSysCipherDecipher, "pw"));
  std::unique_ptr<SysCipher, Free> other(StoCipherFor(kSysCipherDecipher, "other"));
  const std::string data = Bytes(1500, 1, 256);
  uint8_t rec[kStoBlockRecord], copy[kStoBlockRecord];
  uint32_t used = 0;
  // The first round encodes without a cipher, the second with one. By the second round dec has
  // already run over plain records, so its right case also shows that decoding does not depend on
  // what the cipher handled before.
  for (SysCipher* c : {static_cast<SysCipher*>(nullptr), enc.get()}) {
    StoBlockEncode(rec, 77, 3, reinterpret_cast<const uint8_t*>(data.data()), 1500, c);
    EXPECT_EQ(stodecode::Crc(rec + 4, 2016), stodecode::Le32(rec));
    EXPECT_EQ(77u, stodecode::Le32(rec + 4));
    EXPECT_EQ(3u, stodecode::Le32(rec + 8));
    EXPECT_EQ(1500u, stodecode::Le32(rec + 12));
    struct Case { const char* what; uint32_t id, n; SysCipher* cipher; int flip; int want; };
    // The cipher that matches the record: none for a plain one, dec for an enciphered one. The two
    // password cases below pick a mismatch for each round, for example dec on a plain record.
    SysCipher* right = c != nullptr ? dec.get() : nullptr;
    const Case kCases[] = {
        {"right", 77, 3, right, -1, 0},
        {"other number", 77, 4, right, -1, kStoErrBlockRead},
        {"other object", 78, 3, right, -1, kStoErrBlockRead},
        {"damaged", 77, 3, right, 100, kStoErrBlockCrc},
        {"no or another password", 77, 3, c != nullptr ? nullptr : dec.get(), -1, kStoErrDataCrc},
        {"wrong password", 77, 3, c != nullptr ? other.get() : dec.get(), -1, kStoErrDataCrc},
    };
    for (const Case& k : kCases) {
      SCOPED_TRACE(k.what);
      // Decoding works in place, as the plain data is then read from copy + 20, so each case needs
      // a fresh copy of the record.
      std::memcpy(copy, rec, sizeof rec);
      // Byte 100 lies in the data, 80 bytes in, yet the expected error is that of the record's own
      // CRC: it is checked ahead of the data.
      if (k.flip >= 0) copy[k.flip] ^= 1;
      EXPECT_EQ(k.want, StoBlockDecode(copy, k.id, k.n, k.cipher, &used));
      if (k.want == 0) {
        EXPECT_EQ(1500u, used);
        EXPECT_EQ(0, std::memcmp(copy + 20, data.data(), 1500));
      }
    }
  }
}

// The block objects' directory (65012) is made by the area's creator, as a
// client would.
class StoBinary : public ReqServer {
 protected:
  TestDbClient& BlockClient() {
    TestDbClient& c = Client();
    EXPECT_EQ(testdb::kOk, c.CreateFile(65012).status);
    return c;
  }
};

// Each case takes one binary from file to store and back. The sizes are one byte, 2000 bytes and
// many blocks, with level and password varied independently, because packing and enciphering must
// work alone and together.
TEST_F(StoBinary, ImportReadBackAndExport) {
  TestDbClient& c = BlockClient();
  struct Case { size_t size; int level; const char* password; };
  const Case kCases[] = {{1, 0, nullptr},       {1, 4, "pw"},          {2000, 0, nullptr},
                         {2000, 4, nullptr},    {2000, 0, "secret"},   {1000000, 4, nullptr},
                         {1000000, 0, "secret"}, {1000000, 4, "secret"}};
  int i = 0;
  for (const Case& k : kCases) {
    SCOPED_TRACE(std::to_string(k.size) + " level " + std::to_string(k.level));
    const std::string data = Bytes(k.size, uint32_t(k.size), 16);
    const std::string in = dir_.File("in" + std::to_string(i));
    const std::string out = dir_.File("out" + std::to_string(i));
    // The temporary stream closes at the end of this statement, so the bytes are written and the
    // time is settled before WriteTime reads it.
    std::ofstream(in, std::ios::binary) << data;
    const uint64_t inTime = WriteTime(in);
    const std::string name = "bin" + std::to_string(i++);
    // A failing ASSERT inside the lambda leaves only the lambda; the file comparisons after Job
    // still run.
    Job(c, [&](SrvSession* s) {
      Store st(s, kStoFileBinaries, 0);
      cDbaStoBin b(0, name.c_str());
      ASSERT_EQ(0, StoDirCreateBin(&st.root, &b, kLockChange));
      ASSERT_EQ(0, StoBinImportFileElm(&b, in.c_str(), k.level, k.password));
      EXPECT_EQ(k.size, b.size);
      EXPECT_EQ(inTime, b.fileTime);
      EXPECT_EQ(uint8_t(k.level), b.level);
      EXPECT_EQ(0u, b.stored % kStoBlockStored);
      if (k.level == 0) {   // the output is the input and one byte
        // Whole blocks for size + 1 bytes. With size equal to kStoBlockData the extra byte spills
        // over, giving 1 + 1 = 2 blocks; a size of 1 gives 0 + 1 = 1.
        EXPECT_EQ((k.size / kStoBlockData + 1) * kStoBlockStored, b.stored);
      }
      // Read back as stored.
      cDbaStoBin back(0, name.c_str());
      ASSERT_EQ(0, StoDirFind(&st.root, &back, kLockHold));
      EXPECT_EQ(b.blockId, back.blockId);
      EXPECT_EQ(b.stored, back.stored);
      uint8_t* mem = nullptr;
      ASSERT_EQ(0, StoBinExportMemoryElm(&back, &mem, k.password));
      // The caller owns the exported buffer and frees it with delete[]. hold keeps it, so mem can
      // be passed again to the exports that must fail below.
      std::unique_ptr<uint8_t[]> hold(mem);
      EXPECT_EQ(0, std::memcmp(mem, data.data(), data.size()));
      ASSERT_EQ(0, StoBinExportFileElm(&back, out.c_str(), k.password));
      if (k.password != nullptr) {
        // A missing password and a wrong one give the same error: the block itself is intact, only
        // its deciphered data does not match.
        EXPECT_EQ(kStoErrDataCrc, StoBinExportMemoryElm(&back, &mem, nullptr));
        EXPECT_EQ(kStoErrDataCrc, StoBinExportMemoryElm(&back, &mem, "wrong"));
        EXPECT_EQ(kStoErrDataCrc, StoBinExportFileElm(&back, dir_.File("bad").c_str(), "wrong"));
        EXPECT_FALSE(std::ifstream(dir_.File("bad")).good()) << "a failed export leaves no file";
      } else if (k.level == 4) {
        // The raw blocks' data is a raw Deflate stream.
        std::string stream, inflated;
        // Each block takes kStoBlockStored bytes in the store, so the stored size divides into the
        // block count. The last argument of the read below is true for the final block only.
        const uint32_t blocks = uint32_t(back.stored / kStoBlockStored);
        for (uint32_t n = 0; n < blocks; ++n) {
          uint8_t rec[kStoBlockRecord];
          ASSERT_EQ(0, StoBinReadRawBlock(&back, n, rec, n + 1 == blocks));
          // Only the used length at offset 12 is taken from each record; the filling of a partly
          // used block would otherwise end up in the stream.
          stream.append(reinterpret_cast<char*>(rec + 20), stodecode::Le32(rec + 12));
        }
        ASSERT_TRUE(stodecode::Inflate(stream, &inflated));
        EXPECT_TRUE(inflated == data);
      }
    });
    EXPECT_TRUE(Slurp(out) == data);
    // The export gives the new file the write time of the imported one, not the time of the
    // export.
    EXPECT_EQ(inTime, WriteTime(out));
  }
}

TEST_F(StoBinary, ReimportCopyAndClear) {
  TestDbClient& c = BlockClient();
  // The second content is larger and is imported at another level, so the reimport has to change
  // the size, the level and the number of blocks of an existing object.
  const std::string a = Bytes(5000, 1, 256), b2 = Bytes(300000, 2, 4);
  const std::string fa = dir_.File("a"), fb = dir_.File("b");
  std::ofstream(fa, std::ios::binary) << a;
  std::ofstream(fb, std::ios::binary) << b2;
  Job(c, [&](SrvSession* s) {
    Store st(s, kStoFileBinaries, 0);
    cDbaStoBin src(0, "src"), dst(0, "dst");
    ASSERT_EQ(0, StoDirCreateBin(&st.root, &src, kLockChange));
    ASSERT_EQ(0, StoDirCreateBin(&st.root, &dst, kLockChange));
    // An empty source is refused; without the lock nothing happens.
    EXPECT_EQ(kStoErrEmptySource, StoBinImportMemoryElm(&src, nullptr, 0, 4, nullptr));
    ASSERT_EQ(0, StoBinImportFileElm(&src, fa.c_str(), 4, nullptr));
    const uint32_t id = src.blockId;
    ASSERT_EQ(0, StoBinImportFileElm(&src, fb.c_str(), 0, nullptr));   // the same object, resized
    EXPECT_EQ(id, src.blockId);
    EXPECT_EQ(b2.size(), src.size);
    EXPECT_EQ(0, src.level);
    std::strcpy(src.text1, "content one");
    // The text is set in memory only until this rewrite. The copy below starts from an element
    // found afresh, so it would miss a text that was not stored.
    ASSERT_EQ(0, StoElmRewrite(&src));
    // Copy, then clear the source: the copy stays readable.
    cDbaStoBin srcHold(0, "src");
    ASSERT_EQ(0, StoDirFind(&st.root, &srcHold, kLockHold));
    ASSERT_EQ(0, StoBinCopyContent(&srcHold, &dst));
    EXPECT_NE(0u, dst.blockId);
    // The copy must have a block object of its own. If both binaries shared one, clearing the
    // source would take the content of dst with it.
    EXPECT_NE(id, dst.blockId);
    EXPECT_STREQ("content one", dst.text1);
    cDbaStoBin srcLock(0, "src");
    ASSERT_EQ(0, StoDirFind(&st.root, &srcLock, kLockChange));
    ASSERT_EQ(0, StoBinClearContent(&srcLock));
    EXPECT_EQ(0u, srcLock.blockId);
    uint8_t* mem = nullptr;
    cDbaStoBin dstHold(0, "dst");
    ASSERT_EQ(0, StoDirFind(&st.root, &dstHold, kLockHold));
    ASSERT_EQ(0, StoBinExportMemoryElm(&dstHold, &mem, nullptr));
    std::unique_ptr<uint8_t[]> hold(mem);
    EXPECT_EQ(0, std::memcmp(mem, b2.data(), b2.size()));
    // The cleared source has no block object any more.
    cDbaStoBin srcNow(0, "src");
    ASSERT_EQ(0, StoDirFind(&st.root, &srcNow, 0));
    EXPECT_EQ(0u, srcNow.blockId);
    EXPECT_EQ(0u, srcNow.size);
    // Deleting the binary takes its block object along.
    cDbaStoBin del(0, "dst");
    EXPECT_EQ(0, StoDirDeleteBin(&st.root, &del, false));
    EXPECT_EQ(kStoNone, StoDirFind(&st.root, &del, 0) == 0 ? 0 : kStoNone);
    uint32_t count = 0;
    // dstHold still carries the number it read before the delete, which makes it possible to ask
    // for the block object that should be gone.
    EXPECT_NE(0, ReqNetBlockOpen(&st.req, dstHold.blockId, &count));
    ReqNetBlockAbort(&st.req, dstHold.blockId);

    DbaStoBinInfo info;
    srcNow.GetInfo(&info);
    EXPECT_STREQ("src", info.name);
    cDbaStoBin fromInfo;
    // The cleared source has size 0, as has a new element; 9 shows that SetInfo really takes the
    // value over.
    info.size = 9;
    fromInfo.SetInfo(info);
    EXPECT_EQ(9u, fromInfo.size);
    EXPECT_EQ(0u, fromInfo.blockId);
  });
}

TEST_F(StoBinary, Texts) {
  TestDbClient& c = Client();
  Job(c, [&](SrvSession* s) {
    Store st(s, kStoFileTexts, 0);
    PutText(st, "DE", "0000002a", "forty-two");
    cDbaStoDir de;
    st.Dir("\\DE", &de);
    cDbaStoStr empty(0, "empty");
    ASSERT_EQ(0, StoDirCreateText(&de, &empty, 0));
    const std::string longText(5000, 'L');
    cDbaStoStr lng(0, "long");
    // Only 1900 of the 5000 characters are used, and the same length is expected when the text is
    // read back.
    ASSERT_EQ(0, lng.SetText(longText.substr(0, 1900).c_str()));
    ASSERT_EQ(0, StoDirCreateText(&de, &lng, 0));

    cDbaStoStr back(0, "0000002a");
    ASSERT_EQ(0, StoDirFind(&de, &back, 0));
    EXPECT_STREQ("forty-two", back.Text());
    cDbaStoStr fixed(0, "long", true);
    ASSERT_EQ(0, StoDirFind(&de, &fixed, 0));
    EXPECT_EQ(1900u, fixed.Length());
    cDbaStoStr e2(0, "empty");
    ASSERT_EQ(0, StoDirFind(&de, &e2, 0));
    EXPECT_EQ(0u, e2.Length());
    EXPECT_EQ(0, StoDirDeleteText(&de, &e2));
    EXPECT_NE(0, StoDirFind(&de, &e2, 0));
  });
  // A text element of length 0 stores only its length; a length beyond the
  // entry reads as empty.
  for (const auto& [key, data] : Entries(c, kStoFileTexts)) {
    if (key.substr(5, 5) != "EMPTY" && key.substr(5, 5) != "00000") continue;
    // The data begins with the name and its NUL at z, then 8 bytes, then the text length at z + 9
    // and the text from z + 13. For the name 0000002a, z is 8 and the length stands at 17.
    const size_t z = data.find('\0');
    if (key.substr(5, 5) == "EMPTY") {
      EXPECT_EQ(z + 1 + 8 + 4, data.size());
      EXPECT_EQ(0u, Le32(data, z + 9));
    } else {
      EXPECT_EQ(9u, Le32(data, z + 9));
    }
  }
  cDbaStoStr t;
  // The length field claims 0x7FFFFFFF bytes while only the two of "ab" follow. The strings are
  // built with explicit sizes because they contain NULs that would end them early.
  std::string entry = TestEntry(std::string("\0\0\0\0\3X\0", 7), std::string("X\0", 2) +
                                std::string(8, '\0') + std::string("\xFF\xFF\xFF\x7F", 4) + "ab");
  // The entry is still accepted as an element; only its text is dropped.
  ASSERT_EQ(1, t.ReadFrom(reinterpret_cast<const uint8_t*>(entry.data()), entry.size(), 0));
  EXPECT_EQ(0u, t.Length());
}

TEST_F(StoBinary, TheFlatBinaryStoreCopiesRawBlocks) {
  TestDbClient& c = BlockClient();
  const std::string data = Bytes(45000, 8, 256);
  Job(c, [&](SrvSession* s) {
    int rc = 0;
    // The flat store and st work on the same session, so what one writes the other can check.
    DbaStoBinStore* bs = StoBinStoreOpen(s, &rc);
    ASSERT_NE(nullptr, bs) << rc;
    // Both levels are made in one call, src first and deep inside it.
    ASSERT_EQ(0, StoBinStoreMakePath(bs, "\\src\\deep"));
    Store st(s, kStoFileBinaries, 0);
    cDbaStoDir deep;
    st.Dir("\\src\\deep", &deep);
    cDbaStoBin b(0, "orig");
    std::strcpy(b.comment, "a comment");
    ASSERT_EQ(0, StoDirCreateBin(&deep, &b, kLockChange));
    ASSERT_EQ(0, StoBinImportMemoryElm(&b, reinterpret_cast<const uint8_t*>(data.data()),
                                       data.size(), 4, "pw"));
    uint32_t srcId = 0, deepId = 0, binId = 0;
    // Parent 0 stands for the root. The number found here is the parent for the next step down.
    ASSERT_EQ(0, StoBinStoreFindDir(bs, 0, "src", 3, &srcId));
    // The name is taken by its length, not up to a NUL: 4 cuts "deepXYZ" to "deep".
    ASSERT_EQ(0, StoBinStoreFindDir(bs, srcId, "deepXYZ", 4, &deepId));
    EXPECT_EQ(deep.id, deepId);
    // Besides giving the number, this selects the binary: the info, block count and raw reads
    // below name no binary themselves.
    ASSERT_EQ(0, StoBinStoreFindBin(bs, deepId, "orig", 4, &binId));
    EXPECT_EQ(b.id, binId);
    DbaStoBinInfo info;
    // A buffer size too small for the record is refused, and nothing else about the call differs
    // from the next one.
    EXPECT_EQ(-1, StoBinStoreGetInfo(bs, &info, 100));
    ASSERT_EQ(0, StoBinStoreGetInfo(bs, &info, sizeof info));
    EXPECT_STREQ("a comment", info.comment);
    const uint32_t blocks = StoBinStoreBlockCount(bs);
    EXPECT_EQ(b.stored / kStoBlockStored, blocks);
    std::vector<std::string> recs;
    for (uint32_t n = 0; n < blocks; ++n) {
      uint8_t rec[kStoBlockRecord];
      ASSERT_EQ(0, StoBinStoreReadRawBlock(bs, n, rec, n + 1 == blocks));
      recs.emplace_back(reinterpret_cast<char*>(rec), kStoBlockRecord);
    }

    // Into another directory, block by block, still enciphered.
    ASSERT_EQ(0, StoBinStoreMakePath(bs, "\\copy"));
    std::strcpy(info.name, "dup");
    ASSERT_EQ(0, StoBinStorePut(bs, &info, false));
    // With false an existing name gives 1 and is left alone; with true the next call replaces it
    // and is ready to take blocks.
    EXPECT_EQ(1, StoBinStorePut(bs, &info, false));
    ASSERT_EQ(0, StoBinStorePut(bs, &info, true));
    // The write call takes no block number, so the records are passed in the order in which they
    // were read.
    for (const std::string& r : recs)
      ASSERT_EQ(0, StoBinStoreWriteRawBlock(bs, reinterpret_cast<const uint8_t*>(r.data())));
    ASSERT_EQ(0, StoBinStoreFinish(bs));
    cDbaStoDir copy;
    st.Dir("\\copy", &copy);
    cDbaStoBin dup(0, "dup");
    ASSERT_EQ(0, StoDirFind(&copy, &dup, kLockHold));
    // A record carries the number of its block object and decoding checks it, so blocks moved to
    // another object need that number replaced on the way. The enciphered data needs no password
    // for this, and "pw" still opens the copy below.
    EXPECT_NE(b.blockId, dup.blockId);
    EXPECT_EQ(info.changeTime, dup.changeTime) << "the record's stamps";
    uint8_t* mem = nullptr;
    ASSERT_EQ(0, StoBinExportMemoryElm(&dup, &mem, "pw"));
    std::unique_ptr<uint8_t[]> hold(mem);
    EXPECT_EQ(0, std::memcmp(mem, data.data(), data.size()));
    // One block short: aborted, the binary keeps no content.
    std::strcpy(info.name, "short");
    ASSERT_EQ(0, StoBinStorePut(bs, &info, false));
    ASSERT_EQ(0, StoBinStoreWriteRawBlock(bs, reinterpret_cast<const uint8_t*>(recs[0].data())));
    // The info record announces the full stored size, so the finish can tell that one block is too
    // few for it.
    EXPECT_EQ(kStoErrBlockRead, StoBinStoreFinish(bs));
    // Clearing the path removes the binaries in it, as the find after it shows; a path that does
    // not exist is an error.
    EXPECT_EQ(0, StoBinStoreClearPath(bs, "\\copy"));
    cDbaStoBin none(0, "dup");
    EXPECT_NE(0, StoDirFind(&copy, &none, 0));
    EXPECT_NE(0, StoBinStoreClearPath(bs, "\\missing"));
    // A path has to start with a backslash.
    EXPECT_EQ(1, StoBinStoreMakePath(bs, "relative"));
    StoBinStoreClose(bs);
  });
}

}  // namespace
