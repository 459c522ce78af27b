// pf_shm.h - named shared memory (in place of Windows paging-file sections).
// Owns: named sections as POSIX shared memory objects, handed out as mapping
// handles (PfObject kind kMapping) with a writable view.
// Windows names vanish with their last handle; POSIX names survive a crash.
// So the creator holds an OFD lock on its object while it lives: a name
// whose lock can be taken was left by a dead creator and is reclaimed.
// Objects get mode 0660. Closing the creator's handle removes the name; the
// view stays mapped until PfShmUnmap, as a Windows view outlives its handle.
#pragma once

#include <cstddef>

#include "platform/pf_handle.h"

// Creates the named section of size bytes and maps it read-write.
// Returns 0 with *handle and *view set, or minus a Windows error:
// kWinErrAlreadyExists (183) when a live creator holds the name,
// kWinErrInvalidParameter for size 0 or a null out pointer,
// kWinErrInvalidName for an empty name
// or one that does not fit. Any thread.
int PfShmCreate(const char* name, size_t size, tSysHandle* handle, void** view);

// Unmaps a view returned by PfShmCreate (size as created). 0 or -error.
int PfShmUnmap(void* view, size_t size);
