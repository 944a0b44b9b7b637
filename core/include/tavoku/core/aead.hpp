#pragma once

// ChaCha20-Poly1305 (IETF, 12-byte nonce) with empty associated data: the
// one cipher of the program, for sessions, stored values and the keystore.

#include <cstdint>

#include "tavoku/core/bytes.hpp"
#include "tavoku/core/secret.hpp"

namespace tavoku::core::aead {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;

using Key = SecretBytes<kKeyLen>;
using Nonce = ByteArray<kNonceLen>;

// Writes plaintext.size() + kTagLen bytes (ciphertext, then tag) to out.
// Cannot fail for inputs that fit in memory.
void seal(const Key& key, const Nonce& nonce, ByteView plaintext, std::uint8_t* out);

// Decrypts ciphertext-with-tag into out (ciphertext.size() - kTagLen bytes).
// False when the input is shorter than a tag or does not authenticate; out
// then holds nothing of the plaintext.
bool open(const Key& key, const Nonce& nonce, ByteView ciphertext, std::uint8_t* out);

}  // namespace tavoku::core::aead
