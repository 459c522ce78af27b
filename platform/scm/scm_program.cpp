// scm_program.cpp - the walk behind PfScmCheckProgram: one component at a
// time from /, each looked at with lstat before it is used, links expanded
// in place of their name (as the kernel resolves them), so every object the
// exec will pass through is checked, and nothing else.
#include "platform/scm/scm_program.h"

#include <cerrno>
#include <climits>
#include <deque>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/pf_winerr.h"

namespace {

constexpr int kMaxLinks = 40;   // as the kernel's own limit

void Split(const std::string& path, std::deque<std::string>* out, bool front) {
  std::deque<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  if (front) out->insert(out->begin(), parts.begin(), parts.end());
  else out->insert(out->end(), parts.begin(), parts.end());
}

std::string Parent(const std::string& dir) {
  size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

int Refuse(std::string* why, const std::string& text, int err = kWinErrAccessDenied) {
  if (why) *why = text;
  return err;
}

// Whether a user other than root and self could change what st is.
bool Owned(const struct stat& st, uid_t self) { return st.st_uid == 0 || st.st_uid == self; }

int CheckObject(const std::string& name, const struct stat& st, uid_t self, std::string* why) {
  if (!Owned(st, self))
    return Refuse(why, name + " is owned by user " + std::to_string(st.st_uid));
  if (S_ISLNK(st.st_mode)) return 0;   // a link's own mode means nothing
  const bool others = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (S_ISDIR(st.st_mode)) {
    if (others && !(st.st_mode & S_ISVTX))
      return Refuse(why, name + " is a folder that others may write");
    return 0;
  }
  if (others) return Refuse(why, name + " may be written by others");
  return 0;
}

}  // namespace

int PfScmCheckProgram(const std::string& path, uid_t self, std::string* why) {
  if (path.empty() || path[0] != '/') return Refuse(why, "the program path is not absolute");
  std::deque<std::string> rest;
  Split(path, &rest, false);
  std::string cur = "/";
  struct stat st {};
  if (::lstat("/", &st) != 0) return Refuse(why, "/ cannot be read", PfLastWinError());
  if (int rc = CheckObject("/", st, self, why)) return rc;
  int links = 0;
  while (!rest.empty()) {
    const std::string name = rest.front();
    rest.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      cur = Parent(cur);   // a folder checked on the way here
      if (::lstat(cur.c_str(), &st) != 0) return Refuse(why, cur + " cannot be read", PfLastWinError());
      continue;
    }
    const std::string next = Join(cur, name);
    if (::lstat(next.c_str(), &st) != 0) {
      const int e = errno;
      if (e == ENOENT && rest.empty()) return Refuse(why, next + " does not exist", kWinErrFileNotFound);
      if (e == ENOENT || e == ENOTDIR) return Refuse(why, next + " does not exist", kWinErrPathNotFound);
      return Refuse(why, next + " cannot be read", PfWinError(e));
    }
    if (int rc = CheckObject(next, st, self, why)) return rc;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return Refuse(why, path + " has too many symbolic links");
      char target[PATH_MAX];
      ssize_t n = ::readlink(next.c_str(), target, sizeof target - 1);
      if (n <= 0) return Refuse(why, next + " cannot be read", n < 0 ? PfLastWinError() : kWinErrAccessDenied);
      const std::string t(target, size_t(n));
      if (t[0] == '/') cur = "/";
      Split(t, &rest, true);
      if (t[0] == '/' && ::lstat("/", &st) != 0) return Refuse(why, "/ cannot be read", PfLastWinError());
      continue;
    }
    if (!rest.empty() && !S_ISDIR(st.st_mode))
      return Refuse(why, next + " is not a folder", kWinErrPathNotFound);
    cur = next;
  }
  // st is what the path ends in.
  if (!S_ISREG(st.st_mode)) return Refuse(why, cur + " is not a regular file");
  if (!(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) return Refuse(why, cur + " is not executable");
  return 0;
}
