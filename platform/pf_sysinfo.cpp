// pf_sysinfo.cpp - kernel, host, user and process facts on Linux.
#include "platform/pf_sysinfo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/pf_winerr.h"

namespace {

// Copies at most size - 1 bytes of src[0..n) and terminates; the count.
int CopyCut(char* buf, uint32_t size, const char* src, size_t n) {
  // Must come before the cut below: size is unsigned, so size - 1 would wrap for 0. Nothing is
  // written then, not even a terminator.
  if (size == 0) return 0;
  if (n > size - 1) n = size - 1;
  std::memcpy(buf, src, n);
  buf[n] = '\0';
  return int(n);
}

// Takes the error as a positive code and negates it; emptying buf keeps a caller that ignores the
// result from reading old bytes.
int Fail(char* buf, uint32_t size, int err) {
  if (buf != nullptr && size > 0) buf[0] = '\0';
  return -err;
}

}  // namespace

int PfOsVersion(uint32_t* major, uint32_t* minor) {
  utsname u{};
  if (::uname(&u) != 0) return -PfLastWinError();
  unsigned a = 0, b = 0;
  // One number is enough: a release of "6" gives 6 and 0, since b keeps its start value.
  if (std::sscanf(u.release, "%u.%u", &a, &b) < 1) return -kWinErrGenFailure;
  if (major != nullptr) *major = a;
  if (minor != nullptr) *minor = b;
  return 0;
}

int PfHostName(char* buf, uint32_t size) {
  if (buf == nullptr) return -kWinErrInvalidParameter;
  char name[256 + 1] = {};
  // The last byte is held back and stays zero, so name is terminated even if the call cuts a long
  // name without doing so.
  if (::gethostname(name, sizeof name - 1) != 0) return Fail(buf, size, PfLastWinError());
  size_t n = std::strcspn(name, ".");
  return CopyCut(buf, size, name, n);
}

int PfUserName(char* buf, uint32_t size) {
  if (buf == nullptr) return -kWinErrInvalidParameter;
  const uid_t uid = ::geteuid();
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(hint > 0 ? size_t(hint) : 4096);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  // ERANGE means scratch is too small, so it doubles: from 4096, eight doublings reach 1 MiB, the
  // last size tried. pw_name points into scratch, which must outlive the copy below.
  while ((rc = ::getpwuid_r(uid, &pw, scratch.data(), scratch.size(), &found)) == ERANGE &&
         scratch.size() < (1u << 20))
    scratch.resize(scratch.size() * 2);
  if (rc == 0 && found != nullptr && found->pw_name != nullptr)
    return CopyCut(buf, size, found->pw_name, std::strlen(found->pw_name));
  // No entry (containers often run under ids the database does not know).
  char num[16];
  int n = std::snprintf(num, sizeof num, "%u", unsigned(uid));
  return CopyCut(buf, size, num, size_t(n));
}

uint32_t PfProcessId() { return uint32_t(::getpid()); }

int PfModuleFileName(char* buf, uint32_t size) {
  if (buf == nullptr || size == 0) return -kWinErrInvalidParameter;
  char path[4096 + 1];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) return Fail(buf, size, PfLastWinError());
  // readlink cuts silently and adds no terminator, so a completely filled path counts as cut. With
  // size 10, at most 9 characters pass.
  if (size_t(n) >= sizeof path - 1 || size_t(n) >= size)
    return Fail(buf, size, kWinErrInsufficientBuffer);
  return CopyCut(buf, size, path, size_t(n));
}

int PfProcessArgs(std::vector<std::string>* out) {
  if (out == nullptr) return -kWinErrInvalidParameter;
  out->clear();
  int fd;
  do fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC); while (fd < 0 && errno == EINTR);
  if (fd < 0) return -PfLastWinError();
  std::string all;
  char chunk[4096];
  for (;;) {
    ssize_t r = ::read(fd, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Read before close, which may change errno.
      int err = PfLastWinError();
      ::close(fd);
      return -err;
    }
    if (r == 0) break;
    all.append(chunk, size_t(r));
  }
  ::close(fd);
  // Arguments are NUL-terminated one after another.
  size_t at = 0;
  // Empty arguments are kept: "a\0\0b\0" gives "a", "" and "b", then at is 5 and the loop ends.
  while (at < all.size()) {
    size_t end = all.find('\0', at);
    // A last argument without its NUL runs to the end of the data.
    if (end == std::string::npos) end = all.size();
    out->emplace_back(all, at, end - at);
    at = end + 1;
  }
  return 0;
}

const char* PfEnvGet(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  return std::getenv(name);
}
