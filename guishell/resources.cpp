// resources.cpp - the window build's strings, its logo and its icon.
// Strings are in code page 1252, as every text of the window layer.
#include <cmath>
#include <cstdio>

#include "guishell/shell.h"
#include "server/startup.h"

namespace {

struct StringRes {
  uint32_t id;
  const char* text;
};

const StringRes kStrings[] = {
    {10, "Version  "},
    {111, "Datenr\xe4ume sind noch offen !  Programm beenden ?"},
    {256, "Initialisierungsfehler: "},
    {273, "Speicher kann nicht initialisiert werden."},
    {274, "Hauptspeicher nicht ausreichend."},
    {275, "Verbindungsservice kann nicht eingerichtet werden."},
    {276, "Datenraumtabelle kann nicht ge\xf6""ffnet werden."},
    {277, "Lesefehler bei der Datenraumtabelle."},
    {278, "Datenfehler in der Datenraumtabelle."},
    // 0xDF is the sharp s of code page 1252 (0xE1 would show as an a-acute).
    {279, "Datenraumtabelle zu gro\xdf."},
};

// The mark at pixel (x, y) of a size x size square: a blue disc with a
// white ring and a yellow bar, on white.
uint32_t MarkPixel(double x, double y, double size) {
  const double c = size / 2.0, d = std::hypot(x - c, y - c) / c;
  if (d > 0.95) return 0xFFFFFF;
  if (d > 0.80) return 0x1F3A93;
  if (d > 0.68) return 0xFFFFFF;
  if (std::fabs(y - c) < size * 0.09) return 0xF2C200;
  return 0x1F3A93;
}

}  // namespace

const char* SrvWinString(uint32_t id) {
  for (const StringRes& s : kStrings)
    if (s.id == id) return s.text;
  return nullptr;
}

const char* SrvWinVersionLine() {
  static char line[64];
  std::snprintf(line, sizeof line, "%s%s", SrvWinString(10), kSrvVersion);
  return line;
}

SrvWinLayout SrvWinLayoutFor(int32_t h, int32_t textWidth) {
  SrvWinLayout l{};
  const int32_t widest = textWidth > kSrvLogoSize ? textWidth : kSrvLogoSize;
  l.width = (widest * 3 + 1) / 2;
  l.logoX = (l.width - kSrvLogoSize) / 2;
  l.logoY = 2 * h;
  l.textX = (l.width - textWidth) / 2;
  l.textY = l.logoY + kSrvLogoSize + 2 * h;
  l.height = l.textY + h + 3 * h;
  return l;
}

void SrvWinLogoPixels(uint32_t* out) {
  for (int32_t y = 0; y < kSrvLogoSize; ++y)
    for (int32_t x = 0; x < kSrvLogoSize; ++x)
      out[y * kSrvLogoSize + x] = MarkPixel(x + 0.5, y + 0.5, kSrvLogoSize);
}

void SrvWinIconPixels(int32_t size, uint32_t* out) {
  for (int32_t y = 0; y < size; ++y) {
    for (int32_t x = 0; x < size; ++x) {
      const uint32_t p = MarkPixel(x + 0.5, y + 0.5, size);
      // Outside the disc the icon is transparent.
      const double c = size / 2.0;
      const bool inside = std::hypot(x + 0.5 - c, y + 0.5 - c) / c <= 0.95;
      out[y * size + x] = (inside ? 0xFF000000u : 0u) | p;
    }
  }
}
