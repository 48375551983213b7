// Log lines of the library: each inserted item is followed by one blank; the
// line goes to the installed sink, or to standard output as "%c %s: %s\n",
// when the object goes out of scope.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <type_traits>

using GlintLogSink = std::function<void(char level, const std::string& tag, const std::string& text)>;

void SetGlintLogSink(GlintLogSink sink);

class GlintLog {
public:
    GlintLog(char level, const char* tag) : m_level(level), m_tag(tag) {}
    GlintLog(const GlintLog&) = delete;
    GlintLog& operator=(const GlintLog&) = delete;
    ~GlintLog();

    template <typename T>
    GlintLog& operator<<(const T& item) {
        if constexpr (std::is_same_v<T, bool>) m_text << (item ? 1 : 0);
        else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>)
            m_text << static_cast<int>(item);
        else m_text << item;
        m_text << ' ';
        return *this;
    }

private:
    char m_level;
    const char* m_tag;
    std::ostringstream m_text;
};

class LogDebug : public GlintLog {
public:
    explicit LogDebug(const char* tag) : GlintLog('D', tag) {}
};
class LogInfo : public GlintLog {
public:
    explicit LogInfo(const char* tag) : GlintLog('I', tag) {}
};
class LogError : public GlintLog {
public:
    explicit LogError(const char* tag) : GlintLog('E', tag) {}
};
