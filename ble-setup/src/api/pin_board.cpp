/*
 * Keeps the setup sessions' shared PIN state: one file that shows at most one owner's PIN, and a
 * count of wrong PINs that becomes a doubling lock-out. Show and Clear are tied together through
 * owner_, so only the session whose PIN is on the file can empty it. Write does all file access.
 */
#include "api/pin_board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qorv {

PinBoard::PinBoard(Options options) : options_(std::move(options)) {
  if (!options_.path.empty() && ::access(options_.path.c_str(), F_OK) == 0) Write("");
}

PinBoard::~PinBoard() {
  if (owner_) Write("");
}

std::shared_ptr<PinBoard> const& PinBoard::Shared() {
  // The heap-held pointer is never deleted, so this board's destructor never runs at process exit.
  static std::shared_ptr<PinBoard> const* board = new std::shared_ptr<PinBoard>(std::make_shared<PinBoard>(Options{}));
  return *board;
}

bool PinBoard::Write(std::string const& text) {
  if (options_.path.empty()) return true;
  int const fd = ::open(options_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  struct stat st {};
  // Only a PIN write tightens the mode; 0770 also drops the setuid, setgid and sticky bits.
  if (!text.empty() && ::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXO) != 0) {
    ok = ::fchmod(fd, st.st_mode & 0770) == 0;
  }
  std::size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t const n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

bool PinBoard::Show(void const* owner, std::string const& pin) {
  // Dropped before writing, so a failed write leaves the PIN owned by no one.
  owner_ = nullptr;
  if (!Write("security_auth " + pin)) {
    Write("");
    return false;
  }
  owner_ = owner;
  return true;
}

bool PinBoard::Clear(void const* owner) {
  if (!Shows(owner)) return false;
  owner_ = nullptr;
  return Write("");
}

SetupClock::duration PinBoard::LockedFor() const {
  return std::max(SetupClock::duration::zero(), locked_until_ - SetupClock::now());
}

bool PinBoard::Failed() {
  if (++failures_ < options_.max_failures) return false;
  failures_ = 0;
  SetupClock::duration backoff = options_.backoff;
  // With 30 s and a 10 min cap, the sixth back-off in a row doubles 480 s to 960 s, and the min
  // below clamps it to 600 s.
  for (unsigned i = 0; i < backoffs_ && backoff < options_.max_backoff; ++i) backoff *= 2;
  ++backoffs_;
  locked_until_ = SetupClock::now() + std::min(backoff, options_.max_backoff);
  return true;
}

void PinBoard::Succeeded() {
  failures_ = 0;
  backoffs_ = 0;
}

}  // namespace qorv
