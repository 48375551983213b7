/*
 * Checks whether a path is an existing non-directory file with any owner, group or other
 * permission bit of one kind set, and turns a failed check into a runtime_error with an optional
 * prefix. The Is functions pass HasAnyBit the three bits of one kind. The Require wrappers pass
 * that answer and a word for the message to Require. RequireUsablePath accepts a missing path but
 * demands both read and write bits on an existing one.
 */
#include "qorv/path_access.h"

#include <stdexcept>

namespace qorv {

namespace fs = std::filesystem;

namespace {

bool HasAnyBit(fs::path const& path, fs::perms bits) {
  // fs::status follows symlinks. Only the mode bits are tested, not whether the calling process's
  // user or group matches them.
  fs::file_status const status = fs::status(path);
  // A missing path or a directory counts as lacking every bit, so RequireReadable on a directory
  // throws.
  if (!fs::exists(status) || fs::is_directory(status)) return false;
  return (status.permissions() & bits) != fs::perms::none;
}

void Require(bool ok, fs::path const& path, std::string const& prefix, char const* what) {
  if (ok) return;
  // With prefix "db" the message reads db: Path "/x" is not readable; with an empty prefix it
  // starts at Path.
  std::string message = prefix.empty() ? std::string() : prefix + ": ";
  message += "Path \"" + path.string() + "\" is not " + what;
  throw std::runtime_error(message);
}

}  // namespace

bool IsExecutable(fs::path const& path) {
  return HasAnyBit(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
}

bool IsReadable(fs::path const& path) {
  return HasAnyBit(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

bool IsWritable(fs::path const& path) {
  return HasAnyBit(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write);
}

void RequireExecutable(fs::path const& path, std::string const& prefix) {
  Require(IsExecutable(path), path, prefix, "executable");
}

void RequireReadable(fs::path const& path, std::string const& prefix) {
  Require(IsReadable(path), path, prefix, "readable");
}

void RequireWritable(fs::path const& path, std::string const& prefix) {
  Require(IsWritable(path), path, prefix, "writable");
}

void RequireUsablePath(fs::path const& path, std::string const& prefix) {
  // An empty path is refused before any filesystem call.
  if (path.empty()) throw std::runtime_error(prefix + ": Empty");
  // A missing file is fine: the daemon creates it.
  if (!fs::exists(fs::status(path))) return;
  RequireReadable(path, prefix);
  RequireWritable(path, prefix);
}

}  // namespace qorv
