#pragma once
// The message transport under the setup API: one phone at a time, secured
// once its state is Connected.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qorv/link.h"
#include "qorv/signal.h"

namespace qorv {

class Connection {
public:
  enum class State : int { Disconnected = 0, Connecting = 1, Connected = 2, Disconnecting = 3 };
  using Bytes = std::vector<std::uint8_t>;
  using DataHandler = std::function<void(Bytes const&)>;

  explicit Connection(std::string name) : name_(std::move(name)) {}
  virtual ~Connection() = default;
  Connection(Connection const&) = delete;
  Connection& operator=(Connection const&) = delete;

  virtual void Send(Bytes const& message) = 0;
  virtual void Close() = 0;

  // Received messages go to the handler until the link is unlinked.
  Link SetDataHandler(DataHandler handler);
  void DeliverData(Bytes const& message) const;
  Link OnStateChanged(std::function<void(State)> handler) { return state_signal_.Connect(std::move(handler)); }
  Link OnNameChanged(std::function<void(std::string)> handler) { return name_signal_.Connect(std::move(handler)); }

  // Messages handed to Send that have not all left yet. Whenever the last
  // one has left, the drained handlers run (not from inside Send).
  virtual bool IsSending() const { return false; }
  Link OnDrained(std::function<void()> handler) { return drained_signal_.Connect(std::move(handler)); }

  bool IsUp() const { return up_; }
  std::string const& GetName() const { return name_; }
  State GetState() const { return state_; }

protected:
  // Emits also when the state did not change.
  void SetState(State state);
  void SetName(std::string const& name);
  void EmitDrained() { drained_signal_.Emit(); }

private:
  bool up_ = false;
  DataHandler data_handler_;
  Signal<void, State> state_signal_;
  Signal<void, std::string> name_signal_;
  Signal<void> drained_signal_;
  State state_ = State::Disconnected;
  std::string name_;
};

// A connection whose two ends agreed a key; the public keys of that
// agreement are kept for the setup API's handshake.
class SecureConnection : public Connection {
public:
  using Connection::Connection;
  Bytes const& GetLocalPublicKey() const { return local_key_; }
  Bytes const& GetRemotePublicKey() const { return remote_key_; }

protected:
  void SetPublicKeys(Bytes const& local, Bytes const& remote) {
    local_key_ = local;
    remote_key_ = remote;
  }
  void ClearPublicKeys() {
    local_key_.clear();
    remote_key_.clear();
  }

private:
  Bytes local_key_;
  Bytes remote_key_;
};

}  // namespace qorv
