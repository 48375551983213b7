/*
 * Writes timestamped, level-tagged log lines to a file, to stdout or to both, through one
 * process-wide LogState. A Log object takes the state's mutex in its constructor when its line
 * passes the level and mode filters. The operator<< overloads then add items through Write. The
 * destructor ends the line, flushes, rotates the file once it passes the size limit, and releases
 * the mutex, so a whole line is written under one lock. The mutex is not recursive, so a thread
 * must not start a second Log while one of its own is alive.
 */
#include "Log.h"

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>

#include "Util.h"
#include "qorv/strings.h"

namespace {

struct LogState {
    std::string path = "/var/log/glintd.log";
    std::ofstream file;
    // Levels run 0 to 4 as indexes into kLevelWords, and lines below minLevel are dropped.
    std::atomic<int> minLevel{2};
    // 0 writes to the file only, 1 to stdout only and 2 to both; any other value drops every line.
    std::atomic<int> mode{0};
    std::mutex mutex;
    pid_t compressor = -1;  // the gzip of the last rotation, until reaped
};

LogState& State() {
    // Never destroyed: the GUI library may still log while statics go.
    static auto* state = new LogState;
    return *state;
}

const char* const kLevelWords[] = {"T", "D", "Info", "Warning", "Error"};

// Rotation happens once a finished line leaves the write offset above this value, that is, at
// 512000 bytes or more.
constexpr std::streamoff kRotateAbove = 511999;
constexpr int kGenerations = 4;

void OpenFile(LogState& s) {
    const auto slash = s.path.rfind('/');
    if (slash != std::string::npos && slash > 0) MakeDirectories(s.path.substr(0, slash));
    s.file.clear();
    s.file.open(s.path, std::ios::out | std::ios::app);
}

void Rotate(LogState& s) {
    s.file.close();
    // The compressed generations shift up by one, oldest first: .4.gz is removed, .3.gz becomes
    // .4.gz, and so on down to .2.gz. The current file then becomes .1 for compression.
    for (int n = kGenerations - 1; n >= 1; --n) {
        const std::string older = s.path + "." + std::to_string(n + 1) + ".gz";
        std::remove(older.c_str());
        std::rename((s.path + "." + std::to_string(n) + ".gz").c_str(), older.c_str());
    }
    const std::string first = s.path + ".1";
    std::remove(first.c_str());
    std::rename(s.path.c_str(), first.c_str());
    // Compressed in the background so that the writing thread does not wait;
    // the previous one (long done at 512000 bytes a generation) is reaped
    // here or at Close.
    if (s.compressor > 0) ::waitpid(s.compressor, nullptr, 0);
    s.compressor = Spawn({"gzip", "-f", first});
}

}  // namespace

Log::Log(int level, const std::string& tag) {
    LogState& s = State();
    // A dropped line never takes the lock. m_locked stays false, so every later call on this Log
    // does nothing.
    if (level < s.minLevel.load() || level < 0 || level > 4) return;
    switch (s.mode.load()) {
    case 0: m_toFile = true; break;
    case 1: m_toStdout = true; break;
    case 2: m_toFile = m_toStdout = true; break;
    default: return;
    }
    s.mutex.lock();
    m_locked = true;
    // The file is opened by the first line that needs it, and again after Rotate or SetConsoleMode
    // has closed it.
    if (m_toFile && !s.file.is_open()) OpenFile(s);

    char stamp[20];
    const std::time_t now = std::time(nullptr);
    struct tm local;
    // If the time conversion fails, the stamp is left out of the line.
    if (localtime_r(&now, &local) && std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) > 0)
        Write(stamp);
    Write(kLevelWords[level]);
    Write(tag + ":");
}

Log::~Log() {
    if (!m_locked) return;
    LogState& s = State();
    if (m_toFile && s.file.is_open()) {
        s.file << '\n';
        s.file.flush();
        const std::streamoff pos = s.file.tellp();
        // Rotation runs with the mutex still held, so no other line is written during the renames.
        if (pos > kRotateAbove) Rotate(s);
    }
    if (m_toStdout) {
        std::cout << '\n';
        std::cout.flush();
    }
    s.mutex.unlock();
}

void Log::Write(const std::string& text) {
    if (!m_locked) return;
    LogState& s = State();
    if (m_toFile && s.file.is_open()) s.file << text << ' ';
    if (m_toStdout) std::cout << text << ' ';
}

// Items carry text from outside (bus values, socket requests, the GUI
// library's data): escaped, so that a line stays one line of plain text.
Log& Log::operator<<(const char* item) {
    // A null C string logs as (null) rather than being read.
    if (m_locked) Write(item ? qorv::EscapeLogText(item) : "(null)");
    return *this;
}
Log& Log::operator<<(const std::string& item) {
    if (m_locked) Write(qorv::EscapeLogText(item));
    return *this;
}
Log& Log::operator<<(Verbatim item) {
    // Verbatim text is written without escaping.
    if (m_locked) Write(item.text);
    return *this;
}
Log& Log::operator<<(long long item) {
    if (m_locked) Write(std::to_string(item));
    return *this;
}
Log& Log::operator<<(const std::error_code& item) {
    if (m_locked) Write(std::string(item.category().name()) + ":" + std::to_string(item.value()));
    return *this;
}

void Log::SetMinLevel(int level) {
    LogState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.minLevel = level;
}

void Log::SetConsoleMode(int mode) {
    LogState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.mode = mode;
    // Leaving file output closes the file, and it is opened again on the next line after a mode
    // that writes to the file is set.
    if (mode != 0 && mode != 2) s.file.close();
}

void Log::SetPath(const std::string& path) {
    LogState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.path = path;
}

void Log::Close() {
    LogState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.file.is_open()) s.file.close();
    // Reaped is asked about the last compressor, and the pid is forgotten once it reports true.
    if (Reaped(s.compressor)) s.compressor = -1;
}
