#pragma once
// The stream buffers of the process logger, one made for every message.

#include <sstream>
#include <streambuf>

namespace qorv {

// Swallows everything; a suppressed message still costs this one object.
class NullBuf : public std::streambuf {
public:
  NullBuf();

protected:
  int_type overflow(int_type ch) override;

private:
  char scratch_[128];
};

namespace LocLog {

// One stderr line per flush: "YYYY-MM-DD HH:MM:SS.mmm | LABEL | text".
class Buf : public std::stringbuf {
public:
  // labelIndex: 0 ERROR, 1 WARN, 2 INFO, 3 DEBUG.
  explicit Buf(int labelIndex);

protected:
  int sync() override;

private:
  int labelIndex_;
};

}  // namespace LocLog

namespace SysLog {

// One syslog record per flush, at the given priority (0 to 7).
class Buf : public std::stringbuf {
public:
  explicit Buf(int priority);

protected:
  int sync() override;

private:
  int priority_;
};

}  // namespace SysLog

}  // namespace qorv
