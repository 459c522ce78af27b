// scmd_main.cpp - t52_scmd, the service manager daemon: runs in the
// foreground until SIGTERM or SIGINT, then shuts its services down.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/scm/scm_daemon.h"

namespace {

// Turns the command line into a PfScmdOptions and passes it to PfScmdRun, whose result becomes the
// exit status. An unknown option, a missing value or a bad number prints the usage and ends with 2
// before the manager is run.
void Usage() {
  std::fprintf(stderr,
               "usage: t52_scmd [--dir DIR] [--group GROUP] [--start-timeout-ms N]\n"
               "                [--control-timeout-ms N] [--shutdown-timeout-ms N] [--stop-grace-ms N]\n"
               "  DIR defaults to $T52_SCM_DIR; GROUP (name or number) to $T52_SCM_GROUP\n");
}

bool ParseMs(const char* s, uint32_t* out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, 10);
  // "500" passes, while "" and "500ms" fail; *out is then left alone.
  if (!*s || *end || v > kPfScmdMaxTimeoutMs) return false;
  *out = uint32_t(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  PfScmdOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = v != nullptr;
    if (a == "--dir" && v) o.dir = v;
    else if (a == "--group" && v) o.group = v;
    else if (a == "--start-timeout-ms" && v) ok = ParseMs(v, &o.startTimeoutMs);
    else if (a == "--control-timeout-ms" && v) ok = ParseMs(v, &o.controlTimeoutMs);
    else if (a == "--shutdown-timeout-ms" && v) ok = ParseMs(v, &o.shutdownTimeoutMs);
    else if (a == "--stop-grace-ms" && v) ok = ParseMs(v, &o.stopGraceMs);
    else ok = false;
    if (!ok) {
      Usage();
      return 2;
    }
    // Steps over the value just used; the loop's own increment steps over the option.
    ++i;
  }
  return PfScmdRun(o);
}
