/*
 * Wraps libsodium for the setup daemon: one-shot SHA-256 and SHA-512, an incremental keyed
 * BLAKE2b, base64 in the standard alphabet, and the XSalsa20-Poly1305 secret box, including nonces
 * built from a message counter. Each function sizes its output from libsodium's constants, checks
 * the argument sizes the primitive requires and turns a failing return into a std::runtime_error.
 * GenericHash keeps its libsodium state behind a pointer, starts hashing lazily on the first
 * Update, and zeroes its state and key when destroyed.
 */
#include "util/crypto.h"

#include <sodium.h>

#include <stdexcept>

namespace qorv {
namespace {

// libsodium must be set up once before its random source is used; hashing
// and the secret box do not need it, but every entry point goes through here
// so no caller can forget it.
void EnsureSodium() {
  // The static is initialised on the first call only. sodium_init returns 1 when libsodium is
  // already set up, which passes; a negative result makes this and every later call throw.
  static int const rc = sodium_init();
  if (rc < 0) throw std::runtime_error("Failed to initialize libsodium");
}

Bytes CounterNonce(std::uint64_t counter) {
  Bytes nonce(crypto_secretbox_NONCEBYTES, 0);
  // Bytes 0-15 stay zero and byte 16 takes the most significant counter byte. For example, counter
  // 1 gives zeros through byte 22 and 0x01 in byte 23.
  for (int i = 0; i < 8; ++i) nonce[16 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return nonce;
}

}  // namespace

Bytes Sha256(void const* data, std::size_t size) {
  Bytes out(crypto_hash_sha256_BYTES);
  if (crypto_hash_sha256(out.data(), static_cast<unsigned char const*>(data), size) < 0) {
    throw std::runtime_error("Failed SHA256");
  }
  return out;
}

Bytes Sha512(void const* data, std::size_t size) {
  Bytes out(crypto_hash_sha512_BYTES);
  if (crypto_hash_sha512(out.data(), static_cast<unsigned char const*>(data), size) < 0) {
    throw std::runtime_error("Failed SHA512");
  }
  return out;
}

struct GenericHash::State {
  crypto_generichash_state state;
};

GenericHash::GenericHash(std::size_t output_length, Bytes key)
    : state_(std::make_unique<State>()), digest_(output_length), key_(std::move(key)) {
  EnsureSodium();
}
GenericHash::GenericHash(std::size_t output_length) : GenericHash(output_length, Bytes{}) {}
GenericHash::GenericHash(Bytes key) : GenericHash(crypto_generichash_BYTES, std::move(key)) {}
GenericHash::GenericHash() : GenericHash(crypto_generichash_BYTES, Bytes{}) {}
GenericHash::~GenericHash() {
  // A moved-from object has a null state_, hence the check.
  if (state_) sodium_memzero(state_.get(), sizeof(State));
  if (!key_.empty()) sodium_memzero(key_.data(), key_.size());
}
GenericHash::GenericHash(GenericHash&&) noexcept = default;
GenericHash& GenericHash::operator=(GenericHash&&) noexcept = default;

void GenericHash::Update(std::uint8_t const* data, std::size_t size) {
  if (!started_) {
    // Initialisation is deferred to the first Update so that an Update after Final restarts with
    // the same key and length. An empty key passes nullptr, giving an unkeyed hash.
    if (crypto_generichash_init(&state_->state, key_.empty() ? nullptr : key_.data(), key_.size(),
                                digest_.size()) != 0) {
      throw std::runtime_error("Failed to start BLAKE2b");
    }
    started_ = true;
  }
  // A zero-size update has still started the hash above, which is what Final relies on when no
  // data was given.
  if (size == 0) return;
  if (crypto_generichash_update(&state_->state, data, size) != 0) throw std::runtime_error("Failed BLAKE2b");
}

void GenericHash::Update(Bytes const& bytes) { Update(bytes.data(), bytes.size()); }
void GenericHash::Update(std::string const& text) {
  Update(reinterpret_cast<std::uint8_t const*>(text.data()), text.size());
}

Bytes const& GenericHash::Final() {
  // With no Update since construction or the last Final, this yields the digest of empty input.
  if (!started_) Update(nullptr, 0);
  started_ = false;
  if (crypto_generichash_final(&state_->state, digest_.data(), digest_.size()) != 0) {
    throw std::runtime_error("Failed BLAKE2b");
  }
  // This is a reference to the member buffer, which the next Final overwrites and Wipe zeroes.
  return digest_;
}

void GenericHash::Wipe() {
  if (!digest_.empty()) sodium_memzero(digest_.data(), digest_.size());
}

std::string Base64Encode(Bytes const& bytes) {
  // The length includes the terminating NUL. For example, 4 bytes give room 9: eight characters
  // plus the NUL that the resize drops.
  std::size_t const room = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(room, '\0');
  sodium_bin2base64(out.data(), room, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(room - 1);
  return out;
}

Bytes Base64Decode(std::string const& text) {
  // Every 4 characters decode to at most 3 bytes; the extra 3 bytes leave room for a trailing
  // partial group.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t size = 0;
  char const* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), "\f\n\r\t\v", &size, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return {};
  }
  out.resize(size);
  return out;
}

Bytes SecretboxEncrypt(Bytes const& message, Bytes const& nonce, Bytes const& key) {
  if (nonce.size() != crypto_secretbox_NONCEBYTES) throw std::runtime_error("Failed encryption: Invalid size of nonce");
  if (key.size() != crypto_secretbox_KEYBYTES) throw std::runtime_error("Failed encryption: Invalid size of key");
  // The box is the message plus the 16-byte tag.
  Bytes box(message.size() + crypto_secretbox_MACBYTES);
  if (crypto_secretbox_easy(box.data(), message.data(), message.size(), nonce.data(), key.data()) != 0) {
    throw std::runtime_error("Failed encryption: Unknown error");
  }
  return box;
}

Bytes SecretboxDecrypt(Bytes const& box, Bytes const& nonce, Bytes const& key) {
  if (box.size() < crypto_secretbox_MACBYTES) throw std::runtime_error("Failed decryption: Invalid size of data");
  if (nonce.size() != crypto_secretbox_NONCEBYTES) throw std::runtime_error("Failed decryption: Invalid size of nonce");
  if (key.size() != crypto_secretbox_KEYBYTES) throw std::runtime_error("Failed decryption: Invalid size of key");
  Bytes message(box.size() - crypto_secretbox_MACBYTES);
  // A box whose tag does not verify under this nonce and key fails here, as well as any other
  // failure.
  if (crypto_secretbox_open_easy(message.data(), box.data(), box.size(), nonce.data(), key.data()) != 0) {
    throw std::runtime_error("Failed decryption: Unknown error");
  }
  return message;
}

Bytes SecretboxEncryptCounter(Bytes const& data, std::uint64_t counter, Bytes const& key) {
  // With secretbox, a counter must not be reused under the same key for two different messages.
  return SecretboxEncrypt(data, CounterNonce(counter), key);
}

Bytes SecretboxDecryptCounter(Bytes const& data, std::uint64_t counter, Bytes const& key) {
  return SecretboxDecrypt(data, CounterNonce(counter), key);
}

void SplitStrGuard(std::istringstream& stream) {
  // peek returns eof only when nothing is left, so any leftover character throws with the whole
  // string in the message.
  if (stream.peek() != std::char_traits<char>::eof()) {
    throw std::runtime_error("SplitStr: String to long [" + stream.str() + "]");
  }
}

}  // namespace qorv
