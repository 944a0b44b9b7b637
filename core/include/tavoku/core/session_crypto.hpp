#pragma once

// The keys and ciphertexts that sessions and the local store share:
// ephemeral X25519 agreement, the session and storage key derivations, and
// ChaCha20-Poly1305 applied to session traffic (nonce carried beside the
// ciphertext) and to stored values (nonce in front).

#include "tavoku/core/aead.hpp"
#include "tavoku/core/bytes.hpp"
#include "tavoku/core/error.hpp"
#include "tavoku/core/secret.hpp"

namespace tavoku::core {

inline constexpr std::string_view kSessionKeyContext = "tavoku-session-key-v1";
inline constexpr std::string_view kStorageKeyContext = "tavoku-storage-key-v1";

using SessionKey = SecretBytes<32>;
using StorageKey = SecretBytes<32>;

// A fresh X25519 key pair for one key exchange; the secret is wiped with it.
struct EphemeralKeyPair {
  SecretBytes<32> secret;
  ByteArray<32> public_key{};

  static EphemeralKeyPair generate();
};

// BLAKE3 key derivation over the X25519 shared secret. Fails with
// KeyExchange for an all-zero public key (checked first) and for a
// low-order public key, whose shared secret is all zero.
Result<SessionKey> derive_session_key(const SecretBytes<32>& our_secret,
                                      const ByteArray<32>& their_public);

// BLAKE3 key derivation over the identity's secret seed.
StorageKey derive_storage_key(const SecretBytes<32>& identity_seed);

struct SessionCiphertext {
  Bytes ciphertext;  // plaintext length + 16 (tag last)
  aead::Nonce nonce{};
};

// Seals under a fresh random nonce.
Result<SessionCiphertext> session_seal(const SessionKey& key, ByteView plaintext);
// Fails with Crypto "aead::Error" for short input or a failed tag check.
Result<Bytes> session_open(const SessionKey& key, ByteView ciphertext, const aead::Nonce& nonce);

// nonce || ciphertext || tag: plaintext length + 28 bytes.
Result<Bytes> store_seal(const StorageKey& key, ByteView plaintext);
// Fails with Crypto "encrypted data too short" below 12 bytes and
// "decryption failed: aead::Error" when the rest does not authenticate.
Result<Bytes> store_open(const StorageKey& key, ByteView stored);

}  // namespace tavoku::core
