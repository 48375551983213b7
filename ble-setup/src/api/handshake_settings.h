#pragma once
// What the setup session's handshake takes from the daemon's configuration.

#include <cstdint>
#include <memory>
#include <string>

#include "api/pin_board.h"

namespace qorv {

// The first value of the handshake's nonce counter, shared with the phone
// application ("service" "hdshk-nonce-start" replaces it).
inline constexpr std::uint32_t kHandshakeNonceStart = 0x5E7A1C3Du;

struct HandshakeSettings {
  // Run with the user name as its one argument, without a shell.
  std::string credentials_exe;
  // Proves the "hdshkStart" keys instead of the link's key-agreement keys.
  bool use_start_key_for_secret = false;
  std::uint32_t nonce_start = kHandshakeNonceStart;
  // The device's PIN board (PinBoard::Shared() in the daemon); without one,
  // PINs are kept in memory only.
  std::shared_ptr<PinBoard> pins;
};

}  // namespace qorv
