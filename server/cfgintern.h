// cfgintern.h - what the reader and the setting lists share inside the
// configuration component (not for other callers).
#pragma once

#include <cstdint>

#include "foundation/systime.h"
#include "srvcore/areaentry.h"

// Stores a number / a text (cut to the key's length, paths with '/') of an
// area key into e; false for a key that is not stored there.
bool SrvCfgStoreAreaNumber(SrvAreaEntry* e, uint16_t key, int32_t value);
bool SrvCfgStoreAreaText(SrvAreaEntry* e, uint16_t key, const char* text);
// Puts a window into the first free of the 15 slots the reader fills:
// 1, or 0 when none is free. Seconds and weekday bit 7 are not kept.
int SrvCfgAddBackup(SrvAreaEntry* e, SysClock start, uint16_t minutes, uint8_t days);
// A window the text form can hold: a start within the day, 1 to 720 minutes.
bool SrvCfgBackupValid(SysClock start, uint32_t minutes);
// The alert settings as configured, handed to the alert hook as well.
void SrvCfgSetAlertText(uint16_t key, const char* text);
void SrvCfgSetAlertNumber(uint16_t key, uint32_t value);
// Sets ProtocolCRC; 1 when it changed.
int SrvCfgSetProtocolCrc(uint32_t value);
