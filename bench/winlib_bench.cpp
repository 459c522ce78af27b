// winlib_bench - the installer's window library on a private Xvfb: 10,000
// redraws, each filling with a brush of 1,000 distinct colours and writing
// in one of 50 fonts through the handle cache, and the X resources the
// client holds afterwards (at most 32 per type, plus the DC's own and the
// system ones).
//   build/default/bench/winlib_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "installer/winlib/dc.h"
#include "installer/winlib/handles.h"
#include "testing/tempdir.h"
#include "testing/xdisplay/xprobe.h"
#include "testing/xdisplay/xvfb.h"

namespace {

tPfLresult Plain(tPfHwnd w, uint32_t m, tPfWparam wp, tPfLparam lp) {
  return PfDefWindowProc(w, m, wp, lp);
}

void Redraws(benchmark::State& state) {
  TestTempDir dir;
  TestXvfb x;
  TestXProbe probe;
  std::string error;
  if (!x.Start(dir.path(), &error) || !probe.Open()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const PfWndClass wc{0, Plain, nullptr, kPfIdcArrow, nullptr, nullptr, "WinlibBench"};
  PfRegisterClass(&wc);
  tPfHwnd w = PfCreateWindowEx(0, "WinlibBench", "bench", kPfWsCaption | kPfWsVisible, 0, 0,
                               300, 100, nullptr, 0, nullptr);
  if (w == nullptr) {
    state.SkipWithError("no window");
    return;
  }
  std::vector<std::unique_ptr<cBrush>> brushes;
  for (int i = 0; i < 1000; ++i)
    brushes.push_back(std::make_unique<cBrush>(cColor::Rgb(uint8_t(i), uint8_t(i >> 8), 77)));
  std::vector<std::unique_ptr<cFont>> fonts;
  for (int i = 0; i < 50; ++i) {
    fonts.push_back(std::make_unique<cFont>());
    fonts.back()->Set(cString("MS Sans Serif"), 60 + 5 * (i % 25), i >= 25 ? cFont::kBold : 0u);
  }
  int64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i, ++n) {
      cWindowDC dc(w);
      dc.FillRect(cRect(0, 0, 300, 100), *brushes[size_t(n % 1000)]);
      dc.Select(*fonts[size_t(n % 50)]);
      dc.ExtTextOut(5, 5, 0, nullptr, cString("TALVERO 52"));
    }
    PfUpdateWindow(w);
  }
  state.SetItemsProcessed(n);
  state.counters["us_per_redraw"] =
      benchmark::Counter(double(n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                         benchmark::Counter::kIs1000);
  std::map<std::string, int> res = probe.ClientResources(PfWindowXid(w));
  for (const char* type : {"GC", "PIXMAP", "GLYPHSET", "PICTURE"})
    state.counters[type] = res.count(type) ? res[type] : 0;
  state.counters["brush_slots"] = HdlCache().Slots(cHdlObject::kBrush);
  state.counters["font_slots"] = HdlCache().Slots(cHdlObject::kFont);
  brushes.clear();
  fonts.clear();
  PfDestroyWindow(w);
  HdlCache().ReleaseAll();
}
BENCHMARK(Redraws)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
