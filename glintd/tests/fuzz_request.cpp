// Fuzz harness of the command socket's request path: one request line is
// parsed and dispatched by the real dispatcher, and the reply must be one
// JSON object with a "status". Built as a plain program it runs a fixed
// number of deterministic mutations of the seed requests (run it in a mount
// namespace of its own: the dispatcher opens its socket and settings file at
// their fixed paths); built with -fsanitize=fuzzer, LLVMFuzzerTestOneInput is
// the entry.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CommandServer.h"
#include "Log.h"
#include "PlatformBase.h"

namespace {

LvglPlatformBase& Platform() {
    static asio::io_context io;
    static auto* platform = [] {
        Log::SetConsoleMode(3);
        return new LvglPlatformBase(io);
    }();
    return *platform;
}

void Check(const std::string& line) {
    LvglPlatformBase& platform = Platform();
    const std::string reply =
        CommandServer::Answer(line, [&](const nlohmann::json& request) { return platform.HandleCommand(request); });
    const auto parsed = nlohmann::json::parse(reply, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("status")) {
        std::fprintf(stderr, "bad reply %s to %s\n", reply.c_str(), line.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Check(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}

#ifndef GLINTD_LIBFUZZER
int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
    std::vector<std::string> seeds;
    for (const char* command :
         {"update", "restart", "poweroff", "reset", "update.time", "locate", "dump", "test.color", "test.backlight",
          "test.orientation", "test.burnin", "test.alignment", "test.result", "burnin.result", "orientation.result",
          "adoption.state.update", "Dump"})
        for (const char* parameter : {"", "300", "enable", "FF0000", "-1", "99999999999999999999", "\xc3\xa9", "\xff"})
            seeds.push_back(std::string("{\"command\":\"") + command + "\",\"parameter\":\"" + parameter +
                            "\",\"sender\":\"fuzz\"}");
    seeds.push_back("{\"command\":7}");
    seeds.push_back("[1,2,{\"command\":\"dump\"}]");
    seeds.push_back("{\"command\":\"dump\",\"parameter\":null}");
    for (const auto& seed : seeds) Check(seed);

    std::mt19937 random(12345);
    const std::string alphabet = "{}[]\":,\\0123456789abcdefnulltrue \n\t\xff\xc3";
    for (int i = 0; i < rounds; ++i) {
        std::string line = seeds[random() % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits && !line.empty(); ++e) {
            const size_t at = random() % line.size();
            switch (random() % 4) {
            case 0: line[at] = alphabet[random() % alphabet.size()]; break;
            case 1: line.insert(at, 1, alphabet[random() % alphabet.size()]); break;
            case 2: line.erase(at, 1 + random() % 3); break;
            default: line[at] = static_cast<char>(random() & 0xff); break;
            }
        }
        Check(line);
    }
    Platform().Shutdown(0);
    std::printf("%zu seeds and %d mutations: every reply well formed\n", seeds.size(), rounds);
    return 0;
}
#endif
