// scm_registry.h - the service manager's registry: one key=value file per
// service in <manager dir>/services/, named after the lower-case service name.
// Owns: name rules, the file format, writing by temporary file, fsync and
// rename (a crash leaves the old file or the new one, never a mix).
// Only the manager writes here; it holds the directory lock while it runs.
#pragma once

#include <string>
#include <vector>

#include "platform/scm/scm_client.h"

// 0, or -123 for a name the registry cannot hold (empty, longer than 240
// bytes, '/', '\', a control character, or a leading '.').
int PfScmCheckName(const std::string& name);
// 0, or -87 for a config that cannot be stored (bad display name, path not
// absolute, account with control characters, unknown type or start type).
int PfScmCheckConfig(const PfScmServiceConfig& cfg);

// The lookup key of a name: ASCII lower case, as Windows compares names.
std::string PfScmNameKey(const std::string& name);

std::string PfScmServicesDir(const std::string& dir);            // dir + "/services"
std::string PfScmRegistryFile(const std::string& dir, const std::string& name);

// The file text of cfg, and back; Parse returns false for a text that lacks a
// name, path or start type or holds a bad value.
std::string PfScmRegistryFormat(const PfScmServiceConfig& cfg);
bool PfScmRegistryParse(const std::string& text, PfScmServiceConfig* cfg);

// Writes cfg's file (temporary file, fsync, rename, fsync of the directory).
// 0 or minus a Windows error.
int PfScmRegistryWrite(const std::string& dir, const PfScmServiceConfig& cfg);
// Removes name's file and syncs the directory. 0 or minus a Windows error.
int PfScmRegistryRemove(const std::string& dir, const std::string& name);

// Reads every service file. Files that cannot be read or parsed, or whose
// name does not match their contents, are listed in *bad and skipped;
// temporary files left by a crash are removed.
void PfScmRegistryLoad(const std::string& dir, std::vector<PfScmServiceConfig>* out,
                       std::vector<std::string>* bad);
