/*
 * Turns the exception currently being handled into a std::runtime_error whose message carries the
 * caller's prefix.
 */
#include "util/rethrow.h"

#include <exception>
#include <stdexcept>

namespace qorv {

void RethrowWithPrefix(std::string const& prefix) {
  try {
    throw;
  } catch (std::exception const& e) {
    throw std::runtime_error(prefix.empty() ? std::string(e.what()) : prefix + ": " + e.what());
  } catch (...) {
    throw std::runtime_error(prefix);
  }
}

}  // namespace qorv
