// pf_file.cpp - files on POSIX with the Windows share, lock and error rules.
// Owns: PfFile (the descriptor, the access asked for, the position, the
// delete-on-close name), the share-mode protocol, byte-range locks.
//
// Share modes. Every handle holds shared open-file-description locks on
// reserved bytes at kShareBase and up: "open" always, "has read" / "has
// write" for its access, "denies read" / "denies write" for its sharing.
// An open takes its bytes, then tests the opposite ones for other holders
// (F_OFD_GETLK); on a conflict it drops them again and fails with 32. The
// take-and-test runs under a guard byte, locked exclusively and blocking,
// so two opens never decide on each other's half-taken state; within the
// process a mutex orders them as well. Only then is a truncating open
// allowed to empty the file.
//
// The descriptor is opened read-write whenever the kernel allows it, and
// the access the caller asked for is enforced here: share bytes need a
// readable descriptor, the guard and exclusive range locks a writable one.
// A file that can only be opened read-only (no write permission, read-only
// file system) gets a shared guard; such opens are not ordered against each
// other across processes, but the test after taking means a race can only
// refuse both, never admit both.
//
// Positions are kept in the object and every transfer is pread/pwrite, so
// the kernel's descriptor offset is never used, except by writes of an
// append handle: each is one write(2) that the kernel places at the end, so
// lines of concurrent writers (threads or processes) never overlap.
//
// Every call that changes data or makes it durable asks the test switch of
// pf_fault.h first; with no hook installed that is one atomic load.
#include "platform/pf_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/pf_fault.h"
#include "platform/pf_winerr.h"

namespace {

// The test switch (pf_fault.h); null in products.
std::atomic<tPfFileFaultHook> gFaultHook{nullptr};

// 0 to go on, else the hook's verdict (pf_fault.h).
int AskFaultHook(PfFileFaultOp::Kind kind, int fd, const char* path, const void* data,
                 uint32_t n, uint64_t off) {
  tPfFileFaultHook hook = gFaultHook.load(std::memory_order_acquire);
  if (!hook) return 0;
  return hook(PfFileFaultOp{kind, fd, path, data, n, off});
}

// Reserved lock bytes, far beyond any offset a file or a SysFileLock range
// (32-bit offset and length) can reach.
constexpr off_t kShareBase = off_t(1) << 62;
constexpr off_t kGuard = kShareBase + 0;
constexpr off_t kOpen = kShareBase + 1;
constexpr off_t kHasRead = kShareBase + 2;
constexpr off_t kHasWrite = kShareBase + 3;
constexpr off_t kDeniesRead = kShareBase + 4;
constexpr off_t kDeniesWrite = kShareBase + 5;
constexpr off_t kShareEnd = kShareBase + 6;

constexpr uint32_t kMaxIo = 0x7FFFF000u;   // the kernel's own per-call limit

// Orders take-and-test within the process; recursive because a replace
// holds the guards of two names at once.
std::recursive_mutex gShareMu;


class PfFile final : public PfObject {
 public:
  PfFile(int fd, uint32_t access, bool writable, bool append)
      : PfObject(Kind::kFile), fd_(fd), access_(access), writable_(writable), append_(append) {}
  ~PfFile() override;

  const int fd_;
  const uint32_t access_;        // kPfAccess* as asked for
  const bool writable_;          // descriptor opened read-write
  const bool append_;            // O_APPEND: writes go to the end
  std::atomic<uint64_t> pos_{0};
  std::string deletePath_;       // absolute; set for delete-on-close
};

PfFile* AsFile(tSysHandle h) {
  return h && h->kind == PfObject::Kind::kFile ? static_cast<PfFile*>(h) : nullptr;
}

int LockCall(int fd, int cmd, short type, off_t start, off_t len) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  fl.l_pid = 0;   // required for OFD locks
  int rc;
  do rc = ::fcntl(fd, cmd, &fl); while (rc < 0 && errno == EINTR);
  return rc < 0 ? errno : 0;
}

