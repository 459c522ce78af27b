// startup.cpp - process start-up initialisation and its clean-up.
#include "server/startup.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/args.h"
#include "foundation/file.h"
#include "foundation/heap.h"
#include "foundation/locale.h"
#include "foundation/path.h"
#include "foundation/sysinfo.h"
#include "foundation/systime.h"
#include "platform/pf_shm.h"
#include "platform/pf_sysinfo.h"
#include "srvcore/errlog.h"

namespace {

// Supported systems: 95, 98, ME, NT 4, 2000, XP, Server 2003 (Linux passes
// as the NT family).
constexpr uint32_t kSupportedSystems = 0x7F;

uint32_t gStartTick = 0;
uint8_t* gCharTable = nullptr;
SrvObjectAccess* gAccess = nullptr;
char gIdentity[64] = "";

void ReadCharTable() {
  char path[kSysFileNameMax + 2];
  std::snprintf(path, sizeof path, "%st52.lct", SrvServerDir());
  tSysHandle f = kSysNullHandle;
  if (SysFileOpen(&f, path, kSysFileRead) < 0) return;   // a missing table is no error
  // A file of another size is no table either: it would be read as one.
  if (SysFileSize64(f) == kSrvCharTableSize)
    gCharTable = new (std::nothrow) uint8_t[kSrvCharTableSize];
  if (gCharTable != nullptr &&
      SysFileRead(f, gCharTable, uint32_t(kSrvCharTableSize)) != int(kSrvCharTableSize)) {
    delete[] gCharTable;
    gCharTable = nullptr;
  }
  SysFileClose(f);
}

}  // namespace

int SrvStartupInit(bool sharedObjects) {
  gStartTick = SysTimeTicks();
  char program[kSysFileNameMax + 1];
  if (PfModuleFileName(program, sizeof program) > 0) SysInfoSet(program, kSysInfoProgramDir);

  if (!SysInfoOsTest(kSupportedSystems) || !SysMemInit(kSrvHeapReserve)) return 0;
  if (!SysArgInit(0)) {
    SysMemExit();
    return 0;
  }
  // The server directory: the program file's directory, with its '/'.
  char arg0[kSysFileNameMax + 1];
  char dir[kSysFileNameMax + 1];
  if (!SysArgGet(nullptr, 0, arg0, sizeof arg0) ||
      !SysFilePathSplit(arg0, dir, sizeof dir, kSysPathNoExt | kSysPathExt) ||
      !SrvSetServerDir(dir)) {
    SysArgFree();
    SysMemExit();
    return 0;
  }
  // Step of the procedure interpreter: the global procedure library of
  // server directory + "t52_serv" (PcdiInit) is created here.
  ReadCharTable();
  if (!sharedObjects) {
    PfNamedSetMode(0600);
    return 1;
  }
  PfNamedSetMode(0660);
  gAccess = new (std::nothrow) SrvObjectAccess{0660, true};
  if (gAccess == nullptr) {
    delete[] gCharTable;
    gCharTable = nullptr;
    SysArgFree();
    SysMemExit();
    return 0;
  }
  return 1;
}

void SrvStartupExit() {
  // Step of the procedure interpreter: the procedure library is destroyed
  // here (PcdiExit), before the heap goes.
  SysLocaleExit();
  delete gAccess;
  gAccess = nullptr;
  delete[] gCharTable;
  gCharTable = nullptr;
  SysArgFree();
  SysMemExit();
}

uint32_t SrvStartTick() { return gStartTick; }
const uint8_t* SrvCharTable() { return gCharTable; }
const SrvObjectAccess* SrvObjectAccessRecord() { return gAccess; }

size_t SrvOsTagWindows(char* buf, size_t size, bool win9x, uint32_t major, uint32_t minor) {
  const char* fmt;
  if (win9x)
    fmt = minor == 90 ? "_WME%1u%01u_" : minor == 10 ? "_W98%1u%01u_" : "_W95%1u%01u_";
  else if (major < 5)
    fmt = "_WNT%1u%01u_";
  else
    fmt = minor == 0 ? "_W2K%1u%01u_" : minor == 1 ? "_WXP%1u%01u_" : minor == 2 ? "_W23%1u%01u_"
                                                                               : "_WIN%1u%01u_";
  int n = std::snprintf(buf, size, fmt, major, minor / 10);
  return n < 0 ? 0 : size_t(n) < size ? size_t(n) : size - 1;
}

size_t SrvOsTagLinux(char* buf, size_t size, uint32_t major, uint32_t minor) {
  int n = std::snprintf(buf, size, "_LNX%1u%01u_", major, minor / 10);
  return n < 0 ? 0 : size_t(n) < size ? size_t(n) : size - 1;
}

int SrvIdentityInit() {
  uint32_t major = 0, minor = 0;
  PfOsVersion(&major, &minor);
  char tag[32];
  SrvOsTagLinux(tag, sizeof tag, major, minor);
  std::snprintf(gIdentity, sizeof gIdentity, "TALVERO_52_%s%s", kSrvVersion, tag);
  return SysInfoSet(kSrvKind, kSysInfoKind) && SysInfoSet(kSrvVersion, kSysInfoVersionA) &&
                 SysInfoSet(kSrvVersion, kSysInfoVersionB)
             ? 1
             : 0;
}

const char* SrvIdentity() { return gIdentity; }
