/*
 * Authenticates a phone before the session turns Active. hdshkStart swaps public keys and, when
 * given a user, runs the credentials program, which yields the user's public data for the phone
 * and a blob kept for deriving the box key. hdshkFinish opens the phone's box under a counted
 * nonce and answers with the device's key sealed under the next nonce. newDevAuth is the other way
 * in: it accepts the PIN shown on the board. Start and Finish together spend budget_, and a
 * deadline from the state's start shuts the session down. The PIN members of ApiWrox4If keep pin_,
 * pin_active_ and the PIN lifetime timer in step with the board shared by sessions.
 */
#include "api/api_handshake.h"

#include <sodium.h>

#include <cstdlib>
#include <random>
#include <stdexcept>

#include "api/api_active.h"
#include "qorv/hex.h"
#include "qorv/log.h"
#include "qorv/strings.h"
#include "qorv/tie.h"
#include "util/crypto.h"

namespace qorv {

using json = nlohmann::json;
using Ctx = std::shared_ptr<wrox4::exchange_ctx>;

namespace {

// sodium_memzero is used because a plain store could be dropped by the compiler.
void Wipe(Bytes& bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  bytes.clear();
}

void Wipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

// The value of `key` in an object, unless absent or null.
json const* Member(json const& document, char const* key) {
  // A payload that is not an object reads as if every member were missing.
  if (!document.is_object()) return nullptr;
  auto const it = document.find(key);
  return it == document.end() || it->is_null() ? nullptr : &*it;
}

bool IsJson(Ctx const& ctx) { return ctx->msg.payload.get_format() == wrox4_utils::payload::format::json; }

// An unparsable payload throws: the engine then ends the session.
json ParsePayload(Ctx const& ctx) {
  auto const& data = ctx->msg.payload.get_data();
  return json::parse(data.begin(), data.end());
}

long long CeilSeconds(SetupClock::duration d) {
  // Rounds up, so a lock with 1.2 s left reads "2 s" and never "0 s".
  return std::chrono::ceil<std::chrono::seconds>(d).count();
}

}  // namespace

// Quote and backslash are escaped too, so the text can sit inside quotes in a log line. The limit
// is checked before each byte, so an escape can push the output up to 3 bytes past max before
// "..." is added.
std::string LogSafe(std::string const& text, std::size_t max) {
  static char const digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (out.size() >= max) {
      out += "...";
      break;
    }
    auto const c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      out += {'\\', 'x', digits[c >> 4], digits[c & 15]};
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The user of the last completed credentials run and the blob that keys the
// boxes; wiped when replaced or gone.
struct ApiWrox4If::HandshakeState::Credentials {
  std::string user;
  Bytes blob;
  // Set when the program reports the user inactive; the blob is then empty and Verify refuses.
  bool inactive = false;
  ~Credentials() { Wipe(blob); }
};

// The nonce starts from the configured value. The deadline is fixed here, and later SetTimer calls
// only re-wait for it.
ApiWrox4If::HandshakeState::HandshakeState(ApiWrox4If& owner)
    : State(owner),
      dh_(std::make_shared<DhSession>(Bytes{}, true)),
      credentials_(std::make_shared<Credentials>()),
      timer_(std::make_shared<SetupTimer>(*owner.GetIo(), kDeadline)),
      nonce_(owner.GetHandshakeSettings().nonce_start) {
  SetTimer();
  auto& engine = owner.Engine();
  start_link_ = engine.set_req_handler("hdshkStart", [this](Ctx const& ctx) { StartHandler(ctx); });
  finish_link_ = engine.set_req_handler("hdshkFinish", [this](Ctx const& ctx) { FinishHandler(ctx); });
  pin_link_ = engine.set_req_handler("newDevAuth", [this](Ctx const& ctx) { NewDevAuthHandler(ctx); });
  // Every phone that reaches the handshake may be a new device: it gets a
  // fresh PIN to type, unless guesses are refused for now.
  owner.GeneratePin();
}

// Wiping the client key ends this state's hold on it.
ApiWrox4If::HandshakeState::~HandshakeState() {
  // A credentials run ended now still answers its request, but leaves this
  // state alone.
  credentials_.reset();
  owner_.Processes().KillAll();
  Wipe(client_key_);
}

void ApiWrox4If::HandshakeState::SetTimer() {
  // The expiry stays: the deadline counts from the state's start.
  timer_->cancel();
  // A cancelled wait ends with an error code, which OnTimeout ignores.
  timer_->async_wait(TieHandler([this](std::error_code const& ec) { OnTimeout(ec); }, timer_));
}

void ApiWrox4If::HandshakeState::OnTimeout(std::error_code const& ec) {
  if (ec) return;
  Log::Warn() << LogPrefix() << "Handshake timeout" << std::endl;
  owner_.SwitchState<ShutdownState>(false);
}

// Start and Finish share one budget, and once it is 0 each of them is refused. newDevAuth spends
// none.
bool ApiWrox4If::HandshakeState::TakeBudget(Ctx const& ctx) {
  if (budget_ == 0) {
    RespondError(ctx, ApiWrox4IfError::TooManyRequests, "");
    return false;
  }
  --budget_;
  return true;
}

void ApiWrox4If::HandshakeState::StartHandler(Ctx const& ctx) {
  if (!TakeBudget(ctx)) return;
  if (!IsJson(ctx)) {
    RespondError(ctx, ApiWrox4IfError::UnexpectedBodyType, "Must be JSON");
    return;
  }
  json const request = ParsePayload(ctx);
  json result;
  // The key is optional: a request may carry only a user, or only a key.
  if (json const* key = Member(request, "key")) {
    if (!key->is_string()) {
      RespondError(ctx, ApiWrox4IfError::InvalidPayload, "Key must be of type hex-string ");
      return;
    }
    try {
      // Bad hex throws here. Both failure paths wipe the partly set key, so Finish later sees no
      // valid key.
      client_key_ = FromHexString(key->get<std::string>());
    } catch (std::exception const& e) {
      Wipe(client_key_);
      Log::Warn() << LogPrefix() << "Bad key: " << LogSafe(e.what()) << std::endl;
      RespondError(ctx, ApiWrox4IfError::InvalidPayload, "Bad key");
      return;
    }
    if (!DhSession::IsValidKeySize(client_key_)) {
      Wipe(client_key_);
      Log::Warn() << LogPrefix() << "Bad key" << std::endl;
      RespondError(ctx, ApiWrox4IfError::InvalidPayload, "Bad key");
      return;
    }
    // Each Start with a key replaces the device's key pair; its public part goes back as hex.
    own_key_ = dh_->GenerateKeyPair();
    result["key"] = ToHexString(own_key_, "", true);
  }
  json const* user = Member(request, "user");
  // Without a user the deadline wait is renewed and the answer holds just the key, if any.
  if (!user) {
    SetTimer();
    RespondJson(ctx, result);
    return;
  }
  if (!user->is_string()) {
    RespondError(ctx, ApiWrox4IfError::InvalidPayload, "User name must be of type string");
    return;
  }
  std::string const name = user->get<std::string>();
  if (name.find('\0') != std::string::npos) {
    // An argument cannot carry it: the program would see another user.
    RespondError(ctx, ApiWrox4IfError::InvalidPayload, "User name must not contain NUL");
    return;
  }
  // The deadline waits while the program runs; it is checked again after.
  timer_->cancel();
  // credentials_ is reset only in the destructor, so this weak copy tells the callback whether the
  // state still lives.
  std::weak_ptr<Credentials> const alive = credentials_;
  // The name is its own argument, not part of a shell line.
  owner_.Processes().Execute(
      std::vector<std::string>{owner_.GetHandshakeSettings().credentials_exe, name},
      [this, alive, ctx, prefix = LogPrefix(), result, name](int code, std::string const& out, std::string const& err) {
        // A null state means the request still gets its answer, but nothing of the state is
        // touched.
        OnCredentials(alive.expired() ? nullptr : this, ctx, prefix, result, name, code, out, err);
      });
}

// The program's output must hold "public", sent back as "auth", and "private" with "active" and,
// when active, "encrypted". The private part is read only while the state lives; a missing member
// throws and becomes the failure text.
void ApiWrox4If::HandshakeState::OnCredentials(HandshakeState* state, Ctx const& ctx, std::string const& prefix,
                                               json result, std::string const& user, int code, std::string const& out,
                                               std::string const& err) {
  if (code != 0) {
    if (state) state->SetTimer();
    Log::Error() << prefix << "Script failure [" << code << "]: " << LogSafe(err) << std::endl;
    RespondError(ctx, ApiWrox4IfError::InternalFailure, "Script failure");
    return;
  }
  std::string failure;
  try {
    json const document = json::parse(out);
    result["auth"] = document.at("public");
    if (state) {
      json const& secret = document.at("private");
      bool const active = secret.at("active").get<bool>();
      Bytes blob;
      if (active) {
        auto const& text = secret.at("encrypted").get_ref<std::string const&>();
        blob.assign(text.begin(), text.end());
      }
      Credentials& kept = *state->credentials_;
      kept.user = user;
      // The old blob is wiped before the new one takes its place.
      Wipe(kept.blob);
      kept.blob = std::move(blob);
      kept.inactive = !active;
    }
  } catch (json::parse_error const& e) {
    // The library's text quotes the input, which holds the credential.
    failure = "Output is not JSON (byte " + std::to_string(e.byte) + ")";
  } catch (std::exception const& e) {
    failure = LogSafe(e.what());
  }
  if (state) state->SetTimer();
  if (!failure.empty()) {
    Log::Error() << prefix << "Failed to parse output of the script: " << failure << std::endl;
    RespondError(ctx, ApiWrox4IfError::InternalFailure, "Failed to parse output of the script");
    return;
  }
  RespondJson(ctx, result);
}

void ApiWrox4If::HandshakeState::FinishHandler(Ctx const& ctx) {
  if (!TakeBudget(ctx)) return;
  // Each Finish that passes the budget advances the nonce, whether or not it is refused below.
  ++nonce_;
  // Finish needs a valid client key and a completed credentials run: either an inactive user or a
  // kept blob.
  if (!DhSession::IsValidKeySize(client_key_) || (!credentials_->inactive && credentials_->blob.empty())) {
    RespondError(ctx, ApiWrox4IfError::BadState, "");
    return;
  }
  if (!IsJson(ctx)) {
    RespondError(ctx, ApiWrox4IfError::UnexpectedBodyType, "Must be JSON");
    return;
  }
  json const request = ParsePayload(ctx);
  json const* secret = Member(request, "secret");
  if (!secret) {
    RespondError(ctx, ApiWrox4IfError::InvalidPayload, "Secret is missing");
    return;
  }
  if (!secret->is_string()) {
    RespondError(ctx, ApiWrox4IfError::InvalidPayload, "Secret must be string");
    return;
  }
  auto const* link = dynamic_cast<SecureConnection const*>(&owner_.GetConnection());
  if (!link || link->GetRemotePublicKey().empty() || link->GetLocalPublicKey().empty()) {
    RespondError(ctx, ApiWrox4IfError::InternalFailure, "");
    return;
  }
  // By default the box must hold the link's remote key and the answer seals its local key; with
  // use_start_key_for_secret, the hdshkStart keys are used instead.
  Bytes expected = link->GetRemotePublicKey();
  Bytes answer = link->GetLocalPublicKey();
  if (owner_.GetHandshakeSettings().use_start_key_for_secret) {
    if (client_key_.empty() || own_key_.empty()) {
      RespondError(ctx, ApiWrox4IfError::BadState, "Missing public keys for hdshkStart mode");
      return;
    }
    expected = client_key_;
    answer = own_key_;
  }
  Bytes box;
  try {
    box = Base64Decode(secret->get<std::string>());
  } catch (std::exception const& e) {
    Log::Warn() << LogPrefix() << "Can't parse secret: " << LogSafe(e.what()) << std::endl;
    RespondError(ctx, ApiWrox4IfError::InvalidPayload, "Secret must be hex string");
    return;
  }
  Verify(ctx, box, expected, answer);
}

void ApiWrox4If::HandshakeState::Verify(Ctx const& ctx, Bytes const& box, Bytes const& expected,
                                        Bytes const& answer) {
  // For example, with nonce N the phone's box opens under N, the answer is sealed under N + 1, and
  // the nonce then becomes N + 1, so the next Finish uses N + 2.
  Bytes key;
  Bytes sealed;
  try {
    if (credentials_->inactive) {
      // An inactive user fails like a wrong secret, with the same BadSecret answer.
      throw std::runtime_error("Inappropriate username: \"" + LogSafe(credentials_->user) + "\"");
    }
    key = dh_->ComputeSharedKey(client_key_, credentials_->blob);
    Bytes const plain = SecretboxDecryptCounter(box, nonce_, key);
    if (plain != expected) throw std::runtime_error("Mismatch");
    sealed = SecretboxEncryptCounter(answer, nonce_ + 1, key);
  } catch (std::exception const& e) {
    Wipe(key);
    // A failed try renews the deadline wait, though not the deadline itself.
    SetTimer();
    Log::Warn() << LogPrefix() << "Bad secret: " << e.what() << std::endl;
    RespondError(ctx, ApiWrox4IfError::BadSecret, "");
    return;
  }
  Wipe(key);
  ++nonce_;
  RespondJson(ctx, {{"secret", Base64Encode(sealed)}});
  Log::Info() << LogPrefix() << "Successful authentication of user \"" << LogSafe(credentials_->user) << "\""
              << std::endl;
  owner_.StopPin();
  // Switching state ends this state, so nothing may touch its members after this call.
  Authenticated();
}

void ApiWrox4If::HandshakeState::NewDevAuthHandler(Ctx const& ctx) {
  if (!IsJson(ctx)) {
    RespondError(ctx, ApiWrox4IfError::UnexpectedBodyType, "Must be JSON");
    return;
  }
  json const request = ParsePayload(ctx);
  json const* pin = Member(request, "pin");
  if (!pin || !pin->is_string()) {
    RespondError(ctx, ApiWrox4IfError::InvalidPayload, "PIN is missing or invalid");
    return;
  }
  // The lock is checked before the PIN, so guesses while locked compare nothing.
  auto const locked = owner_.PinLockedFor();
  if (locked > SetupClock::duration::zero()) {
    RespondError(ctx, ApiWrox4IfError::TooManyRequests,
                 "PIN entry locked for " + std::to_string(CeilSeconds(locked)) + " s");
    return;
  }
  if (!owner_.VerifyPin(pin->get_ref<std::string const&>())) {
    RespondError(ctx, ApiWrox4IfError::InvalidPayload, "Invalid PIN code");
    return;
  }
  RespondJson(ctx, {{"status", "success"}});
  Log::Info() << LogPrefix() << "New device authenticated with PIN code" << std::endl;
  Authenticated();
}

void ApiWrox4If::HandshakeState::Authenticated() {
  owner_.SwitchState<ActiveState>();  // ends this state; reports the phone active
}

// The session's PIN.

void ApiWrox4If::GeneratePin() {
  // While guesses are locked out, any shown PIN is withdrawn and no new one is made.
  if (PinLockedFor() > SetupClock::duration::zero()) {
    StopPin();
    return;
  }
  std::random_device device("default");
  // Four digits from 1000 to 9999, never with a leading 0.
  std::uniform_int_distribution<int> digits(1000, 9999);
  Wipe(pin_);
  pin_ = std::to_string(digits(device));
  pin_active_ = true;
  // The PIN is shown under this session's name; the lifetime timer then starts.
  WritePin(pin_);
  StartPinTimer();
  Log::Info() << LogPrefix() << "Generated new PIN code for device authentication" << std::endl;
}

void ApiWrox4If::WritePin(std::string const& pin) {
  auto& board = *handshake_.pins;
  bool const shown = board.Show(this, pin);
  // A board without a path is not logged, whether or not the PIN was shown.
  if (board.GetPath().empty()) return;
  if (shown) {
    Log::Info() << LogPrefix() << "PIN code written to " << board.GetPath() << std::endl;
  } else {
    Log::Warn() << LogPrefix() << "Failed to write PIN code to " << board.GetPath() << std::endl;
  }
}

void ApiWrox4If::ClearPin() {
  auto& board = *handshake_.pins;
  // Logs only when this session's PIN was cleared from a board with a path.
  if (board.Clear(this) && !board.GetPath().empty()) {
    Log::Info() << LogPrefix() << "PIN code cleared from " << board.GetPath() << std::endl;
  }
}

void ApiWrox4If::StartPinTimer() {
  // Cancelling the previous wait makes its handler see an error and return.
  pin_timer_->cancel();
  pin_timer_->expires_after(kPinLifetime);
  pin_timer_->async_wait(TieHandler([this](std::error_code const& ec) { OnPinExpired(ec); }, pin_timer_));
}

void ApiWrox4If::OnPinExpired(std::error_code const& ec) {
  // A cancelled wait, or a PIN already stopped, does nothing.
  if (ec || !pin_active_ || pin_.empty()) return;
  Log::Warn() << LogPrefix() << "PIN code expired, stopping PIN authentication" << std::endl;
  pin_active_ = false;
  Wipe(pin_);
  ClearPin();
}

void ApiWrox4If::StopPin() {
  if (!pin_active_) return;
  pin_timer_->cancel();
  pin_active_ = false;
  Wipe(pin_);
  ClearPin();
}

bool ApiWrox4If::VerifyPin(std::string const& pin) {
  auto& board = *handshake_.pins;
  // Shows(this) is false once another session's PIN replaced this one.
  if (!pin_active_ || pin_.empty() || !board.Shows(this)) {
    // Expired, ended by the back-off or replaced by another phone's PIN: a
    // new one for the next try; nothing was compared.
    StopPin();
    GeneratePin();
    return false;
  }
  // Lengths are compared first; sodium_memcmp then compares in constant time.
  if (pin.size() == pin_.size() && sodium_memcmp(pin.data(), pin_.data(), pin.size()) == 0) {
    board.Succeeded();
    StopPin();
    Log::Info() << LogPrefix() << "PIN code verified successfully" << std::endl;
    return true;
  }
  // Failed() being true means the board now locks out guesses, so no new PIN is made. Otherwise
  // each mismatch brings a fresh PIN.
  if (board.Failed()) {
    Log::Warn() << LogPrefix() << "PIN code mismatch, PIN authentication locked for "
                << CeilSeconds(board.LockedFor()) << " s" << std::endl;
    StopPin();
    return false;
  }
  Log::Warn() << LogPrefix() << "PIN code mismatch, generating new PIN" << std::endl;
  GeneratePin();
  return false;
}

}  // namespace qorv
