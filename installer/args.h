// args.h - the installer's argument list.
// The list has the form of foundation/args.h (SysArgList): the module file
// name first, then the process's arguments, with the comma flag also split
// at commas, options split at '='. The installer's run routine builds it
// with the comma flag and reads no argument.
#pragma once

#include "foundation/args.h"

// The process's arguments as a new list, or null without memory (or when
// the arguments cannot be read). Free it with InstArgFree.
SysArgList* InstArgInit(int comma);

// Frees the list's text and the list; null does nothing.
void InstArgFree(SysArgList* list);
