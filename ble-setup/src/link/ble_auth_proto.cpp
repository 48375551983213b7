/*
 * Carries the setup link's X25519 key agreement as MessagePack arrays on one frame-layer protocol
 * id and derives the session key from it. A received payload is first walked by CheckLimits, then
 * unpacked by msgpack-c and dispatched to OnDhpk or OnAuth; replies are built with Packer and
 * loaded back into the frame layer. DhSession holds one key pair and hashes the shared secret with
 * both public keys in client-then-server order, so both ends derive the same key. Once this side
 * has both sent and received AUTH, Finish installs the session key on the frame layer, drops the
 * session and emits finish_signal.
 */
#include "link/ble_auth_proto.h"

#include <msgpack.h>
#include <sodium.h>

#include <stdexcept>

#include "link/ble_proto_base.h"
#include "util/rethrow.h"

namespace qorv {
namespace {

// X25519 public keys, secrets and shared points are all this size, 32 bytes.
constexpr std::size_t kKeySize = crypto_scalarmult_BYTES;

[[noreturn]] void Fail(std::string const& text) { throw std::runtime_error("BleAuthProto: " + text); }

// Reads a big-endian length of `width` bytes at pos and advances past it; width 2 over 0x01 0x00
// gives 256. Callers keep pos at or below n, so n - pos cannot wrap.
std::size_t ReadLength(std::uint8_t const* p, std::size_t n, std::size_t& pos, std::size_t width) {
  if (n - pos < width) Fail("Input msgpack truncated");
  std::size_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | p[pos++];
  return value;
}

// Walks one MessagePack object and refuses what no message of the exchange
// can hold, before the library sizes anything after counts read from the
// input (an array32 header alone could make it ask for 96 GiB).
void CheckLimits(std::uint8_t const* p, std::size_t n, std::size_t& pos, std::size_t depth) {
  // On return pos is one past the object, which the caller compares with the payload size.
  // Example: ["AUTH", "DH", key] is 0x93, then 0xa4 and four bytes, 0xa2 and two, 0xc4 0x20 and
  // 32, so the root is a 3-item container at depth 0 and each child only skips its body.
  if (pos >= n) Fail("Input msgpack truncated");
  std::uint8_t const tag = p[pos++];
  std::size_t skip = 0;
  std::size_t items = 0;
  bool container = false;
  // Positive and negative fixints, nil, false and true are complete in their tag byte.
  if (tag <= 0x7f || tag >= 0xe0 || tag == 0xc0 || tag == 0xc2 || tag == 0xc3) {
    return;
  } else if ((tag & 0xf0) == 0x80) {
    items = 2 * (tag & 0x0f), container = true;
  } else if ((tag & 0xf0) == 0x90) {
    items = tag & 0x0f, container = true;
  } else if ((tag & 0xe0) == 0xa0) {
    // A fixstr holds its length in the low five bits, at most 31 bytes.
    skip = tag & 0x1f;
  } else {
    switch (tag) {
      case 0xc4: case 0xd9: skip = ReadLength(p, n, pos, 1); break;
      case 0xc5: case 0xda: skip = ReadLength(p, n, pos, 2); break;
      case 0xc6: case 0xdb: skip = ReadLength(p, n, pos, 4); break;
      // ext8 to ext32 carry a type byte after the length, hence the extra 1.
      case 0xc7: skip = ReadLength(p, n, pos, 1) + 1; break;
      case 0xc8: skip = ReadLength(p, n, pos, 2) + 1; break;
      case 0xc9: skip = ReadLength(p, n, pos, 4) + 1; break;
      case 0xca: skip = 4; break;
      case 0xcb: skip = 8; break;
      case 0xcc: case 0xd0: skip = 1; break;
      case 0xcd: case 0xd1: skip = 2; break;
      case 0xce: case 0xd2: skip = 4; break;
      case 0xcf: case 0xd3: skip = 8; break;
      // fixext 1 to 16 are a type byte plus 1, 2, 4, 8 or 16 data bytes.
      case 0xd4: skip = 2; break;
      case 0xd5: skip = 3; break;
      case 0xd6: skip = 5; break;
      case 0xd7: skip = 9; break;
      case 0xd8: skip = 17; break;
      case 0xdc: items = ReadLength(p, n, pos, 2), container = true; break;
      case 0xdd: items = ReadLength(p, n, pos, 4), container = true; break;
      case 0xde: items = 2 * ReadLength(p, n, pos, 2), container = true; break;
      case 0xdf: items = 2 * ReadLength(p, n, pos, 4), container = true; break;
      // 0xc1 and any tag not matched above end the check.
      default: Fail("Input is not msgpack");
    }
  }
  if (container) {
    // The root sits at depth 0, so an array nested in it (depth 1) passes and a container at depth
    // 2 fails.
    if (depth >= BleAuthProto::kMaxDepth) Fail("Input msgpack nested too deep");
    // A map of 9 pairs counts 18 items and fails against 16.
    if (items > BleAuthProto::kMaxItems) Fail("Input msgpack has too many items [" + std::to_string(items) + "]");
    for (std::size_t i = 0; i < items; ++i) CheckLimits(p, n, pos, depth + 1);
    return;
  }
  // Up to kMaxText + 1 bytes pass, which admits a 64-byte ext with its type byte and also str or
  // bin values of 65 bytes.
  if (skip > BleAuthProto::kMaxText + 1) Fail("Input msgpack value too long [" + std::to_string(skip) + "]");
  // Checked before advancing, so pos never passes n.
  if (n - pos < skip) Fail("Input msgpack truncated");
  pos += skip;
}

// Accepts str or bin alike for a text field; any other type throws with `what` in the message.
std::string AsString(msgpack_object const& o, char const* what) {
  if (o.type == MSGPACK_OBJECT_STR) return std::string(o.via.str.ptr, o.via.str.size);
  if (o.type == MSGPACK_OBJECT_BIN) return std::string(o.via.bin.ptr, o.via.bin.size);
  Fail(std::string("Invalid type of ") + what);
}

Bytes AsBytes(msgpack_object const& o, char const* what) {
  auto const* p = reinterpret_cast<std::uint8_t const*>(o.type == MSGPACK_OBJECT_BIN ? o.via.bin.ptr : o.via.str.ptr);
  if (o.type == MSGPACK_OBJECT_STR) return Bytes(p, p + o.via.str.size);
  if (o.type == MSGPACK_OBJECT_BIN) return Bytes(p, p + o.via.bin.size);
  Fail(std::string("Invalid type of ") + what);
}

// Builds one MessagePack message into a growing buffer; every pack call is checked, so a failure
// throws instead of leaving a partial message. Take copies the bytes out, and the buffer is freed
// with the Packer.
class Packer {
public:
  Packer() {
    msgpack_sbuffer_init(&buffer_);
    msgpack_packer_init(&packer_, &buffer_, msgpack_sbuffer_write);
  }
  ~Packer() { msgpack_sbuffer_destroy(&buffer_); }
  Packer(Packer const&) = delete;
  Packer& operator=(Packer const&) = delete;

