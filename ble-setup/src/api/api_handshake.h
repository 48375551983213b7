#pragma once
// The handshake state of the setup session: the phone proves who it is
// within one minute, either as a known user ("hdshkStart" runs the
// credentials program, "hdshkFinish" checks a secret box sealed with a key
// only that user's phone can compute) or as a new device with the PIN the
// device shows ("newDevAuth"). Success enters the active state.
//
// Secret boxes use a counter nonce: 16 zero bytes, then the counter as a
// 64-bit big-endian number. The counter starts at the configured value n; a
// "hdshkFinish" opens the phone's box with n+1 and seals the answer with n+2
// (each further attempt moves on the same way). The phone counts alike.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/api_wrox4_if.h"
#include "link/ble_auth_proto.h"

namespace qorv {

class ApiWrox4If::HandshakeState : public ApiWrox4If::State {
public:
  static constexpr char const* kName = "Handshake";
  // The whole handshake must finish within this time of the state's start.
  static constexpr std::chrono::minutes kDeadline{1};
  // "hdshkStart" and "hdshkFinish" requests, counted together.
  static constexpr std::uint8_t kBudget = 16;

  explicit HandshakeState(ApiWrox4If& owner);
  ~HandshakeState() override;

private:
  void SetTimer();
  void OnTimeout(std::error_code const& ec);
  void StartHandler(std::shared_ptr<wrox4::exchange_ctx> const& ctx);
  void FinishHandler(std::shared_ptr<wrox4::exchange_ctx> const& ctx);
  void NewDevAuthHandler(std::shared_ptr<wrox4::exchange_ctx> const& ctx);
  bool TakeBudget(std::shared_ptr<wrox4::exchange_ctx> const& ctx);
  void Verify(std::shared_ptr<wrox4::exchange_ctx> const& ctx, Bytes const& box, Bytes const& expected,
              Bytes const& answer);
  void Authenticated();

  struct Credentials;
  // `state` is null once the state has gone: the request is still answered.
  static void OnCredentials(HandshakeState* state, std::shared_ptr<wrox4::exchange_ctx> const& ctx,
                            std::string const& prefix, nlohmann::json result, std::string const& user, int code,
                            std::string const& out, std::string const& err);

  std::shared_ptr<DhSession> dh_;
  Bytes client_key_;
  Bytes own_key_;
  // What the last credentials run found; its weak form tells a run's
  // completion whether this state is still there.
  std::shared_ptr<Credentials> credentials_;
  wrox4_utils::scoped_link start_link_;
  wrox4_utils::scoped_link finish_link_;
  wrox4_utils::scoped_link pin_link_;
  std::shared_ptr<SetupTimer> timer_;
  std::uint32_t nonce_;
  std::uint8_t budget_ = kBudget;
};

// `text` for a log line: at most `max` bytes, control characters, quotes,
// backslashes and bytes above 0x7E written as \xNN.
std::string LogSafe(std::string const& text, std::size_t max = 256);

}  // namespace qorv