// 1 when another open file description holds any lock on the byte, 0 when
// none does, minus a Windows error when the test failed.
int HeldByOthers(int fd, off_t byte) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  fl.l_pid = 0;
  int rc;
  do rc = ::fcntl(fd, F_OFD_GETLK, &fl); while (rc < 0 && errno == EINTR);
  if (rc < 0) return -PfLastWinError();
  return fl.l_type == F_UNLCK ? 0 : 1;
}

std::string ParentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Windows tells a missing file (2) from a missing directory (3).
int NotFoundError(const char* path) {
  if (!*path) return kWinErrPathNotFound;
  return IsDir(ParentDir(path)) ? kWinErrFileNotFound : kWinErrPathNotFound;
}

int PathError(int err, const char* path) {
  if (err == ENOENT) return NotFoundError(path);
  if (err == ETXTBSY) return kWinErrSharingViolation;   // a running program, as on Windows
  return PfWinError(err);
}

// Holds the guard byte of one file for the duration of a share decision.
class ShareGuard {
 public:
  ShareGuard(int fd, bool writable) : lock_(gShareMu), fd_(fd) {
    err_ = LockCall(fd_, F_OFD_SETLKW, writable ? F_WRLCK : F_RDLCK, kGuard, 1);
  }
  ~ShareGuard() {
    if (err_ == 0) LockCall(fd_, F_OFD_SETLK, F_UNLCK, kGuard, 1);
  }
  int error() const { return err_ ? -PfWinError(err_) : 0; }

 private:
  std::lock_guard<std::recursive_mutex> lock_;
  int fd_;
  int err_;
};

// Takes the share bytes of a new handle, or refuses it with 32.
int TakeShareLocks(int fd, bool writable, uint32_t access, uint32_t deny) {
  ShareGuard guard(fd, writable);
  if (int rc = guard.error()) return rc;

  struct Byte { bool want; off_t byte; off_t opposite; };
  const Byte bytes[] = {
      {true, kOpen, -1},
      {(access & kPfAccessRead) != 0, kHasRead, kDeniesRead},
      {(access & kPfAccessWrite) != 0, kHasWrite, kDeniesWrite},
      {(deny & kPfDenyRead) != 0, kDeniesRead, kHasRead},
      {(deny & kPfDenyWrite) != 0, kDeniesWrite, kHasWrite},
  };
  int rc = 0;
  for (const Byte& b : bytes) {
    if (!b.want) continue;
    if (int e = LockCall(fd, F_OFD_SETLK, F_RDLCK, b.byte, 1)) {
      rc = -PfWinError(e);
      break;
    }
  }
  for (const Byte& b : bytes) {
    if (rc != 0) break;
    if (!b.want || b.opposite < 0) continue;
    int held = HeldByOthers(fd, b.opposite);
    if (held < 0) rc = held;
    if (held > 0) rc = -kWinErrSharingViolation;
  }
  if (rc != 0) LockCall(fd, F_OFD_SETLK, F_UNLCK, kOpen, kShareEnd - kOpen);
  return rc;
}

// An open descriptor of an existing file, used to ask whether any handle
// holds it open; the guard stays taken while the object lives, so no open
// slips between the test and the change of the name.
class InUseProbe {
 public:
  explicit InUseProbe(const char* path) {
    const int base = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
    bool writable = true;
    fd_ = ::open(path, O_RDWR | base);
    if (fd_ < 0 && errno != ENOENT && errno != ELOOP) {
      writable = false;
      fd_ = ::open(path, O_RDONLY | base);
    }
    struct stat st{};
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) return;   // nothing we could have opened: let the call decide
    guard_ = new ShareGuard(fd_, writable);
    if (int rc = guard_->error()) {
      result_ = rc;
      return;
    }
    int held = HeldByOthers(fd_, kOpen);
    result_ = held < 0 ? held : held > 0 ? -kWinErrSharingViolation : 0;
  }
  ~InUseProbe() {
    delete guard_;
    if (fd_ >= 0) ::close(fd_);
  }
  InUseProbe(const InUseProbe&) = delete;
  InUseProbe& operator=(const InUseProbe&) = delete;
  // 0 free (or not a file we can probe), else minus the Windows error.
  int result() const { return result_; }

 private:
  int fd_ = -1;
  ShareGuard* guard_ = nullptr;
  int result_ = 0;
};

