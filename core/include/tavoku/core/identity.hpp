#pragma once

#include <optional>
#include <string>

#include "tavoku/core/bytes.hpp"
#include "tavoku/core/secret.hpp"

namespace tavoku::core {

inline constexpr std::size_t kPublicKeyLen = 32;
inline constexpr std::size_t kSignatureLen = 64;

using PublicKey = ByteArray<kPublicKeyLen>;
using Signature = ByteArray<kSignatureLen>;

// A user's Ed25519 key pair: the chat identity and the network node's peer
// identity at once. The secret seed never leaves the process except inside
// the keystore file.
class Identity {
 public:
  // A new identity from 32 bytes of the operating-system random source.
  static Identity generate();
  // The identity of a 32-byte secret seed (RFC 8032).
  static Identity from_secret(const SecretBytes<32>& seed);

  Identity(Identity&&) noexcept = default;
  Identity& operator=(Identity&&) noexcept = default;

  const PublicKey& public_key() const { return public_key_; }
  // 64 lower-case hex characters.
  std::string public_key_hex() const;
  const SecretBytes<32>& secret_seed() const { return seed_; }

  // Deterministic RFC 8032 signature; cannot fail.
  Signature sign(ByteView message) const;

  // Verification as every peer of this program applies it: the key must
  // decompress to a curve point, the signature must be 64 bytes with a
  // canonical scalar, and the RFC 8032 equation must hold. Small-order keys
  // are not refused.
  static bool verify(const PublicKey& public_key, ByteView message, ByteView signature);

  // The user name shown with the identity; never stored in the keystore.
  const std::optional<std::string>& username() const { return username_; }
  void set_username(std::optional<std::string> name) { username_ = std::move(name); }

 private:
  Identity() = default;

  SecretBytes<32> seed_;
  SecretBytes<64> signing_key_;  // libsodium's expanded form: seed || public key
  PublicKey public_key_{};
  std::optional<std::string> username_;
};

}  // namespace tavoku::core