  Packer& Array(std::size_t n) { return Check(msgpack_pack_array(&packer_, n)); }
  Packer& Str(std::string const& s) {
    Check(msgpack_pack_str(&packer_, s.size()));
    return Check(msgpack_pack_str_body(&packer_, s.data(), s.size()));
  }
  Packer& Bool(bool b) { return Check(b ? msgpack_pack_true(&packer_) : msgpack_pack_false(&packer_)); }
  Packer& Bin(Bytes const& b) {
    Check(msgpack_pack_bin(&packer_, b.size()));
    return Check(msgpack_pack_bin_body(&packer_, b.data(), b.size()));
  }
  Bytes Take() const {
    auto const* p = reinterpret_cast<std::uint8_t const*>(buffer_.data);
    return Bytes(p, p + buffer_.size);
  }

private:
  Packer& Check(int rc) {
    if (rc != 0) Fail("Failed to pack message");
    return *this;
  }
  msgpack_sbuffer buffer_;
  msgpack_packer packer_;
};

}  // namespace

// Key buffers start as 32 zero bytes and the digest buffer is crypto_generichash_BYTES long; the
// context is hashed into every key this session derives.
DhSession::DhSession(Bytes context, bool server)
    : server_(server),
      remote_public_(kKeySize, 0),
      local_public_(kKeySize, 0),
      local_secret_(kKeySize, 0),
      hash_(crypto_generichash_BYTES),
      context_(std::move(context)) {}

// Wipes the secret and the hash state so neither outlives the session.
DhSession::~DhSession() {
  sodium_memzero(local_secret_.data(), local_secret_.size());
  hash_.Wipe();
}

// A fresh random secret on each call replaces the previous pair.
Bytes DhSession::GenerateKeyPair() {
  randombytes_buf(local_secret_.data(), local_secret_.size());
  if (crypto_scalarmult_base(local_public_.data(), local_secret_.data()) != 0) {
    throw std::runtime_error("DhSession: Failed to calculate public key");
  }
  return local_public_;
}

Bytes DhSession::ImportSecretKey(Bytes const& secret) {
  if (!IsValidKeySize(secret)) throw std::runtime_error("DhSession: Invalid size of secret key");
  local_secret_ = secret;
  if (crypto_scalarmult_base(local_public_.data(), local_secret_.data()) != 0) {
    throw std::runtime_error("DhSession: Failed to calculate public key");
  }
  return local_public_;
}

Bytes DhSession::ComputeSharedKey(Bytes const& remote, Bytes const& extra) {
  if (!IsValidKeySize(remote)) throw std::runtime_error("DhSession: Invalid size of remote public key");
  remote_public_ = remote;
  std::uint8_t shared[crypto_scalarmult_BYTES];
  if (crypto_scalarmult(shared, local_secret_.data(), remote_public_.data()) != 0) {
    // The shared point is wiped on failure as well as after it is hashed below.
    sodium_memzero(shared, sizeof(shared));
    throw std::runtime_error("DhSession: Failed to calculate DH shared key");
  }
  hash_.Update(shared, sizeof(shared));
  sodium_memzero(shared, sizeof(shared));
  // The server hashes remote then local, the client local then remote, so both feed the client's
  // key first and reach the same digest.
  hash_.Update(server_ ? remote_public_ : local_public_);
  hash_.Update(server_ ? local_public_ : remote_public_);
  hash_.Update(context_);
  hash_.Update(extra);
  return hash_.Final();
}

// Claims protocol id 0 on the frame layer; with start set this side speaks first, as client.
BleAuthProto::BleAuthProto(std::shared_ptr<BleProtoBase> proto, Bytes context, bool start)
    : proto_(std::move(proto)), context_(std::move(context)) {
  proto_->RegisterProto(id_, [this](Bytes const& payload) { Input(payload); });
  if (start) Launch(false);
}

BleAuthProto::~BleAuthProto() { proto_->UnregisterProto(id_); }

// launch_signal runs before the session exists, and an exception from it stops the launch with no
// DHPK sent.
void BleAuthProto::Launch(bool server) {
  if (session_) Fail("Can't launch multiple authentication");
  try {
    launch_signal.Emit(server);
  } catch (...) {
    RethrowWithPrefix("BleAuthProto: Exception in launch signal");
  }
  session_ = std::make_unique<DhSession>(context_, server);
  Bytes const key = session_->GenerateKeyPair();
  // ["DHPK", server, key] announces the public key; the flag tells the peer which role this side
  // took.
  proto_->Load(id_, Packer().Array(3).Str("DHPK").Bool(server).Bin(key).Take());
}

void BleAuthProto::Input(Bytes const& payload) {
  std::size_t end = 0;
  // The limit walk has to precede msgpack_unpack_next, which sizes its arrays from counts in the
  // input.
  CheckLimits(payload.data(), payload.size(), end, 0);
  if (end != payload.size()) Fail("Input has bytes after the msgpack object");

  msgpack_unpacked msg;
  msgpack_unpacked_init(&msg);
  // Destroys the unpacked zone on every exit, including the Fail throws below.
  struct Release {
    msgpack_unpacked* m;
    ~Release() { msgpack_unpacked_destroy(m); }
  } release{&msg};
  std::size_t off = 0;
  if (msgpack_unpack_next(&msg, reinterpret_cast<char const*>(payload.data()), payload.size(), &off) !=
      MSGPACK_UNPACK_SUCCESS) {
    Fail("Input is not msgpack");
  }
  msgpack_object const& root = msg.data;
  if (root.type != MSGPACK_OBJECT_ARRAY) Fail("Input must be msgpack array");
  std::size_t const n = root.via.array.size;
  if (n < 2) Fail("Input array too short");
  msgpack_object const* items = root.via.array.ptr;
  std::string const type = AsString(items[0], "message type");
  if (type == "DHPK") {
    if (n != 3) Fail("Invalid [DHPK] size [" + std::to_string(n) + "]");
    if (items[1].type != MSGPACK_OBJECT_BOOLEAN) Fail("Invalid type of [DHPK] reply flag");
    OnDhpk(items[1].via.boolean, AsBytes(items[2], "[DHPK] key"));
  } else if (type == "AUTH") {
    // Two elements carry no key; three add a key to compare.
    if (n == 2) {
      OnAuth(AsString(items[1], "[AUTH] type"), nullptr);
    } else if (n == 3) {
      Bytes const key = AsBytes(items[2], "[AUTH] key");
      OnAuth(AsString(items[1], "[AUTH] type"), &key);
    } else {
      Fail("Invalid [AUTH] size [" + std::to_string(n) + "], expected 2 or 3");
    }
  } else {
    Fail("Unknown message type [" + type + "] with size [" + std::to_string(n) + "]");
  }
}

// A peer flag of false means the peer is the client, so this side launches as server and sends its
// own DHPK first; Launch throws if an exchange already runs. A flag of true answers this side's
// DHPK and needs the session Launch made. Server trace: the client's DHPK arrives, the server
// sends DHPK and AUTH, then finishes on the client's AUTH.
void BleAuthProto::OnDhpk(bool flag, Bytes const& key) {
  if (!flag) Launch(true);
  if (!session_) Fail(std::string("Unexpected DHPK [") + (flag ? "server" : "client") + "]");
  session_->ComputeSharedKey(key, {});
  proto_->Load(id_, Packer().Array(2).Str("AUTH").Str("DH").Take());
  auth_sent_ = true;
  // Finish runs on whichever of OnDhpk or OnAuth completes the pair, so the two AUTH messages may
  // cross in either order.
  if (auth_received_) Finish();
}

void BleAuthProto::OnAuth(std::string const& type, Bytes const* key) {
  if (type != "DH") Fail("Unknown authentication type [" + type + "]");
  if (!session_) {
    Fail(key ? "Unexpected authentication result pack with public key" : "Unexpected authentication result pack");
  }
  // The optional key must equal the public key this side took from the peer's DHPK.
  if (key && *key != session_->GetRemotePublicKey()) Fail("Public key mismatch in AUTH message");
  auth_received_ = true;
  if (auth_sent_) Finish();
}

void BleAuthProto::Finish() {
  // The key is copied before Reset because GetSharedKey refers into the session that Reset
  // destroys; it is installed first so it is in force before finish_signal handlers run, and the
  // copy is wiped on both the throwing and the normal path.
  Bytes session_key = session_->GetSharedKey();
  Bytes const own = session_->GetLocalPublicKey();
  Bytes const peer = session_->GetRemotePublicKey();
  proto_->SetKey(session_key);
  Reset();
  try {
    finish_signal.Emit(session_key, own, peer);
  } catch (...) {
    sodium_memzero(session_key.data(), session_key.size());
    RethrowWithPrefix("BleAuthProto: Exception in finish signal");
  }
  sodium_memzero(session_key.data(), session_key.size());
}

void BleAuthProto::Reset() {
  // Dropping the session wipes its secret through the DhSession destructor.
  session_.reset();
  auth_sent_ = false;
  auth_received_ = false;
}

}  // namespace qorv
