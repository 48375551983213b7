/*
 * Drives one phone link at a time through its life: the controller's link states install the
 * initial key, arm a key-agreement deadline and later tear everything down, while a BleAuthProto
 * on the same frame layer negotiates the session key. When that finishes, OnAuthenticated opens
 * protocol id 3 so API messages reach the session; frame errors and a missed deadline both ask the
 * controller to close the link.
 */
#include "link/ble_connection.h"

#include "qorv/log.h"

namespace qorv {

Bytes const& BuiltinInitialLinkKey() {
  // Built once on first call and shared by every connection that keeps the default option.
  static Bytes const key = {0x5b, 0x2e, 0x91, 0xc4, 0x07, 0xd3, 0x6a, 0xf8, 0x1c, 0x84, 0xe0, 0x39, 0xb7, 0x52, 0x0d, 0x6e,
                            0xa1, 0x4f, 0x93, 0x28, 0xc6, 0x7b, 0x15, 0xe2, 0x8d, 0x30, 0x5a, 0xfe, 0x44, 0x9c, 0x61, 0x0b};
  return key;
}

BleConnection::BleConnection(std::shared_ptr<BleGattPort> port, BleReadCharacteristic read, std::string identity,
                             std::function<void()> on_close, Options options)
    : SecureConnection(identity), port_(port), on_close_(std::move(on_close)), identity_(std::move(identity)),
      options_(std::move(options)) {
  // The initial key becomes the frame layer's key on every open, so a wrong size is refused here
  // instead.
  if (options_.initial_key.size() != BleProtoBase::kKeySize) {
    throw std::runtime_error("BleConnection: Invalid size of initial link key [" +
                             std::to_string(options_.initial_key.size()) + "]");
  }
  proto_ = std::make_shared<BleProto>(port_, read, options_.max_chunk, on_close_, options_.max_queued_bytes);
  proto_->SetNotifyDeadline(options_.notify_deadline);
  // Empty context and no start: this side waits for the phone's DHPK and takes the server role
  // then.
  auth_ = std::make_shared<BleAuthProto>(proto_, Bytes{}, false);
  proto_->SetErrorHandler([this](int type, std::string const& text) { OnProtoError(type, text); });
  proto_->SetDrainedHandler([this] { EmitDrained(); });
}

BleConnection::~BleConnection() {
  // Handlers go first so the frame layer does not call into this object while the Closed path
  // below resets it.
  proto_->ClearErrorHandler();
  proto_->SetDrainedHandler(nullptr);
  if (on_close_) on_close_();
  OnLinkState(LinkState::Closed);
}

void BleConnection::Send(Bytes const& message) {
  // Before the key agreement finishes, or after close, the message is dropped.
  if (IsUp()) proto_->Load(kApiProtoId, message);
}

void BleConnection::Close() {
  // Only a request; the teardown happens when the controller reports LinkState::Closed.
  if (on_close_) on_close_();
}

void BleConnection::OnLinkState(LinkState state) {
  switch (state) {
    case LinkState::Closed:
      // Everything from the previous phone is cleared, so the next one starts from the initial key
      // with no API protocol registered.
      ClearPublicKeys();
      finish_link_ = Link();
      deadline_ = Link();
      awaiting_address_ = false;
      auth_->Reset();
      proto_->UnregisterProto(kApiProtoId);
      proto_->Reset();
      proto_->ClearKey();
      SetState(State::Disconnected);
      SetName(identity_);
      break;
    case LinkState::Opened:
      // The phone's first DHPK is sealed under the initial key, so it has to be in place before
      // its frames are opened.
      proto_->SetKey(options_.initial_key);
      SetState(State::Connecting);
      proto_->EnableLoadHandler();
      finish_link_ = auth_->finish_signal.Connect(
          [this](Bytes const&, Bytes const& own, Bytes const& peer) { OnAuthenticated(own, peer); });
      awaiting_address_ = true;
      // Unless OnAuthenticated releases this timer first, the link is closed at the deadline; the
      // timer's own handle is cleared before closing.
      deadline_ = port_->StartTimer(options_.key_agreement_deadline, [this] {
        deadline_ = Link();
        Log::Error() << "BleConnection [" << GetName() << "]: Key agreement not completed within "
                     << options_.key_agreement_deadline.count() << " ms" << std::endl;
        Close();
      });
      break;
    case LinkState::Closing:
      // Keys stay until Closed; only the pending agreement and the address wait are dropped.
      finish_link_ = Link();
      deadline_ = Link();
      awaiting_address_ = false;
      SetState(State::Disconnecting);
      break;
    case LinkState::Opening:
    case LinkState::Pending:
      SetState(State::Connecting);
      break;
  }
}

void BleConnection::OnAddress(std::string const& address, std::string const& direction,
                              std::error_code const& ec) {
  // Only the first answer after Opened is used, and Closing or Closed cancel it; on error the name
  // stays the identity.
  if (!awaiting_address_) return;
  awaiting_address_ = false;
  if (ec) {
    Log::Warn() << "BleConnection [" << GetName() << "]: Failed to get address [" << ec.category().name() << ":"
                << ec.value() << "]: " << ec.message() << std::endl;
    return;
  }
  SetName(address + " [" + direction + "][" + identity_ + "]");
}

void BleConnection::OnAuthenticated(Bytes const& own, Bytes const& peer) {
  deadline_ = Link();
  SetPublicKeys(own, peer);
  // API frames are delivered only from here on; BleAuthProto has already installed the session
  // key.
  proto_->RegisterProto(kApiProtoId, [this](Bytes const& message) { DeliverData(message); });
  SetState(State::Connected);
}

void BleConnection::OnProtoError(int type, std::string const& text) {
  Log::Error() << "BleConnection [" << GetName() << "]: Failed [" << type << "]: " << text << std::endl;
  Close();
}

}  // namespace qorv
