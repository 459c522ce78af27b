// xprobe.cpp - Xlib, Xkb, XFixes, X-Resource and Xft on a connection of the
// test's own; PNG through zlib.
#include "testing/xdisplay/xprobe.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xfixes.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// Asks an X server about other programs' windows over one private connection and turns the answers
// into plain structs. Open must succeed first: it stores the display pointer that the queries use
// and selects the events that Drain later sorts into the lists of mapped windows and bells. Window
// lists come from Children, which drains events and then reads the children of one window; the
// waits repeat that until a predicate holds or time runs out. Capture and SavePng form a path of
// their own, from server pixels to a PNG file.
Display* D(void* p) { return static_cast<Display*>(p); }

// Xlib's default handler ends the process on a protocol error. A window can vanish between
// XQueryTree and the reads of its properties, so the error is dropped and the failed call shows it
// by its result.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }
int QuietIoError(Display*) { return 0; }
// A dead server leaves the connection marked; later calls do nothing.
void LostExit(Display*, void*) {}

std::string TextProp(Display* d, Window w, Atom prop) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  // The length 4096 counts 32-bit units, so up to 16384 bytes are read. A missing property also
  // returns Success, but with format 0, and so gives "".
  if (XGetWindowProperty(d, w, prop, 0, 4096, False, AnyPropertyType, &type, &format, &n, &after,
                         &data) == Success &&
      data != nullptr && format == 8)
    out.assign(reinterpret_cast<char*>(data), n);
  if (data) XFree(data);
  return out;
}

// Sleeps 10 ms when time is left. The waits call it after a pass, so even a timeout of 0 looks
// once.
bool Deadline(std::chrono::steady_clock::time_point end) {
  if (std::chrono::steady_clock::now() >= end) return true;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return false;
}

void PutU32(std::string& s, uint32_t v) {
  // Big-endian, as PNG wants it: 1280 becomes 00 00 05 00.
  for (int i = 3; i >= 0; --i) s += char(v >> (8 * i));
}

void Chunk(std::string& png, const char* type, const std::string& data) {
  // The length counts the data alone, while the CRC below covers the four type letters as well.
  PutU32(png, uint32_t(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  PutU32(png, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

}  // namespace

std::string TestXWindow::Control(const std::string& key) const {
  const std::string k = key + "=";
  size_t at = 0;
  while ((at = control.find(k, at)) != std::string::npos) {
    // A hit counts only at the start of a field. With control "xrow=1 row=5 col=7" and key "row",
    // the hit at 1 follows an 'x' and is passed over; the one at 7 follows a space, and the value
    // runs from 11 to the space at 12: "5".
    if (at == 0 || control[at - 1] == ' ') {
      size_t end = control.find(' ', at);
      return control.substr(at + k.size(), end == std::string::npos ? end : end - at - k.size());
    }
    ++at;
  }
  return "";
}

TestXProbe::~TestXProbe() {
  if (dpy_) XCloseDisplay(D(dpy_));
}

bool TestXProbe::Open(const char* display) {
  // Tests run window code on several threads: Xlib's locks must exist
  // before the first display is opened.
  XInitThreads();
  int op, err, major = XkbMajorVersion, minor = XkbMinorVersion;
  // xkbEvent_ receives the event code the server gave Xkb, which Drain needs to recognize bells.
  Display* d = XkbOpenDisplay(const_cast<char*>(display), &xkbEvent_, &err, &major, &minor, &op);
  if (d == nullptr) return false;
  dpy_ = d;
  XSetErrorHandler(IgnoreErrors);
  XSetIOErrorHandler(QuietIoError);
  XSetIOErrorExitHandler(d, LostExit, nullptr);   // windows come and go under the probe
  XkbSelectEvents(d, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  // The round trip makes the server act on both selections before Open returns, so a window mapped
  // afterwards is not missed.
  XSync(d, False);
  return true;
}

void TestXProbe::Drain() {
  Display* d = D(dpy_);
  // XPending flushes requests and takes in what has arrived without blocking; XNextEvent alone
  // would wait on an empty queue.
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MapNotify) {
      mapped_.push_back(uint32_t(e.xmap.window));
    } else if (e.type == xkbEvent_) {
      auto* xe = reinterpret_cast<XkbEvent*>(&e);
      // Xkb events share one event code; the kind is in xkb_type.
      if (xe->any.xkb_type == XkbBellNotify)
        bells_.push_back(TestXBell{xe->bell.pitch, xe->bell.duration, xe->bell.percent});
    } else if (e.type == CreateNotify) {
      // Children of new top-level windows are watched as well.
      XSelectInput(d, e.xcreatewindow.window, SubstructureNotifyMask);
    }
  }
}

// Gathers a snapshot by separate requests. Where one fails, as for a window just destroyed, its
// fields keep their defaults and the rest is still tried.
TestXWindow TestXProbe::Read(unsigned long w) {
  Display* d = D(dpy_);
  TestXWindow out;
  out.id = uint32_t(w);
  out.name = TextProp(d, w, XA_WM_NAME);
  out.control = TextProp(d, w, XInternAtom(d, "_T52_CONTROL", False));
  XClassHint ch{};
  if (XGetClassHint(d, w, &ch)) {
    out.resName = ch.res_name ? ch.res_name : "";
    out.resClass = ch.res_class ? ch.res_class : "";
    if (ch.res_name) XFree(ch.res_name);
    if (ch.res_class) XFree(ch.res_class);
  }
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, w, &a)) {
    out.x = a.x, out.y = a.y, out.width = a.width, out.height = a.height;
    out.mapped = a.map_state == IsViewable;
  }
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  // Xlib hands out format 32 items as unsigned long, 8 bytes each on 64-bit Linux, hence the cast
  // to that type and not to uint32_t.
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &n, &after, &data) == Success &&
      data && n == 1)
    out.pid = uint32_t(*reinterpret_cast<unsigned long*>(data));
  // Back to null, so that a next call that fails without setting data does not lead to a second
  // XFree of the same block.
  if (data) XFree(data), data = nullptr;
  // Two items are enough: an icon starts with its width and height, and the pixels after them stay
  // unread.
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), 0, 2, False, XA_CARDINAL,
                         &type, &format, &n, &after, &data) == Success &&
      data && n == 2) {
    auto* v = reinterpret_cast<unsigned long*>(data);
    out.iconWidth = int(v[0]), out.iconHeight = int(v[1]);
  }
  if (data) XFree(data), data = nullptr;
  Atom* protocols = nullptr;
  int count = 0;
  if (XGetWMProtocols(d, w, &protocols, &count)) {
    const Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
    for (int i = 0; i < count; ++i) out.deleteProtocol |= protocols[i] == del;
    XFree(protocols);
  }
  XSizeHints sh{};
  long supplied = 0;
  // Both limits must really be set before they are compared. The comparison uses out.width and
  // out.height, so the attributes have to be read first.
  if (XGetWMNormalHints(d, w, &sh, &supplied) && (sh.flags & PMinSize) && (sh.flags & PMaxSize))
    out.fixedSize = sh.min_width == sh.max_width && sh.min_height == sh.max_height &&
                    sh.min_width == out.width && sh.min_height == out.height;
  return out;
}

