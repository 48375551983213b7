/*
 * Shared helpers of the daemon, built on asio and POSIX. Timer wraps a steady timer with a
 * generation count, so only the latest start fires its handler. PollerBase reuses it as a
 * repeating timer that calls Poll, and FilePoller joins that with File, an asynchronous whole-file
 * reader guarded by a five-second timeout. The rest runs commands (Process through popen, Spawn
 * and RunProgram through posix_spawnp), parses key=value text, formats MAC addresses and creates
 * directory paths.
 */
#include "Util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Log.h"

Timer::Timer(asio::io_context& io, std::string name, std::function<void()> handler)
    : m_timer(io), m_name(std::move(name)), m_handler(std::move(handler)) {}

// Each start replaces the previous one: expires_after aborts a pending wait, and the generation
// check drops any completion that belongs to an earlier start.
void Timer::StartMs(int64_t ms) {
    m_periodMs = ms;
    // Cleared before arming and set only after async_wait, so a failed expires_after leaves the
    // timer not running.
    m_running = false;
    const uint64_t generation = ++m_generation;
    try {
        m_timer.expires_after(std::chrono::milliseconds(ms));
    } catch (const std::system_error& e) {
        LogError("Timer") << m_name << e.what();
        return;
    }
    m_timer.async_wait([this, generation](const std::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            LogError("Timer") << m_name << "Timeout error:" << ec << ec.message();
            return;
        }
        if (!m_running || generation != m_generation) return;
        // Cleared before the handler runs, so the handler may start the timer again, as PollerBase
        // does.
        m_running = false;
        if (m_handler) m_handler();
    });
    m_running = true;
}

void Timer::Cancel() {
    // With m_running false, a completion already queued does nothing, even when cancel comes too
    // late to abort it.
    m_running = false;
    try {
        m_timer.cancel();
    } catch (const std::system_error& e) {
        LogError("Timer") << m_name << e.what();
    }
}

// The I/O timer cancels a read that has not finished, and OnRead then sees operation_aborted.
File::File(asio::io_context& io, std::string path, ContentHandler handler)
    : m_path(std::move(path)), m_handler(std::move(handler)), m_descriptor(io),
      m_ioTimer(io, "File", [this] {
          LogWarning("File") << m_path << "I/O timeout";
          std::error_code ignored;
          m_descriptor.cancel(ignored);
      }) {}

File::~File() {
    std::error_code ignored;
    m_descriptor.close(ignored);
}

// Only one read runs at a time; path becomes m_path, which Read and the log lines use.
bool File::ReadAsync(const std::string& path) {
    if (!m_handler) {
        LogError("File") << "Read Callback not set for:" << m_path;
        return false;
    }
    if (m_descriptor.is_open()) {
        LogWarning("File") << "Read failed - already open:" << path;
        return false;
    }
    m_path = path;
    LogTrace("File") << "Read  opening:" << m_path;
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        LogError("File") << "Read open() failed:" << error << m_path;
        return false;
    }
    try {
        m_descriptor.assign(fd);
    } catch (const std::system_error& e) {
        ::close(fd);
        LogError("File") << m_path << e.what();
        return false;
    }
    // Reads into m_buffer until end of file; OnRead then counts eof as success.
    asio::async_read(m_descriptor, m_buffer, asio::transfer_all(),
                     [this](const std::error_code& ec, std::size_t) { OnRead(ec); });
    // Limits the read to five seconds.
    m_ioTimer.Start(5);
    return true;
}

bool File::Read() {
    if (m_path.empty()) {
        LogError("File") << "Path not set";
        return false;
    }
    return ReadAsync(m_path);
}

void File::OnRead(const std::error_code& ec) {
    m_ioTimer.Cancel();
    std::error_code closeError;
    m_descriptor.close(closeError);
    if (closeError) LogError("File") << m_path << closeError.message();
    // A read that timed out or was stopped discards its data and never calls the handler.
    if (ec == asio::error::operation_aborted) {
        m_buffer.consume(m_buffer.size());
        return;
    }
    if (ec && ec != asio::error::eof) {
        m_buffer.consume(m_buffer.size());
        LogWarning("File") << m_path << "Read output error:" << ec << ec.message();
        return;
    }
    std::string content(asio::buffers_begin(m_buffer.data()), asio::buffers_end(m_buffer.data()));
    m_buffer.consume(m_buffer.size());
    LogTrace("File") << m_path << "<" << content;
    m_handler(content);
}

void File::Stop() {
    m_ioTimer.Cancel();
    if (m_descriptor.is_open()) {
        std::error_code ec;
        m_descriptor.cancel(ec);
        if (ec) LogError("File") << m_path << ec.message();
    }
}

