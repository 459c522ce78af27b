// pf_sysinfo.h - what the process learns about itself and its system.
// Owns: kernel version, host and user name, process id, the program file,
// the process's own argument vector, environment lookups.
// Not here: the identity values and the names the system reports
// (foundation/sysinfo.h), argument parsing (foundation/args.h).
// Every call that fills a buffer takes its size and never writes past it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Major and minor number of the running kernel (uname release "6.1.0-..."
// gives 6 and 1). 0, or minus a Windows error.
int PfOsVersion(uint32_t* major, uint32_t* minor);

// Short host name (up to the first '.'), cut to size - 1 characters.
// Returns the length written, or minus a Windows error (buf then empty when
// size > 0).
int PfHostName(char* buf, uint32_t size);

// Login name of the effective user from the user database; when the user has
// no entry, the text of the numeric id. Cut to size - 1 characters.
// Returns the length written, or minus a Windows error.
int PfUserName(char* buf, uint32_t size);

// Id of the calling process.
uint32_t PfProcessId();

// Full path of the running program (/proc/self/exe). The length, or
// -kWinErrInsufficientBuffer when it does not fit (a cut path would name
// another file), or minus another Windows error; buf is empty on failure.
int PfModuleFileName(char* buf, uint32_t size);

// The process's argument vector as the kernel keeps it (/proc/self/cmdline),
// argument 0 first. 0, or minus a Windows error.
int PfProcessArgs(std::vector<std::string>* out);

// Value of an environment variable, or null when it is not set. The pointer
// stays valid until the variable is changed.
const char* PfEnvGet(const char* name);

// PfRandomBytes: platform/pf_random.h.
#include "platform/pf_random.h"
