// scm_wire.cpp - manager directory, socket path and the key=value codec.
#include "platform/scm/scm_wire.h"

#include <cstdlib>
#include <unistd.h>

// Locates the manager's folder and socket, and converts messages to lines of text and back. The
// folder is the first non-empty choice among the argument, the environment and a default that
// depends on the effective user. PfScmEncode and PfScmDecode are the two directions of the codec;
// the getters read the decoded map and answer missing keys with defaults, and the status functions
// build on them.
std::string PfScmResolveDir(const std::string& dir) {
  if (!dir.empty()) return dir;
  const char* env = std::getenv(kPfScmDirEnv);
  if (env && *env) return env;
  if (::geteuid() == 0) return "/var/lib/t52/scm";
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run && *run) return std::string(run) + "/t52-scm";
  return "/tmp/t52-scm-" + std::to_string(::geteuid());
}

std::string PfScmSocketPath(const std::string& dir) { return dir + "/scmd.sock"; }

// PfScmEncode does not call this, so values must be checked before: "a\nstate=4" would otherwise
// decode as an extra key.
bool PfScmValueOk(const std::string& v) {
  for (char c : v)
    if (c == '\n' || c == '\r' || c == '\0') return false;
  return true;
}

std::string PfScmEncode(const PfScmMsg& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    out += k;
    out += '=';
    out += v;
    out += '\n';
  }
  return out;
}

// On failure *out keeps the lines decoded so far, so it should be used only after true.
bool PfScmDecode(const std::string& text, PfScmMsg* out) {
  out->clear();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' splits, so "path=/a=b" gives the value "/a=b".
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    if (!out->emplace(line.substr(0, eq), line.substr(eq + 1)).second) return false;
  }
  return true;
}

uint32_t PfScmGetU32(const PfScmMsg& m, const char* key, uint32_t dflt) {
  auto it = m.find(key);
  if (it == m.end() || it->second.empty()) return dflt;
  char* end = nullptr;
  unsigned long long v = std::strtoull(it->second.c_str(), &end, 0);
  // Base 0 reads "0x10" as 16 and "010" as 8. Trailing text such as "5s", or a value above 32
  // bits, gives dflt.
  if (*end != '\0' || v > 0xFFFFFFFFull) return dflt;
  return uint32_t(v);
}

std::string PfScmGet(const PfScmMsg& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// type is a number here but the word own_process in registry files, so the two kinds of message
// are not interchangeable.
void PfScmPutStatus(PfScmMsg* m, const PfServiceStatus& st) {
  (*m)["type"] = std::to_string(st.serviceType);
  (*m)["state"] = std::to_string(st.currentState);
  (*m)["accepted"] = std::to_string(st.controlsAccepted);
  (*m)["win32_exit"] = std::to_string(st.win32ExitCode);
  (*m)["specific_exit"] = std::to_string(st.serviceSpecificExitCode);
  (*m)["checkpoint"] = std::to_string(st.checkPoint);
  (*m)["wait_hint"] = std::to_string(st.waitHint);
}

PfServiceStatus PfScmGetStatus(const PfScmMsg& m) {
  PfServiceStatus st;
  st.serviceType = PfScmGetU32(m, "type", kPfServiceWin32OwnProcess);
  st.currentState = PfScmGetU32(m, "state", kPfServiceStopped);
  st.controlsAccepted = PfScmGetU32(m, "accepted");
  st.win32ExitCode = PfScmGetU32(m, "win32_exit");
  st.serviceSpecificExitCode = PfScmGetU32(m, "specific_exit");
  st.checkPoint = PfScmGetU32(m, "checkpoint");
  st.waitHint = PfScmGetU32(m, "wait_hint");
  return st;
}
