// The handle cache against a model, on a private Xvfb: random brushes,
// pens and fonts are made, selected into DCs, put back and released; after
// every batch the cache's slots, LRU order, counts, serials and pinned
// slots match the model, and the client's X resources match it too (GCs
// and Pixmaps exactly, glyph sets within the fonts plus Xft's own cache).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "installer/winlib/dc.h"
#include "installer/winlib/handles.h"
#include "installer/winlib/tests/xwin_fixture.h"

namespace {

class WinlibCache : public WinlibXTest {
 protected:
  void WithWindow(const std::function<void(tPfHwnd)>& body) {
    WinlibXTest::WithWindow("WinlibCache", kPfWsCaption, 50, 50, body);
  }
  int Res(tPfHwnd w, const char* type) {
    PfUpdateWindow(w);   // a round trip: what was asked for has been done
    auto m = probe_.ClientResources(PfWindowXid(w));
    return m.count(type) ? m[type] : 0;
  }
};

// The model of one type's slot list, head = least recently used.
struct ModelSlot {
  int key;
  uint32_t serial;
  int uses;
};
struct Model {
  std::vector<ModelSlot> list;
  uint32_t* serial;
  // What Get does for key: the serial handed out, 0 when none.
  uint32_t Get(int key) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].key == key) {
        ModelSlot s = list[i];
        list.erase(list.begin() + long(i));
        list.push_back(s);
        return s.serial;
      }
    }
    if (list.size() >= 32) {
      auto it = std::find_if(list.begin(), list.end(), [](const ModelSlot& s) { return s.uses == 0; });
      if (it == list.end()) return 0;
      list.erase(it);
    }
    list.push_back(ModelSlot{key, ++*serial, 0});
    return list.back().serial;
  }
  ModelSlot* Find(uint32_t serial) {
    for (auto& s : list)
      if (s.serial == serial) return &s;
    return nullptr;
  }
};