// Blocking read of a whole file; an unreadable file gives an empty string, the same as an empty
// file.
std::string File::ReadFile(const std::string& path) {
    LogDebug("File") << "Reading:" << path;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        LogError("File") << path << "Read failed";
        return {};
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Arms the timer again before Poll, so the period counts from each firing and Poll may call Stop
// to end the polling.
PollerBase::PollerBase(asio::io_context& io)
    : Timer(io, "PollerBase", [this] {
          StartMs(m_periodMs);
          Poll();
      }) {}

void PollerBase::StartPolling(int64_t periodMs, bool pollNow) {
    m_periodMs = periodMs;
    StartMs(m_periodMs);
    // With pollNow the first poll runs at once instead of one period later.
    if (pollNow) Poll();
}

void PollerBase::Stop() {
    if (IsRunning()) Cancel();
}

FilePoller::FilePoller(asio::io_context& io, const std::string& path, ContentHandler handler)
    : PollerBase(io), File(io, path, std::move(handler)) {}

void FilePoller::Stop() {
    // Cancels an in-flight read before the timer, so no content is delivered after Stop.
    File::Stop();
    PollerBase::Stop();
}

// Runs command through the shell and blocks until it ends, reading all of its output; the
// io_context only wraps the pipe's descriptor.
Process::Process(asio::io_context& io, const std::string& command) {
    LogDebug("Process") << "Execute:" << ("'" + command + "'");
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        LogError("Process") << "popen() failed:" << command;
        return;
    }
    std::string output;
    try {
        // Reads through a dup of the pipe; the stream_descriptor closes the dup, and pclose closes
        // the original.
        asio::posix::stream_descriptor in(io, ::dup(fileno(pipe)));
        std::error_code ec;
        char chunk[4096];
        for (;;) {
            const std::size_t n = in.read_some(asio::buffer(chunk), ec);
            // Bytes that arrive together with end of file are kept before the loop ends.
            output.append(chunk, n);
            if (ec == asio::error::eof) break;
            if (ec) throw std::system_error(ec, "read");
        }
    } catch (const std::system_error& e) {
        LogError("Process") << command << e.what();
        ::pclose(pipe);
        return;
    }
    Output = output;
    const int status = ::pclose(pipe);
    if (status == -1) {
        LogError("Process") << "pclose() failed:" << command;
        ExitCode = -1;
    } else if (status & 0x7f) {
        LogError("Process") << "Abnormal finish:" << command;
        ExitCode = -1;
    } else {
        ExitCode = (status >> 8) & 0xff;
    }
}

// Seconds since boot, or 0 when sysinfo fails.
long SystemUptime() {
    struct sysinfo info;
    if (::sysinfo(&info) != 0) {
        const int error = errno;
        LogError("") << "sysinfo() failed: (" << error << ")" << std::strerror(error);
        return 0;
    }
    return info.uptime;
}

// Returns the text between the first open and the next close, so "\"ab\"c" gives "ab"; without
// both marks the text comes back unchanged.
std::string Unquote(const std::string& text, char open, char close) {
    const auto start = text.find(open);
    if (start == std::string::npos) return text;
    const auto end = text.find(close, start + 1);
    if (end == std::string::npos) return text;
    return text.substr(start + 1, end - start - 1);
}

// The first line that starts with key is used, so key "a" also matches a line "ab=1"; a matching
// line without "=" ends the search with an empty result.
std::string GetValue(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, key.size(), key) != 0) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            LogWarning("") << "Invalid record:" << line;
            break;
        }
        return Unquote(line.substr(eq + 1), '"', '"');
    }
    LogWarning("") << key << "not found";
    return {};
}

// Drops newlines and uppercases letters; only a 12-character input gets colons, so "001122aabbcc"
// gives "00:11:22:AA:BB:CC".
std::string NormalizeMac(const std::string& text) {
    std::string mac;
    for (char c : text)
        if (c != '\n') mac += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (text.size() != 12) return mac;
    std::string pairs;
    for (std::size_t i = 0; i < mac.size(); i += 2) {
        if (i) pairs += ':';
        pairs += mac.substr(i, 2);
    }
    return pairs;
}

// Creates each prefix that ends before a slash and then the whole path, with mode 0755: "/a/b"
// makes "/a" and then "/a/b". Directories that already exist are accepted.
bool MakeDirectories(const std::string& directory) {
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = directory.find('/', pos + 1);
        partial = directory.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

namespace {
// The pointers point into the strings of args, so they stay valid only while args lives; the list
// ends with the null entry that exec expects.
std::vector<char*> Argv(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}
}  // namespace

pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv = Argv(args);
    // posix_spawn, not fork: the GUI and bus threads may hold locks that a
    // forked child would inherit.
    pid_t child = -1;
    // posix_spawnp searches PATH for argv[0], and the child inherits this environment; returns -1
    // on failure.
    if (::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return child;
}

int RunProgram(const std::vector<std::string>& args) {
    const pid_t child = Spawn(args);
    if (child < 0) return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // Returns the program's exit status, or -1 when it could not start, when waiting failed for a
    // reason other than EINTR, or when a signal ended it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when there is no child to wait for, when waitpid reaps it now, or when waitpid fails; false
// while it still runs.
bool Reaped(pid_t child) {
    int status;
    return child <= 0 || ::waitpid(child, &status, WNOHANG) != 0;
}
