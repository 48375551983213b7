#pragma once
// Starting a child with the signal handling of a fresh process. A daemon's
// threads block the stop and reload signals (the application shell reads
// them from a descriptor), and a child inherits the blocked mask through
// fork and exec: started through these, a command can still be stopped.

#include <spawn.h>

#include <string>

namespace qorv {

// posix_spawn attributes: no signal blocked, SIGINT, SIGTERM and SIGHUP at
// their default action.
class ChildSpawnAttributes {
 public:
  ChildSpawnAttributes();
  ~ChildSpawnAttributes();
  ChildSpawnAttributes(ChildSpawnAttributes const&) = delete;
  ChildSpawnAttributes& operator=(ChildSpawnAttributes const&) = delete;

  posix_spawnattr_t const* Get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Like std::system: runs the command line through /bin/sh -c and returns its
// wait status, -1 when no shell could start; the shell starts with the
// signal handling of ChildSpawnAttributes.
int RunShellCommand(std::string const& command);

}  // namespace qorv
