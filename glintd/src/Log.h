// The display daemon's log: one line object per message, tagged with the
// writing component, filtered by a process-wide minimum level and written
// to the log file (rotated by size, compressed in the background) or to
// standard output. Each line holds one process-wide lock from its head to its
// end, so lines from the GUI library's threads never interleave with ours.
#pragma once

#include <string>
#include <system_error>

class Log {
public:
    Log(int level, const std::string& tag);
    virtual ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Text items are escaped (qorv::EscapeLogText): they may carry text from
    // outside, which must stay inside its line.
    Log& operator<<(const char* item);
    Log& operator<<(const std::string& item);
    Log& operator<<(long long item);
    Log& operator<<(int item) { return *this << static_cast<long long>(item); }
    Log& operator<<(long item) { return *this << static_cast<long long>(item); }
    Log& operator<<(unsigned item) { return *this << static_cast<long long>(item); }
    Log& operator<<(unsigned long item) { return *this << static_cast<long long>(item); }
    Log& operator<<(const std::error_code& item);
    // An item of our own written as it is: the start banner's line break.
    struct Verbatim {
        const char* text;
    };
    Log& operator<<(Verbatim item);

    static void SetMinLevel(int level);
    // 0 file only, 1 standard output only, 2 both, anything else nothing.
    static void SetConsoleMode(int mode);
    static void SetPath(const std::string& path);
    static void Close();

private:
    void Write(const std::string& text);

    bool m_toFile = false;
    bool m_toStdout = false;
    bool m_locked = false;
};

struct LogTrace : Log { explicit LogTrace(const std::string& tag) : Log(0, tag) {} };
struct LogDebug : Log { explicit LogDebug(const std::string& tag) : Log(1, tag) {} };
struct LogInfo : Log { explicit LogInfo(const std::string& tag) : Log(2, tag) {} };
struct LogWarning : Log { explicit LogWarning(const std::string& tag) : Log(3, tag) {} };
struct LogError : Log { explicit LogError(const std::string& tag) : Log(4, tag) {} };
