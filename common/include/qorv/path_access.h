#pragma once
// Permission-bit tests of configured paths. A test follows symbolic links and
// fails for a missing path or a directory; otherwise it passes when any of
// the three execute (read, write) bits is set, whoever owns the file. An error
// of the status call other than a missing file throws
// std::filesystem::filesystem_error.

#include <filesystem>
#include <string>

namespace qorv {

bool IsExecutable(std::filesystem::path const& path);
bool IsReadable(std::filesystem::path const& path);
bool IsWritable(std::filesystem::path const& path);

// Throw std::runtime_error "<prefix>: Path "<path>" is not executable" (the
// prefix and its colon only when the prefix is not empty).
void RequireExecutable(std::filesystem::path const& path, std::string const& prefix);
void RequireReadable(std::filesystem::path const& path, std::string const& prefix);
void RequireWritable(std::filesystem::path const& path, std::string const& prefix);

// A path a daemon may create or rewrite: not empty ("<prefix>: Empty"); when
// it exists, readable and writable.
void RequireUsablePath(std::filesystem::path const& path, std::string const& prefix);

}  // namespace qorv