int Transfer(tSysHandle h, void* rbuf, const void* wbuf, uint32_t n, uint64_t off) {
  PfFile* f = AsFile(h);
  if (!f) return -kWinErrInvalidHandle;
  const bool write = wbuf != nullptr;
  if (!(f->access_ & (write ? kPfAccessWrite : kPfAccessRead))) return -kWinErrAccessDenied;
  if (off > uint64_t(LLONG_MAX)) return -kWinErrInvalidParameter;
  size_t want = std::min(n, kMaxIo);
  if (write && want > 0 && gFaultHook.load(std::memory_order_relaxed)) {
    uint64_t at = off;   // an append lands at the end
    struct stat st{};
    if (f->append_ && ::fstat(f->fd_, &st) == 0) at = uint64_t(st.st_size);
    int verdict = AskFaultHook(PfFileFaultOp::kWrite, f->fd_, nullptr, wbuf, uint32_t(want), at);
    if (verdict < 0) return verdict;
    if (verdict > 0 && size_t(verdict) < want) want = size_t(verdict);
  }
  size_t done = 0;
  if (write && f->append_) {
    // One call, so the kernel appends the bytes as one piece; a short count
    // (disk full) is reported as it is, never completed by a second write
    // that another writer's bytes could precede.
    ssize_t r;
    do r = ::write(f->fd_, wbuf, want); while (r < 0 && errno == EINTR);
    if (r < 0) return -PfLastWinError();
    off_t end = ::lseek(f->fd_, 0, SEEK_CUR);
    if (end >= 0) f->pos_.store(uint64_t(end), std::memory_order_relaxed);
    return int(r);
  }
  while (done < want) {
    ssize_t r = write ? ::pwrite(f->fd_, static_cast<const char*>(wbuf) + done, want - done,
                                 off_t(off + done))
                      : ::pread(f->fd_, static_cast<char*>(rbuf) + done, want - done,
                                off_t(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      if (done > 0) break;   // report what was moved; the next call sees the error
      return -PfLastWinError();
    }
    if (r == 0) break;   // end of file (read) or nothing accepted (write)
    done += size_t(r);
  }
  f->pos_.store(off + done, std::memory_order_relaxed);
  return int(done);
}

PfFile::~PfFile() {
  if (!deletePath_.empty()) {
    // Only the file this handle opened: the name may have been reused.
    struct stat mine{}, named{};
    if (::fstat(fd_, &mine) == 0 && ::lstat(deletePath_.c_str(), &named) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
      AskFaultHook(PfFileFaultOp::kDelete, fd_, deletePath_.c_str(), nullptr, 0, 0);   // told only
      ::unlink(deletePath_.c_str());
    }
  }
  ::close(fd_);
}

}  // namespace