TEST_F(WinlibCache, RandomUseMatchesTheModel) {
  WithWindow([&](tPfHwnd w) {
    cHdlCache& cache = HdlCache();
    cache.Prepare();
    // Warm up the connection (system font, a GC of a DC), then take the base.
    { cWindowDC warm(w); warm.TextExtent(cString("x")); }
    const int baseGc = Res(w, "GC"), basePix = Res(w, "PIXMAP");
    uint32_t serial = cache.LastSerial();
    Model model[4];
    for (auto& m : model) m.serial = &serial;
    std::mt19937 rng(52);
    // Objects: type index 0 brush (model 2), 1 pen (model 1), 2 font (3).
    struct Obj {
      std::unique_ptr<cHdlObject> o;
      int type, key;
      uint32_t serial;
    };
    std::vector<Obj> objs;
    constexpr int kDcs = 3;
    std::vector<std::unique_ptr<cWindowDC>> dcs;
    for (int i = 0; i < kDcs; ++i) dcs.push_back(std::make_unique<cWindowDC>(w));
    // Which model slot serial each DC pins per type (0 none).
    uint32_t pinned[kDcs][4] = {};
    auto unpin = [&](int d, int t) {
      if (pinned[d][t] != 0)
        if (ModelSlot* s = model[t].Find(pinned[d][t])) --s->uses;
      pinned[d][t] = 0;
    };
    auto make = [&](int kind, int key) {
      Obj o{nullptr, 0, key, 0};
      if (kind == 0) {
        auto b = std::make_unique<cBrush>();
        b->SetColor(cColor::Rgb(uint8_t(key), uint8_t(key * 7), 3));
        o.o = std::move(b), o.type = cHdlObject::kBrush;
      } else if (kind == 1) {
        auto p = std::make_unique<cPen>();
        p->Set(cColor::Rgb(uint8_t(key), 9, 9), 1 + key % 3);
        o.o = std::move(p), o.type = cHdlObject::kPen;
      } else {
        auto f = std::make_unique<cFont>();
        f->Set(cString("Helv"), 60 + 10 * (key % 6), key >= 6 ? cFont::kBold : 0u);
        o.o = std::move(f), o.type = cHdlObject::kFont;
      }
      o.serial = model[o.type].Get(key);
      EXPECT_EQ(o.serial, o.o->Handle() ? o.o->Serial() : 0u);
      objs.push_back(std::move(o));
    };
    for (int batch = 0; batch < 40; ++batch) {
      SCOPED_TRACE("batch " + std::to_string(batch));
      for (int step = 0; step < 25; ++step) {
        const int op = int(rng() % 10);
        if (op < 5 || objs.empty()) {
          const int kind = int(rng() % 3);
          make(kind, int(rng() % (kind == 2 ? 12 : 60)));
        } else if (op < 8) {
          Obj& o = objs[rng() % objs.size()];
          const int d = int(rng() % kDcs);
          // A live handle is selected as it is; a recycled one is fetched
          // again (and becomes the most recently used).
          const uint32_t want =
              model[o.type].Find(o.serial) != nullptr ? o.serial : model[o.type].Get(o.key);
          const bool ok = dcs[size_t(d)]->Select(*o.o);
          EXPECT_EQ(want != 0, ok);
          if (!ok) continue;
          o.serial = want;
          EXPECT_EQ(want, o.o->Serial());
          unpin(d, o.type);
          model[o.type].Find(want)->uses++;
          pinned[d][o.type] = want;
        } else if (op < 9) {
          const int d = int(rng() % kDcs);
          dcs[size_t(d)]->Restore(5);
          for (int t = 0; t < 4; ++t) unpin(d, t);
        } else {
          // Releasing an object leaves its shared handle in the cache.
          const size_t i = rng() % objs.size();
          for (int d = 0; d < kDcs; ++d)
            if (dcs[size_t(d)]->Selected(objs[i].type) == objs[i].o.get()) {
              dcs[size_t(d)]->Restore(objs[i].type);
              unpin(d, objs[i].type);
            }
          objs.erase(objs.begin() + long(i));
        }
      }
      for (int t = 1; t <= 3; ++t) {
        SCOPED_TRACE("type " + std::to_string(t));
        std::vector<uint32_t> got, want;
        for (auto* e = cache.List(t).First(); e != nullptr; e = cache.List(t).Next()) {
          auto* s = static_cast<cHdlCacheSlot*>(e);
          got.push_back(s->serial);
          const ModelSlot* m = model[t].Find(s->serial);
          EXPECT_EQ(m ? m->uses : -1, s->uses);
        }
        for (const auto& s : model[t].list) want.push_back(s.serial);
        EXPECT_EQ(want, got) << "slots in LRU order";
        EXPECT_EQ(int(want.size()), cache.Count(t));
        EXPECT_LE(cache.Count(t), 32);
      }
      EXPECT_EQ(cHdlCache::kSlots - cache.Slots(1) - cache.Slots(2) - cache.Slots(3),
                cache.FreeSlots());
      for (const Obj& o : objs) {
        const bool live = model[o.type].Find(o.serial) != nullptr;
        EXPECT_EQ(live, o.o->Handle() != nullptr);
      }
      EXPECT_EQ(baseGc + kDcs + cache.Slots(1) + cache.Slots(2), Res(w, "GC"));
      EXPECT_EQ(basePix, Res(w, "PIXMAP"));
      EXPECT_LE(Res(w, "GLYPHSET"), cache.Slots(3) + 16 + 1);
    }
    EXPECT_EQ(32, cache.Peak(cHdlObject::kBrush));
    dcs.clear();
    objs.clear();
    cache.ReleaseAll();
    EXPECT_EQ(baseGc, Res(w, "GC"));
    EXPECT_EQ(0, cache.Count(1) + cache.Count(2) + cache.Count(3));
  });
}

