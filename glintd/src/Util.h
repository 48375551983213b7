// Small building blocks of the display daemon, bound to its io_context and
// its one event-loop thread: a one-shot named timer, an asynchronous reader
// of whole files, a periodic poller, a shell command runner that captures
// output, and text helpers.
#pragma once

#include <asio.hpp>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A one-shot timer: a restart supersedes an earlier wait and the handler runs
// at most once per start.
class Timer {
public:
    Timer(asio::io_context& io, std::string name, std::function<void()> handler);
    virtual ~Timer() = default;

    void StartMs(int64_t ms);
    void Start(int seconds) { StartMs(static_cast<int64_t>(seconds) * 1000); }
    void Cancel();
    bool IsRunning() const { return m_running; }

private:
    asio::steady_timer m_timer;
    std::string m_name;
    std::function<void()> m_handler;
    bool m_running = false;
    uint64_t m_generation = 0;
    int64_t m_periodMs = 0;
};

// Reads a whole file asynchronously and hands its content to the handler;
// a read still running after 5 seconds is cancelled.
class File {
public:
    using ContentHandler = std::function<void(const std::string&)>;
    File(asio::io_context& io, std::string path, ContentHandler handler);
    virtual ~File();

    bool ReadAsync(const std::string& path);
    bool Read();
    void Stop();
    static std::string ReadFile(const std::string& path);

private:
    void OnRead(const std::error_code& ec);

    std::string m_path;
    ContentHandler m_handler;
    asio::posix::stream_descriptor m_descriptor;
    asio::streambuf m_buffer;
    Timer m_ioTimer;
};

// Calls Poll at a fixed rate.
class PollerBase : public Timer {
public:
    explicit PollerBase(asio::io_context& io);
    ~PollerBase() override = default;

    void StartPolling(int64_t periodMs, bool pollNow);
    virtual void Stop();
    virtual void Poll() = 0;

private:
    int64_t m_periodMs = 0;
};

class FilePoller : public PollerBase, private File {
public:
    FilePoller(asio::io_context& io, const std::string& path, ContentHandler handler);
    void Stop() override;
    void Poll() override { File::Read(); }
};

// Runs a shell command to completion inside the constructor.
class Process {
public:
    Process(asio::io_context& io, const std::string& command);
    std::string Output;
    int ExitCode = -1;
};

long SystemUptime();
std::string GetValue(const std::string& text, const std::string& key);
std::string Unquote(const std::string& text, char open, char close);
std::string NormalizeMac(const std::string& text);

// mkdir -p without a shell.
bool MakeDirectories(const std::string& directory);
// Starts argv[0] (looked up in PATH) without a shell; its pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv);
// Whether a child Spawn started has ended (and is reaped); never waits.
bool Reaped(pid_t child);
// Runs argv[0] (looked up in PATH) without a shell; returns its exit status or -1.
int RunProgram(const std::vector<std::string>& argv);