std::vector<TestXWindow> TestXProbe::Children(uint32_t id) {
  Display* d = D(dpy_);
  // Handling CreateNotify here lets each poll of a wait start watching new top-level windows for
  // their children.
  Drain();
  std::vector<TestXWindow> out;
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, id, &root, &parent, &kids, &n)) return out;
  for (unsigned i = 0; i < n; ++i) out.push_back(Read(kids[i]));
  if (kids) XFree(kids);
  return out;
}

std::vector<TestXWindow> TestXProbe::TopLevels() {
  return Children(uint32_t(DefaultRootWindow(D(dpy_))));
}

bool TestXProbe::WaitTopLevel(const std::function<bool(const TestXWindow&)>& pred,
                              TestXWindow* out, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    for (const TestXWindow& w : TopLevels()) {
      if (pred(w)) {
        // *out is written only on success; after a timeout it holds what the caller had in it.
        if (out) *out = w;
        return true;
      }
    }
  } while (!Deadline(end));
  return false;
}

bool TestXProbe::WaitNoTopLevel(const std::function<bool(const TestXWindow&)>& pred,
                                int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    const auto all = TopLevels();
    // Succeeds on the first pass when nothing matches, so it can't tell a window that has gone
    // from one that has not appeared yet.
    if (std::none_of(all.begin(), all.end(), pred)) return true;
  } while (!Deadline(end));
  return false;
}

bool TestXProbe::WaitChild(uint32_t id, const std::string& name,
                           const std::function<bool(const TestXWindow&)>& pred, TestXWindow* out,
                           int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    for (const TestXWindow& w : Children(id)) {
      if (w.name == name && pred(w)) {
        if (out) *out = w;
        return true;
      }
    }
  } while (!Deadline(end));
  return false;
}

bool TestXProbe::EverMapped(uint32_t id) {
  Drain();
  return std::find(mapped_.begin(), mapped_.end(), id) != mapped_.end();
}

uint32_t TestXProbe::Focus() {
  // The answer need not be a window: X also reports None (0) or PointerRoot (1) here.
  Window w;
  int revert;
  XGetInputFocus(D(dpy_), &w, &revert);
  return uint32_t(w);
}

bool TestXProbe::SetResources(const std::string& text) {
  Display* d = D(dpy_);
  XChangeProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  // The server has the new text once this returns, so a connection opened next reads it.
  XSync(d, False);
  return true;
}

bool TestXProbe::SendDelete(uint32_t id) {
  Display* d = D(dpy_);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = id;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window. A nonzero
  // result says only that the event could be encoded, not that the program acted on it.
  const bool ok = XSendEvent(d, id, False, NoEventMask, &e) != 0;
  XSync(d, False);
  return ok;
}

