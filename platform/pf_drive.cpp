// pf_drive.cpp - the kind of drive under a path, from statfs and sysfs.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <initializer_list>

#include "platform/pf_dir.h"

namespace {

// The removable flag of the block device (or its parent disk) of dev.
bool Removable(dev_t dev) {
  char path[96];
  for (const char* rel : {"removable", "../removable"}) {
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%s", major(dev), minor(dev), rel);
    if (FILE* f = std::fopen(path, "r")) {
      int v = 0;
      const bool got = std::fscanf(f, "%d", &v) == 1;
      std::fclose(f);
      if (got) return v == 1;
    }
  }
  return false;
}

}  // namespace

int PfDriveType(const char* path) {
  struct statfs fs;
  struct stat st;
  if (path == nullptr || ::statfs(path, &fs) != 0 || ::stat(path, &st) != 0) return kPfDriveNoRootDir;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:       // ext2, ext3, ext4
    case 0x58465342:   // xfs
    case 0x9123683E:   // btrfs
    case 0xF2F52010:   // f2fs
    case 0x3153464A:   // jfs
    case 0x52654973:   // reiserfs
    case 0x2FC12FC1:   // zfs
    case 0xCA451A4E:   // bcachefs
    case 0x794C7630:   // overlay
    case 0x4D44:       // vfat, fat
    case 0x2011BAB0:   // exfat
    case 0x5346544E:   // ntfs (ntfs3)
      return Removable(st.st_dev) ? kPfDriveRemovable : kPfDriveFixed;
    case 0x01021994:   // tmpfs
    case 0x858458F6:   // ramfs
      return kPfDriveRamDisk;
    case 0x6969:       // nfs
    case 0xFF534D42:   // cifs
    case 0xFE534D42:   // smb2
    case 0x517B:       // smb
    case 0x65735546:   // fuse
    case 0x00C36400:   // ceph
    case 0x564C:       // ncp
    case 0x01161970:   // gfs2
    case 0x47504653:   // gpfs
    case 0x61756673:   // aufs
    case 0x7461636F:   // ocfs2
    case 0x73757245:   // coda
    case 0x5346414F:   // afs
    case 0x6B414653:   // kafs
      return kPfDriveRemote;
    case 0x9660:       // iso9660
    case 0x15013346:   // udf
      return kPfDriveCdRom;
    default:
      return kPfDriveUnknown;
  }
}
