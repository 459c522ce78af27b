// pf_pipe.cpp - AF_UNIX SOCK_SEQPACKET sockets in place of message pipes.
// The listening socket is bound under a temporary name, given its mode and
// group, then renamed onto the pipe's path, so no one ever finds it there
// with wider rights than 0660.
#include "platform/pf_pipe.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/pf_shm.h"
#include "platform/pf_winerr.h"

namespace {
constexpr char kPrefix[] = "\\\\.\\PIPE\\";

bool FillAddr(const char* path, sockaddr_un* sa) {
  size_t n = std::strlen(path);
  if (n >= sizeof sa->sun_path) return false;
  std::memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  std::memcpy(sa->sun_path, path, n + 1);
  return true;
}

int OpenSeqPacket() { return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0); }
}  // namespace

int PfPipePath(const char* pipeName, char* buf, size_t size) {
  const size_t np = sizeof kPrefix - 1;
  if (pipeName == nullptr || std::strncmp(pipeName, kPrefix, np) != 0 || pipeName[np] == 0)
    return -kWinErrInvalidName;
  const char* rest = pipeName + np;
  int n = std::snprintf(buf, size, "%s/PIPE.%s", PfNamedDir(), rest);
  // Checking sun_path as well as the caller's buffer means a returned path also fits a socket
  // address.
  if (n < 0 || size_t(n) >= size || size_t(n) >= sizeof(sockaddr_un::sun_path))
    return -kWinErrInvalidName;
  // Starts behind the directory, whose own slashes must stay. The rest sql\query becomes
  // PIPE.sql_query, a single file name in that directory.
  for (char* p = buf + std::strlen(PfNamedDir()) + 1; *p; ++p)
    if (*p == '\\' || *p == '/') *p = '_';
  return 0;
}

int PfPipeListen(const char* pipeName, int backlog, tSysSocket* out, uint64_t* ident) {
  if (out == nullptr || ident == nullptr) return -kWinErrInvalidParameter;
  *out = kSysNoSocket;
  *ident = 0;
  char path[PATH_MAX];
  if (int rc = PfPipePath(pipeName, path, sizeof path); rc != 0) return rc;
  char tmp[PATH_MAX + 32];
  std::snprintf(tmp, sizeof tmp, "%s.%d.new", path, int(::getpid()));
  sockaddr_un sa{};
  // The temporary name is longer than the final one, so a path that PfPipePath accepted can still
  // fail here.
  if (!FillAddr(tmp, &sa)) return -kWinErrInvalidName;

  // Only a socket may be replaced: the caller holds the server's status
  // block, so a socket at the path was left by a dead server.
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at the path is refused even if it points to a
  // socket.
  if (::lstat(path, &st) == 0 && !S_ISSOCK(st.st_mode)) return -kWinErrAlreadyExists;

  int fd = OpenSeqPacket();
  if (fd < 0) return -PfLastWinError();
  ::unlink(tmp);
  int e = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    e = errno;
  } else {
    const int64_t gid = PfNamedGroup();
    // Order matters: rights are set and the socket listens before the rename shows it, so a client
    // that finds the name can connect. The inode read from tmp stays valid as ident because a
    // rename keeps it.
    if (::chmod(tmp, mode_t(PfNamedMode())) != 0 || (gid >= 0 && ::chown(tmp, uid_t(-1), gid_t(gid)) != 0) ||
        ::lstat(tmp, &st) != 0 || ::listen(fd, backlog) != 0 || ::rename(tmp, path) != 0)
      e = errno;
  }
  if (e != 0) {
    ::unlink(tmp);
    ::close(fd);
    return -PfWinError(e);
  }
  *out = fd;
  *ident = uint64_t(st.st_ino);
  return 0;
}

void PfPipeRemove(const char* pipeName, uint64_t ident) {
  char path[PATH_MAX];
  struct stat st {};
  // ident 0 is what a failed listen leaves behind, so nothing is removed then.
  if (ident == 0 || PfPipePath(pipeName, path, sizeof path) != 0) return;
  if (::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && uint64_t(st.st_ino) == ident)
    ::unlink(path);
}

int PfPipeConnect(const char* pipeName, tSysSocket* out) {
  if (out == nullptr) return -kWinErrInvalidParameter;
  *out = kSysNoSocket;
  char path[PATH_MAX];
  if (int rc = PfPipePath(pipeName, path, sizeof path); rc != 0) return rc;
  sockaddr_un sa{};
  if (!FillAddr(path, &sa)) return -kWinErrInvalidName;
  int fd = OpenSeqPacket();
  if (fd < 0) return -PfLastWinError();
  int rc;
  do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa); while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    // A socket file whose server is gone refuses the connection; callers see that as a pipe that
    // does not exist.
    return e == ECONNREFUSED ? -kWinErrFileNotFound : -PfWinError(e);
  }
  *out = fd;
  return 0;
}

int PfPipeRecv(tSysSocket s, void* p, size_t n) {
  for (;;) {
    iovec iov{p, n};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    // recvmsg is used for its flags: a 600-byte message read with n = 512 gives r = 512, and only
    // MSG_TRUNC tells it from a whole one.
    ssize_t r = ::recvmsg(s, &mh, 0);
    if (r > 0) return (mh.msg_flags & MSG_TRUNC) ? -kSysErrSckBuffer : int(r);
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    return -kSysErrSckReceive;
  }
}

int PfPipeSend(tSysSocket s, const void* p, size_t n) {
  for (;;) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that could end the
    // process.
    ssize_t w = ::send(s, p, n, MSG_NOSIGNAL);
    // A short count is a failure, as sending the remainder would start a new message.
    if (w >= 0) return size_t(w) == n ? int(w) : -kSysErrSckSend;
    if (errno == EINTR) continue;
    return -kSysErrSckSend;
  }
}
