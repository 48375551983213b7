#pragma once
// The device's PIN for new devices, as far as it is shared by the setup
// sessions: the system state file that shows one PIN at a time (the PIN of
// the session it was last drawn for) and the bound on guessing, which holds
// across phones, reconnects and sessions.
//
// The file holds "security_auth " and the four digits without a line end
// while a PIN is shown, and is empty otherwise. It is created with mode 0600;
// an existing file keeps its owner and group bits but loses those of others
// before a PIN goes in. A stale PIN of an earlier run is emptied when the
// board is made, the shown PIN when the board goes.

#include <cstdint>
#include <memory>
#include <string>

#include "api/setup_clock.h"

namespace qorv {

inline constexpr char kSystemStateFile[] = "/var/run/system-state";

class PinBoard {
public:
  struct Options {
    // Empty: PINs are kept in memory only (tests of other parts).
    std::string path = kSystemStateFile;
    // Wrong PINs in a row before guesses are refused for the back-off.
    unsigned max_failures = 5;
    // The first back-off; each further one in a row doubles, up to the last.
    SetupClock::duration backoff = std::chrono::seconds(30);
    SetupClock::duration max_backoff = std::chrono::minutes(10);
  };

  explicit PinBoard(Options options);
  ~PinBoard();
  PinBoard(PinBoard const&) = delete;
  PinBoard& operator=(PinBoard const&) = delete;

  // The board of the daemon: the system state file with the default bounds,
  // made on first use and kept for the life of the process.
  static std::shared_ptr<PinBoard> const& Shared();

  // Writes `pin` for `owner`, replacing whatever the file showed. False when
  // the file could not be written (the PIN is then no one's).
  bool Show(void const* owner, std::string const& pin);
  // Empties the file when it shows `owner`'s PIN; true when it did.
  bool Clear(void const* owner);
  bool Shows(void const* owner) const { return owner != nullptr && owner_ == owner; }

  // Zero while guesses are taken, otherwise what is left of the back-off.
  SetupClock::duration LockedFor() const;
  // A wrong PIN; true when it started a back-off.
  bool Failed();
  // A right PIN ends the count and the doubling.
  void Succeeded();

  std::string const& GetPath() const { return options_.path; }

private:
  bool Write(std::string const& text);

  Options const options_;
  void const* owner_ = nullptr;
  unsigned failures_ = 0;
  unsigned backoffs_ = 0;
  SetupClock::time_point locked_until_{};
};

}  // namespace qorv
