/*
 * Wraps libsodium's IETF ChaCha20-Poly1305 without associated data; the caller supplies the output
 * buffer, and the tag sits behind the ciphertext.
 */
#include "tavoku/core/aead.hpp"

#include <sodium.h>

#include "tavoku/core/random.hpp"

namespace tavoku::core::aead {

// out must hold plaintext.size() + kTagLen bytes, and a nonce must not repeat under one key.
void seal(const Key& key, const Nonce& nonce, ByteView plaintext, std::uint8_t* out) {
  ensure_sodium();
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &written, plaintext.data(), plaintext.size(),
                                            nullptr, 0, nullptr, nonce.data(), key.data());
}

bool open(const Key& key, const Nonce& nonce, ByteView ciphertext, std::uint8_t* out) {
  ensure_sodium();
  // Without a full tag there is nothing to authenticate.
  if (ciphertext.size() < kTagLen) return false;
  unsigned long long written = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &written, nullptr, ciphertext.data(),
                                                   ciphertext.size(), nullptr, 0, nonce.data(),
                                                   key.data()) == 0;
}

}  // namespace tavoku::core::aead
