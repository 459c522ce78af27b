// xprobe.h - what a test reads from the X server about the windows of a
// program: the windows and their properties (names, class, the
// _T52_CONTROL state, WM_DELETE_WINDOW, size hints, icon), which windows
// were ever mapped, bells (Xkb), the cursor (XFixes), the clients and
// their resources (X-Resource), and pixels. Its own connection, read by
// one thread; every wait polls with a deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct TestXWindow {
  uint32_t id = 0;
  std::string name;                 // WM_NAME, UTF-8
  std::string resName, resClass;    // WM_CLASS
  std::string control;              // _T52_CONTROL
  int x = 0, y = 0, width = 0, height = 0;
  bool mapped = false;              // viewable
  uint32_t pid = 0;                 // _NET_WM_PID
  bool deleteProtocol = false;      // WM_DELETE_WINDOW in WM_PROTOCOLS
  bool fixedSize = false;           // min size == max size == its size
  int iconWidth = 0, iconHeight = 0;  // first image of _NET_WM_ICON
  // A field of control ("enabled" -> "1"); "" when absent.
  std::string Control(const std::string& key) const;
};

struct TestXBell {
  int pitch = 0, duration = 0, percent = 0;
};

// 24-bit pixels 0x00RRGGBB, rows top-down.
struct TestXImage {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t At(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

class TestXProbe {
 public:
  TestXProbe() = default;
  ~TestXProbe();
  TestXProbe(const TestXProbe&) = delete;
  TestXProbe& operator=(const TestXProbe&) = delete;

  // Connects to display (null: $DISPLAY) and starts watching maps and bells.
  bool Open(const char* display = nullptr);

  // The top-level windows (children of the root), and the children of id.
  std::vector<TestXWindow> TopLevels();
  std::vector<TestXWindow> Children(uint32_t id);
  // Polls until a top-level window satisfies pred: true with *out.
  bool WaitTopLevel(const std::function<bool(const TestXWindow&)>& pred, TestXWindow* out,
                    int timeoutMs = 20000);
  // Polls until no top-level window satisfies pred.
  bool WaitNoTopLevel(const std::function<bool(const TestXWindow&)>& pred,
                      int timeoutMs = 20000);
  // Polls until the child with that name of id satisfies pred.
  bool WaitChild(uint32_t id, const std::string& name,
                 const std::function<bool(const TestXWindow&)>& pred, TestXWindow* out,
                 int timeoutMs = 20000);

  // Whether id was mapped at any time since Open.
  bool EverMapped(uint32_t id);
  // The window that has the input focus.
  uint32_t Focus();
  // Sends the window manager's close request (WM_DELETE_WINDOW).
  bool SendDelete(uint32_t id);
  // The bells rung since Open (or the last call).
  std::vector<TestXBell> TakeBells();
  // The name of the cursor shown now (XFixes); "" when unnamed.
  std::string CursorName();
  // X clients connected, and the resources (by type name) of the client
  // that owns window id.
  int ClientCount();
  std::map<std::string, int> ClientResources(uint32_t id);

  // Sets the server's resource database (RESOURCE_MANAGER of the root),
  // for example "Xft.dpi:\t120\n"; connections opened afterwards read it.
  bool SetResources(const std::string& text);

  // The window's pixels.
  bool Capture(uint32_t id, TestXImage* out);
  // Writes img as an 8-bit RGB PNG.
  static bool SavePng(const TestXImage& img, const std::string& path);

  // Height (ascent + descent) and advance width of text (UTF-8) in the
  // window layer's system font (sans-serif 10 pt, through fontconfig).
  bool SystemFontText(const std::string& text, int* height, int* width);

 private:
  TestXWindow Read(unsigned long w);
  void Drain();

  void* dpy_ = nullptr;
  int xkbEvent_ = 0;
  std::vector<uint32_t> mapped_;
  std::vector<TestXBell> bells_;
};
