// pf_dir.cpp - directories, file status and disk space on POSIX.
#include "platform/pf_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/pf_file.h"
#include "platform/pf_winerr.h"

namespace {

constexpr uint64_t kEpochDiff = 116444736000000000ull;   // 1601 -> 1970 in 100 ns

// ENOENT means a missing file unless a directory on the way is missing.
int MissingError(const char* path) {
  // Only the part before the last slash is checked: for a/b that is a. A bare name or /b has the
  // current or root directory as its parent, so the file itself is taken as missing.
  const char* slash = strrchr(path, '/');
  if (!slash) return kWinErrFileNotFound;
  size_t n = size_t(slash - path);
  if (n == 0) return kWinErrFileNotFound;
  char* dir = static_cast<char*>(malloc(n + 1));
  if (!dir) return kWinErrFileNotFound;
  memcpy(dir, path, n);
  dir[n] = 0;
  struct stat st;
  int r = (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) ? kWinErrFileNotFound
                                                          : kWinErrPathNotFound;
  free(dir);
  return r;
}

int ErrorFor(int e, const char* path) {
  return e == ENOENT ? MissingError(path) : PfWinError(e);
}

// Judges the last part of the path: /home/.cfg is hidden, while . and .. are not.
bool HiddenName(const char* name) {
  const char* base = strrchr(name, '/');
  base = base ? base + 1 : name;
  return base[0] == '.' && strcmp(base, ".") != 0 && strcmp(base, "..") != 0;
}

// Fills info from statx at (dirfd, name); the caller decides hidden.
int StatAt(int dirfd, const char* name, PfFileInfo* info, int extraFlags = 0) {
  // Failure comes back as a negative errno, not a Windows error, so PfDirNext can test for ENOENT;
  // callers translate it.
  struct statx sx;
  if (::statx(dirfd, name, AT_STATX_SYNC_AS_STAT | extraFlags, STATX_BASIC_STATS | STATX_BTIME,
              &sx) != 0)
    return -errno;
  bool dir = S_ISDIR(sx.stx_mode);
  info->size = dir ? 0 : sx.stx_size;
  info->writeTime = PfFileTimeFromUnix(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  info->accessTime = PfFileTimeFromUnix(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  // Not every file system keeps a creation time; the mask says whether this one supplied it, else
  // the write time stands in.
  info->createTime = (sx.stx_mask & STATX_BTIME)
                         ? PfFileTimeFromUnix(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                         : info->writeTime;
  // Like the Windows read-only attribute, a file without any write bit is
  // read-only even for a caller (root) whom the system would let write.
  info->readable = (sx.stx_mode & 0444) != 0;
  info->writable = (sx.stx_mode & 0222) != 0;
  // With extra flags the target is an open handle or a link itself, and the mode bits alone
  // decide; this faccessat call goes by name and would follow the link.
  if (extraFlags == 0) {   // a name: ask the system what the caller may do
    info->readable = info->readable && ::faccessat(dirfd, name, R_OK, AT_EACCESS) == 0;
    info->writable = info->writable && ::faccessat(dirfd, name, W_OK, AT_EACCESS) == 0;
  }
  uint32_t a = 0;
  if (dir) a |= kPfAttrDirectory;
  if (!info->writable && !dir) a |= kPfAttrReadOnly;
  info->attrs = a;
  return 0;
}

// Must run after the other attributes are set, since kPfAttrNormal is given only when nothing else
// applies.
void FinishAttrs(PfFileInfo* info, bool hidden) {
  if (hidden) info->attrs |= kPfAttrHidden;
  if (info->attrs == 0) info->attrs = kPfAttrNormal;
}

}  // namespace

struct PfDir {
  DIR* dir;
};

uint64_t PfFileTimeFromUnix(int64_t sec, int64_t nsec) {
  // Second 1 with 500 ns gives 10000000 + 5 units past the offset; a time before 1601 becomes 0.
  int64_t t = sec * 10000000 + nsec / 100 + int64_t(kEpochDiff);
  return t < 0 ? 0 : uint64_t(t);
}

void PfFileTimeToUnix(uint64_t t, int64_t* sec, int64_t* nsec) {
  int64_t u = int64_t(t) - int64_t(kEpochDiff);
  int64_t s = u / 10000000, r = u % 10000000;
  // Division rounds towards zero, but nsec must not be negative: one unit before 1970 gives s 0
  // and r -1, which become s -1 and r 9999999.
  if (r < 0) {
    r += 10000000;
    --s;
  }
  *sec = s;
  *nsec = r * 100;
}

int PfStatPath(const char* path, PfFileInfo* out) {
  if (!path || !*path) return -kWinErrPathNotFound;
  int rc = StatAt(AT_FDCWD, path, out);
  if (rc < 0) return -ErrorFor(-rc, path);
  FinishAttrs(out, HiddenName(path));
  return 0;
}

int PfFileGetTimes(tSysHandle h, uint64_t* writeTime, uint64_t* createTime,
                   uint64_t* accessTime) {
  int fd = PfFileFd(h);
  if (fd < 0) return -kWinErrInvalidHandle;
  PfFileInfo i{};
  int rc = StatAt(fd, "", &i, AT_EMPTY_PATH);
  if (rc < 0) return -PfWinError(-rc);
  *writeTime = i.writeTime;
  *createTime = i.createTime;
  *accessTime = i.accessTime;
  return 0;
}

int PfFileSetTime(tSysHandle h, int which, uint64_t t) {
  int fd = PfFileFd(h);
  if (fd < 0) return -kWinErrInvalidHandle;
  if (which != 0 && which != 1) return -kWinErrNotSupported;
  struct timespec ts[2];
  // Slot 0 is the access time and slot 1 the write time, as futimens orders them; UTIME_OMIT
  // leaves the other one as it was.
  ts[0].tv_nsec = ts[1].tv_nsec = UTIME_OMIT;
  int64_t sec, nsec;
  PfFileTimeToUnix(t, &sec, &nsec);
  ts[which].tv_sec = time_t(sec);
  ts[which].tv_nsec = long(nsec);
  if (::futimens(fd, ts) != 0) return -PfWinError(errno);
  return 0;
}

int PfDirOpen(const char* path, PfDir** out) {
  *out = nullptr;
  DIR* d = ::opendir(path && *path ? path : ".");
  if (!d) return -(errno == ENOENT ? kWinErrPathNotFound : PfWinError(errno));
  PfDir* pd = new (std::nothrow) PfDir{d};
  if (!pd) {
    ::closedir(d);
    return -kWinErrNotEnoughMemory;
  }
  *out = pd;
  return 0;
}

// Returns 1 with an entry, 0 at the end and a negative error otherwise; the entries . and .. are
// not filtered out.
int PfDirNext(PfDir* d, char* name, size_t nameSize, PfFileInfo* info) {
  for (;;) {
    // readdir returns null both at the end and on error; only errno, cleared first, tells them
    // apart.
    errno = 0;
    struct dirent* e = ::readdir(d->dir);
    if (!e) return errno ? -PfWinError(errno) : 0;
    size_t n = strlen(e->d_name);
    if (n + 1 > nameSize) continue;
    int rc = StatAt(::dirfd(d->dir), e->d_name, info);
    // A dangling link shows as the link itself; a name gone since the
    // directory was read is skipped.
    if (rc == -ENOENT) rc = StatAt(::dirfd(d->dir), e->d_name, info, AT_SYMLINK_NOFOLLOW);
    if (rc == -ENOENT) continue;
    if (rc < 0) {   // an entry we may not look at: list it plain
      memset(info, 0, sizeof *info);
      info->attrs = 0;
    }
    FinishAttrs(info, HiddenName(e->d_name));
    memcpy(name, e->d_name, n + 1);
    return 1;
  }
}

void PfDirClose(PfDir* d) {
  if (!d) return;
  ::closedir(d->dir);
  delete d;
}

int PfMakeDir(const char* path) {
  if (::mkdir(path, 0777) == 0) return 0;
  int e = errno;
  if (e == EEXIST) return -kWinErrAlreadyExists;
  return -(e == ENOENT ? kWinErrPathNotFound : PfWinError(e));
}

int PfRemoveDir(const char* path) {
  if (::rmdir(path) == 0) return 0;
  int e = errno;
  // Systems may report a directory that is not empty with either code; both become one error.
  if (e == EEXIST) e = ENOTEMPTY;
  return -ErrorFor(e, path);
}

int PfCurDir(char* buf, size_t size) {
  if (::getcwd(buf, size)) return int(strlen(buf));
  int e = errno;
  if (size > 0) buf[0] = 0;
  return -(e == ERANGE ? kWinErrInsufficientBuffer : PfWinError(e));
}

// avail counts what ordinary users may still take, which can be less than the free space. Both
// results scale by f_frsize: 1000 blocks of 4096 make 4096000 bytes.
int PfDiskSpace(const char* path, uint64_t* total, uint64_t* avail) {
  struct statvfs v;
  int rc;
  do rc = ::statvfs(path && *path ? path : ".", &v); while (rc != 0 && errno == EINTR);
  if (rc != 0) return -ErrorFor(errno, path ? path : ".");
  *total = uint64_t(v.f_blocks) * v.f_frsize;
  *avail = uint64_t(v.f_bavail) * v.f_frsize;
  return 0;
}

// Returns the length of a path ending in one slash: /var/tmp// is cut to 8 characters and gets one
// slash back, giving 9. A relative TMPDIR is passed over for /tmp.
int PfTempDir(char* buf, size_t size) {
  const char* t = getenv("TMPDIR");
  if (!t || t[0] != '/') t = "/tmp";
  size_t n = strlen(t);
  while (n > 1 && t[n - 1] == '/') --n;
  size_t need = n + (n == 1 ? 0 : 1);   // "/" is already its own separator
  // The NUL takes one byte more, so a result of 9 needs a buffer of 10.
  if (need + 1 > size) {
    if (size > 0) buf[0] = 0;
    return -kWinErrInsufficientBuffer;
  }
  memcpy(buf, t, n);
  if (need > n) buf[n] = '/';
  buf[need] = 0;
  return int(need);
}
