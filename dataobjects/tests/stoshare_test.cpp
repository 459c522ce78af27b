// The local store shared by many threads, as server jobs share it: 16
// threads take and release named connections of one file (under two names)
// and the default one, read by key and step through it, and a reopen runs
// meanwhile; every answer matches the entries the area was written with.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dataobjects/reqnet.h"
#include "dataobjects/stocon.h"
#include "engine/treenode.h"
#include "foundation/file.h"
#include "srvcore/reqheader.h"
#include "testing/areabuild/areabuild.h"
#include "testing/tempdir.h"

namespace {

constexpr uint16_t kFile = 50;
constexpr int kEntries = 3000;

std::string Key(int i) {
  char k[16];
  std::snprintf(k, sizeof k, "k%05d", 2 * i + 1);
  return k;
}
std::string Data(int i) { return std::string(size_t(i * 13 % 200), char('a' + i % 26)); }

// 1 when the block holds entry i, 0 otherwise.
bool Holds(DbaReqBlock* b, int i) {
  const uint8_t* d = ReqNetData(b);
  const std::string k = Key(i), v = Data(i);
  return d[0] == k.size() && TreeLeafBody(d) == k.size() + v.size() &&
         std::string(reinterpret_cast<const char*>(d + 5), k.size()) == k &&
         std::string(reinterpret_cast<const char*>(d + 5 + k.size()), v.size()) == v;
}

void PutKey(DbaReqBlock* b, const std::string& k) {
  uint8_t* d = ReqNetData(b);
  d[0] = uint8_t(k.size());
  TreePut16(d + 1, uint32_t(k.size()));
  d[3] = d[4] = 0;
  std::memcpy(d + 5, k.data(), k.size());
}

TEST(StoShare, ManyThreadsShareTheStores) {
  TestTempDir dir;
  std::vector<AreaBuildEntry> entries;
  for (int i = 0; i < kEntries; ++i) entries.push_back({Key(i), Data(i)});
  std::string err;
  const std::string base = dir.File("area");
  ASSERT_EQ(0, AreaBuildTreeFile(base.c_str(), kFile, entries, 1500, &err)) << err;
  const std::string path = base + ".ca1", link = dir.File("link.ca1");
  std::filesystem::create_hard_link(path, link);
  std::filesystem::copy_file(path, dir.File("library"));
  ASSERT_EQ(0, StoLocalMgrCreate(dir.File("library").c_str()));

  std::atomic<int> wrong{0}, missing{0}, done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        cDbaStoConLocal* c = t % 4 == 0 ? StoLocalMgrGetDefault()
                                        : StoLocalMgrGetNamed((t + round) % 2 ? path.c_str() : link.c_str());
        if (!c) {
          ++missing;
          continue;
        }
        DbaReqBlock b;
        ReqNetInit(&b, c);
        for (int n = 0; n < 20; ++n) {
          const int i = (t * 7919 + round * 131 + n * 17) % kEntries;
          PutKey(&b, Key(i));
          if (ReqNetKeyRead(&b, kFile, 4) != 0 || !Holds(&b, i)) ++wrong;
          // The step goes on from the kept position or finds the key anew:
          // with other threads between, both must give the next entry.
          const int step = i + 1 < kEntries ? 1 : -1;
          PutKey(&b, Key(i));
          if (ReqNetKeyReadNext(&b, kFile, step, 4) != 0 || !Holds(&b, i + step)) ++wrong;
        }
        if (t % 4 == 0) StoLocalMgrReleaseDefault();
        else StoLocalMgrRelease(c);
      }
      ++done;
    });
  }
  // The library is opened again while the threads read it.
  std::thread reopen([&] {
    while (done.load() < 16 && !stop.load()) {
      cDbaStoConLocal* c = StoLocalMgrGetDefault();
      if (c) {
        EXPECT_EQ(0, StoLocalMgrReopen());
        StoLocalMgrReleaseDefault();
      }
      // A pause between reopens: back to back they starve the readers
      // (every reopen drops the cached frames) under a slow build.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (std::thread& th : threads) th.join();
  stop = true;
  reopen.join();
  EXPECT_EQ(0, missing.load());
  EXPECT_EQ(0, wrong.load()) << "a reopen is one step for the readers";
  // Everything released: the files are free for a writer again.
  StoLocalMgrDestroy();
  tSysHandle h = kSysNullHandle;
  ASSERT_EQ(0, SysFileOpen(&h, path.c_str(), kSysFileRead | kSysFileWrite));
  SysFileClose(h);
}

}  // namespace
