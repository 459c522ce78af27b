// diagintern.h - what the diagnosis's own files share: the server's
// backup window and alerts as the installed hooks give them.
#pragma once

#include <cstdint>

struct SrvInstance;

// Enters (begin 1) or leaves a backup window of a; nothing without hooks.
void DgnWindow(SrvInstance* a, int begin);
// Hands a report's path to the alerts; nothing without hooks.
void DgnAlert(const char* path, uint32_t code);
