// Drawing through the window library on a private Xvfb, read back with
// XGetImage: fills, the 3D frame, the halftone pattern, the drag frame,
// text extents against Xft's own, and the metric mapping at two densities.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>

#include "installer/winlib/dc.h"
#include "installer/winlib/handles.h"
#include "installer/winlib/tests/xwin_fixture.h"

namespace {

// Draws through the library's device context in a real X window, then compares captured pixels, so
// the library's drawing is checked by what the server shows. WithWindow runs each body on a thread
// of its own with a mapped window. Shot flushes the drawing and returns the image, which has to be
// taken before its pixels are compared. Expected colours go through Rgb, as the captured image and
// the library order the channels differently.
constexpr uint32_t kWhite = 0xFFFFFF, kBlack = 0;

class WinlibDraw : public WinlibXTest {
 protected:
  // body gets a mapped 200 x 120 window; the cache is emptied after it.
  void WithWindow(const std::function<void(tPfHwnd)>& body) {
    // The cache is emptied on the body's own thread after the window is destroyed. By then the
    // device context, brushes and pens local to the body have gone out of scope.
    WinlibXTest::WithWindow("WinlibDraw", kPfWsCaption | kPfWsVisible, 200, 120, body,
                            [] { HdlCache().ReleaseAll(); });
  }
  // The window's pixels once the drawing has reached the server.
  TestXImage Shot(tPfHwnd w) {
    PfUpdateWindow(w);   // a round trip: everything drawn has arrived
    TestXImage img;
    EXPECT_TRUE(probe_.Capture(PfWindowXid(w), &img));
    return img;
  }
  // Swaps red and blue: a colour value holds red in its low byte, a captured pixel holds it in the
  // high one. PfRgb(200, 10, 20) is 0x140AC8 and becomes 0xC80A14.
  static uint32_t Rgb(uint32_t colorref) {
    return (colorref & 0xFF) << 16 | (colorref & 0xFF00) | (colorref >> 16 & 0xFF);
  }
};

TEST_F(WinlibDraw, FillFrame3DAndHalftone) {
  WithWindow([&](tPfHwnd w) {
    cWindowDC dc(w);
    cBrush white(cColor::Rgb(255, 255, 255)), red(cColor::Rgb(200, 10, 20));
    dc.FillRect(cRect(0, 0, 200, 120), white);
    dc.FillRect(cRect(10, 10, 30, 20), red);
    cPen light(cColor::System(kPfColorBtnHighlight)), dark(cColor::Rgb(0, 0, 128));
    dc.Frame3D(cRect(40, 10, 60, 30), light, dark);
    cBrush half;
    half.SetHalftone();
    // The pattern brush takes its two colours from the device context, so both are set before the
    // fill.
    dc.SetTextColor(cColor::Rgb(0, 0, 0));
    dc.SetBkColor(cColor::Rgb(255, 255, 255));
    dc.FillRect(cRect(80, 10, 96, 26), half);
    const TestXImage img = Shot(w);
    // Right and bottom edges are exclusive: the fill of 10..30 by 10..20 ends at pixel (29, 19),
    // and its neighbours stay white.
    EXPECT_EQ(Rgb(PfRgb(200, 10, 20)), img.At(10, 10));
    EXPECT_EQ(Rgb(PfRgb(200, 10, 20)), img.At(29, 19));
    EXPECT_EQ(kWhite, img.At(30, 19));
    EXPECT_EQ(kWhite, img.At(29, 20));
    // Top and left in one pen, bottom and right in the other, which reach
    // one pixel further.
    const uint32_t hi = Rgb(PfGetSysColor(kPfColorBtnHighlight)), lo = Rgb(PfRgb(0, 0, 128));
    EXPECT_EQ(hi, img.At(45, 10));
    EXPECT_EQ(hi, img.At(40, 20));
    EXPECT_EQ(hi, img.At(40, 10));
    EXPECT_EQ(lo, img.At(59, 10));
    EXPECT_EQ(lo, img.At(59, 29));
    EXPECT_EQ(lo, img.At(40, 29));
    EXPECT_EQ(kWhite, img.At(50, 20));
    // Alternating pixels, in rows of opposite phase.
    for (int y = 10; y < 26; ++y)
      for (int x = 80; x < 96; ++x) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        // The phase is not assumed but taken from the corner (80, 10), whose coordinate sum 90 is
        // even. If that corner is white, even sums must be white and odd ones black; if it is
        // black, the other way round.
        const uint32_t want = ((x + y) % 2 == 0) == (img.At(80, 10) == kWhite) ? kWhite : kBlack;
        EXPECT_EQ(want, img.At(x, y));
      }
    EXPECT_NE(img.At(80, 10), img.At(81, 10));
  });
}

TEST_F(WinlibDraw, DragFrameTwiceRestores) {
  WithWindow([&](tPfHwnd w) {
    cWindowDC dc(w);
    cBrush base(cColor::Rgb(30, 120, 200));
    dc.FillRect(cRect(0, 0, 200, 120), base);
    const TestXImage before = Shot(w);
    cBrush half;
    half.SetHalftone();
    const cRect r(20, 20, 120, 90), none;
    // An empty previous rectangle means there is no old frame to take away, so this call only
    // draws.
    dc.DragFrame(r, cPoint(4, 4), half, none, cPoint(), half);
    const TestXImage drawn = Shot(w);
    EXPECT_NE(before.pixels, drawn.pixels);
    EXPECT_EQ(before.At(60, 50), drawn.At(60, 50)) << "the inside stays";
    // Moved: the old frame goes, the new comes, only the difference painted.
    const cRect r2(30, 25, 130, 95);
    dc.DragFrame(r2, cPoint(4, 4), half, r, cPoint(4, 4), half);
    const TestXImage moved = Shot(w);
    EXPECT_EQ(before.At(20, 20), moved.At(20, 20));
    // Passes as soon as one of these two pixels in the new frame's top left band differs from the
    // base colour.
    EXPECT_NE(before.At(31, 26) == moved.At(31, 26) && before.At(30, 25) == moved.At(30, 25), true);
    // Drawing the same frame a second time cancels the first, so the whole image has to equal the
    // one taken before any frame.
    dc.DragFrame(r2, cPoint(4, 4), half, none, cPoint(), half);
    EXPECT_EQ(before.pixels, Shot(w).pixels);
  });
}

