// admin.h - the administration requests of an attached session: server and
// area information (0x6E), area file information (0x6F), the slot of a user
// (0x70), user information (0x6C), ending another user's session (0x6D),
// the client's identification texts (0x6B), and the area-size commands
// 't' (0x74) and 'u' (0x75) of the engine.
// Owns: the handlers of these commands and their reply layouts.
// Not here: the slot table (sessions.h), the statistics ring and the
// cache rates (arearun.h), the growth itself (engine/areafile.h).
//
// Every number of a reply payload is big-endian. The slot searches run
// under the area's users mutex, which keeps every session found there
// alive until it is released; a session ended by 0x6D ends on its own
// thread, the caller only closes its transport and wakes it.
// Lock order: users mutex, then the table mutex (a transport's close), the
// statistics mutex or the cache mutex (a wake).
#pragma once

#include <cstddef>
#include <cstdint>

struct SrvInstance;
struct SrvSession;

// Reply lengths.
inline constexpr uint32_t kSrvAdmServerInfoLen = 180;
inline constexpr uint32_t kSrvAdmUserTextsAt = 55;   // 0x6C: the seven texts

// Statuses and results.
inline constexpr uint16_t kSrvAdmNoFile = 256;         // 0x6F: no such area file
inline constexpr int32_t kSrvAdmKillBadPassword = 310;
inline constexpr int32_t kSrvAdmKillSelf = 311;
inline constexpr int32_t kSrvAdmKillSlotDiffers = 313;
inline constexpr int32_t kSrvAdmKillNoUser = 314;
inline constexpr int32_t kSrvAdmKillShm = 315;         // a shared-memory client stays

// A 64-bit counter as two u32 (big-endian): value / 10^9, then the
// remainder.
void SrvAdmPut64(uint8_t* p, uint64_t v);

// The handlers: the request in s (host order, payload after the header),
// the reply in s's value, status and reply length.
void SrvAdmServerInfo(SrvInstance* a, SrvSession* s);   // 0x6E
void SrvAdmFileInfo(SrvInstance* a, SrvSession* s);     // 0x6F
void SrvAdmUserSlot(SrvInstance* a, SrvSession* s);     // 0x70
void SrvAdmUserInfo(SrvInstance* a, SrvSession* s);     // 0x6C
void SrvAdmKillUser(SrvInstance* a, SrvSession* s);     // 0x6D: the result in value
void SrvAdmIdentify(SrvInstance* a, SrvSession* s);     // 0x6B

// The name of area file index + 1 (index 0-7) by the area's settings as
// it opened: CA1 + ".ca1"; for the others the directory CAn with the name
// of CA1, or, without CAn, the name of the file before with its digit.
// 1 when that file's path is configured (file 1 always), 0 when not, -1
// for an index outside 0-7 or a name that does not fit (out empty).
int AreaFileName(SrvInstance* a, int index, char* out, size_t size);

// Plugs the handlers into the dispatcher's table. At start, before any
// area opens.
void SrvAdmInstall();
