/*
 * POSIX file steps that Storage::SaveToFile runs in order, write to the bak path, rename, sync the
 * directory, run the preserver, with the caller holding the one process-wide Mutex. Load uses the
 * same lock and KeepAside to move or copy unreadable files out of the way. Errors are reported as
 * std::runtime_error texts, except SyncDirectoryOf, which ignores failures.
 */
#include "storage/storage_file.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "qorv/child_process.h"
#include "qorv/strings.h"

// Passed to posix_spawn so the preserver inherits the daemon's environment.
extern char** environ;

namespace qorv::storage_file {

std::mutex& Mutex() {
  // A function-local static, created once on first use and shared by every Storage in the process.
  static std::mutex mutex;
  return mutex;
}

namespace {

bool WriteAll(int fd, std::string const& content) {
  char const* data = content.data();
  std::size_t left = content.size();
  // write may store fewer bytes than asked, so it loops until all are written; empty content
  // writes nothing and succeeds.
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      // An interrupted write is retried; any other error fails the whole write.
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void WriteDurably(std::string const& file, std::string const& content) {
  // Truncates an existing file; mode 0666 is further limited by the process umask.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("Failed to save data: Can't to open file [" + file + "]");
  // Without the fsync a power loss after the rename can leave the path empty.
  bool ok = WriteAll(fd, content) && ::fsync(fd) == 0;
  // close runs even when the write or fsync failed, and its own failure also counts.
  ok = (::close(fd) == 0) && ok;
  if (!ok) throw std::runtime_error("Failed to save data [" + file + "]");
}

void SyncDirectoryOf(std::string const& file) {
  std::filesystem::path dir = std::filesystem::path(file).parent_path();
  // A bare file name has an empty parent, so the current directory is synced.
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void RunPreserver(std::string const& exe, std::string const& path) {
  // Used only in the error messages; the child gets exe and path as separate arguments without a
  // shell.
  std::string const command = exe + " " + path;
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>(path.c_str()),
                             nullptr};
  // The daemon's sockets stay with the daemon: a preserver that hangs on
  // after a crash must not keep the API port from the restarted daemon.
  posix_spawn_file_actions_t actions;
  int err = ::posix_spawn_file_actions_init(&actions);
  // Each step runs only when the one before succeeded; closing from 3 leaves the child only stdin,
  // stdout and stderr.
  if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  ChildSpawnAttributes const attributes;
  if (err == 0) err = ::posix_spawn(&pid, exe.c_str(), &actions, attributes.Get(), argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    throw std::runtime_error("Failed launch of [" + command + "]: " + std::strerror(err));
  }
  int status = 0;
  // Retried on EINTR so a signal to the daemon does not lose the child's status.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      throw std::runtime_error("Failed launch of [" + command + "]: " + std::strerror(errno));
    }
  }
  int rc = ExitCodeOfStatus(status);
  if (rc != 0) {
    throw std::runtime_error("Failed launch of [" + command + "]; rc = " + std::to_string(rc));
  }
}

std::string KeepAside(std::string const& file, bool copy) {
  // Only a plain file: a directory or a link there is no content of ours.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file))) return {};
  // With file s.json at time 1000 the first name tried is s.json.unreadable.1000, then
  // s.json.unreadable.1000.1 and so on, 100 names in all.
  std::string const base = file + ".unreadable." + std::to_string(std::time(nullptr));
  for (int n = 0; n < 100; ++n) {
    std::string aside = n == 0 ? base : base + "." + std::to_string(n);
    // symlink_status also counts a dangling link as taken.
    if (std::filesystem::exists(std::filesystem::symlink_status(aside))) continue;
    if (copy) {
      std::filesystem::copy_file(file, aside);
    } else {
      std::filesystem::rename(file, aside);
    }
    return aside;
  }
  throw std::runtime_error("No free name beside it");
}

}  // namespace qorv::storage_file