TEST_F(WinlibDraw, TextExtentsAreXfts) {
  WithWindow([&](tPfHwnd w) {
    cWindowDC dc(w);
    int h = 0, width = 0;
    ASSERT_TRUE(probe_.SystemFontText("Beenden", &h, &width));
    const cPoint e = dc.TextExtent(cString("Beenden"));
    EXPECT_EQ(width, e.x);
    EXPECT_EQ(h, e.y);
    cFont f;
    ASSERT_NE(nullptr, f.Set(cString("MS Sans Serif"), 80, 0));
    // 80 tenths of a point at 96 dpi are 10.67 pixels, rounded to 11. The minus sign asks for a
    // character height, so the cell height below may be larger.
    EXPECT_EQ(-11, f.Height());   // -MulDiv(80, 96, 720)
    ASSERT_TRUE(dc.Select(f));
    EXPECT_EQ(cString("MS Sans Serif"), dc.FaceName());
    PfTextMetricFull tm{};
    ASSERT_TRUE(dc.TextMetrics(&tm));
    EXPECT_GE(tm.tmHeight, 11);
    EXPECT_LE(tm.tmHeight, 15);
    const cPoint small = dc.TextExtent(cString("Beenden"));
    EXPECT_LT(small.x, e.x);
    // Drawn text lands inside its extent.
    cBrush white(cColor::Rgb(255, 255, 255));
    dc.FillRect(cRect(0, 0, 200, 120), white);
    dc.SetTextColor(cColor::Rgb(0, 0, 0));
    dc.ExtTextOut(10, 10, 0, nullptr, cString("Beenden"));
    const TestXImage img = Shot(w);
    int inside = 0, outside = 0;
    for (int y = 0; y < 120; ++y)
      for (int x = 0; x < 200; ++x) {
        if (img.At(x, y) == kWhite) continue;
        // One column past the extent on the right still counts as inside; below the extent nothing
        // is allowed.
        const bool in = x >= 10 && x < 10 + small.x + 1 && y >= 10 && y < 10 + small.y;
        (in ? inside : outside)++;
      }
    EXPECT_GT(inside, 20);
    EXPECT_EQ(0, outside);
    dc.Restore(5);
  });
}

TEST_F(WinlibDraw, MetricMappingTable) {
  struct Case {
    int dpi;
    double zoom;   // 0: none
    int32_t wx, vx;
  };
  // At 96 dpi, 96 * 100000 / 254 gives 37795, and zoom 200 doubles it to 75590. Halving drops the
  // fraction: 37795 / 64 is 590.5 and gives 590.
  const Case kCases[] = {
      {96, 0, 15625, 590},    // 37795 and 1,000,000 halved six times
      {120, 0, 15625, 738},   // 47244
      {96, 200, 15625, 1181}, // 75590
      {120, 50, 15625, 369},  // 23622
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.dpi) + " dpi, zoom " + std::to_string(c.zoom));
    // Set before WithWindow starts its thread, so that the connection made there finds the new
    // density.
    ASSERT_TRUE(probe_.SetResources("Xft.dpi:\t" + std::to_string(c.dpi) + "\n"));
    WithWindow([&](tPfHwnd w) {
      cWindowDC dc(w);
      EXPECT_EQ(c.dpi, dc.DeviceCaps(kPfLogPixelsY));
      cZoom z{c.zoom, cPoint()};
      if (c.zoom != 0) dc.SetZoom(&z);
      dc.MetricMapping();
      PfSize we{}, ve{};
      PfGetWindowExtEx(dc.Handle(), &we);
      PfGetViewportExtEx(dc.Handle(), &ve);
      EXPECT_EQ(c.wx, we.cx);
      EXPECT_EQ(c.wx, we.cy);
      EXPECT_EQ(c.vx, ve.cx);
      EXPECT_EQ(c.vx, ve.cy);
      // 10 mm in hundredths of a millimetre is 1000 logical units.
      const cPoint p = dc.LPtoDP(cPoint(1000, 1000));
      const int32_t want = int32_t(std::lround(1000.0 * c.vx / c.wx));
      EXPECT_EQ(want, p.x);
      const cPoint back = dc.DPtoLP(p);
      // At 96 dpi a pixel spans about 26 logical units, so rounding to a pixel can lose half of
      // that. The limit is 26 / 2 + 1 = 14, while 1000 goes to pixel 38 and back to about 1006.
      EXPECT_LE(std::abs(back.x - 1000), c.wx / c.vx / 2 + 1) << "back again, within rounding";
      cBrush red(cColor::Rgb(255, 0, 0)), white(cColor::Rgb(255, 255, 255));
      dc.FillRect(cRect(0, 0, 100000, 100000), white);
      dc.FillRect(cRect(0, 0, 1000, 1000), red);
      const TestXImage img = Shot(w);
      // For the first case 1000 units end at 37.76, rounded to 38: pixel 37 is the last red one
      // and pixel 38 the first white one.
      EXPECT_EQ(0xFF0000u, img.At(want - 1, want - 1));
      if (want < 120) {
        EXPECT_EQ(kWhite, img.At(want, 0));
      }
    });
  }
}

}  // namespace
