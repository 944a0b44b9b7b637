#pragma once

#include <cstdint>

#include "tavoku/core/bytes.hpp"
#include "tavoku/core/secret.hpp"

namespace tavoku::p2p::noise {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kHashLen = 32;
inline constexpr std::size_t kDhLen = 32;
// A Noise message, with its tag, fits the two-byte length of the framing.
inline constexpr std::size_t kMaxMessageLen = 65535;
inline constexpr std::size_t kMaxPlaintextLen = kMaxMessageLen - kTagLen;

// A Noise CipherState for ChaChaPoly: a key and a 64-bit counter nonce
// (little-endian after four zero bytes). Without a key it passes data
// through, as during the first handshake message.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(core::SecretBytes<kKeyLen> key) : key_(std::move(key)), has_key_(true) {}

  bool has_key() const { return has_key_; }
  std::uint64_t nonce() const { return nonce_; }

  // Writes plaintext.size() (+ kTagLen with a key) bytes to out, which may
  // be plaintext.data(). False once the nonces are used up (2^64 - 1).
  bool encrypt(core::ByteView ad, core::ByteView plaintext, std::uint8_t* out);
  // Writes ciphertext.size() (- kTagLen with a key) bytes to out, which may
  // be ciphertext.data(). False when the input does not authenticate; the
  // nonce then stays as it was.
  bool decrypt(core::ByteView ad, core::ByteView ciphertext, std::uint8_t* out);

 private:
  core::SecretBytes<kKeyLen> key_;
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
};

}  // namespace tavoku::p2p::noise
