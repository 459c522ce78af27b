// reckey.h - key entries of records: the encoding of each key field by its
// type, the text normalisation of keys, the optional character table
// "t52.lct" it uses, and the key entry built from a record buffer.
// Owns: the process's character table pointer (set once at start).
// Not here: records, their parts and the commands (record.h).
//
// Every encoding sorts bytewise (memcmp, then length) in the order of the
// values: numbers big-endian with the sign bit flipped, doubles inverted
// when negative, decimals in the numeric-order key form of decimal.h; a
// descending field has every byte inverted, its terminator included.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/structdict.h"

struct SrvSession;

// Size of "t52.lct"; a file of any other size is no table.
inline constexpr uint32_t kRecCharTableSize = 640;
// A normalised text is at most this long.
inline constexpr uint32_t kRecKeyTextMax = 250;
// Encoded fields of a key entry, the 5-byte head counted, are cut here.
inline constexpr uint32_t kRecKeyFieldsCut = 245;
inline constexpr uint32_t kRecEntryHead = 5;
inline constexpr uint32_t kRecIdSize = 4;
// Room an encoded field or a key entry needs.
inline constexpr uint32_t kRecKeyFieldRoom = 256;
inline constexpr uint32_t kRecKeyEntryRoom = kRecKeyFieldsCut + kRecIdSize + 8;

// Normalisation levels (key-field flags bits 1-5, shifted down): each
// threshold adds a step. The bit kRecLevelWildcards keeps '*' and '?'.
inline constexpr int kRecLevelUpper = 1;
inline constexpr int kRecLevelExpand = 2;
inline constexpr int kRecLevelAlnum = 4;
inline constexpr int kRecLevelSound = 8;
inline constexpr int kRecLevelSoundMore = 16;
inline constexpr int kRecLevelWildcards = 0x20;
// The level of key-field flags.
inline constexpr int RecKeyLevel(uint8_t kfFlags) { return (kfFlags & kStructKfLevelMask) >> 1; }

// RecKeyField flags.
inline constexpr int kRecKeyFromPrevious = 0x10000;   // the previous image, not the record
inline constexpr int kRecKeyNoTerminator = 0x20000;   // no terminator, no cut; keeps wildcards
inline constexpr int kRecKeyWildcards = 0x80000;      // keeps wildcards
// RecKeyEntryBuild flags.
inline constexpr int kRecKeyLowest = 1;    // one 0 byte
inline constexpr int kRecKeyHighest = 2;   // 245 bytes 0xFF

// The character table: the 640 bytes of "t52.lct", or null for the
// built-in expansion (AE, OE, UE, SS). Set at start, before any area
// opens; the bytes must live as long as the process uses them.
void RecSetCharTable(const uint8_t* table);
const uint8_t* RecCharTable();

// Normalises n bytes of text at level (0-31, with kRecLevelWildcards) into
// out (room for kRecKeyTextMax bytes, no terminator); returns the length.
// Level 0 copies (cut at kRecKeyTextMax).
size_t RecKeyText(const uint8_t* text, size_t n, int level, uint8_t* out);
// The same with the character table given (null: the built-in expansion).
size_t RecKeyTextWith(const uint8_t* text, size_t n, int level, const uint8_t* table, uint8_t* out);

// Encodes one field of type and length, whose slot in a record buffer is
// at slot, as the key-field reference (maxLen, kfFlags) asks, into out
// (kRecKeyFieldRoom bytes); flags kRecKey*. Returns the bytes written (0
// for a type without encoding). A text slot is NUL-terminated within
// length; a decimal slot holds the record form.
size_t RecKeyEncode(uint8_t type, uint8_t length, uint8_t maxLen, uint8_t kfFlags,
                    const uint8_t* slot, int flags, uint8_t* out);

// One key field of the record buffer record (the structure's layout).
size_t RecKeyField(const StructDict* st, const StructKeyFieldRec& ref, const uint8_t* record,
                   uint8_t* out, int flags);

// Builds the key entry of key for the record with id (4 bytes as stored)
// into out (kRecKeyEntryRoom bytes): the head (u8 key length, u16 LE body
// length, 2 reserved bytes), the encoded fields cut at 245 bytes with the
// head, the id. From s's record buffer, or its previous image with
// kRecKeyFromPrevious; kRecKeyLowest / kRecKeyHighest make the lowest or
// highest key instead. A unique key's key length leaves the id out.
// Returns the entry's size. s holds its structure.
size_t RecKeyEntryBuild(SrvSession* s, const StructKeyRec* key, int flags, const uint8_t* id,
                        uint8_t* out);

// The general form of a key entry: the fields fieldFirst + 1 .. +
// fieldCount of the key-field table, each encoded by field (into
// kRecKeyFieldRoom bytes; its size returned), cut at 245 bytes with the
// head, then the id (none when id is null). A unique key's key length
// leaves the id out. flags: kRecKeyLowest / kRecKeyHighest as above.
using tRecKeyFieldFn = size_t (*)(const void* ctx, const StructKeyFieldRec& ref, uint8_t* out);
size_t RecKeyEntryFrom(const StructDict* st, uint16_t fieldFirst, uint32_t fieldCount, bool unique,
                       int flags, const uint8_t* id, tRecKeyFieldFn field, const void* ctx,
                       uint8_t* out);