int PfFileOpen(tSysHandle* out, const char* path, const PfFileOpenSpec& spec) {
  *out = kSysNullHandle;
  if (!path) return -kWinErrInvalidParameter;
  if (!*path) return -kWinErrPathNotFound;

  int flags = O_CLOEXEC | O_NOCTTY;
  switch (spec.create) {
    case PfCreate::kOpenAlways:
    case PfCreate::kCreateAlways: flags |= O_CREAT; break;
    case PfCreate::kCreateNew: flags |= O_CREAT | O_EXCL; break;
    case PfCreate::kOpenExisting:
    case PfCreate::kTruncateExisting: break;
  }
  if (spec.options & kPfOptWriteThrough) flags |= O_DSYNC;
  if (spec.options & kPfOptAppend) flags |= O_APPEND;
  // Never O_TRUNC: the file is emptied only after the share test passed.

  const mode_t perms = (spec.options & kPfOptOwnerOnly) ? 0600 : 0666;
  auto openAs = [&](int mode) {
    int fd;
    do fd = ::open(path, mode | flags, perms); while (fd < 0 && errno == EINTR);
    return fd;
  };
  bool writable = true;
  int fd = openAs(O_RDWR);
  if (fd < 0 && !(spec.access & kPfAccessWrite) &&
      (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
    writable = false;
    fd = openAs(O_RDONLY);
  }
  if (fd < 0) return -PathError(errno, path);

  struct stat st{};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return -kWinErrAccessDenied;
  }
  PfFile* f = new PfFile(fd, spec.access, writable, (spec.options & kPfOptAppend) != 0);
  int rc = TakeShareLocks(fd, writable, spec.access, spec.deny);
  if (rc == 0 && (spec.create == PfCreate::kCreateAlways ||
                  spec.create == PfCreate::kTruncateExisting)) {
    rc = writable ? std::min(0, AskFaultHook(PfFileFaultOp::kSetEnd, fd, nullptr, nullptr, 0, 0)) : 0;
    int r = 0;
    if (rc == 0) do r = ::ftruncate(fd, 0); while (r < 0 && errno == EINTR);
    if (r < 0) rc = errno == EBADF || errno == EINVAL ? -kWinErrAccessDenied : -PfLastWinError();
  }
  if (rc == 0 && (spec.options & kPfOptDeleteOnClose)) {
    std::string abs = path;
    if (abs[0] != '/') {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd)) abs = std::string(cwd) + "/" + abs;
    }
    f->deletePath_ = abs;
  }
  if (rc != 0) {
    delete f;   // closes; the share bytes go with the descriptor
    return rc;
  }
  if (spec.options & kPfOptSequential) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (spec.options & kPfOptRandom) ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  *out = f;
  return 0;
}

int PfFileRead(tSysHandle h, void* buf, uint32_t n) {
  PfFile* f = AsFile(h);
  if (!f) return -kWinErrInvalidHandle;
  return Transfer(h, buf, nullptr, n, f->pos_.load(std::memory_order_relaxed));
}

int PfFileWrite(tSysHandle h, const void* buf, uint32_t n) {
  PfFile* f = AsFile(h);
  if (!f) return -kWinErrInvalidHandle;
  if (!buf && n > 0) return -kWinErrInvalidParameter;
  static const char kNone = 0;
  return Transfer(h, nullptr, buf ? buf : &kNone, n, f->pos_.load(std::memory_order_relaxed));
}

int PfFileReadAt(tSysHandle h, void* buf, uint32_t n, uint64_t off) {
  return Transfer(h, buf, nullptr, n, off);
}

int PfFileWriteAt(tSysHandle h, const void* buf, uint32_t n, uint64_t off) {
  if (!buf && n > 0) return -kWinErrInvalidParameter;
  static const char kNone = 0;
  return Transfer(h, nullptr, buf ? buf : &kNone, n, off);
}

int PfFileSeek(tSysHandle h, uint64_t off) {
  PfFile* f = AsFile(h);
  if (!f) return -kWinErrInvalidHandle;
  if (off > uint64_t(LLONG_MAX)) return -kWinErrInvalidParameter;
  f->pos_.store(off, std::memory_order_relaxed);
  return 0;
}

int PfFileTell(tSysHandle h, uint64_t* pos) {
  PfFile* f = AsFile(h);
  if (!f) return -kWinErrInvalidHandle;
  *pos = f->pos_.load(std::memory_order_relaxed);
  return 0;
}

int PfFileSize(tSysHandle h, uint64_t* size) {
  PfFile* f = AsFile(h);
  if (!f) return -kWinErrInvalidHandle;
  struct stat st{};
  if (::fstat(f->fd_, &st) != 0) return -PfLastWinError();
  *size = uint64_t(st.st_size);
  return 0;
}

