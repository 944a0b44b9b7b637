/*
 * Derives session and storage keys and seals data under them. A session key is the BLAKE3
 * derivation of an X25519 shared secret, a storage key that of the identity seed. Session sealing
 * returns nonce and ciphertext apart, while storage sealing puts the nonce in front of the
 * ciphertext, so data must be opened by the function that matches its sealing.
 */
#include "tavoku/core/session_crypto.hpp"

#include <sodium.h>

#include <algorithm>

#include "tavoku/core/blake3.hpp"
#include "tavoku/core/random.hpp"

namespace tavoku::core {
namespace {

constexpr std::string_view kAeadError = "aead::Error";

}  // namespace

EphemeralKeyPair EphemeralKeyPair::generate() {
  ensure_sodium();
  EphemeralKeyPair pair;
  // Any 32 random bytes will do as a secret, since X25519 clamps the scalar itself.
  random_bytes(pair.secret.span());
  crypto_scalarmult_curve25519_base(pair.public_key.data(), pair.secret.data());
  return pair;
}

Result<SessionKey> derive_session_key(const SecretBytes<32>& our_secret,
                                      const ByteArray<32>& their_public) {
  ensure_sodium();
  if (sodium_is_zero(their_public.data(), their_public.size())) {
    return fail(CoreError::key_exchange("rejected all-zero public key"));
  }
  SecretBytes<32> shared;
  // libsodium refuses (returns -1) exactly when the result is all zero.
  const int rc =
      crypto_scalarmult_curve25519(shared.data(), our_secret.data(), their_public.data());
  if (rc != 0 || shared.is_zero()) {
    return fail(CoreError::key_exchange("ECDH produced zero shared secret (low-order point)"));
  }
  SessionKey key;
  // The raw X25519 output is not uniformly distributed, so it is hashed into the key and not used
  // as one.
  blake3::derive_key(kSessionKeyContext, shared.view(), key.span());
  return key;
}

StorageKey derive_storage_key(const SecretBytes<32>& identity_seed) {
  StorageKey key;
  blake3::derive_key(kStorageKeyContext, identity_seed.view(), key.span());
  return key;
}

Result<SessionCiphertext> session_seal(const SessionKey& key, ByteView plaintext) {
  SessionCiphertext out;
  random_bytes(out.nonce);
  out.ciphertext.resize(plaintext.size() + aead::kTagLen);
  aead::seal(key, out.nonce, plaintext, out.ciphertext.data());
  return out;
}

Result<Bytes> session_open(const SessionKey& key, ByteView ciphertext, const aead::Nonce& nonce) {
  // The size is unsigned, so without this check a shorter input would wrap around in the
  // subtraction below and ask for a huge buffer.
  if (ciphertext.size() < aead::kTagLen) return fail(CoreError::crypto(std::string(kAeadError)));
  Bytes plaintext(ciphertext.size() - aead::kTagLen);
  if (!aead::open(key, nonce, ciphertext, plaintext.data())) {
    return fail(CoreError::crypto(std::string(kAeadError)));
  }
  return plaintext;
}

Result<Bytes> store_seal(const StorageKey& key, ByteView plaintext) {
  // The first kNonceLen bytes hold the nonce, which store_open reads back from there; an empty
  // plaintext still takes kNonceLen + kTagLen bytes.
  Bytes out(aead::kNonceLen + plaintext.size() + aead::kTagLen);
  aead::Nonce nonce;
  random_bytes(nonce);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  aead::seal(key, nonce, plaintext, out.data() + aead::kNonceLen);
  return out;
}

Result<Bytes> store_open(const StorageKey& key, ByteView stored) {
  if (stored.size() < aead::kNonceLen) return fail(CoreError::crypto("encrypted data too short"));
  aead::Nonce nonce;
  std::copy_n(stored.begin(), aead::kNonceLen, nonce.begin());
  const ByteView sealed = stored.subspan(aead::kNonceLen);
  if (sealed.size() < aead::kTagLen) {
    return fail(CoreError::crypto("decryption failed: " + std::string(kAeadError)));
  }
  Bytes plaintext(sealed.size() - aead::kTagLen);
  if (!aead::open(key, nonce, sealed, plaintext.data())) {
    return fail(CoreError::crypto("decryption failed: " + std::string(kAeadError)));
  }
  return plaintext;
}

}  // namespace tavoku::core
