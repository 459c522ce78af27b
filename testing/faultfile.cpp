// faultfile.cpp - the plan behind TestFileFaults, consulted by the platform
// layer's fault switch before each call that changes a file or makes it
// durable.
// Owns: the plan, its counters, the trace and the durability records (the
// durable content of every file changed since its last flush).
// Lock order: one mutex over everything here; the platform layer calls the
// switch without holding any lock of its own.
#include "testing/faultfile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/pf_file.h"
#include "platform/pf_winerr.h"

namespace {

// What a file held at its last durable point, kept from its first change after it.
struct Durable {
  std::string path;            // as it was when first changed
  std::vector<uint8_t> bytes;  // the durable content
};

struct Plan {
  std::mutex mu;
  std::string suffix, dir;
  int writes = 0, flushes = 0, deletes = 0, calls = 0;
  int failWriteAt = 0, failWriteErr = 0;
  bool failEvery = false;
  int cutWriteAt = 0;
  uint32_t cutKeep = 0;
  int failFlushAt = 0, failFlushErr = 0;
  int failDeleteAt = 0, failDeleteErr = 0;
  int crashWriteAt = 0;
  uint32_t crashTorn = 0;
  int crashFlushAt = 0, crashCallAt = 0;
  bool drop = false;
  std::string trace;
  bool fired = false;
  std::map<std::pair<dev_t, ino_t>, Durable> durable;
};

Plan& P() {
  static Plan* p = new Plan;   // never destroyed: a crash may come from any thread
  return *p;
}

std::string FdPath(int fd) {
  if (fd < 0) return std::string();
  char link[64], buf[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

std::string Absolute(const char* path) {
  if (!path || !*path) return std::string();
  if (path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

bool Matches(const Plan& p, const std::string& path) {
  if (path.empty()) return false;
  if (!p.suffix.empty() && (path.size() < p.suffix.size() ||
                            path.compare(path.size() - p.suffix.size(), p.suffix.size(), p.suffix) != 0))
    return false;
  if (p.dir.empty()) return true;
  std::string d = p.dir.back() == '/' ? p.dir : p.dir + "/";
  return path.compare(0, d.size(), d) == 0;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ReadWhole(int fd, std::vector<uint8_t>* out) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  out->assign(size_t(st.st_size), 0);
  size_t done = 0;
  while (done < out->size()) {
    ssize_t r = ::pread(fd, out->data() + done, out->size() - done, off_t(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += size_t(r);
  }
  out->resize(done);
  return true;
}

// Keeps the durable content of fd's file before its first change since a flush.
void NoteChange(Plan& p, int fd, const PfFaultOp& op) {
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  auto key = std::make_pair(st.st_dev, st.st_ino);
  auto it = p.durable.find(key);
  if (it == p.durable.end()) {
    Durable d;
    d.path = FdPath(fd);
    if (!ReadWhole(fd, &d.bytes)) return;
    it = p.durable.emplace(key, std::move(d)).first;
  }
  // A write-through handle makes its own bytes durable at once.
  int fl = ::fcntl(fd, F_GETFL);
  if (op.kind == kPfFaultWrite && op.n > 0 && fl >= 0 && (fl & O_DSYNC)) {
    std::vector<uint8_t>& b = it->second.bytes;
    if (b.size() < op.off + op.n) b.resize(size_t(op.off + op.n), 0);
    std::memcpy(b.data() + op.off, op.data, op.n);
  }
}

void NoteFlush(Plan& p, int fd) {
  struct stat st{};
  if (fd >= 0 && ::fstat(fd, &st) == 0) p.durable.erase(std::make_pair(st.st_dev, st.st_ino));
}

void NoteDelete(Plan& p, const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) p.durable.erase(std::make_pair(st.st_dev, st.st_ino));
}

// Puts every file back to its durable content.
void DropUnsynced(Plan& p) {
  for (auto& [key, d] : p.durable) {
    struct stat st{};
    if (d.path.empty() || ::stat(d.path.c_str(), &st) != 0) continue;
    if (st.st_dev != key.first || st.st_ino != key.second) continue;   // the name moved on
    int fd = ::open(d.path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (::ftruncate(fd, off_t(d.bytes.size())) == 0) {
      size_t done = 0;
      while (done < d.bytes.size()) {
        ssize_t w = ::pwrite(fd, d.bytes.data() + done, d.bytes.size() - done, off_t(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += size_t(w);
      }
    }
    ::close(fd);
  }
}

[[noreturn]] void Crash(Plan& p) {
  if (p.drop) DropUnsynced(p);
  ::_exit(kTestFaultCrashExit);
}

void Trace(const Plan& p, char kind, const std::string& path, const PfFaultOp& op) {
  if (p.trace.empty()) return;
  char head[9] = "-";
  if (op.kind == kPfFaultWrite && op.n > 0 && op.data) {
    const auto* b = static_cast<const uint8_t*>(op.data);
    for (uint32_t i = 0; i < std::min<uint32_t>(op.n, 4); ++i) std::snprintf(head + 2 * i, 3, "%02x", b[i]);
  }
  char line[PATH_MAX + 96];
  int len = std::snprintf(line, sizeof line, "%d %c %s %llu %u %s\n", p.calls, kind,
                          BaseName(path).c_str(), (unsigned long long)op.off, op.n, head);
  int fd = ::open(p.trace.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (len > 0) (void)!::write(fd, line, size_t(std::min<int>(len, int(sizeof line) - 1)));
  ::close(fd);
}

int Switch(const PfFaultOp& op) {
  Plan& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  const int fd = PfFileFd(op.h);
  const std::string path = op.path ? Absolute(op.path) : FdPath(fd);
  if (!Matches(p, path)) return 0;

  static const char kKinds[] = {'W', 'F', 'E', 'D', 'X'};
  const char kind = op.kind >= 0 && op.kind <= 4 ? kKinds[op.kind] : '?';
  ++p.calls;
  Trace(p, kind, path, op);
  if (p.crashCallAt && p.calls == p.crashCallAt) Crash(p);

  switch (op.kind) {
    case kPfFaultWrite: {
      ++p.writes;
      if (p.crashWriteAt && p.writes == p.crashWriteAt) {
        uint32_t torn = std::min(p.crashTorn, op.n > 0 ? op.n - 1 : 0);
        if (torn > 0) {
          if (p.drop) NoteChange(p, fd, op);
          const auto* b = static_cast<const uint8_t*>(op.data);
          size_t done = 0;
          while (done < torn) {
            ssize_t w = ::pwrite(fd, b + done, torn - done, off_t(op.off + done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += size_t(w);
          }
        }
        Crash(p);
      }
      if (p.failWriteAt &&
          (p.writes == p.failWriteAt || (p.failEvery && p.writes > p.failWriteAt))) {
        p.fired = true;
        return -p.failWriteErr;
      }
      if (p.drop) NoteChange(p, fd, op);
      if (p.cutWriteAt && p.writes == p.cutWriteAt && p.cutKeep < op.n) {
        p.fired = true;
        return p.cutKeep == 0 ? -kWinErrDiskFull : int(p.cutKeep);   // nothing kept: failed
      }
      return 0;
    }
    case kPfFaultFlush:
      ++p.flushes;
      if (p.crashFlushAt && p.flushes == p.crashFlushAt) Crash(p);
      if (p.failFlushAt && p.flushes == p.failFlushAt) {
        p.fired = true;
        return -p.failFlushErr;
      }
      if (p.drop) {
        if (op.len > 0) NoteChange(p, fd, op);   // an allocation changes the size
        else NoteFlush(p, fd);
      }
      return 0;
    case kPfFaultSetEnd:
      if (p.drop) NoteChange(p, fd, op);
      return 0;
    case kPfFaultDelete:
      ++p.deletes;
      if (!op.h && p.failDeleteAt && p.deletes == p.failDeleteAt) {
        p.fired = true;
        return -p.failDeleteErr;
      }
      if (p.drop) NoteDelete(p, path);
      return 0;
    default:
      return 0;
  }
}

}  // namespace

TestFileFaults::TestFileFaults(std::string suffix) {
  Plan& p = P();
  {
    std::lock_guard<std::mutex> g(p.mu);
    p.suffix = std::move(suffix);
    p.dir.clear();
    p.writes = p.flushes = p.deletes = p.calls = 0;
    p.failWriteAt = p.cutWriteAt = p.failFlushAt = p.failDeleteAt = 0;
    p.crashWriteAt = p.crashFlushAt = p.crashCallAt = 0;
    p.crashTorn = 0;
    p.failEvery = p.drop = p.fired = false;
    p.trace.clear();
    p.durable.clear();
  }
  PfFaultSetFile(&Switch);
}

TestFileFaults::~TestFileFaults() {
  PfFaultSetFile(nullptr);
  Plan& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  p.durable.clear();
}

void TestFileFaults::OnlyUnder(std::string dir) {
  Plan& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  p.dir = std::move(dir);
}

void TestFileFaults::FailWrite(int n, int winErr, bool every) {
  Plan& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  p.failWriteAt = p.writes + n;
  p.failWriteErr = winErr;
  p.failEvery = every;
}

void TestFileFaults::CutWrite(int n, uint32_t keep) {
  Plan& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  p.cutWriteAt = p.writes + n;
  p.cutKeep = keep;
}

void TestFileFaults::FailFlush(int n, int winErr) {
  Plan& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  p.failFlushAt = p.flushes + n;
  p.failFlushErr = winErr;
}

void TestFileFaults::FailDelete(int n, int winErr) {
  Plan& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  p.failDeleteAt = p.deletes + n;
  p.failDeleteErr = winErr;
}

void TestFileFaults::CrashAtWrite(int n, uint32_t torn) {
  Plan& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  p.crashWriteAt = p.writes + n;
  p.crashTorn = torn;
}

void TestFileFaults::CrashAtFlush(int n) {
  Plan& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  p.crashFlushAt = p.flushes + n;
}

void TestFileFaults::CrashAtCall(int n) {
  Plan& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  p.crashCallAt = p.calls + n;
}

void TestFileFaults::DropUnsynced(bool on) {
  Plan& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  p.drop = on;
  if (!on) p.durable.clear();
}

void TestFileFaults::TraceTo(std::string path) {
  Plan& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  p.trace = std::move(path);
}

void TestFileFaults::CrashNow() {
  Plan& p = P();
  p.mu.lock();   // held to the end: nothing may change the files any more
  Crash(p);
}

void TestFileFaults::Clear() {
  Plan& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  p.failWriteAt = p.cutWriteAt = p.failFlushAt = p.failDeleteAt = 0;
  p.crashWriteAt = p.crashFlushAt = p.crashCallAt = 0;
  p.failEvery = false;
}

int TestFileFaults::writes() const {
  Plan& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  return p.writes;
}

int TestFileFaults::flushes() const {
  Plan& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  return p.flushes;
}

int TestFileFaults::calls() const {
  Plan& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  return p.calls;
}

bool TestFileFaults::fired() const {
  Plan& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  return p.fired;
}

std::vector<TestFaultTraceOp> TestFaultReadTrace(const std::string& path) {
  std::vector<TestFaultTraceOp> ops;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream is(line);
    TestFaultTraceOp op;
    std::string head;
    unsigned long long off = 0;
    if (!(is >> op.call >> op.kind >> op.name >> off >> op.n >> head)) continue;
    op.off = off;
    if (head != "-") {
      for (size_t i = 0; i + 1 < head.size(); i += 2)
        op.head.push_back(char(std::stoi(head.substr(i, 2), nullptr, 16)));
    }
    ops.push_back(op);
  }
  return ops;
}