int PfFileIdentity(tSysHandle h, PfFileId* id) {
  PfFile* f = AsFile(h);
  if (!f) return -kWinErrInvalidHandle;
  struct stat st{};
  if (::fstat(f->fd_, &st) != 0) return -PfLastWinError();
  id->dev = uint64_t(st.st_dev);
  id->ino = uint64_t(st.st_ino);
  return 0;
}

int PfFileIdentityOf(const char* path, PfFileId* id) {
  if (!path) return -kWinErrInvalidParameter;
  struct stat st{};
  if (::stat(path, &st) != 0) return -PfLastWinError();
  id->dev = uint64_t(st.st_dev);
  id->ino = uint64_t(st.st_ino);
  return 0;
}

int PfFileSetEnd(tSysHandle h, uint64_t off) {
  PfFile* f = AsFile(h);
  if (!f) return -kWinErrInvalidHandle;
  if (off > uint64_t(LLONG_MAX)) return -kWinErrInvalidParameter;
  f->pos_.store(off, std::memory_order_relaxed);
  if (!(f->access_ & kPfAccessWrite)) return -kWinErrAccessDenied;
  if (int v = AskFaultHook(PfFileFaultOp::kSetEnd, f->fd_, nullptr, nullptr, 0, off); v < 0) return v;
  int r;
  do r = ::ftruncate(f->fd_, off_t(off)); while (r < 0 && errno == EINTR);
  return r < 0 ? -PfLastWinError() : 0;
}

int PfFileFlush(tSysHandle h) {
  PfFile* f = AsFile(h);
  if (!f) return -kWinErrInvalidHandle;
  if (int v = AskFaultHook(PfFileFaultOp::kSync, f->fd_, nullptr, nullptr, 0, 0)) return v < 0 ? v : 0;
  int r;
  do r = ::fdatasync(f->fd_); while (r < 0 && errno == EINTR);
  return r < 0 ? -PfLastWinError() : 0;
}

int PfFileAllocate(tSysHandle h, uint64_t off, uint64_t len) {
  PfFile* f = AsFile(h);
  if (!f) return -kWinErrInvalidHandle;
  if (!(f->access_ & kPfAccessWrite)) return -kWinErrAccessDenied;
  if (off > uint64_t(LLONG_MAX) || len > uint64_t(LLONG_MAX) - off)
    return -kWinErrInvalidParameter;
  if (len == 0) return 0;
  if (int v = AskFaultHook(PfFileFaultOp::kSetEnd, f->fd_, nullptr, nullptr, 0, off + len); v < 0)
    return v;
  int e = ::posix_fallocate(f->fd_, off_t(off), off_t(len));
  if (e != EOPNOTSUPP && e != EINVAL) return e ? -PfWinError(e) : 0;
  // No allocation here: write zeros over the part beyond the current end.
  struct stat st{};
  if (::fstat(f->fd_, &st) != 0) return -PfLastWinError();
  static const char kZeros[65536] = {};
  for (uint64_t p = std::max(off, uint64_t(st.st_size)); p < off + len;) {
    size_t n = size_t(std::min<uint64_t>(sizeof kZeros, off + len - p));
    ssize_t w = ::pwrite(f->fd_, kZeros, n, off_t(p));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return w < 0 ? -PfLastWinError() : -kWinErrDiskFull;
    p += uint64_t(w);
  }
  return 0;
}

int PfFileLockRange(tSysHandle h, uint64_t off, uint64_t len) {
  PfFile* f = AsFile(h);
  if (!f) return -kWinErrInvalidHandle;
  if (len == 0) return 0;
  if (off >= uint64_t(kShareBase) || len > uint64_t(kShareBase) - off)
    return -kWinErrInvalidParameter;
  // A descriptor that could only be opened read-only can hold shared locks
  // only; they still keep every writable handle's lock off the range.
  int e = LockCall(f->fd_, F_OFD_SETLK, f->writable_ ? F_WRLCK : F_RDLCK, off_t(off), off_t(len));
  if (e == EAGAIN || e == EACCES) return -kWinErrLockViolation;
  return e ? -PfWinError(e) : 0;
}

