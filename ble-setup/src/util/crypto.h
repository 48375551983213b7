#pragma once
// Hashes, base64 and the secret box of the setup daemon, over libsodium.
// Every failure is a std::runtime_error with a fixed text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace qorv {

using Bytes = std::vector<std::uint8_t>;

Bytes Sha256(void const* data, std::size_t size);
Bytes Sha512(void const* data, std::size_t size);

// Incremental BLAKE2b. The first Update after construction or after Final
// starts a new hash with the same key and output length.
class GenericHash {
public:
  GenericHash(std::size_t output_length, Bytes key);
  explicit GenericHash(std::size_t output_length);
  explicit GenericHash(Bytes key);
  GenericHash();
  ~GenericHash();
  GenericHash(GenericHash&&) noexcept;
  GenericHash& operator=(GenericHash&&) noexcept;
  GenericHash(GenericHash const&) = delete;
  GenericHash& operator=(GenericHash const&) = delete;

  void Update(Bytes const& bytes);
  void Update(std::string const& text);
  void Update(std::uint8_t const* data, std::size_t size);
  Bytes const& Final();
  Bytes const& GetDigest() const { return digest_; }
  // Overwrites the digest with zeros (it may hold a key).
  void Wipe();

private:
  struct State;
  std::unique_ptr<State> state_;
  bool started_ = false;
  Bytes digest_;
  Bytes key_;
};

// Standard alphabet with padding.
std::string Base64Encode(Bytes const& bytes);
// Padding required; \f \n \r \t \v are skipped. Undecodable text gives {}.
Bytes Base64Decode(std::string const& text);

// XSalsa20-Poly1305, the 16-byte tag first.
Bytes SecretboxEncrypt(Bytes const& message, Bytes const& nonce, Bytes const& key);
Bytes SecretboxDecrypt(Bytes const& box, Bytes const& nonce, Bytes const& key);
// The nonce holds the counter big-endian in bytes 16-23, zeros before it.
Bytes SecretboxEncryptCounter(Bytes const& data, std::uint64_t counter, Bytes const& key);
Bytes SecretboxDecryptCounter(Bytes const& data, std::uint64_t counter, Bytes const& key);

// Refuses what is left unread after a fixed number of fields was split off.
void SplitStrGuard(std::istringstream& stream);

}  // namespace qorv
