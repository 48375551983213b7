#include "TestHooks.h"

#include <cstdlib>
#include <stdexcept>

#include "PlatformBase.h"

#ifdef GLINTD_TEST_HOOKS

std::string ProcPath(const std::string& path) {
    const char* prefix = std::getenv("GLINTD_PROC_PREFIX");
    return prefix ? std::string(prefix) + path : path;
}

void AddTestCommands(LvglPlatformBase& platform) {
    // A handler that fails, to exercise the fatal-error path.
    platform.AddCommand("test.raise", [](const nlohmann::json&, nlohmann::json&) {
        throw std::runtime_error("forced handler failure");
    });
}

#else

std::string ProcPath(const std::string& path) { return path; }
void AddTestCommands(LvglPlatformBase&) {}

#endif
