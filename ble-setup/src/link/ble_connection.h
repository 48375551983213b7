#pragma once
// The setup link of one controller connection object, serving one phone
// after the other: it follows the link's state, installs the link keys,
// runs the key agreement and opens the setup API (protocol id 3) once the
// session key is in force. The controller binding feeds it the link's
// states, address answers and GATT requests; everything else is here.

#include <chrono>
#include <memory>
#include <string>
#include <system_error>

#include "link/ble_auth_proto.h"
#include "link/ble_proto.h"
#include "link/connection.h"

namespace qorv {

// The fixed key every new link starts with; the phone application holds the
// same. Installations may replace it with the "initial-link-key" setting.
Bytes const& BuiltinInitialLinkKey();

class BleConnection : public SecureConnection {
public:
  // States of the controller's connection object.
  enum class LinkState : int { Closed = 0, Opened = 1, Closing = 2, Opening = 3, Pending = 4 };

  // A phone that has not finished the key agreement by then is cut.
  static constexpr std::chrono::milliseconds kKeyAgreementDeadline{20000};
  static constexpr std::uint8_t kApiProtoId = 3;

  struct Options {
    Bytes initial_key = BuiltinInitialLinkKey();
    unsigned max_chunk = BleProto::kMaxAttributeValue;
    std::chrono::milliseconds key_agreement_deadline = kKeyAgreementDeadline;
    std::size_t max_queued_bytes = BleProtoBase::kDefaultMaxQueuedBytes;
    std::chrono::milliseconds notify_deadline = BleProto::kNotifyDeadline;
  };

  // `identity` names the link while no phone address is known; `on_close`
  // asks the controller to close the link.
  BleConnection(std::shared_ptr<BleGattPort> port, BleReadCharacteristic read, std::string identity,
                std::function<void()> on_close, Options options);
  ~BleConnection() override;

  void Send(Bytes const& message) override;
  void Close() override;
  bool IsSending() const override { return proto_->HasOutput(); }

  void OnLinkState(LinkState state);
  // The controller's answer to the address request made when the link
  // opened: the address text and the direction ("unknown", "outgoing",
  // "incoming").
  void OnAddress(std::string const& address, std::string const& direction, std::error_code const& ec);

  BleProto& Proto() { return *proto_; }
  BleAuthProto& Auth() { return *auth_; }

private:
  void OnAuthenticated(Bytes const& own, Bytes const& peer);
  void OnProtoError(int type, std::string const& text);

  std::shared_ptr<BleGattPort> port_;
  std::function<void()> on_close_;
  std::string identity_;
  Options options_;
  std::shared_ptr<BleProto> proto_;
  std::shared_ptr<BleAuthProto> auth_;
  ScopedLink finish_link_;
  ScopedLink deadline_;
  bool awaiting_address_ = false;
};

}  // namespace qorv