TEST_F(WinlibCache, EdgeRows) {
  WithWindow([&](tPfHwnd w) {
    cHdlCache& cache = HdlCache();
    cache.Prepare();
    const int baseGc = Res(w, "GC"), basePix = Res(w, "PIXMAP");
    {
    // One handle for one RGB colour.
    cBrush a(cColor::Rgb(1, 2, 3)), b(cColor::Rgb(1, 2, 3));
    EXPECT_NE(nullptr, a.Handle());
    EXPECT_EQ(a.Handle(), b.Handle());
    EXPECT_EQ(1, cache.Count(cHdlObject::kBrush));
    EXPECT_EQ(baseGc + 1, Res(w, "GC"));
    // A system-colour brush: never deleted, outside the 32.
    cBrush sys(cColor::System(kPfColorBtnFace));
    EXPECT_TRUE(sys.Flags().Test(cHdlObject::kSystem | cHdlObject::kNotCounted));
    EXPECT_EQ(PfGetSysColorBrush(kPfColorBtnFace), sys.Gdi());
    EXPECT_EQ(1, cache.Count(cHdlObject::kBrush));
    // 32 counted: a, then 31 more; a is pinned in a DC.
    cWindowDC dc(w);
    ASSERT_TRUE(dc.Select(a));
    std::vector<std::unique_ptr<cBrush>> more;
    for (int i = 0; i < 31; ++i) more.push_back(std::make_unique<cBrush>(cColor::Rgb(9, 9, uint8_t(i))));
    EXPECT_EQ(32, cache.Count(cHdlObject::kBrush));
    // The 33rd recycles the oldest unselected: more[0], not a (pinned),
    // and not the system brush.
    const uint32_t oldSerial = more[0]->Serial();
    cBrush extra(cColor::Rgb(200, 200, 200));
    EXPECT_NE(nullptr, extra.Handle());
    EXPECT_EQ(nullptr, more[0]->Handle()) << "its slot carries a new serial";
    EXPECT_EQ(more[0]->Slot(), extra.Slot());
    EXPECT_NE(oldSerial, extra.Serial());
    EXPECT_NE(nullptr, a.Handle());
    EXPECT_EQ(PfGetSysColorBrush(kPfColorBtnFace), sys.Gdi());
    EXPECT_EQ(32, cache.Count(cHdlObject::kBrush));
    EXPECT_EQ(baseGc + 1 + 32 + 1, Res(w, "GC")) << "32 brushes, the DC, the system brush";
    // A halftone brush: a GC with a stipple Pixmap of its own.
    cBrush half;
    half.SetHalftone();
    EXPECT_NE(nullptr, half.Handle());
    EXPECT_EQ(basePix + 1, Res(w, "PIXMAP"));
    // A bitmap holds a fixed slot: back to the free list when let go,
    // but only once no DC has it selected.
    const int freeBefore = cache.FreeSlots();
    cMemDC mem(&dc);
    auto bmp = std::make_unique<cBitmap>();
    ASSERT_NE(nullptr, bmp->CreateCompatible(dc, 16, 16));
    EXPECT_EQ(freeBefore - 1, cache.FreeSlots());
    EXPECT_EQ(basePix + 2, Res(w, "PIXMAP"));
    ASSERT_TRUE(mem.Select(*bmp));
    bmp.reset();
    EXPECT_EQ(freeBefore - 1, cache.FreeSlots()) << "still selected";
    EXPECT_EQ(basePix + 2, Res(w, "PIXMAP"));
    mem.Restore(5);
    EXPECT_EQ(freeBefore, cache.FreeSlots());
    EXPECT_EQ(basePix + 1, Res(w, "PIXMAP"));
    }
    cache.ReleaseAll();
    EXPECT_EQ(baseGc + 1, Res(w, "GC")) << "only the system brush stays: never deleted";
    EXPECT_EQ(basePix, Res(w, "PIXMAP"));
  });
}

}  // namespace
