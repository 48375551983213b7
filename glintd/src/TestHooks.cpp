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
    // A handler that fails, to exercise the fatal-error path; its text quotes
    // the parameter, as an exception may quote a request.
    platform.AddCommand("test.raise", [](const nlohmann::json& request, nlohmann::json&) {
        const auto parameter = request.find("parameter");
        if (parameter != request.end() && parameter->is_string())
            throw std::runtime_error("forced handler failure: " + parameter->get<std::string>());
        throw std::runtime_error("forced handler failure");
    });
}

#else

std::string ProcPath(const std::string& path) { return path; }
void AddTestCommands(LvglPlatformBase&) {}

#endif
