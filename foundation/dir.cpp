// dir.cpp - directories and directory scans over platform/pf_dir.h.
#include "foundation/dir.h"

#include <cstring>
#include <new>

#include "foundation/path.h"
#include "foundation/sysstr.h"
#include "platform/pf_dir.h"
#include "platform/pf_winerr.h"

namespace {

// The read-only bit is not among these, so a read-only file is found whatever the mask says.
constexpr uint32_t kFilterBits = kSysFindHidden | kSysFindSystem | kSysFindDirectory;

int Out(char (&buf)[256], const char* name, uint32_t flags) {
  return int(SysFileNameOut(buf, sizeof buf, name, flags));
}

}  // namespace

// On failure buf becomes an empty string and the negative error is returned; otherwise the result
// is the length after conversion.
int SysFileTempDir(char (&buf)[256], uint32_t flags) {
  char t[256];
  int rc = PfTempDir(t, sizeof t);
  if (rc < 0) {
    buf[0] = 0;
    return rc;
  }
  return Out(buf, t, flags);
}

int SysFileCurDir(char (&buf)[256], uint32_t flags) {
  char t[256];
  int rc = PfCurDir(t, sizeof t);
  if (rc < 0) {
    buf[0] = 0;
    return rc;
  }
  return Out(buf, t, flags);
}

int SysFileMakeDir(const char* name, uint32_t flags) {
  char path[kSysFileNameMax + 1];
  if (int rc = SysFileNameIn(path, name, flags)) return rc;
  return PfMakeDir(path);
}

int SysFileRemoveDir(const char* name, uint32_t flags) {
  char path[kSysFileNameMax + 1];
  if (int rc = SysFileNameIn(path, name, flags)) return rc;
  return PfRemoveDir(path);
}

SysFileFind* SysFileFindOpen(const char* dir, const char* pattern, uint32_t mask,
                             uint32_t flags) {
  if (!pattern || !*pattern) pattern = "*.*";
  char path[kSysFileNameMax + 2];
  path[0] = 0;
  if (dir && *dir) {
    if (strlen(dir) > kSysFileNameMax) return nullptr;
    strcpy(path, dir);
    if (SysFilePathAddSlash(path, sizeof path) < 0) return nullptr;
  }
  size_t n = strlen(path), p = strlen(pattern);
  // Checks directory, separator and pattern together, so the copy below fits and so does the one
  // into f->path.
  if (n + p > kSysFileNameMax) return nullptr;
  memcpy(path + n, pattern, p + 1);

  SysFileFind* f = new (std::nothrow) SysFileFind();
  if (!f) return nullptr;
  f->mask = mask;
  // The directory is opened only by the first SysFileFindNext, so a missing one does not make this
  // call fail.
  f->first = true;
  f->flags = flags;
  strcpy(f->path, path);
  char conv[kSysFileNameMax + 1];
  // Too long or otherwise refused names end here, and the new record must be freed before
  // returning.
  if (SysFileNameIn(conv, path, flags) != 0) {
    delete f;
    return nullptr;
  }
  // conv uses '/' only: split it into directory and name pattern.
  SysFilePathSplit(conv, f->dir, sizeof f->dir, kSysPathNoExt | kSysPathExt);
  SysFilePathSplit(conv, f->pattern, sizeof f->pattern, kSysPathName);
  return f;
}

int SysFileFindNext(SysFileFind* f, SysFileFindEntry* e) {
  // An empty directory part means the current directory. A failed open leaves scan null, and the
  // call reports no entries.
  if (f->first) {
    f->first = false;
    if (PfDirOpen(f->dir[0] ? f->dir : ".", &f->scan) != 0) f->scan = nullptr;
  }
  if (!f->scan) return 0;
  bool all = strcmp(f->pattern, "*.*") == 0 || strcmp(f->pattern, "*") == 0;
  char name[256];
  PfFileInfo i;
  for (;;) {
    int rc = PfDirNext(f->scan, name, sizeof name, &i);
    // The end of the directory and a read error are treated alike. Clearing scan makes each later
    // call return 0 at once.
    if (rc != 1) {
      PfDirClose(f->scan);
      f->scan = nullptr;
      return 0;
    }
    // Skips an entry with a filter bit the mask lacks: attrs 0x12 under mask 0x10 leaves 0x02 and
    // is skipped, under 0x12 it passes.
    if ((i.attrs & kFilterBits) & ~f->mask) continue;
    // The pattern went in as the system spells names: match the raw name.
    if (!all && !SysStrMatch(name, f->pattern, 1)) continue;
    SysFileNameOut(e->name, sizeof e->name, name, f->flags);
    e->attrs = i.attrs;
    e->size = i.size;
    e->writeTime = i.writeTime;
    e->createTime = i.createTime;
    e->accessTime = i.accessTime;
    return 1;
  }
}

void SysFileFindClose(SysFileFind* f) {
  if (!f) return;
  PfDirClose(f->scan);
  delete f;
}
