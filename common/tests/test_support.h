#pragma once
// Helpers shared by the foundation's tests.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace qorv::testing {

// Message of the exception `f` throws, or "" when it throws none.
template <typename F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (std::exception const& e) {
    return e.what();
  }
  return "";
}

// Runs a Python script with the system interpreter and returns what it
// printed: tests use Python's standard library as an independent judge.
inline std::string RunPython(std::string const& script) {
  char path[] = "/tmp/qorv-judge-XXXXXX";
  int const fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  std::unique_ptr<char, int (*)(char const*)> cleanup(path, unlink);
  bool const written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  close(fd);
  if (!written) throw std::runtime_error("writing the script failed");
  std::string const command = std::string("/usr/bin/python3 ") + path;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("popen failed");
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) output.append(buffer, n);
  return output;
}

}  // namespace qorv::testing
