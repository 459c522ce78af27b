// pf_handle.h - the one handle type of the platform layer.
// Owns: PfObject, the base of every kernel object the layer hands out
// (files, events, mutexes, threads, mappings), and PfClose.
// A handle is a pointer to such an object; the null handle is nullptr,
// never descriptor 0. Each kind lives in its own pf_*.cpp.
#pragma once

#include <cstdint>

struct PfObject {
  enum class Kind : uint8_t { kFile, kEvent, kMutex, kThread, kMapping, kOther };

  explicit PfObject(Kind k) : kind(k) {}
  PfObject(const PfObject&) = delete;
  PfObject& operator=(const PfObject&) = delete;
  virtual ~PfObject() = default;

  // Waits until the object is signalled or timeoutMs ran out (-1 = forever).
  // Returns 0 signalled, 1 timed out, or minus a Windows error. Objects that
  // cannot be waited on answer -ERROR_INVALID_HANDLE.
  virtual int Wait(int64_t timeoutMs);

  const Kind kind;
};

using tSysHandle = PfObject*;
inline constexpr tSysHandle kSysNullHandle = nullptr;

// Closes any handle; null is ignored. Safe from any thread that owns h.
void PfClose(tSysHandle h);
