// startup.h - process start-up of the server builds: what must stand before
// the server starts and what is cleaned up after its last log line.
// Owns: the start tick, the server directory (errlog.h keeps it for the
// logs), the optional 640-byte character table "t52.lct", the access
// record for named kernel objects, and the server's identity text.
// Start-up and clean-up run on the main thread while no other server
// thread runs; everything here is read-only in between.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char* kSrvVersion = "1.8.12";
inline constexpr const char* kSrvKind = "Server";
// The platform the program runs on, as the banners of both builds show it
// after the version ("Version 1.8.12 - Linux 64-Bit").
#if UINTPTR_MAX > 0xFFFFFFFFu
inline constexpr const char* kSrvPlatformText = "Linux 64-Bit";
#else
inline constexpr const char* kSrvPlatformText = "Linux 32-Bit";
#endif
inline constexpr size_t kSrvCharTableSize = 640;
// Reserved address space of the own heap.
inline constexpr size_t kSrvHeapReserve = 256u * 1024u * 1024u;

// How named kernel objects (status block, pipe, events, mutexes, per-
// connection mappings) are made: every local user of the group may open,
// read, write and wait on them, none may change their access; handles are
// inherited by child processes.
struct SrvObjectAccess {
  uint32_t mode;    // 0660
  bool inherit;     // handles are inheritable
};

// Start-up initialisation: start tick and program path; the supported-
// system test and the own heap (256 MB reserved); the argument list; the
// server directory from argument 0; the character table; the object access
// record. 1 ok; 0 failed, with what was set up undone (nothing is logged:
// the log needs the server directory).
// sharedObjects: the service build's named objects, which every local user
// of the group may open; without it (the window build) there is no access
// record and the named objects are the owner's alone (mode 0600).
int SrvStartupInit(bool sharedObjects = true);
// Its clean-up: the locale record, the character table, the argument
// list, the heap. Runs after the server's last log line.
void SrvStartupExit();

uint32_t SrvStartTick();
// The 640 bytes of "t52.lct", or null when the file was missing or short.
const uint8_t* SrvCharTable();
// The access record; null when start-up made the objects the owner's alone.
const SrvObjectAccess* SrvObjectAccessRecord();

// The operating-system tag of the identity text: for the Windows family
// (win9x: the 95/98/ME line) by major and minor version as the table of
// the server identity gives it ("_WME49_" for 4.90); on Linux "_LNX" with
// the kernel's major and minor / 10. Into buf (cut to size - 1); returns
// the length.
size_t SrvOsTagWindows(char* buf, size_t size, bool win9x, uint32_t major, uint32_t minor);
size_t SrvOsTagLinux(char* buf, size_t size, uint32_t major, uint32_t minor);

// Composes the identity text "TALVERO_52_" + version + the tag of the
// running system, and sets the identity values: kind "Server", both version
// texts "1.8.12". Service start calls it. 1 ok, 0 when a value was refused.
int SrvIdentityInit();
// The identity text (manager command 'F'); "" before SrvIdentityInit.
const char* SrvIdentity();
