// args.cpp - the installer's argument list, from the process's argument
// vector through SysArgFromVector.
#include "installer/args.h"

#include <new>
#include <string>
#include <vector>

#include "platform/pf_sysinfo.h"

// Reads the process's arguments and module file name and passes both to SysArgFromVector; a
// bad_alloc on the way becomes null.
SysArgList* InstArgInit(int comma) {
  try {
    std::vector<std::string> argv;
    if (PfProcessArgs(&argv) < 0) return nullptr;
    std::vector<const char*> ptrs;
    // ptrs borrows the text of argv, so argv must not change from here until the call below
    // returns.
    for (const std::string& a : argv) ptrs.push_back(a.c_str());
    char module[4096];
    // Failing to get the module name is not fatal: null goes in its place.
    const bool haveModule = PfModuleFileName(module, sizeof module) > 0;
    return SysArgFromVector(haveModule ? module : nullptr, int(ptrs.size()), ptrs.data(), comma);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void InstArgFree(SysArgList* list) { SysArgListFree(list); }
