// What differs between the daemon and its test build (glintd-test): where the
// kernel's files are read from, and extra socket commands.
#pragma once

#include <string>

class LvglPlatformBase;

// The daemon reads path itself; the test build reads it under the directory
// named by GLINTD_PROC_PREFIX when that is set.
std::string ProcPath(const std::string& path);
void AddTestCommands(LvglPlatformBase& platform);
