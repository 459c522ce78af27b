// recfile.h - a file of fixed-size slots (the data areas' work file).
// Owns: SysRecFile, its free chain and its on-disk slot layout.
//
// Slot n (from 1) lies at bytes (n - 1) << shift up to n << shift: an
// 8-byte header, little-endian u32 link word then u32 value word, then
// slot size - 8 data bytes. A free slot's link word is the number of the
// next free slot; the chain ends at the end mark (the first slot beyond the
// file). A used slot's two words are the caller's. There is no file header.
// Slots are reused last-freed first; a new slot is taken at the end mark.
//
// Every call serialises on the record's mutex (held across positioning,
// header and data transfer), so any thread may use an open record.
#pragma once

#include <cstdint>

#include "platform/pf_handle.h"

struct SysRecFile {
  tSysHandle file;
  uint32_t head;           // next slot to hand out (1 at open); guarded by mu
  uint32_t end;            // first slot beyond the file (1 at open); guarded by mu
  uint8_t header[8];       // u32 link, u32 value (LE) of every header transfer; guarded by mu
  char name[256];
  tSysHandle mu;
  uint32_t dataBytes;      // slot size - 8
  uint32_t shift;          // log2 of the slot size
};

// Opens a slot file of slotSize-byte slots (a power of two, at least 16).
// named nonzero: the file name is created new and empty (read, write, deny
// read and write to others, name in the program's set, deleted on close);
// otherwise a temporary file is made in the default temporary directory and
// its name kept. Null when the file cannot be made, the name is longer than
// 255 characters, or slotSize is not allowed.
SysRecFile* SysRecFileOpen(const char* name, uint32_t slotSize, int named);

// Writes the header (link, value) and slot size - 8 bytes of data to slot,
// taking a new slot first when slot is 0. The slot number, or minus a
// Windows error (a slot taken for the call is given back); a slot that lies
// beyond the end mark is refused with -ERROR_INVALID_PARAMETER.
int64_t SysRecFileWrite(SysRecFile* f, uint32_t slot, const void* data, uint32_t link,
                        uint32_t value);

// Reads slot's header and data (slot size - 8 bytes into data; data may be
// null to read the header only); *link (may be null) gets the link word.
// With freeAfter nonzero the slot then goes on the free chain and is the
// next one taken. The value word (0 to 0xFFFFFFFF), or minus a Windows
// error (nothing changed).
int64_t SysRecFileRead(SysRecFile* f, uint32_t slot, void* data, uint32_t* link, int freeAfter);

// Puts slot on the free chain: the link word it held, or minus a Windows
// error. The caller frees only slots it holds (a slot freed twice would
// link the chain into a loop).
int64_t SysRecFileFree(SysRecFile* f, uint32_t slot);

// Closes the file (the system deletes it: both kinds are delete-on-close)
// and frees the record. Null is ignored.
void SysRecFileClose(SysRecFile* f);
