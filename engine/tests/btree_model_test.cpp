// The tree against an ordered map: hundreds of thousands of random
// inserts, replaces and deletes with sequential, random and adversarial
// keys and bodies up to the limit; after every batch the whole tree is
// checked (order, separators, depth, sibling chains, used lengths, root in
// place) and scanned against the model, and random reads and steps are
// compared with it along the way.
#include "engine/btree.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "engine/tests/treecheck.h"
#include "engine/tests/treetest.h"

namespace {

using namespace treetest;

constexpr uint16_t kTemp = 65410;

struct Harness {
  SrvSession* s;
  uint32_t root = 0;
  std::map<std::string, std::string> model;
  uint64_t ops = 0;

  explicit Harness(SrvSession* ses) : s(ses) {
    EXPECT_EQ(0u, Request([&] {
                SegBOT(s);
                int32_t f = -1;
                root = SegNew(s, &f);
                uint8_t img[kSegSize];
                TreeNodeInit(img, kSegSize, kTreeTypeRootLeaf, kTemp);
                SegWriteCache(s, f, img);
                SegEOT(s, 0);
              }));
  }

  int Call(int (*fn)(SrvSession*, uint16_t, uint32_t, int), int arg) {
    int st = -1;
    SrvErrCode code = Request([&] { st = fn(s, kTemp, root, arg); });
    SegUnLock(s, -1);
    EXPECT_EQ(0u, code);
    return st;
  }

  int Next() {
    int st = -1;
    SrvErrCode code = Request([&] { st = TreeFindNext(s, kTemp, root, kTreeLockNone, 1); });
    SegUnLock(s, -1);
    EXPECT_EQ(0u, code);
    return st;
  }

  // Each change in a transaction level of its own (TreeUpdateTx).
  void Store(const std::string& k, const std::string& d, int mode) {
    PutEntry(s, k, d);
    int st = -1;
    SrvErrCode code = Request([&] { st = TreeUpdateTx(s, kTemp, root, kTreeLockNone, mode); });
    SegUnLock(s, -1);
    ASSERT_EQ(0u, code);
    ++ops;
    bool had = model.count(k) != 0;
    int want = mode == kTreeModeInsert ? (had ? kTreeExists : kTreeOk)
               : mode == kTreeModeReplace ? (had ? kTreeOk : kTreeNotFound)
                                          : kTreeOk;
    ASSERT_EQ(want, st) << "mode " << mode << " key length " << k.size();
    if (st == kTreeOk) model[k] = d;
  }

  void Remove(const std::string& k) {
    PutKey(s, k);
    int st = -1;
    SrvErrCode code = Request([&] { st = TreeDeleteTx(s, kTemp, root, kTreeLockNone); });
    SegUnLock(s, -1);
    ASSERT_EQ(0u, code);
    ++ops;
    ASSERT_EQ(model.count(k) ? kTreeOk : kTreeNotFound, st);
    model.erase(k);
  }

  void Read(const std::string& k) {
    PutKey(s, k);
    int st = Call(TreeFind, kTreeLockNone);
    auto it = model.lower_bound(k);
    if (model.empty()) {
      ASSERT_EQ(kTreeEmpty, st);
    } else if (it == model.end()) {
      ASSERT_EQ(kTreeNoGreater, st);
    } else {
      ASSERT_EQ(it->first == k ? kTreeOk : kTreeNotFound, st);
      ASSERT_EQ(it->first, ReplyKey(s));
      ASSERT_EQ(it->second, ReplyData(s));
    }
  }

  void Step(const std::string& k, int dir) {
    PutKey(s, k);
    int st = -1;
    SrvErrCode code = Request([&] { st = TreeFindNext(s, kTemp, root, kTreeLockNone, dir); });
    SegUnLock(s, -1);
    ASSERT_EQ(0u, code);
    auto it = dir > 0 ? model.upper_bound(k) : model.lower_bound(k);
    bool none = dir > 0 ? it == model.end() : it == model.begin();
    if (!none && dir < 0) --it;
    if (none) {
      ASSERT_EQ(kTreeEnd, st);
    } else {
      ASSERT_EQ(kTreeOk, st);
      ASSERT_EQ(it->first, ReplyKey(s));
    }
  }

  // Walks forward from the first entry by read next, as a client scans.
  void Scan() {
    if (model.empty()) return;
    std::string k = model.begin()->first;
    Read(k);
    size_t n = 1;
    for (auto it = std::next(model.begin()); it != model.end(); ++it, ++n) {
      PutKey(s, k);
      int st = Next();
      ASSERT_EQ(kTreeOk, st);
      ASSERT_EQ(it->first, ReplyKey(s));
      k = it->first;
    }
    PutKey(s, k);
    ASSERT_EQ(kTreeEnd, Next());
    ASSERT_EQ(model.size(), n);
  }

