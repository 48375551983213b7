#pragma once
// The key agreement of the setup link: an X25519 exchange carried as
// MessagePack arrays on protocol id 0 of the frame layer.
//
//   client -> ["DHPK", false, key]   server -> ["DHPK", true, key], ["AUTH", "DH"]
//   client -> ["AUTH", "DH"] or ["AUTH", "DH", key]
//
// The session key is BLAKE2b-256 over the shared secret, the client's key,
// the server's key, the context and extra bytes. The daemon is always the
// server.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qorv/signal.h"
#include "util/crypto.h"

namespace qorv {

class BleProtoBase;

// One X25519 key pair and the derivation of the session key.
class DhSession {
public:
  DhSession(Bytes context, bool server);
  virtual ~DhSession();
  DhSession(DhSession const&) = delete;
  DhSession& operator=(DhSession const&) = delete;

  Bytes GenerateKeyPair();
  // A known key pair instead of a random one (known-answer checks); returns
  // the public key. Throws for a key that is not 32 bytes.
  Bytes ImportSecretKey(Bytes const& secret);
  // Throws std::runtime_error for a key that is not 32 bytes or gives no
  // shared secret (a low-order point).
  Bytes ComputeSharedKey(Bytes const& remote, Bytes const& extra);

  Bytes const& GetSharedKey() const { return hash_.GetDigest(); }
  Bytes const& GetLocalPublicKey() const { return local_public_; }
  Bytes const& GetRemotePublicKey() const { return remote_public_; }
  static bool IsValidKeySize(Bytes const& key) { return key.size() == 32; }

private:
  bool server_;
  Bytes remote_public_;
  Bytes local_public_;
  Bytes local_secret_;
  GenericHash hash_;
  Bytes context_;
};

class BleAuthProto {
public:
  // Limits of a received message, well above the largest one ["AUTH", "DH", key]
  // yet small enough that nothing sized from the input can grow: objects per
  // container, bytes per text, nesting.
  static constexpr std::size_t kMaxItems = 16;
  static constexpr std::size_t kMaxText = 64;
  static constexpr std::size_t kMaxDepth = 2;

  BleAuthProto(std::shared_ptr<BleProtoBase> proto, Bytes context, bool start);
  ~BleAuthProto();
  BleAuthProto(BleAuthProto const&) = delete;
  BleAuthProto& operator=(BleAuthProto const&) = delete;

  // Starts an exchange (the own DHPK); throws when one runs.
  void Launch(bool server);
  // One received payload; failures are thrown (the frame layer reports them).
  void Input(Bytes const& payload);
  // Ends a half-done exchange.
  void Reset();

  Signal<void, bool> launch_signal;
  // (session key, own public key, peer public key)
  Signal<void, Bytes const&, Bytes const&, Bytes const&> finish_signal;

  static constexpr std::uint8_t kProtoId = 0;

private:
  void OnDhpk(bool flag, Bytes const& key);
  void OnAuth(std::string const& type, Bytes const* key);
  void Finish();

  std::shared_ptr<BleProtoBase> proto_;
  std::uint8_t id_ = kProtoId;
  Bytes context_;
  std::unique_ptr<DhSession> session_;
  bool auth_sent_ = false;
  bool auth_received_ = false;
};

}  // namespace qorv
