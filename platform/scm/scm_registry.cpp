// scm_registry.cpp - the registry files of the service manager.
#include "platform/scm/scm_registry.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/pf_winerr.h"
#include "platform/scm/scm_wire.h"

namespace {

// Keeps each service configuration in a small text file, converted by the same codec that carries
// the manager's messages. Writing formats the config, fills a temporary file, syncs it and renames
// it into place, then syncs the folder; loading reads the folder back and puts each text through
// the checks of PfScmCheckConfig. File names come from PfScmNameKey, so two names that differ only
// in ASCII case share one file. The write and remove calls build paths from the name as given, so
// it must have passed PfScmCheckName first.
constexpr size_t kMaxName = 240;       // leaves room for ".svc" within NAME_MAX
constexpr size_t kMaxDisplay = 256;
constexpr size_t kMaxPath = 4095;
constexpr const char* kSuffix = ".svc";

// Bytes are taken as unsigned: as signed char, UTF-8 bytes from 0x80 up would be negative, fall
// below 0x20 and be refused.
bool HasControl(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// A rename or unlink is sure to survive a power loss only once the folder holding the entry is
// synced too.
int SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -PfLastWinError();
  // The error is taken before close, which could change errno.
  int rc = ::fsync(fd) == 0 ? 0 : -PfLastWinError();
  ::close(fd);
  return rc;
}

int WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -PfLastWinError();
    off += size_t(n);
  }
  return 0;
}

bool ReadFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, size_t(n));
    // Tested after each block, so a file of exactly kPfScmMaxMessage bytes still passes and memory
    // stays bounded for a huge one.
    if (out->size() > kPfScmMaxMessage) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

bool EndsWith(const std::string& s, const char* suffix) {
  std::string t(suffix);
  // The length test comes first, as the subtraction would wrap for a string shorter than the
  // suffix.
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

}  // namespace

int PfScmCheckName(const std::string& name) {
  if (name.empty() || name.size() > kMaxName || name[0] == '.' || HasControl(name))
    return -kWinErrInvalidName;
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
    return -kWinErrInvalidName;
  return 0;
}

// Refusing control characters also covers LF, CR and NUL, so each stored value stays on its own
// line in the file. An empty display name or account passes.
int PfScmCheckConfig(const PfScmServiceConfig& cfg) {
  if (int rc = PfScmCheckName(cfg.name)) return rc;
  if (cfg.displayName.size() > kMaxDisplay || HasControl(cfg.displayName))
    return -kWinErrInvalidParameter;
  if (cfg.path.empty() || cfg.path[0] != '/' || cfg.path.size() > kMaxPath || HasControl(cfg.path))
    return -kWinErrInvalidParameter;
  if (cfg.account.size() > kMaxDisplay || HasControl(cfg.account)) return -kWinErrInvalidParameter;
  if (cfg.serviceType != kPfServiceWin32OwnProcess) return -kWinErrInvalidParameter;
  if (cfg.startType != kPfServiceAutoStart && cfg.startType != kPfServiceDemandStart)
    return -kWinErrInvalidParameter;
  return 0;
}

std::string PfScmNameKey(const std::string& name) {
  std::string k = name;
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return k;
}

std::string PfScmServicesDir(const std::string& dir) { return dir + "/services"; }

std::string PfScmRegistryFile(const std::string& dir, const std::string& name) {
  return PfScmServicesDir(dir) + "/" + PfScmNameKey(name) + kSuffix;
}

// The map sorts its keys, so the lines come out as account, display_name, name, path, start, type.
// A start type other than auto is written as demand, which is why the config must be checked
// beforehand.
std::string PfScmRegistryFormat(const PfScmServiceConfig& cfg) {
  PfScmMsg m{{"name", cfg.name},
             {"display_name", cfg.displayName},
             {"path", cfg.path},
             {"account", cfg.account},
             {"type", "own_process"},
             {"start", cfg.startType == kPfServiceAutoStart ? "auto" : "demand"}};
  return PfScmEncode(m);
}

// *cfg is assigned only after every check, so a failed parse leaves the caller's value as it was.
bool PfScmRegistryParse(const std::string& text, PfScmServiceConfig* cfg) {
  PfScmMsg m;
  if (!PfScmDecode(text, &m)) return false;
  if (!m.count("name") || !m.count("path") || !m.count("start")) return false;
  PfScmServiceConfig c;
  c.name = m["name"];
  c.displayName = PfScmGet(m, "display_name");
  c.path = m["path"];
  c.account = PfScmGet(m, "account");
  std::string type = PfScmGet(m, "type");
  // A file without a type line is accepted; c then keeps its default service type, which
  // PfScmCheckConfig still tests.
  if (!type.empty() && type != "own_process") return false;
  const std::string& start = m["start"];
  if (start == "auto")
    c.startType = kPfServiceAutoStart;
  else if (start == "demand")
    c.startType = kPfServiceDemandStart;
  else
    return false;
  if (PfScmCheckConfig(c) != 0) return false;
  *cfg = c;
  return true;
}

int PfScmRegistryWrite(const std::string& dir, const PfScmServiceConfig& cfg) {
  std::string sdir = PfScmServicesDir(dir);
  std::string final = PfScmRegistryFile(dir, cfg.name);
  // The leading dot keeps this apart from service files, whose names cannot start with one. A
  // 240-byte name gives 245 bytes here.
  std::string tmp = sdir + "/." + PfScmNameKey(cfg.name) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -PfLastWinError();
  int rc = WriteAll(fd, PfScmRegistryFormat(cfg));
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // empty or partial file.
  if (rc == 0 && ::fsync(fd) != 0) rc = -PfLastWinError();
  // Closed even after a failure, but the first error is the one returned.
  if (::close(fd) != 0 && rc == 0) rc = -PfLastWinError();
  if (rc == 0 && ::rename(tmp.c_str(), final.c_str()) != 0) rc = -PfLastWinError();
  if (rc != 0) {
    ::unlink(tmp.c_str());
    return rc;
  }
  // An error from here means the new file is already in place, though it may not outlast a power
  // loss.
  return SyncDir(sdir);
}

int PfScmRegistryRemove(const std::string& dir, const std::string& name) {
  // A file that is already gone counts as removed, and the folder is still synced, so a remove can
  // be repeated after a failed sync.
  if (::unlink(PfScmRegistryFile(dir, name).c_str()) != 0 && errno != ENOENT)
    return -PfLastWinError();
  return SyncDir(PfScmServicesDir(dir));
}

void PfScmRegistryLoad(const std::string& dir, std::vector<PfScmServiceConfig>* out,
                       std::vector<std::string>* bad) {
  out->clear();
  std::string sdir = PfScmServicesDir(dir);
  DIR* d = ::opendir(sdir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string path = sdir + "/" + n;
    if (n[0] == '.' && EndsWith(n, ".tmp")) {   // a write cut short by a crash
      ::unlink(path.c_str());
      continue;
    }
    if (!EndsWith(n, kSuffix)) continue;
    std::string text;
    PfScmServiceConfig cfg;
    if (!ReadFile(path, &text) || !PfScmRegistryParse(text, &cfg) ||
        PfScmNameKey(cfg.name) + kSuffix != n) {
      if (bad) bad->push_back(path);
      continue;
    }
    out->push_back(cfg);
  }
  ::closedir(d);
}