int PfFileUnlockRange(tSysHandle h, uint64_t off, uint64_t len) {
  PfFile* f = AsFile(h);
  if (!f) return -kWinErrInvalidHandle;
  if (len == 0) return 0;
  if (off >= uint64_t(kShareBase) || len > uint64_t(kShareBase) - off)
    return -kWinErrInvalidParameter;
  int e = LockCall(f->fd_, F_OFD_SETLK, F_UNLCK, off_t(off), off_t(len));
  return e ? -PfWinError(e) : 0;
}

int PfFileDelete(const char* path) {
  if (!path) return -kWinErrInvalidParameter;
  if (!*path) return -kWinErrPathNotFound;
  InUseProbe probe(path);
  if (int rc = probe.result()) return rc;
  if (int v = AskFaultHook(PfFileFaultOp::kDelete, -1, path, nullptr, 0, 0); v < 0) return v;
  if (::unlink(path) != 0) return -PathError(errno, path);
  return 0;
}

int PfFileMove(const char* from, const char* to) {
  if (!from || !to) return -kWinErrInvalidParameter;
  if (!*from || !*to) return -kWinErrPathNotFound;
  InUseProbe probe(from);
  if (int rc = probe.result()) return rc;
  int r = ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  if (r != 0 && errno == EINVAL) {   // file system without the no-replace flag
    struct stat st{};
    if (::lstat(to, &st) == 0) return -kWinErrAlreadyExists;
    r = ::rename(from, to);
  }
  if (r == 0) return 0;
  const int err = errno;
  if (err == EEXIST || err == ENOTEMPTY) return -kWinErrAlreadyExists;
  if (err == ENOENT) {
    struct stat st{};
    if (::lstat(from, &st) != 0) return -NotFoundError(from);
    return -kWinErrPathNotFound;   // the target's directory is missing
  }
  return -PfWinError(err);
}

int PfFileReplace(const char* from, const char* to) {
  if (!from || !to) return -kWinErrInvalidParameter;
  if (!*from || !*to) return -kWinErrPathNotFound;
  // Both probes hold their guards across the rename, so no open of either
  // name slips in between the test and the change. They are taken in name
  // order, so two replaces of the same pair in opposite directions (in two
  // processes) cannot each hold one guard and wait for the other.
  const bool fromFirst = std::strcmp(from, to) <= 0;
  InUseProbe first(fromFirst ? from : to);
  if (int rc = first.result()) return rc;
  InUseProbe second(fromFirst ? to : from);
  if (int rc = second.result()) return rc;
  if (IsDir(to)) return -kWinErrAccessDenied;
  if (::rename(from, to) == 0) return 0;
  const int err = errno;
  if (err == ENOENT) {
    struct stat st{};
    if (::lstat(from, &st) != 0) return -NotFoundError(from);
    return -kWinErrPathNotFound;   // the target's directory is missing
  }
  if (err == EISDIR || err == ENOTDIR) return -kWinErrAccessDenied;
  return -PfWinError(err);
}

int PfFileSyncDir(const char* fileName) {
  if (!fileName || !*fileName) return -kWinErrPathNotFound;
  if (int v = AskFaultHook(PfFileFaultOp::kSyncDir, -1, fileName, nullptr, 0, 0)) return v < 0 ? v : 0;
  const std::string dir = ParentDir(fileName);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? -kWinErrPathNotFound : -PfLastWinError();
  int r;
  do r = ::fsync(fd); while (r < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  return r < 0 ? -PfWinError(err) : 0;
}

int PfFileFd(tSysHandle h) {
  PfFile* f = AsFile(h);
  return f ? f->fd_ : -1;
}

void PfFileSetFaultHook(tPfFileFaultHook fn) { gFaultHook.store(fn, std::memory_order_release); }
