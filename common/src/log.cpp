/*
 * Provides leveled logging through short-lived ostreams and printf-style calls. Logger::Stream
 * picks a buffer per message: a discarding NullBuf for filtered levels, a syslog buffer when
 * syslog is on, otherwise a buffer that writes timestamped lines to stderr. Text reaches its
 * destination only when the stream is flushed, which runs the buffer's sync. The printf-style
 * calls format the whole message first and end it with std::endl to get that flush. Logger is a
 * process-wide singleton whose level and syslog switch are read atomically on each call.
 */
#include "qorv/log.h"

#include "qorv/log_buffers.h"

#include <syslog.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "qorv/strings.h"

namespace qorv {

namespace {

// Serialises stderr lines of all threads; also guards the time conversion.
std::mutex& StderrMutex() {
  static std::mutex mutex;
  return mutex;
}

char const* const kLabels[] = {"ERROR", " WARN", " INFO", "DEBUG"};

void FormatV(Logger const& logger, Log::Level level, char const* format, va_list args) {
  int const current = static_cast<int>(logger.GetLevel());
  int const wanted = static_cast<int>(level);
  // A level whose integer is zero never prints, and a level above the logger's setting is filtered
  // out.
  if (wanted == 0 || wanted > current) return;

  va_list sizing;
  // The measuring pass consumes its va_list, so it runs on a copy and args stays usable for the
  // real pass.
  va_copy(sizing, args);
  int const size = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  if (size < 0) throw std::runtime_error("Failed to format log");

  // The extra byte holds the NUL that vsnprintf writes; only size characters are passed on.
  std::vector<char> text(static_cast<std::size_t>(size) + 1);
  if (std::vsnprintf(text.data(), text.size(), format, args) != size) {
    throw std::runtime_error("Failed to finish log");
  }
  // std::endl flushes, which makes the buffer's sync emit the line. Without it the temporary
  // stream would be destroyed with its text unsent.
  logger.Stream(level).write(text.data(), size) << std::endl;
}

}  // namespace

LogStream::LogStream(std::unique_ptr<std::streambuf> buf) : std::ostream(buf.get()), buf_(std::move(buf)) {}

// A moved ostream does not take the source's buffer, so the owned buffer is attached again here.
// The source is left with no buffer.
LogStream::LogStream(LogStream&& other) : std::ostream(std::move(other)), buf_(std::move(other.buf_)) {
  set_rdbuf(buf_.get());
  other.set_rdbuf(nullptr);
}

// Deliberately no flush: an unterminated message is dropped.
LogStream::~LogStream() = default;

// The put area stops one byte short of the array. When it fills, overflow rewinds it, so writes
// are discarded without the stream ever failing.
NullBuf::NullBuf() : scratch_{} { setp(scratch_, scratch_ + sizeof(scratch_) - 1); }

NullBuf::int_type NullBuf::overflow(int_type ch) {
  setp(scratch_, scratch_ + sizeof(scratch_) - 1);
  return traits_type::eq_int_type(ch, traits_type::eof()) ? 0 : ch;
}

namespace LocLog {

Buf::Buf(int labelIndex) : labelIndex_(labelIndex) {}

int Buf::sync() {
  auto const nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Seconds and milliseconds come from one clock reading, taken before the lock, so the stamp
  // marks the flush rather than the moment the lock was won.
  std::time_t const seconds = static_cast<std::time_t>(nanoseconds / 1000000000);
  char millis[8];
  std::snprintf(millis, sizeof(millis), "%03lld", static_cast<long long>((nanoseconds / 1000000) % 1000));

  std::string const text = str();
  {
    std::lock_guard<std::mutex> lock(StderrMutex());
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[64];
    if (std::strftime(stamp, sizeof(stamp), "%F %T", &local) == 0) stamp[0] = '\0';
    // The labels are padded to five characters, so columns line up. The text is written as given,
    // with no newline added here.
    std::fprintf(stderr, "%s.%s | %s | ", stamp, millis, kLabels[labelIndex_]);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  // Emptied so that the next flush does not repeat this text.
  str(std::string());
  return 0;
}

}  // namespace LocLog

namespace SysLog {

Buf::Buf(int priority) : priority_(priority) {}

int Buf::sync() {
  ::syslog(priority_, "%s", str().c_str());
  str(std::string());
  return 0;
}

}  // namespace SysLog

Logger& Logger::Instance() {
  static Logger logger;
  return logger;
}

void Logger::SetLevel(Log::Level level) { level_ = static_cast<int>(level); }

Log::Level Logger::GetLevel() const { return static_cast<Log::Level>(level_.load()); }

void Logger::SetSyslog(bool on) { syslog_ = on; }

bool Logger::GetSyslog() const { return syslog_.load(); }

void Logger::OpenSyslog(std::string const& ident, int option, bool daemon) {
  ::openlog(ident.empty() ? nullptr : ident.c_str(), option, daemon ? LOG_DAEMON : 0);
}

LogStream Logger::Stream(Log::Level level) const {
  int const wanted = static_cast<int>(level);
  // Same filter as FormatV, so a filtered level costs only a discarding buffer.
  if (wanted == 0 || wanted > level_.load()) return LogStream(std::make_unique<NullBuf>());
  if (syslog_.load()) return LogStream(std::make_unique<SysLog::Buf>(Log::ToSyslogPriority(level)));
  return LogStream(std::make_unique<LocLog::Buf>(Log::ToLocLogLevel(level)));
}

void Logger::VPrintf(Log::Level level, char const* format, va_list args) const {
  FormatV(*this, level, format, args);
}

// The printf-style entry points differ only in logger and level; va_end
// must run in the same function as va_start, also when formatting throws.
#define QORV_LOG_PRINTF(logger, level, ...) \
  __VA_ARGS__ {                             \
    va_list args;                           \
    va_start(args, format);                 \
    try {                                   \
      FormatV(logger, level, format, args); \
    } catch (...) {                         \
      va_end(args);                         \
      throw;                                \
    }                                       \
    va_end(args);                           \
  }

QORV_LOG_PRINTF(*this, Log::Level::Error, void Logger::Error(char const* format, ...) const)
QORV_LOG_PRINTF(*this, Log::Level::Warning, void Logger::Warn(char const* format, ...) const)
QORV_LOG_PRINTF(*this, Log::Level::Info, void Logger::Info(char const* format, ...) const)
QORV_LOG_PRINTF(*this, Log::Level::Debug, void Logger::Debug(char const* format, ...) const)
QORV_LOG_PRINTF(Logger::Instance(), Log::Level::Error, void Log::Error(char const* format, ...))
QORV_LOG_PRINTF(Logger::Instance(), Log::Level::Warning, void Log::Warn(char const* format, ...))
QORV_LOG_PRINTF(Logger::Instance(), Log::Level::Info, void Log::Info(char const* format, ...))
QORV_LOG_PRINTF(Logger::Instance(), Log::Level::Debug, void Log::Debug(char const* format, ...))

#undef QORV_LOG_PRINTF

namespace Log {

LogStream Stream(Level level) { return Logger::Instance().Stream(level); }
LogStream Error() { return Stream(Level::Error); }
LogStream Warn() { return Stream(Level::Warning); }
LogStream Info() { return Stream(Level::Info); }
LogStream Debug() { return Stream(Level::Debug); }

void VPrintf(Level level, char const* format, va_list args) { FormatV(Logger::Instance(), level, format, args); }

Level ParseLevel(std::string const& text) {
  std::string const upper = ToUpper(text);
  // Matching is done on the ToUpper form, and an empty text means None. The error quotes the text
  // as given.
  if (upper.empty() || upper == "NONE") return Level::None;
  if (upper == "ERROR" || upper == "ERR") return Level::Error;
  if (upper == "WARNING" || upper == "WARN") return Level::Warning;
  if (upper == "INFO") return Level::Info;
  if (upper == "DEBUG" || upper == "DBG") return Level::Debug;
  throw std::runtime_error("Unknown Log level [" + text + "]");
}

std::string LevelToString(Level level) {
  switch (level) {
    case Level::None: return "NONE";
    case Level::Error: return "ERROR";
    case Level::Warning: return "WARNING";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "UNKNOWN";
}

int ToSyslogPriority(Level level) {
  switch (level) {
    case Level::Error: return LOG_ERR;
    case Level::Warning: return LOG_WARNING;
    case Level::Info: return LOG_INFO;
    // None, Debug and any other value all map to LOG_DEBUG.
    default: return LOG_DEBUG;
  }
}

int ToLocLogLevel(Level level) {
  switch (level) {
    case Level::Error: return 0;
    case Level::Warning: return 1;
    case Level::Info: return 2;
    // The result indexes kLabels, so the default of 3 labels anything else as DEBUG.
    default: return 3;
  }
}

}  // namespace Log

}  // namespace qorv
