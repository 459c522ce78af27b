// pf_shm.cpp - named shared memory on shm_open with crash-proof names.
// Creation: O_EXCL create, take the OFD write lock (waiting: a contender
// holds it only for a moment), then size the object. A contender that finds
// the name takes the lock without waiting: busy means the creator lives
// (183); free and sized means the creator died, so the name is unlinked and
// created anew; free and still empty means a creator between open and lock,
// which is given a short moment before the name counts as stale.
#include "platform/pf_shm.h"

#include <cerrno>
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

struct PfShmObject final : PfObject {
  PfShmObject() : PfObject(Kind::kMapping) {}
  ~PfShmObject() override {
    // Unlink before close: once the lock is gone another process may
    // reclaim the name, and its new object must keep it.
    if (creator) ::shm_unlink(name);
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  bool creator = false;
  char name[kNameMax + 2] = {};
};

// "/" + name; slashes (either kind) would be directories to POSIX.
bool PosixName(const char* name, char* out) {
  size_t n = name ? std::strlen(name) : 0;
  if (n == 0 || n > kNameMax) return false;
  out[0] = '/';
  for (size_t i = 0; i < n; ++i) out[i + 1] = (name[i] == '/' || name[i] == '\\') ? '_' : name[i];
  out[n + 1] = '\0';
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

int CloseKeepErrno(int fd) {
  int e = errno;
  ::close(fd);
  errno = e;
  return -PfWinError(e);
}

// 1 stale (reclaimed), 0 empty and unlocked (try again), -183 live,
// -ENOENT-ish 2 when the name vanished meanwhile (try again), other -error.
int ProbeExisting(const char* pname) {
  int fd = ::shm_open(pname, O_RDWR, 0);
  if (fd < 0) return errno == ENOENT ? 2 : -PfLastWinError();
  if (OfdLock(fd, false) != 0) {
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
  ::shm_unlink(pname);
  ::close(fd);
  return 1;
}
}  // namespace

int PfShmCreate(const char* name, size_t size, tSysHandle* handle, void** view) {
  if (handle == nullptr || view == nullptr || size == 0) return -kWinErrInvalidParameter;
  *handle = kSysNullHandle;
  *view = nullptr;
  char pname[kNameMax + 2];
  if (!PosixName(name, pname)) return -kWinErrInvalidName;
  auto* o = new (std::nothrow) PfShmObject;   // before the name exists: nothing to undo
  if (o == nullptr) return -kWinErrNotEnoughMemory;

  int emptySeen = 0;
  for (int attempt = 0; attempt < kReclaimAttempts;) {
    int fd = ::shm_open(pname, O_RDWR | O_CREAT | O_EXCL, 0660);
    if (fd < 0) {
      if (errno != EEXIST) {
        int e = errno;
        delete o;
        return -PfWinError(e);
      }
      int rc = ProbeExisting(pname);
      if (rc < 0) {
        delete o;
        return rc;
      }
      if (rc == 0) {   // a creator between open and lock, or one that died there
        if (++emptySeen < kEmptyProbes) {
          ::usleep(1000);
          continue;
        }
        ::shm_unlink(pname);
        emptySeen = 0;
      }
      ++attempt;
      continue;
    }
    if (::fchmod(fd, 0660) != 0 || OfdLock(fd, true) != 0 ||
        ::ftruncate(fd, off_t(size)) != 0) {
      int e = errno;
      ::shm_unlink(pname);
      ::close(fd);
      delete o;
      return -PfWinError(e);
    }
    void* v = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (v == MAP_FAILED) {
      int e = errno;
      ::shm_unlink(pname);
      ::close(fd);
      delete o;
      return -PfWinError(e);
    }
    o->fd = fd;
    o->creator = true;
    std::memcpy(o->name, pname, sizeof pname);
    *handle = o;
    *view = v;
    return 0;
  }
  delete o;
  return -kWinErrAlreadyExists;
}

int PfShmUnmap(void* view, size_t size) {
  if (view == nullptr || size == 0) return -kWinErrInvalidParameter;
  return ::munmap(view, size) == 0 ? 0 : -PfLastWinError();
}
