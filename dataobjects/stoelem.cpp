// stoelem.cpp - the element key and the common part of its data.
// Owns: PutEntry / GetEntry and the directory's data.
// Not here: sending (stodir.cpp).
#include "dataobjects/stoelem.h"

#include <cstring>

#include "dataobjects/stobin.h"
#include "foundation/chartab.h"

// Turns an element into a stored entry and back. The write calls lay down the key and, for a whole
// entry, the common fields followed by what the derived class adds through PutData. ReadFrom
// checks the key against the wanted container and Kind() first, so GetData starts just behind the
// common fields of a matching entry.
cDbaStoElm::cDbaStoElm(uint32_t c, const char* n) : container(c) { SetName(n); }

void cDbaStoElm::SetName(const char* n) {
  std::memset(name, 0, sizeof name);
  if (n != nullptr) std::memcpy(name, n, strnlen(n, kStoNameMax));
}

void cDbaStoElm::PutEntry(cStoEntry& e, uint32_t c, uint8_t kind) const {
  char upper[kStoNameMax + 1];
  SysStrUpperCopy(upper, name, sizeof upper);
  e.PutU32BE(c);
  e.PutU8(kind);
  // Names that differ only in case get equal keys, and the data repeats the name to keep its
  // spelling: "Ab" gives an 8-byte key (4 + 1 + "AB" and its 0) with "Ab" behind it.
  e.PutText(upper, kStoNameMax);
  e.EndKey();
  e.PutText(name, kStoNameMax);
  e.PutU32(id);
  e.PutU32(flags);
}

int cDbaStoElm::GetEntry(cStoEntry& e, uint32_t c, uint8_t kind) {
  e.BeginRead();
  const uint32_t got = e.GetU32BE();
  const uint8_t k = e.GetU8();
  if (!e.ok() || got != c || k != kind) return 0;
  e.ToData();
  char n[kStoNameMax + 1];
  e.GetText(n, sizeof n);
  const uint32_t i = e.GetU32();
  const uint32_t f = e.GetU32();
  if (!e.ok()) return 0;
  // The members are set after the last ok() test, so an entry that ends early leaves the element
  // as it was.
  SetName(n);
  id = i;
  flags = f;
  container = c;
  return 1;
}

int cDbaStoElm::WriteTo(uint8_t* entry, size_t room, uint32_t c) {
  container = c;
  cStoEntry e(entry, room);
  PutEntry(e, c, Kind());
  PutData(e);
  e.EndEntry();
  return e.ok() ? 0 : -1;
}

int cDbaStoElm::ReadFrom(const uint8_t* entry, size_t room, uint32_t c) {
  cStoEntry e(entry, room);
  if (!GetEntry(e, c, Kind())) return 0;
  GetData(e);
  return 1;
}

int cDbaStoElm::WriteKeyTo(uint8_t* entry, size_t room, uint32_t c) {
  char upper[kStoNameMax + 1];
  SysStrUpperCopy(upper, name, sizeof upper);
  cStoEntry e(entry, room);
  e.PutU32BE(c);
  e.PutU8(Kind());
  e.PutText(upper, kStoNameMax);
  e.EndKey();
  e.EndEntry();
  return e.ok() ? 0 : -1;
}

cDbaStoDir::~cDbaStoDir() {
  delete workDir;
  delete workBin;
  delete workText;
}

void cDbaStoDir::PutData(cStoEntry& e) const { e.PutText(comment, kStoCommentMax); }

void cDbaStoDir::GetData(cStoEntry& e) {
  comment[0] = 0;
  if (e.Left() != 0) e.GetText(comment, sizeof comment);   // absent in older entries
}