  void CheckAll() {
    // A checkpoint writes the committed nodes to the area file.
    ASSERT_EQ(0, SegUpdate(s->eng->area, kSegFlushCheckpoint, 1));
    TreeShape sh = CheckTree(s, root, kTemp);
    ASSERT_TRUE(sh.ok) << "after " << ops << " operations";
    ASSERT_EQ(model.size(), sh.entries.size());
    size_t i = 0;
    for (const auto& [k, d] : model) {
      ASSERT_EQ(k, sh.entries[i].first) << i;
      ASSERT_EQ(d, sh.entries[i].second) << i;
      ++i;
    }
  }
};

enum class Keys { kSequential, kRandom, kAdversarial };

struct Gen {
  std::mt19937_64 rng;
  Keys kind;
  uint64_t seq = 0;

  uint32_t Uniform(uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
  }

  std::string Key() {
    switch (kind) {
      case Keys::kSequential: {
        char b[16];
        std::snprintf(b, sizeof b, "%010llu", static_cast<unsigned long long>(seq++ * 3));
        return b;
      }
      case Keys::kRandom: {
        std::string k(Uniform(1, Uniform(0, 3) == 0 ? kTreeMaxKey : 12), 'a');
        for (char& c : k) c = char(Uniform(0, 255));
        return k;
      }
      case Keys::kAdversarial: {
        // Long shared prefixes (long separators, deep inner levels), keys
        // that are prefixes of each other, bytes at both ends of the range.
        uint32_t shape = Uniform(0, 3);
        std::string k;
        if (shape == 0) {
          k = std::string(kTreeMaxKey - 2, '\xff') + char(Uniform(0, 255)) + char(Uniform(0, 255));
        } else if (shape == 1) {
          k = std::string(Uniform(1, 40), '\0');
        } else if (shape == 2) {
          k = std::string(Uniform(200, kTreeMaxKey), 'm');
          k[k.size() - 1] = char(Uniform(0, 255));
        } else {
          k = std::string(1, char(Uniform(0, 255)));
        }
        return k;
      }
    }
    return "x";
  }

  // Mostly short bodies, some up to the limit.
  std::string Data(const std::string& key) {
    uint32_t room = kTreeMaxBody - uint32_t(key.size());
    uint32_t r = Uniform(0, 99);
    uint32_t n = r < 70 ? Uniform(0, 40) : r < 95 ? Uniform(0, 400) : Uniform(room - 100, room);
    if (n > room) n = room;
    return std::string(n, char('A' + Uniform(0, 25)));
  }
};

// One phase: ops operations of one key kind, with the tree kept around
// target entries; batch operations between full checks.
void RunPhase(Harness& h, Keys kind, uint64_t seed, int ops, size_t target, int batch) {
  Gen g{std::mt19937_64(seed), kind};
  std::vector<std::string> known;
  for (int i = 0; i < ops; ++i) {
    uint32_t r = g.Uniform(0, 99);
    bool grow = h.model.size() < target;
    if (r < (grow ? 55u : 35u)) {
      std::string k = g.Key();
      h.Store(k, g.Data(k), g.Uniform(0, 4) == 0 ? kTreeModeEither : kTreeModeInsert);
      known.push_back(k);
    } else if (r < 70 && !known.empty()) {
      const std::string& k = known[g.Uniform(0, uint32_t(known.size() - 1))];
      h.Store(k, g.Data(k), kTreeModeReplace);
    } else if (!known.empty()) {
      size_t j = g.Uniform(0, uint32_t(known.size() - 1));
      h.Remove(known[j]);
      known[j] = known.back();
      known.pop_back();
    }
    if (::testing::Test::HasFatalFailure()) return;
    if (i % 97 == 0) {
      h.Read(g.Key());
      if (!h.model.empty()) {
        auto it = h.model.lower_bound(g.Key());
        if (it == h.model.end()) --it;
        h.Step(it->first, g.Uniform(0, 1) ? 1 : -1);
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
    if ((i + 1) % batch == 0) {
      h.CheckAll();
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  h.CheckAll();
  h.Scan();
}

TEST(TreeModel, SequentialRandomAndAdversarialAgainstAnOrderedMap) {
  Area area(256, 8192);
  Harness h(area.s());
  RunPhase(h, Keys::kSequential, 1, 60000, 4000, 3000);
  ASSERT_FALSE(HasFatalFailure());
  RunPhase(h, Keys::kRandom, 2, 140000, 3000, 3000);
  ASSERT_FALSE(HasFatalFailure());
  RunPhase(h, Keys::kAdversarial, 3, 100000, 2000, 2500);
  ASSERT_FALSE(HasFatalFailure());
  // Empty it completely: the root is an empty root leaf again.
  std::vector<std::string> keys;
  for (const auto& kv : h.model) keys.push_back(kv.first);
  std::mt19937 rng(9);
  std::shuffle(keys.begin(), keys.end(), rng);
  for (size_t i = 0; i < keys.size(); ++i) {
    h.Remove(keys[i]);
    ASSERT_FALSE(HasFatalFailure());
    if (i % 500 == 0) h.CheckAll();
  }
  h.CheckAll();
  TreeShape sh = CheckTree(area.s(), h.root, kTemp);
  EXPECT_EQ(1u, sh.nodes);
  EXPECT_GT(h.ops, 250000u);
  // Every segment but the root is back in the free space.
  EXPECT_EQ(area.Segments() - 4, area.FreeSegments());
  EXPECT_FALSE(area.IsFree(h.root));
}

}  // namespace
