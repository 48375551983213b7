// glintd: the front-panel display daemon, or with --command and --sender a
// one-shot client of the running daemon's command socket.
#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "CommandServer.h"
#include "Json.h"
#include "Log.h"
#include "Zorp.h"
#include "qorv/strings.h"

namespace {

// Printed by -V or --version, at the head of the usage text and in the startup log line.
const char* const kVersion = "v1.8.8-1-ga1d540eef";

// Shown for any unknown argument, and for an option that takes a value but comes last with none.
void PrintUsage() {
    const std::string head = std::string("glintd ") + kVersion + "\n";
    for (const std::string& line :
         {head, std::string("Usage: glintd [-d -c]\n"), std::string("Run LCM daemon in foreground or pass a command\n"),
          std::string("\t-d             Enable debug logs"), std::string("\t-c             Log to console"),
          std::string("\t-V, --version  Print version and exit"), std::string("\t--command      Send a command to LCM"),
          std::string("\t--parameter    Send a parameter to LCM"), std::string("\t--sender       Command invoker name")})
        std::cout << line << std::endl;
}

// Reports to the log and the kernel log and aborts; the service manager
// starts the daemon again.
[[noreturn]] void FatalError(const std::string& text) {
    // The log is closed first because std::abort runs no destructors or exit handlers.
    LogError("Glintd") << text;
    Log::Close();
    // Written directly: the text comes from an exception and never reaches a
    // shell. An exception may quote text from outside: escaped like a log
    // item, so that the report stays one line of the kernel log.
    const int fd = ::open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
    // If /dev/kmsg cannot be opened, only the kernel-log copy is lost. The process still aborts.
    if (fd >= 0) {
        const std::string line = "glintd " + qorv::EscapeLogText(text) + "\n";
        ssize_t ignored = ::write(fd, line.data(), line.size());
        (void)ignored;
        ::close(fd);
    }
    std::abort();
}

// Names the exception being handled inside catch(...). A leading '*' is skipped before demangling,
// and if demangling fails the raw mangled name is used. __cxa_demangle allocates with malloc,
// hence std::free.
std::string CurrentExceptionType() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown";
    const char* mangled = type->name();
    if (*mangled == '*') ++mangled;
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    return name;
}

// Runs in client mode with console logging. The exit status is the client's ErrorFlag, read after
// io.run returns, and 1 if the request cannot be serialised.
int RunCommand(const std::string& command, const std::optional<std::string>& parameter, const std::string& sender) {
    Log::SetConsoleMode(1);
    nlohmann::json request = {{"command", command}, {"sender", sender}};
    if (parameter) request["parameter"] = *parameter;
    const auto text = DumpJson(request);
    if (!text) {
        LogError("Command") << "Argument is not valid UTF-8";
        return 1;
    }
    asio::io_context io;
    CommandClient client(io, *text);
    io.run();
    return client.ErrorFlag;
}

int RunDaemon() {
    Log::SetPath("/var/log/glintd.log");
    LogInfo("Glintd") << Log::Verbatim{"\n\tSTARTUP"} << "ZORP" << (std::string("(") + kVersion + ")");
    // Outlives the bus client, which keeps a timer on it until exit.
    static asio::io_context io;
    int code = 0;
    // Must come before Zorp is constructed, so the bus thread starts with these signals blocked
    // and inherits that mask.
    Zorp::BlockTerminationSignals(true);
    try {
        auto zorp = std::make_unique<Zorp>(io);
        // run returns once the daemon's work is done or the loop is stopped. restart lets a second
        // bounded run of up to 10 s drain pending work before the exit code is read.
        io.run();
        io.restart();
        io.run_for(std::chrono::seconds(10));
        code = zorp->ExitCode();
        // Destroyed inside the try, so an exception thrown during teardown still reaches
        // FatalError.
        zorp.reset();
    } catch (const nlohmann::json::exception& e) {
        FatalError(std::string("JSON exception: ") + e.what());
    } catch (const std::system_error& e) {
        FatalError(std::string("ASIO exception: ") + e.what());
    } catch (const std::exception& e) {
        FatalError(std::string("Exception: ") + e.what());
    } catch (...) {
        FatalError("Exception, type: " + CurrentExceptionType());
    }
    LogInfo("Glintd") << "STOPPED" << code;
    Log::Close();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> command, parameter, sender;
    // Options are read left to right, and a repeated value option keeps its last value. For
    // example, "--sender a --sender b" sends "b".
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-d") {
            Log::SetMinLevel(1);
        } else if (arg == "-c") {
            Log::SetConsoleMode(1);
        } else if (arg == "-V" || arg == "--version") {
            std::cout << kVersion << std::endl;
            return 0;
        } else if ((arg == "--command" || arg == "--parameter" || arg == "--sender") && i + 1 < argc) {
            std::optional<std::string>& slot = arg == "--command" ? command : arg == "--parameter" ? parameter : sender;
            slot = argv[++i];
        } else {
            PrintUsage();
            return 1;
        }
    }
    // Any of the three value options selects client mode. "--parameter 5" alone therefore fails
    // here instead of starting the daemon.
    if (command || parameter || sender) {
        if (!command || !sender) {
            std::cout << "--command and/or --sender missing" << std::endl;
            return 1;
        }
        return RunCommand(*command, parameter, *sender);
    }
    return RunDaemon();
}
