// pf_shm.cpp - named shared memory as files in the named-object directory,
// with crash-proof names.
// Creation: O_EXCL create, take the OFD write lock (waiting: a contender
// holds it only for a moment), then size the object. A contender that finds
// the name tries the lock for up to two seconds, since the kernel may drop a
// killed creator's lock a moment after the process is gone: still busy means
// the creator lives (183); free and sized means the creator died, so the
// name is unlinked and created anew; free and still empty means a creator between open and lock,
// which is given a short moment before the name counts as stale.
// An open by name only tests the lock (F_OFD_GETLK), never takes it, so it
// cannot keep a creator from its object or a reclaimer from a dead one.
#include "platform/pf_shm.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/pf_winerr.h"

namespace {
constexpr size_t kNameMax = 250;
constexpr int kEmptyProbes = 100;       // x 1 ms for a creator between open and lock
constexpr int kReclaimAttempts = 8;     // rounds against other starters
constexpr int kBusyProbes = 400;        // x 5 ms before a held lock means a live creator
constexpr int kOpenProbes = 100;        // x 1 ms for a creator that has not sized its object yet

// Set once at start-up, before named objects exist; read by every call.
// Until PfNamedSetup, the environment's T52_NAMED_DIR (when it names a
// directory) or /dev/shm.
char gDir[PATH_MAX - kNameMax - 2] = "/dev/shm";
std::atomic<int64_t> gGroup{-1};
std::atomic<uint32_t> gMode{0660};
std::once_flag gDirOnce;

bool SetDir(const char* d) {
  size_t n = std::strlen(d);
  while (n > 1 && d[n - 1] == '/') --n;
  if (n >= sizeof gDir) return false;
  char tmp[sizeof gDir];
  std::memcpy(tmp, d, n);
  tmp[n] = 0;
  struct stat st {};
  if (::stat(tmp, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::memcpy(gDir, tmp, n + 1);
  return true;
}

const char* Dir() {
  std::call_once(gDirOnce, [] {
    const char* env = std::getenv("T52_NAMED_DIR");
    if (env != nullptr && *env != 0) SetDir(env);
  });
  return gDir;
}

struct PfShmObject final : PfObject {
  PfShmObject() : PfObject(Kind::kMapping) {}
  ~PfShmObject() override {
    // Unlink before close: once the lock is gone another process may
    // reclaim the name, and its new object must keep it.
    if (creator) ::unlink(path);
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  bool creator = false;   // holds the lock and, while true, owns the name
  char path[PATH_MAX] = {};
};

// dir + "/" + name; slashes (either kind) in the name would be directories.
bool MakePath(const char* name, char* out, size_t size) {
  size_t n = name ? std::strlen(name) : 0;
  const char* dir = Dir();
  size_t d = std::strlen(dir);
  if (n == 0 || n > kNameMax || d + 1 + n + 1 > size) return false;
  std::memcpy(out, dir, d);
  out[d] = '/';
  for (size_t i = 0; i < n; ++i) out[d + 1 + i] = (name[i] == '/' || name[i] == '\\') ? '_' : name[i];
  out[d + 1 + n] = '\0';
  return true;
}

int OfdLock(int fd, bool wait) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  int rc;
  do rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl); while (rc < 0 && errno == EINTR);
  return rc;
}

// 1 when some handle holds the creator's lock, 0 when not, -1 on failure.
int OfdLocked(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
  return fl.l_type == F_UNLCK ? 0 : 1;
}

int CloseKeepErrno(int fd) {
  int e = errno;
  ::close(fd);
  errno = e;
  return -PfWinError(e);
}

int OpenPath(const char* path, int flags) {
  return ::open(path, flags | O_RDWR | O_NOFOLLOW | O_CLOEXEC, mode_t(gMode.load()));
}

// 1 stale (reclaimed), 0 empty and unlocked (try again), -183 live,
// 2 when the name vanished meanwhile (try again), other -error.
int ProbeExisting(const char* path) {
  int fd = OpenPath(path, 0);
  if (fd < 0) return errno == ENOENT ? 2 : -PfLastWinError();
  int rc = OfdLock(fd, false);
  for (int busy = 1; rc != 0 && (errno == EAGAIN || errno == EACCES) && busy < kBusyProbes; ++busy) {
    ::usleep(5000);
    rc = OfdLock(fd, false);
  }
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    return (e == EAGAIN || e == EACCES) ? -kWinErrAlreadyExists : -PfWinError(e);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return CloseKeepErrno(fd);
  if (st.st_size == 0) {
    ::close(fd);
    return 0;
  }
  // We hold the dead creator's lock, so no one else reclaims this object.
  ::unlink(path);
  ::close(fd);
  return 1;
}
}  // namespace

int PfNamedSetup(const char* dir, int64_t gid) {
  Dir();   // the environment's choice is made first, so this one wins
  const char* d = (dir == nullptr || *dir == 0) ? "/dev/shm" : dir;
  if (std::strlen(d) >= sizeof gDir) return -kWinErrFilenameExcedRange;
  if (!SetDir(d)) return -kWinErrPathNotFound;
  gGroup.store(gid < 0 ? -1 : gid);
  return 0;
}

const char* PfNamedDir() { return Dir(); }

int64_t PfNamedGroup() { return gGroup.load(); }

void PfNamedSetMode(uint32_t mode) { gMode.store(mode & 0660u); }
uint32_t PfNamedMode() { return gMode.load(); }

int PfNamedPath(const char* name, char* buf, size_t size) {
  return MakePath(name, buf, size) ? 0 : -kWinErrInvalidName;
}

int PfShmCreate(const char* name, size_t size, tSysHandle* handle, void** view) {
  if (handle == nullptr || view == nullptr || size == 0) return -kWinErrInvalidParameter;
  *handle = kSysNullHandle;
  *view = nullptr;
  auto* o = new (std::nothrow) PfShmObject;   // before the name exists: nothing to undo
  if (o == nullptr) return -kWinErrNotEnoughMemory;
  if (!MakePath(name, o->path, sizeof o->path)) {
    delete o;
    return -kWinErrInvalidName;
  }
  const char* path = o->path;
  const int64_t gid = gGroup.load();

  int emptySeen = 0;
  for (int attempt = 0; attempt < kReclaimAttempts;) {
    int fd = OpenPath(path, O_CREAT | O_EXCL);
    if (fd < 0) {
      if (errno != EEXIST) {
        int e = errno;
        delete o;
        return -PfWinError(e);
      }
      int rc = ProbeExisting(path);
      if (rc < 0) {
        delete o;
        return rc;
      }
      if (rc == 0) {   // a creator between open and lock, or one that died there
        if (++emptySeen < kEmptyProbes) {
          ::usleep(1000);
          continue;
        }
        ::unlink(path);
        emptySeen = 0;
      }
      ++attempt;
      continue;
    }
    if (::fchmod(fd, mode_t(gMode.load())) != 0 || (gid >= 0 && ::fchown(fd, uid_t(-1), gid_t(gid)) != 0) ||
        OfdLock(fd, true) != 0 || ::ftruncate(fd, off_t(size)) != 0) {
      int e = errno;
      ::unlink(path);
      ::close(fd);
      delete o;
      return -PfWinError(e);
    }
    void* v = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (v == MAP_FAILED) {
      int e = errno;
      ::unlink(path);
      ::close(fd);
      delete o;
      return -PfWinError(e);
    }
    o->fd = fd;
    o->creator = true;
    *handle = o;
    *view = v;
    return 0;
  }
  delete o;
  return -kWinErrAlreadyExists;
}

int PfShmOpen(const char* name, size_t size, tSysHandle* handle, void** view) {
  if (handle == nullptr || view == nullptr || size == 0) return -kWinErrInvalidParameter;
  *handle = kSysNullHandle;
  *view = nullptr;
  char path[PATH_MAX];
  if (!MakePath(name, path, sizeof path)) return -kWinErrInvalidName;
  int fd = OpenPath(path, 0);
  if (fd < 0) return errno == ENOENT ? -kWinErrFileNotFound : -PfLastWinError();
  // A creator locks, then sizes: give one that is in between a moment.
  for (int probe = 0;; ++probe) {
    int locked = OfdLocked(fd);
    struct stat st {};
    if (locked < 0 || ::fstat(fd, &st) != 0) return CloseKeepErrno(fd);
    if (locked == 1 && size_t(st.st_size) >= size) break;
    if (probe >= kOpenProbes || (locked == 0 && st.st_size > 0)) {   // dead creator, or too small
      ::close(fd);
      return -kWinErrFileNotFound;
    }
    ::usleep(1000);
  }
  void* v = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (v == MAP_FAILED) return CloseKeepErrno(fd);
  auto* o = new (std::nothrow) PfShmObject;
  if (o == nullptr) {
    ::munmap(v, size);
    ::close(fd);
    return -kWinErrNotEnoughMemory;
  }
  o->fd = fd;
  *handle = o;
  *view = v;
  return 0;
}

int PfShmRemoveName(tSysHandle h) {
  if (h == nullptr || h->kind != PfObject::Kind::kMapping) return -kWinErrInvalidHandle;
  auto* o = static_cast<PfShmObject*>(h);
  if (!o->creator) return -kWinErrInvalidHandle;
  ::unlink(o->path);
  o->creator = false;
  // Without a name there is nothing to guard against reclaiming: the
  // descriptor goes too (views stay mapped), so an anonymous object costs
  // no descriptor however many there are.
  ::close(o->fd);
  o->fd = -1;
  return 0;
}

int PfShmUnmap(void* view, size_t size) {
  if (view == nullptr || size == 0) return -kWinErrInvalidParameter;
  return ::munmap(view, size) == 0 ? 0 : -PfLastWinError();
}
