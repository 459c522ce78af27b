// benchopen.h - the area a bench runs on in process: built fresh at base
// with the given segments and opened without a transaction log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/areafile.h"
#include "engine/engarea.h"
#include "srvcore/instance.h"
#include "testing/areabuild/areabuild.h"

// The open area, or null (with the reason in *err) when it cannot be made.
inline SrvInstance* BenchOpenArea(const std::string& base, uint32_t segments, uint32_t cacheKb,
                                  std::string* err) {
  AreaBuildSpec spec;
  spec.segments = segments;
  if (AreaBuildFile(base.c_str(), spec, err) != 0) return nullptr;
  AreaSettings cfg;
  std::snprintf(cfg.ca[0], sizeof cfg.ca[0], "%s", base.c_str());
  cfg.cacheKb = cacheKb;
  cfg.transactionLog = 0;
  auto* a = new SrvInstance{};
  if (SrvInstanceInit(a, base.c_str()) != 0 || AreaInit(a, cfg) != 0 ||
      AreaOpenFirstFile(a, AreaAccessNormal()) != 0 ||
      AreaOpen(a, AreaAccessNormal()) != kAreaOpenOk) {
    *err = "area open";
    return nullptr;
  }
  return a;
}
