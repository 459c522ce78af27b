// faultfile.cpp - the fault plan behind the file layer's test switch.
// Owns: the plan, its counters, the trace and the durability records (the
// durable image of every file changed since its last sync).
// Lock order: one mutex over everything here; the platform layer calls the
// hook without holding any lock of its own.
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
#include <sys/stat.h>
#include <unistd.h>

#include "platform/pf_fault.h"

namespace {

// A change to a file since its last durable point.
struct Change {
  bool setEnd;                 // a new end at off; else bytes written at off
  uint64_t off;
  std::vector<uint8_t> bytes;
};

// What a file held at its last durable point, kept from its first change
// after it, and the changes made since.
struct Durable {
  std::string path;            // absolute, as it was when first changed
  std::vector<uint8_t> bytes;  // the durable content
  std::vector<Change> pending;
};

struct State {
  std::mutex mu;
  TestFaultPlan plan;
  TestFaultCounts counts;
  std::map<std::pair<dev_t, ino_t>, Durable> durable;   // guarded by mu
};

State& S() {
  static State* s = new State;   // never destroyed: a crash may come from any thread
  return *s;
}

std::string FdPath(int fd) {
  char link[64], buf[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, size_t(n));
}

std::string Absolute(const char* path) {
  if (!path || !*path) return std::string();
  if (path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

bool Under(const std::string& dir, const std::string& path) {
  if (dir.empty()) return true;
  std::string d = dir.back() == '/' ? dir : dir + "/";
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

// Keeps the durable image of fd's file before its first change since a
// sync, and the change (landing: the bytes of a write that reach the file).
void NoteChange(State& s, int fd, const PfFileFaultOp& op, uint32_t landing) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return;
  auto key = std::make_pair(st.st_dev, st.st_ino);
  auto it = s.durable.find(key);
  if (it == s.durable.end()) {
    Durable d;
    d.path = FdPath(fd);
    if (!ReadWhole(fd, &d.bytes)) return;
    it = s.durable.emplace(key, std::move(d)).first;
  }
  // A write-through handle makes its own bytes durable at once.
  int fl = ::fcntl(fd, F_GETFL);
  const auto* data = static_cast<const uint8_t*>(op.data);
  if (op.kind == PfFileFaultOp::kWrite && fl >= 0 && (fl & O_DSYNC)) {
    std::vector<uint8_t>& b = it->second.bytes;
    if (b.size() < op.off + landing) b.resize(size_t(op.off + landing), 0);
    std::memcpy(b.data() + op.off, data, landing);
    return;
  }
  Change c{op.kind == PfFileFaultOp::kSetEnd, op.off, {}};
  if (!c.setEnd) c.bytes.assign(data, data + landing);
  it->second.pending.push_back(std::move(c));
}

void WriteAll(int fd, const uint8_t* p, size_t n, uint64_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd, p + done, n - done, off_t(off + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += size_t(w);
  }
}

void NoteSync(State& s, int fd) {
  struct stat st{};
  if (::fstat(fd, &st) == 0) s.durable.erase(std::make_pair(st.st_dev, st.st_ino));
}

void NoteDelete(State& s, const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) s.durable.erase(std::make_pair(st.st_dev, st.st_ino));
}

// Puts every file back to its durable image, then lets a seeded choice of
// the changes since survive.
void DropUnsynced(State& s) {
  uint32_t coin = s.plan.keepSomeSeed;
  for (auto& [key, d] : s.durable) {
    struct stat st{};
    if (d.path.empty() || ::stat(d.path.c_str(), &st) != 0) continue;
    if (st.st_dev != key.first || st.st_ino != key.second) continue;   // the name moved on
    int fd = ::open(d.path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (::ftruncate(fd, off_t(d.bytes.size())) == 0) WriteAll(fd, d.bytes.data(), d.bytes.size(), 0);
    for (const Change& c : d.pending) {
      if (!coin) break;
      coin = coin * 1103515245u + 12345u;
      if (!((coin >> 16) & 1)) continue;
      if (c.setEnd) {
        (void)!::ftruncate(fd, off_t(c.off));
      } else {
        WriteAll(fd, c.bytes.data(), c.bytes.size(), c.off);
      }
    }
    ::close(fd);
  }
}

[[noreturn]] void Crash(State& s) {
  if (s.plan.dropUnsynced) DropUnsynced(s);
  ::_exit(kTestFaultCrashExit);
}

void Trace(State& s, int seq, char kind, const std::string& path, const PfFileFaultOp& op) {
  if (s.plan.tracePath.empty()) return;
  char head[9] = "-";
  if (op.kind == PfFileFaultOp::kWrite && op.n > 0) {
    const auto* p = static_cast<const uint8_t*>(op.data);
    uint32_t k = std::min<uint32_t>(op.n, 4);
    for (uint32_t i = 0; i < k; ++i) std::snprintf(head + 2 * i, 3, "%02x", p[i]);
  }
  char line[PATH_MAX + 96];
  int len = std::snprintf(line, sizeof line, "%d %c %s %llu %u %s\n", seq, kind,
                          BaseName(path).c_str(), (unsigned long long)op.off, op.n, head);
  int fd = ::open(s.plan.tracePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (len > 0) (void)!::write(fd, line, size_t(std::min<int>(len, int(sizeof line) - 1)));
  ::close(fd);
}

int Hook(const PfFileFaultOp& op) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  std::string path = op.path ? Absolute(op.path) : FdPath(op.fd);
  if (!Under(s.plan.dir, path)) return 0;

  char kind = '?';
  TestFaultCount group = TestFaultCount::kAll;
  switch (op.kind) {
    case PfFileFaultOp::kWrite: kind = 'W'; group = TestFaultCount::kWrites; ++s.counts.writes; break;
    case PfFileFaultOp::kSetEnd: kind = 'E'; group = TestFaultCount::kWrites; ++s.counts.writes; break;
    case PfFileFaultOp::kSync: kind = 'S'; group = TestFaultCount::kSyncs; ++s.counts.syncs; break;
    case PfFileFaultOp::kSyncDir: kind = 'D'; group = TestFaultCount::kSyncs; ++s.counts.syncs; break;
    case PfFileFaultOp::kDelete: kind = 'X'; group = TestFaultCount::kDeletes; ++s.counts.deletes; break;
  }
  const bool counted = s.plan.counts == TestFaultCount::kAll || s.plan.counts == group;
  if (counted) {
    ++s.counts.counted;
    Trace(s, s.counts.counted, kind, path, op);
  }
  const bool fire = counted && s.plan.n > 0 && s.counts.counted == s.plan.n &&
                    s.plan.action != TestFaultAction::kNone;
  const bool isWrite = op.kind == PfFileFaultOp::kWrite;
  uint32_t keep = isWrite ? std::min(s.plan.keepBytes, op.n > 0 ? op.n - 1 : 0) : 0;

  if (fire) {
    switch (s.plan.action) {
      case TestFaultAction::kNone: break;
      case TestFaultAction::kCrash: Crash(s);
      case TestFaultAction::kFail:
        s.counts.fired = true;
        return s.plan.error < 0 ? s.plan.error : -s.plan.error;
      case TestFaultAction::kShort:
        if (!isWrite || keep == 0) {   // nothing to cut: the call fails as a full disk would
          s.counts.fired = true;
          return s.plan.error < 0 ? s.plan.error : -s.plan.error;
        }
        break;   // the write below takes keep bytes
      case TestFaultAction::kTear:
        if (isWrite && keep > 0) {
          if (s.plan.dropUnsynced) NoteChange(s, op.fd, op, keep);
          WriteAll(op.fd, static_cast<const uint8_t*>(op.data), keep, op.off);
        }
        Crash(s);
    }
  }

  if (s.plan.dropUnsynced) {
    switch (op.kind) {
      case PfFileFaultOp::kWrite:
      case PfFileFaultOp::kSetEnd:
        NoteChange(s, op.fd, op, fire && s.plan.action == TestFaultAction::kShort ? keep : op.n);
        break;
      case PfFileFaultOp::kSync: NoteSync(s, op.fd); break;
      case PfFileFaultOp::kSyncDir: break;
      case PfFileFaultOp::kDelete: NoteDelete(s, path); break;
    }
  }
  if (fire && s.plan.action == TestFaultAction::kShort) {
    s.counts.fired = true;
    return int(keep);
  }
  if (s.plan.absorbSyncs && (op.kind == PfFileFaultOp::kSync || op.kind == PfFileFaultOp::kSyncDir))
    return 1;
  return 0;
}

}  // namespace

void TestFaultStart(const TestFaultPlan& plan) {
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.plan = plan;
    s.counts = TestFaultCounts{};
    s.durable.clear();
  }
  PfFileSetFaultHook(&Hook);
}

void TestFaultStop() {
  PfFileSetFaultHook(nullptr);
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.plan = TestFaultPlan{};
  s.durable.clear();
}

TestFaultCounts TestFaultGetCounts() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.counts;
}

void TestFaultCrashNow() {
  State& s = S();
  s.mu.lock();   // held to the end: nothing may change the files any more
  Crash(s);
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
    if (!(is >> op.seq >> op.kind >> op.name >> off >> op.n >> head)) continue;
    op.off = off;
    if (head != "-") {
      for (size_t i = 0; i + 1 < head.size(); i += 2)
        op.head.push_back(char(std::stoi(head.substr(i, 2), nullptr, 16)));
    }
    ops.push_back(op);
  }
  return ops;
}
