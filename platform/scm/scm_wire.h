// scm_wire.h - what travels between the service manager, its clients and
// its services, and where the manager lives.
// Owns: the manager directory and its socket path, the key=value message codec
// (requests, replies and the registry files use it), the record of the control
// channel between the manager and one service process.
// Both sockets are AF_UNIX SOCK_SEQPACKET, so one message is one record.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/pf_service.h"

// Settings read from the environment by the manager and its clients.
inline constexpr const char* kPfScmDirEnv = "T52_SCM_DIR";       // manager directory
inline constexpr const char* kPfScmGroupEnv = "T52_SCM_GROUP";   // group that may control
// Set by the manager for a service process: the number of the inherited
// control socket and the service's name.
inline constexpr const char* kPfScmCtlFdEnv = "T52_SCM_CTLFD";
inline constexpr const char* kPfScmServiceEnv = "T52_SCM_SERVICE";

inline constexpr uint32_t kPfScmMaxMessage = 16384;

// The manager directory: dir when not empty, else $T52_SCM_DIR, else
// /var/lib/t52/scm for root, $XDG_RUNTIME_DIR/t52-scm or /tmp/t52-scm-<uid>.
std::string PfScmResolveDir(const std::string& dir);
std::string PfScmSocketPath(const std::string& dir);   // dir + "/scmd.sock"

// A message: key -> value, one "key=value" line each. Values never hold CR,
// LF or NUL (PfScmValueOk), so no escaping is needed.
using PfScmMsg = std::map<std::string, std::string>;
bool PfScmValueOk(const std::string& v);
std::string PfScmEncode(const PfScmMsg& m);
// False on a line without '=', an empty key or a repeated key. Empty lines
// and lines starting with '#' are skipped.
bool PfScmDecode(const std::string& text, PfScmMsg* out);
uint32_t PfScmGetU32(const PfScmMsg& m, const char* key, uint32_t dflt = 0);
std::string PfScmGet(const PfScmMsg& m, const char* key);
void PfScmPutStatus(PfScmMsg* m, const PfServiceStatus& st);
PfServiceStatus PfScmGetStatus(const PfScmMsg& m);

// The control channel: fixed records, host order (both ends are local).
enum PfScmCtlKind : uint32_t {
  kPfScmCtlHello = 1,         // service -> manager: dispatcher connected
  kPfScmCtlStatus = 2,        // service -> manager: a status report
  kPfScmCtlControl = 3,       // manager -> service: deliver code, answer with seq
  kPfScmCtlControlDone = 4,   // service -> manager: handler returned; result
};

struct PfScmCtlMsg {
  uint32_t kind = 0;
  uint32_t seq = 0;
  uint32_t code = 0;
  uint32_t result = 0;   // 0, or a Windows error of the delivery
  uint32_t pid = 0;
  PfServiceStatus status;
};
