// crc32.h - the CRC-32 that guards messages, log blocks, stored records,
// frames and export files.
// Reflected, polynomial 0xEDB88320, initial value and final complement all
// ones (the zip / Ethernet CRC). Pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32 of n bytes at p; a null buffer or n = 0 gives 0.
uint32_t SysCrc32(const void* p, size_t n);

// Continues a running CRC kept in finished form: *crc starts at 0 and after
// any number of calls equals SysCrc32 of all bytes passed so far. A null
// buffer leaves *crc unchanged.
void SysCrc32Update(uint32_t* crc, const void* p, size_t n);
