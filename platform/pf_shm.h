// pf_shm.h - named shared memory (in place of Windows paging-file sections).
// Owns: named sections as files in the named-object directory (by default
// /dev/shm, where shm_open keeps its objects), handed out as mapping handles
// (PfObject kind kMapping) with a writable view; the directory and group of
// every named object of the layer (sections, named events and mutexes, the
// pipe stand-in).
// Windows names vanish with their last handle; POSIX names survive a crash.
// So the creator holds an OFD lock on its object while it lives: a name
// whose lock can be taken was left by a dead creator and is reclaimed, and
// an open by name treats it as absent. Objects get the mode (0660 unless
// set otherwise) and the group set here. Closing the creator's handle removes the name; the view stays
// mapped until PfShmUnmap, as a Windows view outlives its handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pf_handle.h"

// Where named objects live from now on: dir (null or "" = /dev/shm) and the
// group they are given (gid < 0 = the creator's own group). Call before any
// named object is made, from one thread. 0, or minus a Windows error: 3
// when dir is not a directory, 206 when it is too long. Until it is called
// the place is the directory the environment variable T52_NAMED_DIR names
// (test support: a server started as a program by a test keeps its named
// objects apart from every other server), else /dev/shm.
int PfNamedSetup(const char* dir, int64_t gid);
// The directory of named objects, without a trailing '/'.
const char* PfNamedDir();
// The group named objects get, or -1 for the creator's own.
int64_t PfNamedGroup();
// The access mode named objects (sections, events, mutexes, the pipe
// stand-in) are made with from now on: 0660 by default (the group may
// open them), 0600 for a program whose objects are its owner's alone.
// Only the owner and group bits are kept. Call before any is made.
void PfNamedSetMode(uint32_t mode);
uint32_t PfNamedMode();
// Path of the object called name (flattened as the sections are) into buf;
// 0, or -kWinErrInvalidName when it does not fit or name is empty.
int PfNamedPath(const char* name, char* buf, size_t size);

// Creates the named section of size bytes and maps it read-write.
// Returns 0 with *handle and *view set, or minus a Windows error:
// kWinErrAlreadyExists (183) when a live creator holds the name,
// kWinErrInvalidParameter for size 0 or a null out pointer,
// kWinErrInvalidName for an empty name
// or one that does not fit. Any thread.
int PfShmCreate(const char* name, size_t size, tSysHandle* handle, void** view);

// Opens the live section called name and maps its first size bytes
// read-write. 0 with *handle and *view set, or minus a Windows error:
// kWinErrFileNotFound (2) when there is no such section, its creator died,
// or it is smaller than size; others as PfShmCreate. Closing the handle of
// an opener never removes the name.
int PfShmOpen(const char* name, size_t size, tSysHandle* handle, void** view);

// Removes the name of a section this process created, at once: nobody can
// open it by name any more, while every handle and view already made keeps
// working; the handle no longer holds a descriptor. 0, or
// -kWinErrInvalidHandle for a handle that is not a creator's section (or
// whose name is gone already).
int PfShmRemoveName(tSysHandle h);

// Unmaps a view returned by PfShmCreate or PfShmOpen (size as mapped).
// 0 or -error.
int PfShmUnmap(void* view, size_t size);
