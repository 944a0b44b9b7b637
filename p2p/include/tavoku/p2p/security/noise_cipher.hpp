#pragma once

#include <cstdint>
#include <memory>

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

namespace detail {
struct AeadContextDeleter {
  void operator()(void* context) const;
};
using AeadContext = std::unique_ptr<void, AeadContextDeleter>;
}  // namespace detail

// A Noise CipherState for ChaChaPoly: a key and a 64-bit counter nonce
// (little-endian after four zero bytes). Without a key it passes data
// through, as during the first handshake message.
//
// The cipher is OpenSSL's ChaCha20-Poly1305: every byte of every
// connection goes through it, and on current processors it runs several
// times faster than libsodium's, which would otherwise bound throughput.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(core::SecretBytes<kKeyLen> key) : key_(std::move(key)), has_key_(true) {}

  bool has_key() const { return has_key_; }
  std::uint64_t nonce() const { return nonce_; }

  // Writes plaintext.size() (+ kTagLen with a key) bytes to out, which may
  // be plaintext.data(). False once the nonces are used up (2^64 - 1).
  bool encrypt(core::ByteView ad, core::ByteView plaintext, std::uint8_t* out);
  // The same encryption (without associated data) for a message whose
  // plaintext arrives in pieces: begin_message(), then encrypt_part() for
  // each piece in order, writing piece.size() bytes to out (which may be
  // piece.data()), then end_message(), which writes the kTagLen-byte tag
  // and moves to the next nonce. With a key only; false when there is
  // none, when the nonces are used up, or when OpenSSL fails.
  bool begin_message();
  bool encrypt_part(core::ByteView piece, std::uint8_t* out);
  bool end_message(std::uint8_t* tag);
  // Writes ciphertext.size() (- kTagLen with a key) bytes to out, which may
  // be ciphertext.data(). False when the input does not authenticate; the
  // nonce then stays as it was.
  bool decrypt(core::ByteView ad, core::ByteView ciphertext, std::uint8_t* out);

 private:
  core::SecretBytes<kKeyLen> key_;
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
  std::size_t message_offset_ = 0;  // plaintext so far of the message begun
  // Created on first use; OpenSSL wipes the key copy it holds when freed.
  detail::AeadContext encrypt_context_;
  detail::AeadContext decrypt_context_;
};

}  // namespace tavoku::p2p::noise
