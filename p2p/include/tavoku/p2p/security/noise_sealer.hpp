#pragma once

#include <cstddef>

#include "tavoku/core/bytes.hpp"
#include "tavoku/p2p/security/noise_cipher.hpp"
#include "tavoku/p2p/util/byte_buffer.hpp"

namespace tavoku::p2p::noise {

// The sending half of a Noise channel: turns plaintext handed over in
// pieces of any size into transport messages, each a two-byte big-endian
// length and a ciphertext of at most kMaxMessageLen bytes. Every piece is
// encrypted straight into the output as it arrives, never copied first;
// pieces that arrive together share a message, which is closed when it is
// full or when the output is taken.
class Sealer {
 public:
  explicit Sealer(CipherState cipher) : cipher_(std::move(cipher)) {}

  // Encrypts plaintext onto the end of the output. False once the cipher
  // fails (its nonces used up); the output is then unusable.
  bool append(core::ByteView plaintext);
  // Bytes of output so far, counting the open message.
  std::size_t size() const { return out_.size(); }
  // Closes the open message and hands over every message so far in out,
  // whose old contents are dropped and whose memory is reused.
  bool take(ByteBuffer& out);

 private:
  bool close_message();

  static constexpr std::size_t kNoMessage = ~std::size_t{0};

  CipherState cipher_;
  ByteBuffer out_;
  std::size_t open_at_ = kNoMessage;  // where the open message's length goes
  std::size_t open_len_ = 0;          // plaintext bytes in the open message
};

}  // namespace tavoku::p2p::noise
