// Fuzz harness over the configuration reader: any input either loads or is
// refused with the one error form the application reports, never anything
// else. Built with libFuzzer under clang; the unit tests run it over the
// sample configuration and random mutations of it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "app/config.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  int const fd = memfd_create("config", 0);
  if (fd < 0) return 0;
  std::size_t written = 0;
  while (written < size) {
    ssize_t const n = write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  std::string const path = "/proc/self/fd/" + std::to_string(fd);
  try {
    qorv::Config config(path);
  } catch (std::runtime_error const& error) {
    std::string const expected = "Failed to parse config file [" + path + "]: ";
    if (std::strncmp(error.what(), expected.c_str(), expected.size()) != 0) __builtin_trap();
  }
  close(fd);
  return 0;
}
