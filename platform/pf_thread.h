// pf_thread.h - threads on pthreads.
// Owns: starting detached threads with a sane stack, the thread handle
// (signalled when the thread ends), thread ids and names.
// Threads are never joined: a handle is only for waiting on the end, and
// closing it never touches the running thread.
#pragma once

#include <cstdint>

#include "platform/pf_handle.h"

// The routine of a started thread; its result is ignored (the exit code is
// always 0, as with PfThreadExit).
using tPfThreadProc = uint32_t (*)(void* arg);

// Stacks of 64-bit Linux code: every request is raised to this floor.
inline constexpr uint32_t kPfThreadStackFloor = 256u * 1024u;
// What threads that run procedures ask for.
inline constexpr uint32_t kPfThreadStackJob = 1024u * 1024u;

// Starts proc(arg) on a new detached thread with a stack of
// max(stackBytes, kPfThreadStackFloor) rounded up to whole pages.
// highest: best effort to run it ahead of ordinary threads (a lower nice
// value when the process may have it, never a real-time class; refusal is
// ignored). outId (may be null) receives the new thread's id before the
// call returns. outHandle (may be null) receives a handle that is signalled
// once the thread ended (returned or called PfThreadExit); the caller
// closes it with PfClose. Returns 0, or minus a Windows error (nothing was
// started; *outHandle is null).
int PfThreadStart(tPfThreadProc proc, void* arg, uint32_t stackBytes, bool highest,
                  uint32_t* outId, tSysHandle* outHandle);

// Ends the calling thread at once (destructors of its frames run). A thread
// started by PfThreadStart then counts as ended.
[[noreturn]] void PfThreadExit();

// Kernel thread id of the calling thread (never 0; unique system-wide while
// the thread lives).
uint32_t PfThreadId();

// Names the calling thread for debuggers and ps; names are cut to the
// 15 characters the kernel keeps. Null is ignored.
void PfThreadSetName(const char* name);

// Thread name of the calling thread into buf (at most size - 1 characters
// and a terminator); 0, or minus a Windows error.
int PfThreadGetName(char* buf, uint32_t size);
