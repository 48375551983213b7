/*
 * Starts child processes with an empty signal mask and default actions for SIGINT, SIGTERM and
 * SIGHUP. RunShellCommand runs a command line through /bin/sh -c, waits for it and returns its raw
 * wait status, or -1 when the spawn or the wait fails.
 */
#include "qorv/child_process.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace qorv {

// The shell blocks these three signals on its threads and a child would inherit that mask, so the
// spawn clears it and a command can still be stopped.
ChildSpawnAttributes::ChildSpawnAttributes() {
  posix_spawnattr_init(&attributes_);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes_, &none);
  posix_spawnattr_setsigdefault(&attributes_, &defaults);
  posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

ChildSpawnAttributes::~ChildSpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

int RunShellCommand(std::string const& command) {
  ChildSpawnAttributes const attributes;
  char shell[] = "sh";
  char option[] = "-c";
  char* argv[] = {shell, option, const_cast<char*>(command.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, attributes.Get(), argv, environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace qorv