std::vector<TestXBell> TestXProbe::TakeBells() {
  // The round trip brings in bells the server rang before this call; Drain alone might run ahead
  // of them.
  XSync(D(dpy_), False);
  Drain();
  std::vector<TestXBell> out;
  out.swap(bells_);
  return out;
}

std::string TestXProbe::CursorName() {
  XFixesCursorImage* c = XFixesGetCursorImage(D(dpy_));
  if (c == nullptr) return "";
  // Copied before XFree, since the name lies in the same block as the image.
  std::string name = c->name ? c->name : "";
  XFree(c);
  return name;
}

int TestXProbe::ClientCount() {
  int n = 0;
  XResClient* clients = nullptr;
  // The count includes the probe's own connection.
  if (!XResQueryClients(D(dpy_), &n, &clients)) return -1;   // a Status: 0 failed
  if (clients) XFree(clients);
  return n;
}

std::map<std::string, int> TestXProbe::ClientResources(uint32_t id) {
  Display* d = D(dpy_);
  std::map<std::string, int> out;
  int n = 0;
  XResClient* clients = nullptr;
  if (!XResQueryClients(d, &n, &clients)) return out;
  for (int i = 0; i < n; ++i) {
    // Clearing the client's own bits from an id leaves its base. With base 0x400000 and mask
    // 0x1fffff, id 0x400007 gives 0x400000 and matches.
    if ((id & ~clients[i].resource_mask) != clients[i].resource_base) continue;
    int types = 0;
    XResType* t = nullptr;
    if (XResQueryClientResources(d, clients[i].resource_base, &types, &t)) {
      for (int k = 0; k < types; ++k) {
        char* name = XGetAtomName(d, t[k].resource_type);
        out[name ? name : "?"] = int(t[k].count);
        if (name) XFree(name);
      }
      if (t) XFree(t);
    }
  }
  if (clients) XFree(clients);
  return out;
}

bool TestXProbe::Capture(uint32_t id, TestXImage* out) {
  Display* d = D(dpy_);
  XWindowAttributes a{};
  // XGetImage on a window that is not viewable is a BadMatch error, so such windows are turned
  // away first.
  if (!XGetWindowAttributes(d, id, &a) || a.map_state != IsViewable) return false;
  XImage* img = XGetImage(d, id, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (img == nullptr) return false;
  out->width = a.width;
  out->height = a.height;
  out->pixels.resize(size_t(a.width) * size_t(a.height));
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      // A 24-bit TrueColor visual (Xvfb's): red, green, blue in the masks.
      const uint32_t r = uint32_t((p & img->red_mask) >> __builtin_ctzl(img->red_mask));
      // The count of trailing zeros in the mask is the shift: for mask 0xff00 it is 8, and pixel
      // 0x336699 gives green 0x66.
      const uint32_t g = uint32_t((p & img->green_mask) >> __builtin_ctzl(img->green_mask));
      const uint32_t b = uint32_t((p & img->blue_mask) >> __builtin_ctzl(img->blue_mask));
      out->pixels[size_t(y) * size_t(a.width) + size_t(x)] = r << 16 | g << 8 | b;
    }
  XDestroyImage(img);
  return true;
}

bool TestXProbe::SavePng(const TestXImage& img, const std::string& path) {
  std::string raw;
  for (int y = 0; y < img.height; ++y) {
    raw += '\0';   // filter: none
    for (int x = 0; x < img.width; ++x) {
      const uint32_t p = img.At(x, y);
      raw += char(p >> 16), raw += char(p >> 8), raw += char(p);
    }
  }
  // compress needs room for the worst case; it then sets zlen to the size really used, and the
  // buffer is cut to that.
  uLongf zlen = compressBound(uLong(raw.size()));
  std::string z(zlen, '\0');
  if (compress(reinterpret_cast<Bytef*>(z.data()), &zlen,
               reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size())) != Z_OK)
    return false;
  z.resize(zlen);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  PutU32(ihdr, uint32_t(img.width));
  PutU32(ihdr, uint32_t(img.height));
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);   // 8 bits, RGB
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", "");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  // fclose comes first in the condition so that the file is closed even after a short write, and
  // an error in its final flush counts too.
  return std::fclose(f) == 0 && ok;
}

bool TestXProbe::SystemFontText(const std::string& text, int* height, int* width) {
  Display* d = D(dpy_);
  XftFont* f = XftFontOpen(d, DefaultScreen(d), XFT_FAMILY, XftTypeString, "sans-serif", XFT_SIZE,
                           XftTypeDouble, 10.0, nullptr);
  if (f == nullptr) return false;
  // xOff is how far the pen advances, including the space around the glyphs, unlike the width
  // field, which is the inked box.
  XGlyphInfo gi;
  XftTextExtentsUtf8(d, f, reinterpret_cast<const FcChar8*>(text.data()), int(text.size()), &gi);
  *height = f->ascent + f->descent;
  *width = gi.xOff;
  XftFontClose(d, f);
  return true;
}
