#pragma once
// The process logger: one stream per message, emitted when the message is
// flushed (end it with std::endl), written to stderr as a timestamped line or
// to syslog. Messages above the configured level go nowhere.
//
//   qorv::Log::Info() << "BT iface [" << name << "] enabled" << std::endl;
//
// The stream buffers behind the streams are in "qorv/log_buffers.h".

#include <atomic>
#include <cstdarg>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace qorv {

namespace Log {

enum class Level : int {
  None = 0,
  Error = 1,
  Warning = 2,
  Info = 3,
  Debug = 4,
};

}  // namespace Log

// One message. Owns its buffer; text written after the last flush is dropped
// when the stream goes away, so every message must end with std::endl.
class LogStream : public std::ostream {
public:
  explicit LogStream(std::unique_ptr<std::streambuf> buf);
  LogStream(LogStream&& other);
  LogStream(LogStream const&) = delete;
  LogStream& operator=(LogStream const&) = delete;
  ~LogStream() override;

private:
  std::unique_ptr<std::streambuf> buf_;
};

class Logger {
public:
  static Logger& Instance();

  void SetLevel(Log::Level level);
  Log::Level GetLevel() const;
  void SetSyslog(bool on);
  bool GetSyslog() const;
  // The identifier must outlive every later syslog call; an empty one lets
  // syslog use the program name.
  void OpenSyslog(std::string const& ident, int option, bool daemon);

  LogStream Stream(Log::Level level) const;
  LogStream Error() const { return Stream(Log::Level::Error); }
  LogStream Warn() const { return Stream(Log::Level::Warning); }
  LogStream Info() const { return Stream(Log::Level::Info); }
  LogStream Debug() const { return Stream(Log::Level::Debug); }

  // printf-style; a suppressed level skips formatting altogether.
  void VPrintf(Log::Level level, char const* format, va_list args) const;
  void Error(char const* format, ...) const __attribute__((format(printf, 2, 3)));
  void Warn(char const* format, ...) const __attribute__((format(printf, 2, 3)));
  void Info(char const* format, ...) const __attribute__((format(printf, 2, 3)));
  void Debug(char const* format, ...) const __attribute__((format(printf, 2, 3)));

private:
  Logger() = default;

  // Everything is emitted until a configuration says otherwise.
  std::atomic<int> level_{static_cast<int>(Log::Level::Debug)};
  std::atomic<bool> syslog_{false};
};

namespace Log {

LogStream Stream(Level level);
LogStream Error();
LogStream Warn();
LogStream Info();
LogStream Debug();

void VPrintf(Level level, char const* format, va_list args);
void Error(char const* format, ...) __attribute__((format(printf, 1, 2)));
void Warn(char const* format, ...) __attribute__((format(printf, 1, 2)));
void Info(char const* format, ...) __attribute__((format(printf, 1, 2)));
void Debug(char const* format, ...) __attribute__((format(printf, 1, 2)));

// NONE, ERROR/ERR, WARNING/WARN, INFO, DEBUG/DBG in any case; the empty text
// is NONE. Anything else throws std::runtime_error "Unknown Log level [...]".
Level ParseLevel(std::string const& text);
// "NONE", "ERROR", "WARNING", "INFO", "DEBUG".
std::string LevelToString(Level level);
// Levels ERROR..DEBUG to the syslog priorities 3, 4, 6, 7.
int ToSyslogPriority(Level level);
// Levels ERROR..DEBUG to the stderr label indexes 0..3.
int ToLocLogLevel(Level level);

}  // namespace Log

}  // namespace qorv
