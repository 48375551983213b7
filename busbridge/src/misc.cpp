/*
 * Saves and reinstates POSIX signal actions and reports the library version. save records the
 * current action of a signal without changing it. restore later walks the saved entries and puts
 * back each one whose handler has since been replaced. On the first failing sigaction call it
 * throws a runtime_error carrying the signal number, errno and its text.
 */
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "busbridge/misc.h"
#include "busbridge/version.h"

namespace qorv {
namespace busbridge {
namespace misc {
namespace {
// Joins what directly to the signal number, then errno and its text: for signal 15 and err 1 the
// message ends in "15 [1]: " followed by strerror(1).
std::string failure(const char* what, int sig, int err) {
  return std::string("unix_signal_actions failed to ") + what + std::to_string(sig) + " [" + std::to_string(err) +
         "]: " + std::strerror(err);
}
}  // namespace

void unix_signal_actions::save(int sig) {
  struct sigaction old {};
  if (sigaction(sig, nullptr, &old) != 0) throw std::runtime_error(failure("get old action of signal ", sig, errno));
  saved_.emplace(sig, old);
}

void unix_signal_actions::restore() {
  for (const auto& entry : saved_) {
    struct sigaction now {};
    if (sigaction(entry.first, nullptr, &now) != 0)
      throw std::runtime_error(failure("get new action of signal ", entry.first, errno));
    // sa_handler and sa_sigaction share their storage.
    if (reinterpret_cast<void*>(now.sa_handler) == reinterpret_cast<void*>(entry.second.sa_handler)) continue;
    if (sigaction(entry.first, &entry.second, nullptr) != 0)
      throw std::runtime_error(failure("set back old action for signal ", entry.first, errno));
  }
}

}  // namespace misc

version::number version::get() { return number{1, 0, 0}; }
std::string version::get_string() { return "0.0.1"; }

}  // namespace busbridge
}  // namespace qorv
