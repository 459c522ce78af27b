// scm_program.h - the manager's check of a service's program file, made at
// create and again at every start: services run as root by default, so a
// program that someone else could replace would run that user's code as
// root. This is what a Windows service manager has from the access lists of
// its program folders.
#pragma once

#include <string>
#include <sys/types.h>

// 0 when path may be run as a service program by a manager running as
// user self; otherwise a Windows error, with the reason in *why:
//   5 (access denied): path is not absolute; it does not end in a regular
//     file with an execute bit; or something on the way could be changed by
//     a user other than root and self: a folder from / down, a symbolic
//     link, or the file itself owned by another user, or writable by its
//     group or by others. Symbolic links are followed, so the folders of
//     each link's target count too. A folder that others may write is safe
//     only with the sticky bit: then nobody but an entry's owner (and the
//     folder's) can rename or remove it, so the entry we pass through stays
//     ours as long as we own it. The group write bit counts even for the
//     group root, as it is also the mask of any access-list entry.
//   2 / 3: the file / a folder on the way is missing (or not a folder).
int PfScmCheckProgram(const std::string& path, uid_t self, std::string* why);
