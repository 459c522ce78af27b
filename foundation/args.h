// args.h - the process argument list and environment lookups.
// Owns: SysArgList (plain arguments and options of a command line), the
// process list built by SysArgInit, option and environment lookups.
//
// Tokens: double quotes group blanks into a token and are removed; runs of
// blanks (space, tab) separate tokens; with the comma flag a comma outside
// quotes separates too. A token is an option when it starts with '-', or
// when it has the form "/WORD" or "/WORD=value" (WORD: one or more ASCII
// letters or digits), so that absolute paths such as /usr/bin/x stay plain
// arguments. An option is split at its first '=' into name and value. All
// other tokens are plain arguments; argument 0 is the module file name.
//
// The process list is built once at start-up (SysArgInit) and freed at exit
// (SysArgFree); in between it is only read, from any thread.
#pragma once

#include <cstdint>

struct SysArgList {
  char* text;            // every token terminated, the whole ended by '\n'
  uint32_t textSize;     // bytes of text, the '\n' included
  uint32_t argCount;     // plain arguments, argument 0 included
  char** args;           // into text
  uint32_t optCount;
  char** optNames;       // into text, without their '/' or '-'
  char** optValues;      // into text; null when the option has no '='
};

// A list from a command-line text: its first token (the program as typed)
// is replaced by moduleName when that is not null. Null without memory.
// Free it with SysArgListFree.
SysArgList* SysArgParse(const char* moduleName, const char* line, int comma);

// A list from an argument vector the system already split (argv[0] is
// replaced by moduleName when that is not null). Each element is one token
// as it stands (quotes are the caller's); with the comma flag an element is
// also split at its commas. Null without memory.
SysArgList* SysArgFromVector(const char* moduleName, int argc, const char* const* argv, int comma);

void SysArgListFree(SysArgList* list);

// Builds the process list from the process's arguments, argument 0 being
// the full module file name: 1, or 0 without memory (or when the arguments
// cannot be read). A list built earlier is replaced.
int SysArgInit(int comma);

// Frees the process list; later calls with a null list find nothing.
void SysArgFree();

// Plain argument index (list null = the process list) into buf: 1, or 0
// (buf empty when size > 0) when index is not below the count or the
// argument does not fit (length >= size).
int SysArgGet(const SysArgList* list, int index, char* buf, uint32_t size);

// 1 when an option named name exists (names compared case-insensitively
// through the program's upper-case table), else 0. With buf: the option's
// value, one leading and one trailing double quote removed, when it is not
// empty and shorter than size; otherwise buf stays empty.
int SysArgOption(const SysArgList* list, const char* name, char* buf, uint32_t size);

// Environment variable name into buf, converted by the program-set/OEM swap
// and upper-cased when upper is nonzero: 1, or 0 (buf empty) when it is not
// set or does not fit (length >= size).
int SysArgEnv(const char* name, char* buf, uint32_t size, int upper);
